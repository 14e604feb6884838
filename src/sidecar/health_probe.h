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
// A healthy answer is a status line, a few headers and a small JSON body. A response that goes on
// past this, or past the time limit of one probe, is no healthy answer: the probe fails.
inline constexpr std::size_t kProbeResponseLimit = 8 * 1024;
inline constexpr std::chrono::milliseconds kProbeTimeLimit{5000};

// The request, every line ended by CR LF, the last one empty.
std::string health_request(std::uint16_t port);

// The whole response (status line, headers and body) holds "200 OK" and a status member "ok",
// written with or without a blank after the colon.
bool is_healthy_response(std::string_view bytes);

// One probe: connect, send the request, read until the backend closes the connection. False on
// any failure on the way, including a read that waits longer than the read time-out, a response
// longer than kProbeResponseLimit, and a probe that is still reading kProbeTimeLimit after its
// start or at `deadline` (the attempt's), whichever comes first (each read waits at most the
// read time-out, so either is passed by no more than that).
bool probe_health(std::uint16_t port, std::chrono::steady_clock::time_point deadline);
// The same without an attempt's deadline: only the probe's own time limit.
bool probe_health(std::uint16_t port);

}  // namespace vz::sidecar
