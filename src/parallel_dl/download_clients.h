// The two HTTP clients of update downloads: the manifest client (size probe, manifest re-read) and
// the download client (single request, every try of every segment).
#pragma once

#include <filesystem>
#include <optional>

#include "net/http_client.h"
#include "util/result.h"

namespace vz::parallel_dl {

// One more trusted CA for the clients of a download (tests against their own TLS servers); the
// shell passes none.
struct ClientTrust {
  std::optional<std::filesystem::path> extra_ca_file;
};

// Connect 5 s, whole request 8 s. Error: "构建清单 client 失败: {}".
util::Result<net::HttpClient> build_manifest_client(const ClientTrust& trust = {});
// Connect 5 s, no overall limit, 30 s without data ends a transfer. Error: "构建下载 client 失败:
// {}".
util::Result<net::HttpClient> build_download_client(const ClientTrust& trust = {});

}  // namespace vz::parallel_dl
