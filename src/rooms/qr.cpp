/*
 * Encodes text with libqrencode and draws each dark module as a square of one SVG path over a
 * white background.
 */
#include "rooms/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace molvane::rooms {

namespace {

constexpr int quiet = 4;
constexpr int least_pixels = 240;

struct CodeFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

}  // namespace

Result<std::string> qr_svg(std::string_view text) {
  // The encoder needs a terminated string, which a string_view does not promise.
  const std::string data(text);
  // Cleared so that an error left by an earlier call is not reported as the encoder's.
  errno = 0;
  std::unique_ptr<QRcode, CodeFree> code(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return fail(errno == ERANGE ? "data too long" : std::strerror(errno ? errno : EINVAL));
  const int n = code->width;
  // Pixels per module, rounded up: 21 modules plus the margins make 29, (240 + 28) / 29 gives 9,
  // and the side is 261.
  const int u = (least_pixels + n + 2 * quiet - 1) / (n + 2 * quiet);
  const std::string size = std::to_string((n + 2 * quiet) * u);
  const std::string side = std::to_string(u);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + size + "\" height=\"" + size +
         "\" viewBox=\"0 0 " + size + " " + size + "\" shape-rendering=\"crispEdges\">";
  svg += "<path fill=\"#ffffff\" d=\"M0 0h" + size + "v" + size + "H0z\"/><path fill=\"#000000\" d=\"";
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->data[y * n + x] & 1)
        svg += "M" + std::to_string((x + quiet) * u) + " " + std::to_string((y + quiet) * u) + "h" + side + "v" + side +
               "h-" + side + "z";
  svg += "\"/></svg>\n";
  return svg;
}

}  // namespace molvane::rooms
