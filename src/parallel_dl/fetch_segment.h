// One segment of a ranged download, run as a task of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "parallel_dl/download_clients.h"
#include "util/result.h"

namespace vz::parallel_dl {

// GETs bytes [start, end) with a Range header, up to three tries (pauses of 1 s and 2 s between
// them), each with a client of its own. Answers exactly end - start bytes, or
// "分段 {index} 三次重试耗尽: {last try's error}". Inside a runtime task an abort stops the running
// transfer and ends the task at the next pause (Cancelled).
util::Result<std::string> fetch_segment(std::string_view url, uint64_t start, uint64_t end,
                                        unsigned index, const ClientTrust& trust = {});

}  // namespace vz::parallel_dl
