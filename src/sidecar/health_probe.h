// The launcher's health probe: one hand-written "GET /api/health" over a plain TCP connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vz::sidecar {

inline constexpr std::chrono::milliseconds kProbeConnectTimeout{800};
inline constexpr std::chrono::milliseconds kProbeReadTimeout{1000};
inline constexpr std::size_t kProbeBufferCapacity = 1024;
// A healthy answer is a status line, a few headers and a small JSON body, but any length and any
// pace counts so long as each read comes within the read time-out. Only a response that goes on
// far past any health answer fails the probe; in time, a probe is bounded by its attempt's
// deadline.
inline constexpr std::size_t kProbeResponseLimit = std::size_t{1} << 20;

// The request, every line ended by CR LF, the last one empty.
std::string health_request(std::uint16_t port);

// The whole response (status line, headers and body) holds "200 OK" and a status member "ok",
// written with or without a blank after the colon.
bool is_healthy_response(std::string_view bytes);

// One probe: connect, send the request, read until the backend closes the connection. False on
// any failure on the way, including a read that waits longer than the read time-out, a response
// longer than kProbeResponseLimit, and a probe that is still reading at `deadline` (the
// attempt's; each read waits at most the read time-out, so it is passed by no more than that).
bool probe_health(std::uint16_t port, std::chrono::steady_clock::time_point deadline);
// The same without an attempt's deadline: a probe is then bounded only by the read time-out of
// each read and by the size limit.
bool probe_health(std::uint16_t port);

}  // namespace vz::sidecar
