// A page's save_download call with an exported file of 1, 20 and 50 MiB, as the bridge receives
// it (the text of JSON.stringify, the content as an array of numbers):
//  - the shell's decoder against node's JSON.parse of the same text (node is started here, on a
//    copy of the text in a file), and for reference against a whole document tree;
//  - the whole save_download as the bridge runs it (decode, access check, dispatch, write into the
//    Downloads folder, answer) against writing the same bytes with a plain write;
//  - the decoder's peak memory above what was resident before it, against the payload.
// Prints medians and ratios measured in this run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/asset_table.h"
#include "bridge/bridge_message.h"
#include "bridge/page_bridge.h"
#include "main/app.h"
#include "main/compose.h"
#include "platform/child_launcher.h"
#include "platform/notifier.h"
#include "platform/process_table.h"
#include "platform/save_dialog.h"
#include "platform/url_opener.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The message exactly as the page's JSON.stringify writes it.
std::string message_of(const std::vector<std::uint8_t>& bytes) {
  std::string s = R"({"cmd":"save_download","args":{"defaultName":"report.bin","bytes":[)";
  s.reserve(s.size() + bytes.size() * 4 + 8);
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ',';
    const int n = std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(bytes[i]));
    s.append(buf, static_cast<std::size_t>(n));
  }
  s += "]}}";
  return s;
}

// The same call as the bridge script sends it: the text with `@` for the array, a NUL, and each
// byte as the character of that code in UTF-8.
std::string frame_of(const std::vector<std::uint8_t>& bytes) {
  std::string s = R"({"cmd":"save_download","args":{"bytes":@,"defaultName":"report.bin"}})";
  s += '\0';
  s.reserve(s.size() + bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    if (b < 0x80) {
      s += static_cast<char>(b);
    } else {
      s += static_cast<char>(0xC0 | (b >> 6));
      s += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return s;
}

// Resident set now and its peak since the last reset, in bytes (Linux /proc).
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::string_view(field).size());
  }
  return -1;
}
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

const char* kNodeScript = R"(
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
const ms = [];
for (let i = 0; i < Number(process.argv[3]); i++) {
  const t0 = process.hrtime.bigint();
  const v = JSON.parse(text);
  ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
  if (v.args.bytes.length === 0) throw new Error('empty');
}
ms.sort((a, b) => a - b);
console.log(ms[Math.floor(ms.length / 2)]);
)";

double node_parse_ms(const fs::path& dir, const std::string& text, int runs) {
  const fs::path msg = dir / "message.json", script = dir / "parse.js";
  std::ofstream(msg, std::ios::binary) << text;
  std::ofstream(script) << kNodeScript;
  const std::string cmd = "node --max-old-space-size=8192 '" + script.string() + "' '" +
                          msg.string() + "' " + std::to_string(runs);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  const int rc = pclose(p);
  fs::remove(msg);
  return got && rc == 0 ? std::atof(line) : -1;
}

// The document tree, as the bridge read a message before: parse, copy out the arguments, then the
// bytes.
std::size_t tree_decode(const std::string& text) {
  const auto m = nlohmann::json::parse(text);
  const nlohmann::json args = m.value("args", nlohmann::json::object());
  std::vector<std::uint8_t> out;
  out.reserve(args["bytes"].size());
  for (const auto& v : args["bytes"])
    out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
  return out.size();
}

