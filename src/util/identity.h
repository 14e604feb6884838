// Who the shell is: the names that the window host, the access list, the backend's CORS answer and
// the application-data folder must agree on. Each is defined here only; the version is the build's
// (build_settings.h, from project() in CMakeLists.txt). Plain constants, no dependencies: the
// backend program includes this header too.
#pragma once

namespace vz::util {

// The custom scheme and origin under which the shell serves its pages.
inline constexpr char kScheme[] = "vovezaraza";
inline constexpr char kOrigin[] = "vovezaraza://localhost";

// The product's name: what the page's name query answers and the application name of every
// desktop notification.
inline constexpr char kProductName[] = "Vovezaraza LLM";

// The label of the shell's one window.
inline constexpr char kMainWindow[] = "main";

// The application identifier: it names the application-data folder and the single-instance guard.
inline constexpr char kIdentifier[] = "com.vovezaraza.app";

}  // namespace vz::util
