#pragma once
// Design Mode: the owner's live page of a project in a driven browser (open, acts, peeks), the parts
// of it the owner picks with their likely source lines, and sending them to a member.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "browser/browser.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::browser {

// The key of a project's Design Mode session.
std::string design_mode_key(std::string_view team);

// What open and every act answer: the visible view and the page's state.
struct PageView {
  std::string png;  // base64
  std::string url;
  std::string title;
  std::string size;
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<std::string> console;  // the last 20 lines, oldest first
};
Json page_view_json(const PageView& view);

Result<PageView> open_design_page(AppState& state, std::string_view team, std::string_view url,
                                  std::optional<std::string> size);
Result<PageView> page_view(BrowserSession& session);

struct DesignAct {
  std::string act;
  double x = 0;
  double y = 0;
  double dy = 400;
  std::string text;
};
Result<PageView> design_mode_act(AppState& state, std::string_view team, const DesignAct& act);
// The element under the point, {label, x, y, w, h}, or null; null also when Design Mode is closed or
// another call has its page.
Result<Json> design_mode_peek(AppState& state, std::string_view team, double x, double y);

// ---- picks ---------------------------------------------------------------------------------------

struct Pick {
  uint32_t id = 0;
  std::string url;
  std::string size;
  std::string selector;
  std::string tag;
  std::string text;
  std::string html;
  std::vector<std::pair<std::string, std::string>> styles;
  std::vector<std::string> sources;
  std::array<double, 4> bx{};
  std::string crop;  // base64 PNG, empty when no picture was taken
};
Json pick_json(const Pick& pick);

struct ProjectPicks {
  uint32_t last_id = 0;
  std::vector<Pick> picks;
};
// Project id → its picks; entries are never removed, so ids only grow during a run.
struct PickTable {
  std::map<std::string, ProjectPicks, std::less<>> projects;
};
inline constexpr size_t max_picks = 20;

// The project's entry of the locked table, or none.
ProjectPicks* project_picks(PickTable& table, std::string_view team);
// The (first, second) texts of every item that is an array starting with two texts.
std::vector<std::pair<std::string, std::string>> json_string_pairs(const Json& items);

// The pick's margin around the element's box and the picture's largest side, CSS pixels.
Clip pick_clip(const Json& box);

Result<Pick> design_mode_pick(AppState& state, std::string_view team, double x, double y);
std::vector<Pick> design_mode_picks(AppState& state, std::string_view team);
void design_mode_unpick(AppState& state, std::string_view team, uint32_t id);
void design_mode_close(AppState& state, std::string_view team);

// ---- likely source lines -------------------------------------------------------------------------

// Up to five "path:line" labels of project lines holding the element's text, id or classes, best first.
std::vector<std::string> likely_files(AppState& state, std::string_view team, const fs::path& folder,
                                      const Json& found);
// The same over a list of paths already made (the search itself).
std::vector<std::string> likely_lines(const fs::path& folder, const std::vector<std::string>& paths, const Json& found);

// ---- sending -------------------------------------------------------------------------------------

struct SendPicks {
  std::string agent;
  Json notes;
  bool task = false;
  std::string extra;
};
Result<std::string> design_mode_send(AppState& state, std::string_view team, const SendPicks& send);

struct SentPick {
  Pick pick;
  std::string note;
  std::optional<std::string> picture;
};
// The message a member gets for the parts.
std::string design_message(const std::vector<SentPick>& parts, std::string_view extra);

std::vector<app::CommandRow> design_mode_command_rows();

}  // namespace molvane::browser
