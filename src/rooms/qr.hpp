#pragma once
// A QR code (level M, the smallest version, automatic segments) drawn as a whole SVG document with a
// quiet zone of 4 modules and at least 240 pixels a side.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace molvane::rooms {

// The SVG text, or the encoder's refusal ("data too long" for more than a version 40 holds).
Result<std::string> qr_svg(std::string_view text);

}  // namespace molvane::rooms
