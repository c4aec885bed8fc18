#pragma once
// A desk's data folder with no projects beside a Telegram stand-in whose polls never answer, for
// tests of the real desk while a chat service holds its calls open. The folder goes with it.
#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "fakes/chat_peer.hpp"

namespace molvane::testing {

struct HungTelegram {
  std::filesystem::path dir;
  std::string token = "123456789:" + std::string(30, 'a');
  test_support::ChatPeer peer;

  explicit HungTelegram(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / (name + random_hex(6))) {
    std::filesystem::create_directories(dir);
    (void)write_file_atomic(dir / "config.json", R"({"teams":[],"settings":{"lang":"en"}})");
    peer.script("/bot" + token + "/getUpdates", {.hang = true});
  }
  ~HungTelegram() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  HungTelegram(const HungTelegram&) = delete;
  HungTelegram& operator=(const HungTelegram&) = delete;
};

}  // namespace molvane::testing
