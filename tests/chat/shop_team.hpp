#pragma once
// The one project the chat tests talk to: "Shop" (id "shop"), whose boss is Ana ("b1").
#include <filesystem>

#include "config/config.hpp"

namespace molvane::test_support {

inline config::Team shop_team(const std::filesystem::path& folder) {
  config::Team t = config::default_team();
  t.id = "shop";
  t.name = "Shop";
  t.cwd = folder.string();
  config::Agent boss = config::default_agent();
  boss.id = "b1";
  boss.name = "Ana";
  t.agents.push_back(boss);
  t.boss_id = "b1";
  return t;
}

}  // namespace molvane::test_support
