// The shell's own downloader for update packages: a size probe, then parallel byte ranges (one
// runtime task per segment) when the server offers them and the package is large enough, else one
// plain request. Sizes are checked, nothing else; the signature is checked at installation.
#pragma once

#include <cstdint>
#include <string_view>

#include "parallel_dl/download_clients.h"
#include "parallel_dl/download_result.h"
#include "rt/runtime.h"
#include "util/result.h"

namespace vz::parallel_dl {

// Packages smaller than this take one request even when ranges are offered.
inline constexpr uint64_t kRangedMinSize = 2'000'000;

// Downloads `url` in `segment_count` ranges (kept between 1 and 8), or in one request; a probed
// size past the client's body limit fails as the single request does (download_single_stream),
// with no GET sent. Every error is one text (the texts of fetch_segment and
// download_single_stream, and "构建清单 client 失败: {}", "HEAD 探测失败: {}", "响应缺
// Content-Length", "分段任务 join 失败: {}", "组装后大小不匹配: 期望 {} 实得 {}").
//
// Segment tasks run on `runtime` and are awaited in index order: a later segment's error is
// reported only after every earlier one has answered. When the wait ends (first error, or all
// done) every segment task is aborted. When the calling task is itself aborted while it waits, the
// segment tasks are aborted too, so their transfers stop with it, and Cancelled propagates.
util::Result<DownloadResult> parallel_download(rt::Runtime& runtime, std::string_view url,
                                               unsigned segment_count,
                                               const ClientTrust& trust = {});

}  // namespace vz::parallel_dl
