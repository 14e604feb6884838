#include "parallel_dl/single_stream.h"

#include <string>

namespace vz::parallel_dl {

util::Result<DownloadResult> download_single_stream(std::string_view url, uint64_t expected_size,
                                                    const ClientTrust& trust) {
  // Whatever size the host announced, no more than the client's body limit is held: a larger
  // package fails as a body past that limit does, before any of it is asked for.
  if (expected_size > net::kMaxBodyBytes)
    return util::err("读取响应体失败: " + net::body_limit_text(expected_size, net::kMaxBodyBytes));
  auto client = build_download_client(trust);
  if (!client) return util::err(client.error());
  const auto start = std::chrono::steady_clock::now();
  // The body may not pass the probed size: a longer one is stopped there.
  auto response = client->get(url, {}, expected_size);
  if (!response) return util::err("下载失败: " + response.error());
  // An error status is never the package, whatever its body: a filtering proxy's block page or a
  // host's 404 page of any length would otherwise stand in for it until the signature check at
  // installation. It fails the request as a segment's status does, so the fallback gets its turn.
  if (const int status = response->status(); status < 200 || status > 299)
    return util::err("下载失败: HTTP " + net::status_text(status));
  const auto mismatch = [&](uint64_t received) {
    return util::err("大小不匹配: 期望 " + std::to_string(expected_size) + " 实得 " +
                     std::to_string(received));
  };
  if (const auto oversize = response->oversize_length()) return mismatch(*oversize);
  auto body = response->read_body();
  if (!body) return util::err("读取响应体失败: " + body.error());
  if (body->size() != expected_size) return mismatch(body->size());
  DownloadResult result;
  result.bytes = std::move(*body);
  result.segments = 1;
  result.elapsed_ms = elapsed_ms_since(start);
  return result;
}

}  // namespace vz::parallel_dl
