// The page's commands of a project's progress page: what it shows, making and stopping it, and the
// pages of this account that no project here accounts for.
#include <mutex>
#include <set>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "frame/i18n.hpp"
#include "rooms/commands.hpp"
#include "rooms/progress.hpp"
#include "rooms/state.hpp"
#include "server/session.hpp"
#include "space/space.hpp"

namespace molvane::rooms {

namespace {

using app::AppState;
using app::Args;
using app::Mode;

std::string not_found_text() { return tr("ไม่พบโปรเจกต์", "Project not found"); }
std::string unexpected_text() { return tr("เซิร์ฟเวอร์ตอบผิดปกติ", "The server answered unexpectedly"); }

Json shown_json(const Shown& s) { return Json{{"by", s.by}, {"members", s.members}}; }

// The link and preview come from this computer and are answered even when signed out or when the
// listing fails; that failure goes into `error` instead of failing the command.
Result<Json> progress_state(AppState& state, const Args& args) {
  const std::string team = TRY(args.text("team"));
  ProgressShares shares = load_progress_shares(facts_of(state).data_dir);
  std::optional<ProgressShare> share;
  if (auto it = shares.find(team); it != shares.end()) share = it->second;
  Json error = nullptr;
  Json others = Json::array();
  const bool signed_in = server::session(state).token(state).has_value();
  if (signed_in) {
    auto listing = progress_call(state, "GET", "/api/v1/progress");
    if (!listing) {
      error = listing.error();
    } else {
      // Read again after the network call: a page made while it ran would otherwise be listed as a
      // stranger.
      const ProgressShares fresh = load_progress_shares(facts_of(state).data_dir);
      std::set<std::string> ours;
      {
        auto cfg = facts_of(state).config.lock();
        // A share whose project has left the config does not count as ours, so its page shows up
        // in `others` and can be stopped from there.
        for (const auto& [project, s] : fresh)
          if (config::find_team(cfg->teams, project)) ours.insert(s.id);
      }
      if (listing->is_object() && listing->contains("links") && (*listing)["links"].is_array())
        for (const Json& link : (*listing)["links"]) {
          // An entry without a text id cannot be matched and is therefore listed too.
          const bool known = link.is_object() && link.contains("id") && link["id"].is_string() &&
                             ours.contains(link["id"].get<std::string>());
          if (!known) others.push_back(link);
        }
    }
  }
  const Shown shown = share ? share->shown : Shown{};
  auto preview = progress_page_content(state, team, shown);
  return Json{{"url", share ? Json(share_link(*share)) : Json(nullptr)},
              {"error", error},
              {"signed_in", signed_in},
              {"others", others},
              {"shown", shown_json(shown)},
              {"preview", preview ? *preview : Json(nullptr)}};
}

// Makes a new page with a new id and key each time, even for a project already shared. The content
// is built first, so an unknown project creates nothing on the server.
Result<Json> progress_share(AppState& state, const Args& args) {
  const std::string team = TRY(args.text("team"));
  const Shown shown{tidy_line(TRY(args.text("by"))), TRY(args.boolean("members"))};
  const auto content = progress_page_content(state, team, shown);
  if (!content) return fail(not_found_text());
  const Json made = TRY(progress_call(state, "POST", "/api/v1/progress", Json::object()));
  const Json id = made.is_object() && made.contains("id") ? made["id"] : Json(nullptr);
  const Json page = made.is_object() && made.contains("page") ? made["page"] : Json(nullptr);
  // The server's answer is checked before it goes into a request path and a link that is handed
  // out.
  if (!id.is_string() || !page_id_ok(id.get<std::string>()) || !page.is_string() ||
      !page_address_ok(page.get<std::string>()))
    return fail(unexpected_text());
  const space::SpaceKey key = TRY(fresh_page_key());
  // `sent` already holds the fingerprint of the content pushed below, so the loop does not publish
  // the same thing again.
  const ProgressShare share{.id = id.get<std::string>(),
                            .key = space::key_base64url(key),
                            .page = page.get<std::string>(),
                            .at = static_cast<uint64_t>(facts_of(state).clock->now_ms()),
                            .sent = hashed_id(*content),
                            .shown = shown};
  if (auto pushed = push_progress_page(state, share, *content); !pushed) {
    (void)delete_published_page(state, share.id);  // a page nobody can open is not left behind
    return fail(pushed.error());
  }
  std::optional<std::string> replaced;
  // Saved only after the push worked: until then the project keeps its earlier share and link.
  TRY(change_progress_shares(state, [&](ProgressShares& shares) {
    if (auto it = shares.find(team); it != shares.end()) replaced = it->second.id;
    shares[team] = share;
  }));
  // Comes last so that a failure above leaves the old link working. If this removal fails, the old
  // page appears in progress_state's `others`.
  if (replaced && *replaced != share.id) (void)delete_published_page(state, *replaced);  // the old link ends
  return Json{{"url", share_link(share)}};
}

Result<Json> progress_stop(AppState& state, const Args& args) {
  const std::string team = TRY(args.text("team"));
  const ProgressShares shares = load_progress_shares(facts_of(state).data_dir);
  auto it = shares.find(team);
  if (it == shares.end()) return Json{{"url", nullptr}};
  const std::string id = it->second.id;
  // The server goes first: if it fails, the entry and its id stay and the stop can be tried again.
  TRY(delete_published_page(state, id));
  TRY(change_progress_shares(state, [&](ProgressShares& fresh) {
    // A share made again during the call has another id and is kept.
    if (auto f = fresh.find(team); f != fresh.end() && f->second.id == id) fresh.erase(f);
  }));
  return Json{{"url", nullptr}};
}

// Searches by id through all shares, since the page may belong to a project that is no longer in
// the config.
Result<Json> progress_stop_other(AppState& state, const Args& args) {
  const std::string id = TRY(args.text("id"));
  TRY(delete_published_page(state, id));
  TRY(change_progress_shares(state, [&](ProgressShares& fresh) {
    std::erase_if(fresh, [&](const auto& entry) { return entry.second.id == id; });
  }));
  return Json(nullptr);
}

// Saves the choice first, then pushes. If the push fails the choice stays and `sent` keeps the old
// fingerprint, so the loop sends the page when its content differs.
Result<Json> progress_shown(AppState& state, const Args& args) {
  const std::string team = TRY(args.text("team"));
  const Shown shown{tidy_line(TRY(args.text("by"))), TRY(args.boolean("members"))};
  std::optional<ProgressShare> share;
  TRY(change_progress_shares(state, [&](ProgressShares& shares) {
    if (auto it = shares.find(team); it != shares.end()) {
      it->second.shown = shown;
      // Copied inside the callback, so the push below uses the id and key that belong to the entry
      // just changed.
      share = it->second;
    }
  }));
  if (!share) return Json(nullptr);
  const auto content = progress_page_content(state, team, shown);
  if (!content) return fail(not_found_text());
  TRY(push_progress_page(state, *share, *content));
  TRY(change_progress_shares(state, [&](ProgressShares& shares) {
    // Guards against a share replaced during the push: its own fingerprint must not be overwritten
    // with this one.
    if (auto it = shares.find(team); it != shares.end() && it->second.id == share->id)
      it->second.sent = hashed_id(*content);
  }));
  return Json(nullptr);
}

}  // namespace

std::vector<app::CommandRow> progress_command_rows() {
  // The names in braces are those each handler reads from its arguments, so the two must change
  // together.
  std::vector<app::CommandRow> rows{
      {"progress_state", Mode::outside, {"team"}, progress_state},
      {"progress_share", Mode::outside, {"team", "by", "members"}, progress_share},
      {"progress_stop", Mode::outside, {"team"}, progress_stop},
      {"progress_stop_other", Mode::outside, {"id"}, progress_stop_other},
      {"progress_shown", Mode::outside, {"team", "by", "members"}, progress_shown},
  };
  std::ranges::move(change_link_command_rows(), std::back_inserter(rows));
  return rows;
}

}  // namespace molvane::rooms
