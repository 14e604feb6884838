// The ranged downloader against real local servers: the probe's header rules, the size threshold,
// the split, index-order joining, retries, aborts, and the error texts.
#include "parallel_dl/parallel_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "parallel_dl/fetch_segment.h"
#include "parallel_dl/single_stream.h"
#include "tests/support/file_server.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace vz::parallel_dl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FileServerOptions;
using test::HttpServer;
using test::Request;
using test::Response;

// A port where nobody listens any more.
uint16_t closed_port() {
  // The server binds a port and is destroyed on return, leaving that port with no listener.
  HttpServer gone([](const Request&) { return Response{}; });
  return gone.port();
}

// Range headers of the GETs the server saw, sorted; "-" for a GET without one.
std::vector<std::string> ranges_seen(const HttpServer& server) {
  // Sorting makes the list independent of the order in which concurrent segment requests arrived.
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    if (r.method == "GET") out.push_back(r.header("range").value_or("-"));
  std::sort(out.begin(), out.end());
  return out;
}

// Counts HEAD requests, so a test can check that the probe ran exactly once.
size_t heads_seen(const HttpServer& server) {
  size_t n = 0;
  for (const auto& r : server.requests())
    n += r.method == "HEAD";
  return n;
}

// The segment index of a Range header for segments of `chunk` bytes.
int segment_of(const Request& req, uint64_t chunk) {
  // Requests without a Range header, such as the probe or a single-stream GET, map to -1.
  const auto range = req.header("range");
  if (!range) return -1;
  const auto r = test::parse_byte_range(*range, UINT64_MAX);
  // Only the range start matters. With 500,000-byte chunks, bytes=1000000-1499999 maps to 1000000
  // / 500000 = segment 2.
  return r ? static_cast<int>(r->first / chunk) : -1;
}

class ParallelDownload : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_proxy_env(env_); }
  test::ScopedEnv env_;
  rt::Runtime runtime_;
};

TEST_F(ParallelDownload, SizeThresholdAndSplit) {
  struct Case {
    uint64_t size;
    unsigned segments;
    std::vector<std::string> ranges;
  };
  // Below 2,000,000 bytes, one GET without Range fetches everything. At 2,000,000 the four ranges
  // have inclusive ends; at 2,000,001 each chunk grows to 500,001 bytes and the last ends at byte
  // 2,000,000. The strings are compared sorted, so 500000 sorts after 1500000.
  const Case cases[] = {
      {1'999'999, 1, {"-"}},
      {2'000'000,
       4,
       {"bytes=0-499999", "bytes=1000000-1499999", "bytes=1500000-1999999", "bytes=500000-999999"}},
      {2'000'001,
       4,
       {"bytes=0-500000", "bytes=1000002-1500002", "bytes=1500003-2000000",
        "bytes=500001-1000001"}},
  };
  for (const auto& c : cases) {
    const auto content = test::patterned_bytes(c.size);
    HttpServer server(test::file_handler(content));
    auto result = parallel_download(runtime_, server.url("/pkg.bin"), 4);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->segments, c.segments) << c.size;
    EXPECT_TRUE(result->bytes == *content) << c.size;
    EXPECT_EQ(ranges_seen(server), c.ranges) << c.size;
    EXPECT_EQ(heads_seen(server), 1u);
  }
}

TEST_F(ParallelDownload, OnlyAnAcceptRangesHoldingBytesEnablesRanges) {
  const auto content = test::patterned_bytes(2'000'000);
  // Only an exact lower-case bytes token, alone or in a list, enables the four-way split. An
  // absent header, none or Bytes falls back to one request.
  const std::pair<std::optional<std::string>, unsigned> cases[] = {
      {"bytes", 4}, {"none, bytes", 4}, {std::nullopt, 1}, {"none", 1}, {"Bytes", 1}};
  for (const auto& [value, segments] : cases) {
    HttpServer server(test::file_handler(content, {.accept_ranges = value}));
    auto result = parallel_download(runtime_, server.url("/p"), 4);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->segments, segments) << value.value_or("(absent)");
    EXPECT_TRUE(result->bytes == *content);
  }
}

