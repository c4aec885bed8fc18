// The phone push: only with a paired phone and a signed-in owner, to the account server's path.
#include "cloud/remote.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "fakes/chat_peer.hpp"
#include "frame/i18n.hpp"
#include "support/app_fixture.hpp"
#include "support/env.hpp"
#include "support/test_copy.hpp"

using namespace molvane;

namespace {

class PhonePush : public test_support::TestCopy {
 protected:
  void SetUp() override { load_copy("molvane-cloud"); }
  test_support::ChatPeer peer;
  // The peer is declared first because its address is read here, and both exist before SetUp loads
  // the copy. The slash at the end must not show up doubled in the path the test expects.
  test_support::ScopedEnv api{"MOLVANE_API_URL", peer.url() + "/"};
};

TEST_F(PhonePush, GoesOnlyWithAPairedPhoneAndASignedInOwner) {
  cloud::push_to_phone(*state);
  ASSERT_TRUE(state->secrets.set("remote-key", base64_encode(std::string(31, 'k'))));
  ASSERT_TRUE(state->secrets.set("member-token", "tok"));
  cloud::push_to_phone(*state);  // a key of 31 bytes pairs nothing
  // The token alone is enough for the account client; pairing matters just to the push.
  EXPECT_EQ(cloud::account_client(*state).value_or(""), "tok");
  ASSERT_TRUE(state->secrets.set("remote-key", base64_encode(std::string(32, 'k'))));
  cloud::push_to_phone(*state);
  // The push may arrive after the call returns, so wait for it. Finding exactly one request then
  // also shows that the two earlier calls sent nothing.
  ASSERT_TRUE(peer.wait_for(1));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/remote/notify");
  EXPECT_NE(requests[0].head.find("Authorization: Bearer tok\r\n"), std::string::npos);
  ASSERT_TRUE(state->secrets.set("member-token", ""));
  EXPECT_EQ(cloud::account_client(*state).error(), "You are not signed in");
}

}  // namespace
