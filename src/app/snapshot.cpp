// The interface language commands. The whole-state snapshot and the whole-settings save read every
// area, so the desk holds them (desk/snapshot.cpp).
#include "app/commands.hpp"
#include "app/state.hpp"
#include "frame/i18n.hpp"

namespace molvane::app {

namespace {

// ---- language ----------------------------------------------------------------------------------

Result<Json> get_lang(AppState&, const Args&) { return current_lang(); }

Result<Json> set_lang(AppState& state, const Args& args) {
  std::string lang = TRY(args.text("lang"));
  if (!lang.empty() && !is_lang_code(lang)) return fail("unknown language");
  // Applied under the same lock as the setting, so two quick changes leave the desk speaking the
  // one that is saved.
  std::string code = resolve_lang(lang);
  {
    auto config = facts_of(state).config.lock();
    config->settings.lang = lang;
    apply_lang(code);
  }
  persist_config(state);
  announce(state, SettingsChanged{});
  return nullptr;
}

}  // namespace

std::vector<CommandRow> command_rows() {
  return {
      {"get_lang", Mode::immediate, {}, get_lang},
      {"set_lang", Mode::immediate, {"lang"}, set_lang},
  };
}

}  // namespace molvane::app