TEST_F(ParallelDownload, SegmentCountIsClamped) {
  const auto content = test::patterned_bytes(2'400'000);
  // At 2,400,000 bytes the split applies. Asks of 0 and of more than 8 clamp to 1 and 8, and even
  // a single segment is fetched with a Range header.
  const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {8, 8}, {9, 8}, {1000, 8}};
  for (const auto& [asked, used] : cases) {
    HttpServer server(test::file_handler(content));
    auto result = parallel_download(runtime_, server.url("/p"), asked);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->segments, used) << asked;
    EXPECT_EQ(ranges_seen(server).size(), used) << asked;
    EXPECT_NE(ranges_seen(server).front(), "-");  // ranged even with one segment
    EXPECT_TRUE(result->bytes == *content);
  }
}

TEST_F(ParallelDownload, ProbeFailures) {
  const auto content = test::patterned_bytes(3'000'000);
  // No Content-Length on HEAD: error, and no GET at all.
  HttpServer no_length(test::file_handler(content, {.head_length = false}));
  auto r = parallel_download(runtime_, no_length.url("/p"), 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "响应缺 Content-Length");
  EXPECT_TRUE(ranges_seen(no_length).empty());

  // A length that is not a plain number.
  HttpServer odd_length([](const Request&) {
    Response res;
    // A negative length is rejected by the parser and reported with the same text as a missing
    // header.
    res.headers = {{"Content-Length", "-3"}, {"Accept-Ranges", "bytes"}};
    res.send_length = false;
    return res;
  });
  r = parallel_download(runtime_, odd_length.url("/p"), 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "响应缺 Content-Length");

  // A refused connection during the probe yields an error that starts with the probe-failure
  // prefix.
  r = parallel_download(runtime_, "http://127.0.0.1:" + std::to_string(closed_port()) + "/p", 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("HEAD 探测失败: ", 0), 0u) << r.error();
}

TEST_F(ParallelDownload, HeadStatusIsNotExaminedButAGetStatusIs) {
  // HEAD 404 with both headers, GETs 404 too: segments fail on their status.
  const auto big = test::patterned_bytes(2'000'000);
  // The split still happens because only the HEAD's headers are read, not its status. Segment 0 is
  // the one reported, being first in index order.
  const auto big_files = test::file_handler(big, {.head_status = 404});
  HttpServer missing([&](const Request& req) {
    if (req.method == "HEAD") return big_files(req);
    Response res;
    res.status = 404;
    res.body = "not here";
    return res;
  });
  auto r = parallel_download(runtime_, missing.url("/p"), 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "分段 0 三次重试耗尽: 分段 0 HTTP 404 Not Found");

  // Small package, single request: an error page of exactly the probed length is no package
  // either; the single request fails on its status as a segment does.
  const std::string page(1000, 'x');
  // 1,000 bytes is below the 2,000,000-byte split threshold, which is why a single unranged GET is
  // made.
  HttpServer small([&](const Request&) {
    Response res;
    res.status = 404;
    res.body = page;
    return res;
  });
  auto s = parallel_download(runtime_, small.url("/p"), 4);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "下载失败: HTTP 404 Not Found");
}

