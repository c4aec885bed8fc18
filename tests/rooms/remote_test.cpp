// The phone push: only with a paired phone and a signed-in owner, to the account server's path.
#include "rooms/remote.hpp"
#include "account/account.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "fakes/chat_peer.hpp"
#include "frame/i18n.hpp"
#include "server/road.hpp"
#include "support/app_fixture.hpp"
#include "support/env.hpp"
#include "support/test_copy.hpp"

using namespace molvane;

namespace {

// URL-safe base64 without padding, as the pairing stores the phone's key.
std::string base64url(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (text.ends_with('=')) text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

class PhonePush : public test_support::TestCopy {
 protected:
  void SetUp() override {
    load_copy("molvane-cloud");
    join();
  }
  void join() {
    facts_of(*state).run_mode.api_url = peer.url() + "/";
    account::install_session(*state);
    rooms::follow_session(*state);
  }
  test_support::ChatPeer peer;
};

TEST_F(PhonePush, GoesOnlyWithAPairedPhoneAndASignedInOwner) {
  rooms::push_to_phone(*state);
  ASSERT_TRUE(facts_of(*state).secrets.set("remote-key", base64url(std::string(31, 'k'))));
  ASSERT_TRUE(facts_of(*state).secrets.set("member-token", "tok"));
  rooms::push_to_phone(*state);  // a key of 31 bytes pairs nothing
  auto client = server::account_client(*state);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->token, "tok");
  rooms::set_remote_key(*state, rooms::RemoteKey{});  // the pairing sets the kept key
  rooms::push_to_phone(*state);
  ASSERT_TRUE(peer.wait_for(1));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/remote/notify");
  EXPECT_NE(requests[0].head.find("Authorization: Bearer tok\r\n"), std::string::npos);
  ASSERT_TRUE(facts_of(*state).secrets.set("member-token", ""));
  EXPECT_EQ(server::account_client(*state).error(), "You are not signed in");
}

// The key is read from the secret once and kept: URL-safe base64 of 32 bytes, blanks around it
// ignored; anything else is no key, and so is a key cleared by the sign-out until pairing sets it.
TEST_F(PhonePush, TheKeyIsReadOnceAndKept) {
  const std::string bytes(32, '\xfb');
  struct Case {
    std::string stored;
    bool key;
  };
  for (const Case& c :
       {Case{"", false}, Case{base64url(bytes), true}, Case{" " + base64url(bytes) + "\n", true},
        Case{base64_encode(bytes), false}, Case{base64url(std::string(33, 'k')), false}, Case{"not base64!", false}}) {
    TearDown();
    load_copy("molvane-remote-key");
    join();
    if (!c.stored.empty()) ASSERT_TRUE(facts_of(*state).secrets.set("remote-key", c.stored));
    auto key = rooms::remote_key(*state);
    EXPECT_EQ(key.has_value(), c.key) << c.stored;
    if (key) EXPECT_EQ(std::string(key->begin(), key->end()), bytes);
    ASSERT_TRUE(facts_of(*state).secrets.set("remote-key", base64url(bytes)));
    EXPECT_EQ(rooms::remote_key(*state).has_value(), c.key) << "not read a second time: " << c.stored;
  }
}

TEST_F(PhonePush, TheSignOutClearsTheKeptKey) {
  ASSERT_TRUE(facts_of(*state).secrets.set("remote-key", base64url(std::string(32, 'k'))));
  ASSERT_TRUE(rooms::remote_key(*state));
  account::sign_out_local(*state);
  EXPECT_FALSE(facts_of(*state).secrets.get("remote-key"));
  ASSERT_TRUE(
      facts_of(*state).secrets.set("remote-key", base64url(std::string(32, 'k'))));  // stored again by another hand
  EXPECT_FALSE(rooms::remote_key(*state));
  rooms::set_remote_key(*state, rooms::RemoteKey{});
  EXPECT_TRUE(rooms::remote_key(*state));
}

}  // namespace
