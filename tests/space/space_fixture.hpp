#pragma once
// The account's test copy with the space's rows joined and the space following the session.
#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "space/commands.hpp"
#include "space/space.hpp"

namespace molvane::test_support {

inline void join_space(app::AppState& state) {
  join_account(state);
  ASSERT_TRUE(commands_of(state).add({"space", space::command_rows()}));
  space::follow_session(state);
}

class SpaceCopy : public AccountCopy {
 protected:
  void join_areas(app::AppState& s) override { join_space(s); }
};

}  // namespace molvane::test_support
