// The chat's status command over the pollers' fixture.
#include "poll_fixture.hpp"

namespace chat_poll {
namespace {

// Runs the status command over the fixture's two projects and compares the whole reply, then
// repeats it with a fresh chat state, where the answer is that there is no project yet.
TEST_F(ChatPollers, StatusTellsEachProjectAndWhatWaits) {
  EXPECT_EQ(chat::handle_chat_command(*state, {chat::ChatCommand::Kind::status}, *chat),
            "• Shop: paused · 1 of 2 working · board 2/5 done\n"
            "• Blog: 0 of 0 working · board null/null done\n"
            "Waiting for you: 1 approval(s), 0 question(s)");
  chat::State none;
  EXPECT_EQ(chat::handle_chat_command(*state, {chat::ChatCommand::Kind::status}, none), "There is no project yet");
}

}  // namespace
}  // namespace chat_poll
