#pragma once
// Change links: one design screen with its changes, sealed with a key only the link carries, on a
// page of the account server. change-links.json remembers every link made here.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::rooms {

struct ChangeLink {
  std::string id;
  std::string key;
  std::string page;
  std::string team;
  std::string screen;
  uint64_t at = 0;
};

// change-links.json; missing, unreadable or damaged as a whole gives no links.
std::vector<ChangeLink> load_change_links(const std::filesystem::path& data_dir);
// The compact text of the list, oldest first.
std::string change_links_text(const std::vector<ChangeLink>& links);
// Writes the list through a temporary file, readable by the owner only; a file that did not read
// is first kept as change-links.broken-<secs>.json.
Result<void> save_change_links(const std::filesystem::path& data_dir, const std::vector<ChangeLink>& links,
                               int64_t now_ms);
// {id, url, screen, at}: the key and the page only inside url.
Json link_to_json(const ChangeLink& link);
// Whether the change page's text holds v 1, items, words, size and srcdoc in their forms.
bool change_page_ok(std::string_view data);

}  // namespace molvane::rooms
