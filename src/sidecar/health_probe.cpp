/*
 * Probes the backend by sending a hand-built GET over a loopback TCP connection, reading until the
 * peer closes, and judging the whole response by plain substring search.
 */
#include "sidecar/health_probe.h"

#include "platform/loopback_tcp.h"
#include "util/text.h"

namespace vz::sidecar {

std::string health_request(std::uint16_t port) {
  return "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

bool is_healthy_response(std::string_view bytes) {
  // Lossy conversion keeps invalid bytes from stopping the search, and both patterns may match
  // anywhere, in the headers or the body.
  const std::string text = util::utf8_lossy(bytes);
  const bool status_ok = text.find("\"status\":\"ok\"") != std::string::npos ||
                         text.find("\"status\": \"ok\"") != std::string::npos;
  return status_ok && text.find("200 OK") != std::string::npos;
}

bool probe_health(std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  auto conn = platform::TcpStream::connect_loopback(port, kProbeConnectTimeout);
  if (!conn) return false;
  if (!conn->set_read_timeout(kProbeReadTimeout)) return false;
  if (!conn->write_all(health_request(port))) return false;
  auto response = conn->read_to_end(kProbeBufferCapacity, kProbeResponseLimit, deadline);
  conn->close();
  return response && is_healthy_response(*response);
}

bool probe_health(std::uint16_t port) {
  // The largest time point means the attempt's deadline is never reached.
  return probe_health(port, std::chrono::steady_clock::time_point::max());
}

}  // namespace vz::sidecar
