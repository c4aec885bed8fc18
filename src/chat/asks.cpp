/*
 * Answers for an area that is absent: empty lists for the status and a sign-in error for the
 * account.
 */
#include "chat/asks.hpp"

#include "frame/i18n.hpp"

namespace molvane::chat {

Json Asks::status_snapshot(app::AppState&) const {
  return Json{{"projects", Json::array()}, {"approvals", Json::array()}, {"questions", Json::array()}};
}

Result<Account> Asks::account(app::AppState&) const { return fail(tr("คุณยังไม่ได้เข้าสู่ระบบ", "You are not signed in")); }

}  // namespace molvane::chat
