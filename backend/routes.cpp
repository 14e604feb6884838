/*
 * Gives an httplib server a health route, a route that appends usage events to a log file, and
 * CORS admission for the shell's origin only. The event route holds one EventLog through a
 * shared_ptr, which keeps the log alive after install_routes returns. The OPTIONS handler answers
 * preflights, and the post-routing handler adds Vary and, for the shell's origin, Allow-Origin to
 * every answer. Failures are answered as JSON of the form {"detail": "..."}.
 */
#include "routes.h"

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace backend {

namespace {

constexpr const char* kJson = "application/json";

template <class Json>
std::string dump(const Json& j) {
  // An indent of -1 gives one compact line, which keeps one event per log line; replace puts
  // U+FFFD in place of invalid UTF-8 instead of throwing from dump.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool from_shell(const httplib::Request& req) {
  // An exact string comparison with the Origin header.
  return req.get_header_value("Origin") == kShellOrigin;
}

// Appends under one lock: the server answers on a pool of threads.
struct EventLog {
  std::mutex m;
  std::filesystem::path path;
  // Opens the file again on each call in append mode, so the first event creates it; the result is
  // false if the open, write or flush failed.
  bool append(const std::string& line) {
    std::lock_guard lock(m);
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << line << '\n';
    out.flush();
    return static_cast<bool>(out);
  }
};

void fail(httplib::Response& res, int status, const std::string& detail) {
  res.status = status;
  res.set_content(dump(nlohmann::json{{"detail", detail}}), kJson);
}

}  // namespace

void install_routes(httplib::Server& server, const std::filesystem::path& data_dir) {
  auto events = std::make_shared<EventLog>();
  events->path = data_dir / "metrics-events.log";

  server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(dump(nlohmann::json{{"status", "ok"}}), kJson);
  });

  server.Post("/api/metrics/event", [events](const httplib::Request& req, httplib::Response& res) {
    // Ordered, so that the log keeps the members in the order the page sent them.
    const auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return fail(res, 400, "body is not a JSON object");
    const auto it = body.find("event");
    // For example {"event":""} or {"event":3} is answered with 400.
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return fail(res, 400, "event is required");
    }
    // The whole body is written, members beyond event included.
    if (!events->append(dump(body))) return fail(res, 500, "could not record the event");
    res.set_content(dump(nlohmann::json{{"ok", true}}), kJson);
  });

  // Preflight of the shell's pages: only their origin is admitted; any other origin gets an
  // answer without the CORS headers, which its browser then refuses.
  server.Options(".*", [](const httplib::Request& req, httplib::Response& res) {
    // A preflight from any origin gets 204.
    res.status = 204;
    if (!from_shell(req)) return;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    const auto asked = req.get_header_value("Access-Control-Request-Headers");
    // The headers the browser asked for are allowed as given; if it named none, Content-Type is
    // allowed.
    res.set_header("Access-Control-Allow-Headers", asked.empty() ? "Content-Type" : asked);
    res.set_header("Access-Control-Max-Age", "600");
  });

  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Allow-Origin depends on the request's Origin, so Vary keeps a cache from reusing an answer
    // for another origin.
    res.set_header("Vary", "Origin");
    if (from_shell(req)) res.set_header("Access-Control-Allow-Origin", std::string(kShellOrigin));
  });

  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::printf("[vovezaraza-server] %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    std::fflush(stdout);
  });
}

}  // namespace backend
