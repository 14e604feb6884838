// The window's default icon: the PNG file the installation puts among the desktop's icons, compiled
// into the program so that the window shows the same picture without reading a file at start.
#pragma once

#include <cstdint>
#include <span>

namespace vz::app {

std::span<const std::uint8_t> window_icon_png();

}  // namespace vz::app
