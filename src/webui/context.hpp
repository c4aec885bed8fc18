#pragma once
// The desk's built-in application context: identifier, window definitions, content security policy,
// the page's permissions and the embedded page itself. Built once before the shell, handed to it whole.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/embed.hpp"

namespace molvane::webui {

// A window as the shell creates it. Sizes and positions are logical pixels.
struct WindowDef {
  std::string label;
  std::string title;
  std::string url;  // page address inside the embedded page: "index.html", "index.html?view=quick"
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> x;  // none: centred when `center`, else where the window manager puts it
  std::optional<int> y;
  bool center = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool shadow = true;
};

// Who may call commands and the shell's own operations.
struct Permissions {
  // The page's own origin in the desktop window; calls from anything else are refused.
  std::string scheme = "molvane";
  std::string host = "app";
  // The windows whose pages may call commands.
  std::vector<std::string> windows{"main", "quick", "dot"};
  // Addresses the link opener hands to the system from a link click.
  std::vector<std::string> link_schemes{"http", "https", "mailto", "tel"};
};

struct UpdaterSettings {
  std::string feed_path = "/updates/latest.json";  // under the update base address (a setting)
  std::string public_key;                          // the signature key of the installers; given by the release build
};

struct BuiltInContext {
  std::string identifier;    // reverse-domain; names the per-user data folder
  std::string product_name;  // "Molvane"
  std::string version;
  std::vector<WindowDef> windows;  // the main window, labelled "main", among them
  Permissions permissions;
  UpdaterSettings updater;
  const EmbedTable* assets = nullptr;
  bool page_built = false;  // false: the assets are the built-in "not built" page

  // The window definition labelled `label`, or nullptr.
  const WindowDef* window(std::string_view label) const;
};

inline constexpr std::string_view app_identifier = "com.molvane.desk";

// Builds the context. Takes no input and cannot fail.
BuiltInContext built_in_context();

// Where the page is loaded from.
enum class PageHost {
  desktop,   // molvane://app/ in the desktop window
  loopback,  // http://127.0.0.1:<port>/ui/ served to a browser by a headless desk
};

// The content security policy sent with the page. The loopback page also allows eval, with which it
// runs the scripts the desk asks it to evaluate (the desktop window evaluates them natively).
std::string content_security_policy(PageHost host);

struct Asset {
  std::string_view bytes;
  std::string_view mime;
};

// The embedded file at `path` ("index.html", "assets/index-x.js"; a leading "/" and an empty path,
// which means index.html, are accepted); none for anything not in the table, ".." and the like.
std::optional<Asset> find_asset(std::string_view path);

// Lets go of the served assets' pages (the page holds its own copies); a later request reads them back.
void release_asset_pages();

// The content type for a file name, by its extension.
std::string_view mime_type(std::string_view path);

}  // namespace molvane::webui
