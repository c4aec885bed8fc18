#pragma once
// The account's test copy with the space's and the rooms' rows joined, both following the session.
#include <gtest/gtest.h>

#include "rooms/commands.hpp"
#include "rooms/remote.hpp"
#include "space/space_fixture.hpp"

namespace molvane::test_support {

inline void join_rooms(app::AppState& state) {
  join_space(state);
  ASSERT_TRUE(commands_of(state).add({"rooms", rooms::command_rows()}));
  rooms::follow_session(state);
}

class RoomsCopy : public SpaceCopy {
 protected:
  void join_areas(app::AppState& s) override { join_rooms(s); }
};

}  // namespace molvane::test_support
