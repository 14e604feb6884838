/*
 * Builds the two HTTP clients of an update download from fresh options that differ only in their
 * timeouts. Each passes the caller's extra CA file through and puts the client's name in front of
 * a build error.
 */
#include "parallel_dl/download_clients.h"

#include <chrono>

namespace vz::parallel_dl {

using namespace std::chrono_literals;

util::Result<net::HttpClient> build_manifest_client(const ClientTrust& trust) {
  net::HttpClientOptions o;
  o.connect_timeout = 5s;
  o.total_timeout = 8s;
  o.extra_ca_file = trust.extra_ca_file;
  auto client = net::build_http_client(o);
  if (!client) return util::err("构建清单 client 失败: " + client.error());
  return client;
}

util::Result<net::HttpClient> build_download_client(const ClientTrust& trust) {
  net::HttpClientOptions o;
  o.connect_timeout = 5s;
  o.read_timeout = 30s;
  o.extra_ca_file = trust.extra_ca_file;
  auto client = net::build_http_client(o);
  if (!client) return util::err("构建下载 client 失败: " + client.error());
  return client;
}

}  // namespace vz::parallel_dl
