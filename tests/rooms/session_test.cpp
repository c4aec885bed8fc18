// Signing in over a session already here: the same account keeps its keys and caches, another
// account first loses every one of the account before, as a sign-out would drop them.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.hpp"
#include "rooms/remote.hpp"
#include "rooms/rooms_fixture.hpp"
#include "space/space.hpp"

using namespace molvane;
namespace fs = std::filesystem;

namespace {

class SignIns : public test_support::RoomsCopy {
 protected:
  Result<Json> login(const std::string& email) { return run("account_login", {{"email", email}, {"password", "pw"}}); }
  // Everything the space and the phone keep for the account signed in.
  void keep_for_the_account() {
    ASSERT_TRUE(run("space_start"));
    ASSERT_TRUE(fs::exists(dir / "space-key-kept"));
    space::save_space_state(*state, "p1", Json{{"at", 1}});
    ASSERT_TRUE(fs::exists(dir / "space.json"));
    ASSERT_TRUE(facts_of(*state).secrets.set("remote-key", space::key_base64url(rooms::RemoteKey{1, 2, 3})));
    rooms::set_remote_key(*state, rooms::RemoteKey{1, 2, 3});
  }
  bool keeps_the_accounts() {
    return facts_of(*state).secrets.get("space-key").has_value() && fs::exists(dir / "space-key-kept") &&
           fs::exists(dir / "space.json") && facts_of(*state).secrets.get("remote-key").has_value() &&
           rooms::remote_key(*state).has_value();
  }
  bool keeps_nothing() {
    return !facts_of(*state).secrets.get("space-key") && !fs::exists(dir / "space-key-kept") &&
           !fs::exists(dir / "space.json") && !facts_of(*state).secrets.get("remote-key") && !rooms::remote_key(*state);
  }
};

TEST_F(SignIns, AnotherAccountLeavesNoKeyOfTheOneBefore) {
  sign_in();
  keep_for_the_account();
  const std::string first_key = *facts_of(*state).secrets.get("space-key");

  // The same account again, and under a changed email (its id is the same): all kept.
  ASSERT_TRUE(login("owner@example.com"));
  EXPECT_TRUE(keeps_the_accounts());
  server.set_user(Json{{"id", "u1"}, {"email", "renamed@example.com"}, {"name", "Owner"}, {"verified", true}});
  ASSERT_TRUE(login("renamed@example.com"));
  EXPECT_TRUE(keeps_the_accounts());
  EXPECT_EQ(facts_of(*state).secrets.get("space-key"), first_key);

  // Someone else: nothing of the account before stays, and the new account's items are sealed with
  // its own key.
  const std::string other(32, '\x5a');
  server.set_user(Json{{"id", "u2"}, {"email", "other@example.com"}, {"name", "Other"}, {"verified", true}});
  server.set_space_key(other);
  auto in = login("other@example.com");
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ((*in)["email"], "other@example.com");
  EXPECT_TRUE(keeps_nothing());
  auto key = space::ensure_space_key(*state);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(std::string(key->begin(), key->end()), other);
  EXPECT_NE(*facts_of(*state).secrets.get("space-key"), first_key);
}

// A record without a user id (an older sign-in) is told apart by its email, in any case.
TEST_F(SignIns, WithoutUserIdsTheEmailTellsTheAccount) {
  server.set_user(Json{{"email", "Owner@Example.com"}, {"name", "Owner"}});
  sign_in();
  keep_for_the_account();
  server.set_user(Json{{"email", " owner@example.com"}, {"name", "Owner"}});
  ASSERT_TRUE(login("owner@example.com"));
  EXPECT_TRUE(keeps_the_accounts());
  server.set_user(Json{{"email", "other@example.com"}, {"name", "Other"}});
  ASSERT_TRUE(login("other@example.com"));
  EXPECT_TRUE(keeps_nothing());
}

}  // namespace
