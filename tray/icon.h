// The tray icon: tray/icon.png (32 x 32, 8-bit RGBA), built into the program.
#pragma once

#include <cstdint>
#include <span>

namespace qv {

std::span<const uint8_t> trayIconPng();

}  // namespace qv
