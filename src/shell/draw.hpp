#pragma once
// Drawing a page's document as a picture, for a member's look at a design screen: the document is
// laid out at the asked size in a view of its own that is never shown, runs no scripts and follows no
// links, and its picture comes back as base64 PNG text. Loop thread only.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::shell {

struct DrawRequest {
  std::string html;
  std::string base;  // the address relative links resolve against; only the bridge on 127.0.0.1
  int width = 0;
  int height = 0;
};

// The request as the page sends it, or why it can't be drawn.
Result<DrawRequest> read_draw_request(const Json& value);

// Draws `request` in `context` and calls `done` once, with the picture or the reason there is none.
void draw_document(WebKitWebContext* context, DrawRequest request, std::function<void(Result<std::string>)> done);

}  // namespace molvane::shell
