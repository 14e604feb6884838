/*
 * Routes the requests of an HttpServer to per-path handlers by exact target and answers 404 for
 * unknown targets. It also derives counts from the server's recorded requests. The free functions
 * make Base64 text, run the minisign tool to make signatures, and produce an address with no
 * listener.
 */
#include "tests/support/release_site.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vz::test {

ReleaseSite::ReleaseSite(const TlsIdentity& id)
    : server_([this](const Request& r) { return answer(r); }, id) {}

void ReleaseSite::route(const std::string& path, Handler h) {
  std::lock_guard lock(m_);
  routes_[path] = std::move(h);
}

void ReleaseSite::put(const std::string& path, Response r) {
  route(path, [r](const Request&) { return r; });
}

void ReleaseSite::put_sequence(const std::string& path, std::vector<Response> seq) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  route(path, [seq = std::move(seq), next](const Request&) {
    // fetch_add gives each request, concurrent ones included, its own index, and the clamp repeats
    // the last answer. With 3 answers the fifth request gets seq[2].
    return seq[std::min(next->fetch_add(1), seq.size() - 1)];
  });
}

size_t ReleaseSite::count(const std::string& path, const std::string& method) const {
  size_t n = 0;
  for (const auto& r : server_.requests()) {
    // The target is matched exactly as recorded, query string included.
    n += r.target == path && (method.empty() || r.method == method);
  }
  return n;
}

std::vector<std::string> ReleaseSite::asked() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests())
    out.push_back(r.target);
  return out;
}

Response ReleaseSite::answer(const Request& r) {
  Handler h;
  {
    std::lock_guard lock(m_);
    const auto it = routes_.find(r.target);
    if (it == routes_.end()) return Response::with_status(404, "no such file");
    h = it->second;
  }
  // The handler is copied under the lock and called outside it, so a slow handler does not block
  // route or other requests.
  return h(r);
}

std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = bits << 8 | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += abc[(bits >> count) & 63];
    }
  }
  // The 2 or 4 bits left over are padded with zero bits into one more character. '=' then fills up
  // to a multiple of 4: one input byte gives two characters and "==".
  if (count > 0) out += abc[(bits << (6 - count)) & 63];
  while (out.size() % 4)
    out += '=';
  return out;
}

std::string minisign_sign(const std::string& bytes, const std::filesystem::path& key,
                          const std::filesystem::path& dir) {
  static std::atomic<int> serial{0};
  // The counter gives each call in the process its own file name in dir.
  const auto file = dir / ("signed-" + std::to_string(serial++));
  write_file(file, bytes);
  const std::string cmd =
      "minisign -S -s '" + key.string() + "' -m '" + file.string() + "' </dev/null >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "minisign failed";
  // If minisign wrote no signature file, read_file returns an empty string.
  return read_file(file.string() + ".minisig");
}

std::filesystem::path trusted_key_dir() {
  return VZ_TRUSTED_KEY_DIR;
}

std::string dead_url(const std::string& path) {
  uint16_t port;
  {
    // The server is destroyed at the end of this block, so nothing listens any more on the port it
    // had.
    HttpServer gone([](const Request&) { return Response{}; });
    port = gone.port();
  }
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace vz::test
