#include "parallel_dl/fetch_segment.h"

#include <chrono>

#include "rt/runtime.h"

namespace vz::parallel_dl {
namespace {

util::Result<std::string> try_segment(std::string_view url, uint64_t start, uint64_t end,
                                      unsigned index, const ClientTrust& trust) {
  auto client = build_download_client(trust);
  if (!client) return util::err(client.error());
  const std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1);
  // The body may not pass the segment's length: a longer one is stopped there.
  auto response = client->get(url, {{"Range", range}}, end - start);
  const std::string seg = "分段 " + std::to_string(index);
  if (!response) return util::err(seg + " 请求失败: " + response.error());
  const int status = response->status();
  if (status < 200 || status > 299) return util::err(seg + " HTTP " + net::status_text(status));
  const auto mismatch = [&](uint64_t received) {
    return util::err(seg + " 大小不匹配: 期望 " + std::to_string(end - start) + " 实得 " +
                     std::to_string(received));
  };
  if (const auto oversize = response->oversize_length()) return mismatch(*oversize);
  auto body = response->read_body();
  if (!body) return util::err(seg + " 读取失败: " + body.error());
  if (body->size() != end - start) return mismatch(body->size());
  return body;
}

}  // namespace

util::Result<std::string> fetch_segment(std::string_view url, uint64_t start, uint64_t end,
                                        unsigned index, const ClientTrust& trust) {
  constexpr int kTries = 3;
  std::string last_error;
  for (int tries = 0; tries < kTries; ++tries) {
    // Before the second try 1 s, before the third 2 s; an abort ends the task here.
    if (tries > 0) rt::this_task::sleep_for(std::chrono::seconds(tries));
    auto part = try_segment(url, start, end, index, trust);
    if (part) return part;
    // A transfer stopped by an abort is no failure of the server: end the task without an answer.
    rt::this_task::check_cancelled();
    last_error = part.error();
  }
  return util::err("分段 " + std::to_string(index) + " 三次重试耗尽: " + last_error);
}

}  // namespace vz::parallel_dl