bool plain_write(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i)
    sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1, 20, 50};

  char tmpl[] = "/tmp/vz-bridge-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  setenv("HOME", dir.c_str(), 1);
  unsetenv("USERPROFILE");
  const fs::path downloads = dir / "Downloads";

  auto context = std::make_unique<vz::app::GeneratedContext>(
      vz::app::build_generated_context(vz::assets::embedded_table()));
  vz::app::App app;
  app.context = context.get();

  std::mt19937 rng(14);
  bool all_ok = true;
  std::printf("save_download through the bridge, median of %d runs\n", runs);
  for (const int mib : sizes) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(mib) << 20);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(rng());
    const std::string text = message_of(bytes);
    std::printf("\n%d MiB payload, %.1f MiB message text\n", mib, text.size() / 1048576.0);

    // The decoder, with its peak memory on the first run.
    std::vector<double> decode;
    double peak_over_payload = -1;
    for (int r = 0; r < runs; ++r) {
      const long before_kb = status_kb("VmRSS:");
      const bool peak_known = r == 0 && reset_peak();
      const auto t0 = Clock::now();
      auto m = vz::bridge::read_bridge_message(text);
      decode.push_back(ms_since(t0));
      if (peak_known) {
        peak_over_payload = (status_kb("VmHWM:") - before_kb) * 1024.0 / bytes.size();
      }
      if (!m || !m->args.check() || m->args.bytes("bytes") != bytes) {
        std::printf("  the decoder did not give the payload back\n");
        return 1;
      }
    }
    const double node = node_parse_ms(dir, text, runs);
    const double ours = median(decode);
    std::printf("  shell decoder        %8.1f ms   (peak above resident: %.2f x payload)\n", ours,
                peak_over_payload);
    std::printf("  node JSON.parse      %8.1f ms\n", node);
    std::printf("  ratio shell / node = %.2f\n", node > 0 ? ours / node : -1.0);
    all_ok = all_ok && node > 0 && ours <= node;
    if (mib <= 20) {
      const auto t0 = Clock::now();
      const std::size_t n = tree_decode(text);
      std::printf("  document tree        %8.1f ms   (one run, for reference; %zu bytes)\n",
                  ms_since(t0), n);
    }

    // The bridge script's own form of the call, content beside the text.
    {
      const std::string frame = frame_of(bytes);
      std::vector<double> frame_decode;
      double frame_peak = -1;
      for (int r = 0; r < runs; ++r) {
        const long before_kb = status_kb("VmRSS:");
        const bool peak_known = r == 0 && reset_peak();
        const auto t0 = Clock::now();
        auto m = vz::bridge::read_bridge_message(frame);
        frame_decode.push_back(ms_since(t0));
        if (peak_known) frame_peak = (status_kb("VmHWM:") - before_kb) * 1024.0 / bytes.size();
        if (!m || !m->args.check() || m->args.bytes("bytes") != bytes) {
          std::printf("  the decoder did not give the payload back from the frame\n");
          return 1;
        }
      }
      const double f = median(frame_decode);
      std::printf("  bridge frame (%.1f MiB) %6.1f ms   (peak above resident: %.2f x payload)\n",
                  frame.size() / 1048576.0, f, frame_peak);
      std::printf("  ratio frame / node JSON.parse = %.3f\n", node > 0 ? f / node : -1.0);
    }

    // The whole command as the bridge runs it, against a plain write of the same bytes.
    std::vector<double> whole, plain;
    for (int r = 0; r < runs; ++r) {
      fs::remove_all(downloads);
      vz::platform::PageRequest req{"main", "vovezaraza://localhost/index.html", text};
      std::promise<std::string> answer;
      auto t0 = Clock::now();
      vz::bridge::handle_page_message(vz::app::bridge_services(app), std::move(req),
                                      [&answer](std::string e) { answer.set_value(std::move(e)); });
      const std::string envelope = answer.get_future().get();
      whole.push_back(ms_since(t0));
      if (envelope.find("\"ok\"") == std::string::npos ||
          fs::file_size(downloads / "report.bin") != bytes.size()) {
        std::printf("  save_download failed: %s\n", envelope.c_str());
        return 1;
      }
      fs::remove(downloads / "report.bin");
      t0 = Clock::now();
      if (!plain_write(downloads / "plain.bin", bytes)) return 1;
      plain.push_back(ms_since(t0));
      fs::remove(downloads / "plain.bin");
    }
    const double w = median(whole), p = median(plain);
    std::printf("  whole save_download  %8.1f ms\n", w);
    std::printf("  plain write          %8.1f ms\n", p);
    std::printf("  ratio save_download / plain write = %.2f\n", w / p);
  }
  fs::remove_all(dir);
  std::printf("\ndecoder at or below node's JSON.parse at every size: %s\n", all_ok ? "yes" : "no");
  return 0;
}
