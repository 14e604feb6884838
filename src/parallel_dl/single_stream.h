// The one-request download, for small packages and servers without byte ranges.
#pragma once

#include <cstdint>
#include <string_view>

#include "parallel_dl/download_clients.h"
#include "parallel_dl/download_result.h"
#include "util/result.h"

namespace vz::parallel_dl {

// GETs the whole address and checks the body's length against `expected_size`; an answer outside
// 200-299 fails as "下载失败: HTTP {}" (code and phrase). Errors: "构建下载 client 失败: {}",
// "下载失败: {}", "读取响应体失败: {}",
// "大小不匹配: 期望 {} 实得 {}". An expected size past the client's body limit (net::kMaxBodyBytes)
// is the body-limit failure "读取响应体失败: {}", and nothing is sent.
util::Result<DownloadResult> download_single_stream(std::string_view url, uint64_t expected_size,
                                                    const ClientTrust& trust = {});

}  // namespace vz::parallel_dl