TEST_F(ParallelDownload, RangesAnsweredWithTheWholeFileFailAfterThreeTries) {
  const auto content = test::patterned_bytes(2'000'000);
  std::mutex m;
  std::vector<Clock::time_point> segment0_tries;
  // With ranges ignored, every segment GET returns all 2,000,000 bytes, so segment 0 receives
  // 2,000,000 where 500,000 were expected.
  const auto files = test::file_handler(content, {.honour_ranges = false});
  HttpServer server([&](const Request& req) {
    if (segment_of(req, 500'000) == 0) {
      std::lock_guard lock(m);
      segment0_tries.push_back(Clock::now());
    }
    return files(req);
  });
  auto r = parallel_download(runtime_, server.url("/p"), 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "分段 0 三次重试耗尽: 分段 0 大小不匹配: 期望 500000 实得 2000000");
  std::lock_guard lock(m);
  ASSERT_EQ(segment0_tries.size(), 3u);
  // Three tries separated by at least 1 s and then 2 s show the pause between retries doubling.
  EXPECT_GE(segment0_tries[1] - segment0_tries[0], 1s);
  EXPECT_GE(segment0_tries[2] - segment0_tries[1], 2s);
}

TEST_F(ParallelDownload, LaterSegmentFailingEarlyIsReportedAfterTheEarlierOnesFinish) {
  const auto content = test::patterned_bytes(2'000'000);
  const auto files = test::file_handler(content);
  HttpServer server([&](const Request& req) {
    const int seg = segment_of(req, 500'000);
    // Segment 3 fails at once, while segment 0 is throttled to 100,000 B/s, so its 500,000 bytes
    // take about 5 s.
    if (seg == 3) {
      Response res;
      res.status = 500;
      return res;
    }
    auto res = files(req);
    if (seg == 0) res.bytes_per_second = 100'000;  // about 5 s
    return res;
  });
  const auto start = Clock::now();
  auto r = parallel_download(runtime_, server.url("/p"), 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "分段 3 三次重试耗尽: 分段 3 HTTP 500 Internal Server Error");
  // Segment 3's retries pause only 1 s plus 2 s. A run of at least 4.5 s therefore shows results
  // are taken in index order, with segment 0 finishing first.
  EXPECT_GE(Clock::now() - start, 4500ms);  // segment 0 was waited for first
  // The server counts a write once it returns, which may be after the client has read it.
  const auto deadline = Clock::now() + 5s;
  while (server.body_bytes_sent() < 1'500'000u && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Segments 0 to 2 each delivered their 500,000 bytes, 1,500,000 in all.
  EXPECT_GE(server.body_bytes_sent(), 1'500'000u);
}

TEST_F(ParallelDownload, EarlierSegmentErrorWinsAndTheRestAreAborted) {
  const auto content = test::patterned_bytes(2'000'000);
  const auto files = test::file_handler(content);
  HttpServer server([&](const Request& req) {
    const int seg = segment_of(req, 500'000);
    auto res = files(req);
    // Segment 1 stalls 1 s per try before sending 10 bytes. With pauses of 1 s and 2 s, its three
    // tries end after roughly 6 s.
    if (seg == 1) {  // fails late: 1 s per try, then too short
      res.stall_before_body = 1s;
      res.body.resize(10);
    }
    if (seg == 2) res.bytes_per_second = 20'000;  // would take 25 s
    if (seg == 3) {                               // fails at once
      res = Response{};
      res.status = 503;
    }
    return res;
  });
  const auto start = Clock::now();
  auto r = parallel_download(runtime_, server.url("/p"), 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "分段 1 三次重试耗尽: 分段 1 大小不匹配: 期望 500000 实得 10");
  // Segment 1's error is reported even though segment 3 failed sooner. It also arrives well before
  // segment 2's 25 s transfer could have ended.
  EXPECT_LT(Clock::now() - start, 15s);
  // Segment 2 was told to abort: its transfer stops instead of running on.
  const auto deadline = Clock::now() + 5s;
  // Polls because the server may notice a closed connection a little after the client drops it.
  while (server.open_connections() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.open_connections(), 0u);
  EXPECT_LT(server.body_bytes_sent(), 1'000'000u + 300'000u);
}

TEST_F(ParallelDownload, AbortingTheDownloadTaskStopsItsSegmentTransfers) {
  const auto content = test::patterned_bytes(8'000'000);
  // 8,000,000 bytes split four ways is 2,000,000 per segment, or 8 s each at 250,000 B/s.
  HttpServer server(test::file_handler(content, {.bytes_per_second = 250'000}));  // 8 s a segment
  // Running the download as a runtime task lets this thread abort it.
  auto task = runtime_.spawn([&]() -> util::Result<DownloadResult> {
    return parallel_download(runtime_, server.url("/p"), 4);
  });
  // Waits until body bytes flow, so the abort lands while segment transfers are running.
  while (server.body_bytes_sent() < 200'000)
    std::this_thread::sleep_for(10ms);
  const auto start = Clock::now();
  // The aborted task must return an error within 3 s rather than finish its 8 s transfers.
  task.abort();
  EXPECT_FALSE(task.join().ok());
  EXPECT_LT(Clock::now() - start, 3s);
  const auto deadline = Clock::now() + 5s;
  while (server.open_connections() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.open_connections(), 0u);
  const auto sent = server.body_bytes_sent();
  std::this_thread::sleep_for(1500ms);  // a retry would have reconnected by now
  EXPECT_EQ(server.body_bytes_sent(), sent);
  EXPECT_EQ(server.request_count(), 5u);  // the HEAD and one GET per segment, no retries
}

// The number after "实得 " in a size-mismatch text.
uint64_t received_in(const std::string& error) {
  // Returns 0 when the marker is missing. Otherwise std::stoull reads the digits after the marker
  // and throws if there are none.
  const auto at = error.rfind("实得 ");
  return at == std::string::npos ? 0 : std::stoull(error.substr(at + std::string("实得 ").size()));
}

TEST_F(ParallelDownload, BodiesPastTheProbedSizeStopThere) {
  // The HEAD announces the size; every GET then streams a chunked body without end.
  const auto endless_after_head = [](uint64_t size) {
    return [size](const Request& req) {
      Response res;
      res.headers = {{"Accept-Ranges", "bytes"}};
      if (req.method == "HEAD") {
        res.headers.emplace_back("Content-Length", std::to_string(size));
        res.send_length = false;
        return res;
      }
      res.endless = true;
      res.body = std::string(16384, 'z');
      return res;
    };
  };
  const struct {
    uint64_t size;
    const char* prefix;
    uint64_t expected;
  } cases[] = {
      {1000, "大小不匹配: 期望 1000 实得 ", 1000},
      {2'000'000, "分段 0 三次重试耗尽: 分段 0 大小不匹配: 期望 500000 实得 ", 500'000},
  };
  // 1,000 bytes takes the single-stream path and 2,000,000 takes the segmented one, where each
  // 500,000-byte segment overruns.
  for (const auto& c : cases) {
    HttpServer server(endless_after_head(c.size));
    auto r = parallel_download(runtime_, server.url("/p"), 4);
    ASSERT_FALSE(r.ok()) << c.size;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    // The reported count is above the expected size but by at most 1 MiB, so reading stops soon
    // after the probed size is passed.
    EXPECT_GT(received_in(r.error()), c.expected) << r.error();
    EXPECT_LE(received_in(r.error()), c.expected + (1 << 20)) << r.error();
    // Every transfer was dropped; what was sent is bounded by socket buffers, per connection.
    const auto deadline = Clock::now() + 10s;
    while (server.open_connections() > 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.open_connections(), 0u);
    const uint64_t gets = server.request_count() - heads_seen(server);
    // For each GET, retries included, the allowance is its expected share plus 32 MiB.
    EXPECT_LT(server.body_bytes_sent(), gets * (c.expected + (32u << 20))) << c.size;
  }
}

TEST_F(ParallelDownload, ProbedSizePastTheClientLimitFailsBeforeAnyGet) {
  // The HEAD announces the size; a GET would get a short error answer.
  const auto announcing = [](uint64_t size, bool ranges) {
    return [size, ranges](const Request& req) {
      // Every answer starts as a 416; only the HEAD is turned into a 200 carrying the announced
      // size.
      Response res = Response::with_status(416);
      if (ranges) res.headers = {{"Accept-Ranges", "bytes"}};
      if (req.method == "HEAD") {
        res.status = 200;
        res.headers.emplace_back("Content-Length", std::to_string(size));
        res.send_length = false;
      }
      return res;
    };
  };
  const auto past_limit = [](uint64_t size) {
    // The expected text names both the announced size and net::kMaxBodyBytes.
    return "读取响应体失败: the response body (" + std::to_string(size) +
           " bytes) exceeds the limit of " + std::to_string(net::kMaxBodyBytes) + " bytes";
  };
  const struct {
    uint64_t size;
    bool ranges;
  } cases[] = {
      {net::kMaxBodyBytes + 1, true},
      {net::kMaxBodyBytes + 1, false},
      {net::kMaxBodyBytes / 2 * 3, true},
      {UINT64_MAX, true},
  };
  // One byte over the limit, half again over it, and UINT64_MAX all fail on the probe alone, with
  // or without Accept-Ranges.
  for (const auto& c : cases) {
    HttpServer server(announcing(c.size, c.ranges));
    auto r = parallel_download(runtime_, server.url("/p"), 4);
    ASSERT_FALSE(r.ok()) << c.size;
    EXPECT_EQ(r.error(), past_limit(c.size));
    EXPECT_TRUE(ranges_seen(server).empty()) << c.size << " " << c.ranges;  // no GET at all
  }
  HttpServer server(announcing(net::kMaxBodyBytes + 1, false));
  // download_single_stream checks the expected size itself: asked for one byte over the limit, it
  // sends no request at all.
  auto single = download_single_stream(server.url("/p"), net::kMaxBodyBytes + 1);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error(), past_limit(net::kMaxBodyBytes + 1));
  EXPECT_EQ(server.request_count(), 0u);

  // A size of exactly the limit is asked for (and the short error answer fails on its status).
  HttpServer at_limit(announcing(net::kMaxBodyBytes, false));
  // Exactly the limit passes the check. Without Accept-Ranges one plain GET goes out, and it fails
  // on its 416 status.
  auto r = parallel_download(runtime_, at_limit.url("/p"), 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "下载失败: HTTP 416 Range Not Satisfiable");
  EXPECT_EQ(ranges_seen(at_limit), std::vector<std::string>{"-"});
}

TEST_F(ParallelDownload, OverHttpsWithTheTestCa) {
  test::TempDir dir;
  const auto pki = test::make_test_pki(dir.path());
  const auto content = test::patterned_bytes(3'000'000);
  HttpServer server(test::file_handler(content), pki.server);
  // The test CA is passed through extra_ca_file, so the server's certificate verifies over HTTPS.
  auto r = parallel_download(runtime_, server.url("/p"), 4, {.extra_ca_file = pki.ca_cert});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->segments, 4u);
  EXPECT_TRUE(r->bytes == *content);
  // Without it the server is not trusted.
  EXPECT_FALSE(parallel_download(runtime_, server.url("/p"), 4).ok());
}

TEST_F(ParallelDownload, SingleStreamErrorTexts) {
  const std::string body(1000, 'b');
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  HttpServer server([&](const Request& req) {
    Response res;
    res.body = body;
    // /cut ends the connection after 100 body bytes, /short sends 999 of the 1,000 expected bytes,
    // and /away redirects to a closed port.
    if (req.target == "/cut") res.cut_after = 100;
    if (req.target == "/short") res.body.pop_back();
    if (req.target == "/forbidden") {
      res.status = 403;
      res.headers = {{"Content-Type", "text/html"}};
    }
    if (req.target == "/away") {
      res.status = 302;
      res.headers = {{"Location", dead}};
      res.body.clear();
    }
    return res;
  });
  const std::pair<const char*, const char*> cases[] = {
      {"/ok", ""},
      {"/short", "大小不匹配: 期望 1000 实得 999"},
      {"/cut", "读取响应体失败: "},
      {"/away", "下载失败: "},
      {"/forbidden", "下载失败: HTTP 403 Forbidden"},
  };
  for (const auto& [path, want] : cases) {
    auto r = download_single_stream(server.url(path), 1000);
    // The /ok case has an empty expected text and must succeed with the whole body in one segment.
    if (!*want) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->segments, 1u);
      EXPECT_EQ(r->bytes, body);
      continue;
    }
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().rfind(want, 0), 0u) << r.error();
  }
}

TEST_F(ParallelDownload, SegmentTryErrorTexts) {
  const auto content = test::patterned_bytes(1000);
  const auto files = test::file_handler(content);
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  HttpServer server([&](const Request& req) {
    auto res = files(req);
    if (req.target == "/cut") res.cut_after = 10;
    if (req.target == "/away") res = Response::redirect(dead);
    if (req.target == "/gone") res = Response::with_status(410);
    return res;
  });
  // Each failure kind has its own text under segment 2's retry prefix. A cut body is a read
  // failure, a redirect to a closed port is a request failure, and a 410 reports its status.
  const std::pair<const char*, const char*> cases[] = {
      {"/cut", "分段 2 三次重试耗尽: 分段 2 读取失败: "},
      {"/away", "分段 2 三次重试耗尽: 分段 2 请求失败: "},
      {"/gone", "分段 2 三次重试耗尽: 分段 2 HTTP 410 Gone"},
  };
  // Each case pauses 3 s between its tries: run them side by side.
  std::vector<std::future<util::Result<std::string>>> runs;
  for (const auto& c : cases)
    runs.push_back(std::async(std::launch::async, [&server, path = c.first] {
      // Asks for bytes 100 up to 200 as segment index 2. The success case below therefore expects
      // the 100 bytes of content starting at offset 100.
      return fetch_segment(server.url(path), 100, 200, 2);
    }));
  for (size_t i = 0; i < runs.size(); ++i) {
    auto r = runs[i].get();
    ASSERT_FALSE(r.ok()) << cases[i].first;
    EXPECT_EQ(r.error().rfind(cases[i].second, 0), 0u) << r.error();
  }
  auto ok = fetch_segment(server.url("/f"), 100, 200, 2);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, content->substr(100, 100));
}

}  // namespace
}  // namespace vz::parallel_dl
