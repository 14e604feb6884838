#include "parallel_dl/parallel_download.h"

#include <memory>
#include <string>
#include <vector>

#include "parallel_dl/fetch_segment.h"
#include "parallel_dl/header_rules.h"
#include "parallel_dl/segments.h"
#include "parallel_dl/single_stream.h"

namespace vz::parallel_dl {
namespace {

struct Probe {
  uint64_t size = 0;
  bool ranges = false;
};

util::Result<Probe> probe(std::string_view url, const ClientTrust& trust) {
  auto client = build_manifest_client(trust);
  if (!client) return util::err(client.error());
  auto response = client->head(url);
  if (!response) return util::err("HEAD 探测失败: " + response.error());
  // The status is not looked at: only the two headers decide.
  const auto length = response->header("content-length");
  const auto size = length ? parse_content_length(*length) : std::nullopt;
  if (!size) return util::err("响应缺 Content-Length");
  const auto ranges = response->header("accept-ranges");
  return Probe{*size, ranges && accepts_byte_ranges(*ranges)};
}

// A segment task's answer wrapped once more, so that the join tells a segment's own error (inner)
// from a task that ended without any answer (outer). The bytes travel behind a shared pointer:
// joining copies the answer out of the task's slot, and a part must not be copied.
using SegmentAnswer = util::Result<std::shared_ptr<std::string>>;

util::Result<SegmentAnswer> run_segment(const std::string& url, const Segment& s,
                                        const ClientTrust& trust) {
  auto part = fetch_segment(url, s.start, s.end, s.index, trust);
  if (!part) return SegmentAnswer(util::err(part.error()));
  return SegmentAnswer(std::make_shared<std::string>(std::move(*part)));
}

}  // namespace

util::Result<DownloadResult> parallel_download(rt::Runtime& runtime, std::string_view url,
                                               unsigned segment_count, const ClientTrust& trust) {
  auto probed = probe(url, trust);
  if (!probed) return util::err(probed.error());
  const uint64_t size = probed->size;
  // A size past the client's body limit is never split: the single request refuses it unasked, so
  // ranges cannot assemble more than one body may hold.
  if (!probed->ranges || size < kRangedMinSize || size > net::kMaxBodyBytes)
    return download_single_stream(url, size, trust);

  const unsigned n = clamp_segment_count(segment_count);
  const auto segments = split_segments(size, n);

  const auto start = std::chrono::steady_clock::now();
  // A handle is dropped as soon as its task has been joined, releasing the task's slot.
  std::vector<std::optional<rt::JoinHandle<SegmentAnswer>>> handles;
  handles.reserve(n);
  for (const auto& s : segments) {
    handles.emplace_back(runtime.spawn(
        [address = std::string(url), s, trust] { return run_segment(address, s, trust); }));
  }
  const auto abort_all = [&handles] {
    for (auto& h : handles)
      if (h) h->abort();
  };

  std::vector<std::optional<std::string>> slots(n);
  std::optional<std::string> failure;
  try {
    for (unsigned i = 0; i < n && !failure; ++i) {
      auto joined = handles[i]->join();
      handles[i].reset();
      if (!joined)
        failure = "分段任务 join 失败: " + joined.error();
      else if (!*joined)
        failure = joined->error();
      else
        slots[i] = std::move(*joined->value());
    }
  } catch (const rt::Cancelled&) {
    // Our own task is being aborted: its segments go with it rather than downloading on unseen.
    abort_all();
    throw;
  }
  abort_all();
  handles.clear();
  if (failure) return util::err(*failure);

  auto parts = collect_segments(slots);
  std::string buffer;
  buffer.reserve(size);
  for (auto& part : parts) {
    buffer.append(part);
    std::string().swap(part);  // give the part's memory back before the next one is copied
  }
  if (buffer.size() != size)
    return util::err("组装后大小不匹配: 期望 " + std::to_string(size) + " 实得 " +
                     std::to_string(buffer.size()));
  DownloadResult result;
  result.bytes = std::move(buffer);
  result.segments = n;
  result.elapsed_ms = elapsed_ms_since(start);
  return result;
}

}  // namespace vz::parallel_dl
