// The one reader engine for every configuration record (over the strict tree, which serves both the
// text of config.json and the page's value) and the writer, both driven by the same key tables so
// that the keys are read and written in one order.
#include <fmt/format.h>

#include <limits>

#include "config/config.hpp"
#include "config/programs.hpp"
#include "core/text.hpp"

namespace molvane::config {

namespace {

// Turns a strict JSON tree into typed configuration records and turns records back into JSON. The
// public readers build a tree and hand it to read_record, which starts from a base record, matches
// keys against the record's Desc table, and calls a read_value overload for each field; nested
// records and lists come back into read_record. Once the keys are done, finish fills what needs to
// know which ones were missing. Writing walks the same tables through write_value. The first error
// stops the read and carries the path and position of the spot that caused it.
enum class Form { text, value };

// Handed down through every reader, but consulted in two places: the array branch of read_record
// and the ScreenPoint reader. There it decides whether surplus elements are reported as trailing
// characters at the extra item or as a wrong length of the whole array.
struct Ctx {
  Form form;
};

using RR = ReadResult<void>;

// An empty path stands for the root, so the first key gets no leading dot: "" and "teams" give
// "teams", while "teams[0]" and "id" give "teams[0].id".
std::string child_path(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

// Indexes count from zero, and at the root the path is just the index, so an error in the third
// project given to read_teams starts with "[2]".
std::string index_path(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

// Returning a bare std::unexpected lets the same call serve readers that return RR and
// read_record, which returns a ReadResult of the record type.
std::unexpected<ReadError> error_at(ReadErrorKind kind, std::string message, const std::string& path, JsonPos pos) {
  return std::unexpected(ReadError{kind, std::move(message), path, pos});
}

// The offending value, as the message shows it.
std::string describe(const StrictNode& n) {
  // Scalars are shown with their content, arrays and objects by kind alone, so a message does not
  // grow with a large container. Strings are shortened with a limit of 60 and then dumped as JSON,
  // which keeps quotes and control characters escaped inside the message.
  switch (n.kind) {
    case StrictNode::Kind::null:
      return "null";
    case StrictNode::Kind::boolean:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case StrictNode::Kind::string:
      return fmt::format("string {}", dump_compact(Json(cut_chars(n.string, 60))));
    case StrictNode::Kind::number:
      if (n.number == StrictNode::Number::floating) return fmt::format("floating point `{}`", n.number_text);
      return fmt::format("integer `{}`", n.number_text);
    case StrictNode::Kind::array:
      return "sequence";
    case StrictNode::Kind::object:
      return "map";
  }
  return "value";
}

std::unexpected<ReadError> invalid_type(const StrictNode& n, std::string_view expected, const std::string& path) {
  return error_at(ReadErrorKind::invalid_type, fmt::format("invalid type: {}, expected {}", describe(n), expected),
                  path, n.pos);
}

// ---------------------------------------------------------------- value readers (declared first so
// that the templates below see every overload)

RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::string& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, bool& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::uint8_t& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::uint16_t& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::uint32_t& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::uint64_t& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, double& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, TextMap& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::optional<ScreenPoint>& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, Provider& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::optional<Home>& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::optional<Share>& out);
template <typename T>
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::vector<T>& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, Deploy& out);
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, Settings& out);

// The writers take no Ctx, so argument-dependent lookup does not bring this namespace in for a
// std::string, a bool or a number. write_field therefore sees just the overloads declared above it
// for those types, and a writer for another such type has to be declared here.
Json write_value(const std::string& v) { return v; }
// A numeric member needs an overload of its exact type. A plain int, for example, would convert
// equally well to bool, to each unsigned width and to double, and the call would not compile as
// ambiguous.
Json write_value(bool v) { return v; }
Json write_value(std::uint8_t v) { return v; }
Json write_value(std::uint16_t v) { return v; }
Json write_value(std::uint32_t v) { return v; }
Json write_value(std::uint64_t v) { return v; }
Json write_value(double v) { return v; }
Json write_value(const TextMap& v) {
  // Starting from an object makes an empty map come out as {} and not as null, which the TextMap
  // reader would refuse.
  Json o = Json::object();
  for (const auto& [k, val] : v) o[k] = val;
  return o;
}
// The absent point is written as null and a present one as [x, y], the two shapes that the
// matching reader accepts.
Json write_value(const std::optional<ScreenPoint>& v) {
  if (!v) return nullptr;
  return Json::array({v->x, v->y});
}
// Writes the plain word. The reader also accepts an object with the word as its key, but that
// shape is not produced here.
Json write_value(Provider v) { return std::string(provider_word(v)); }
Json write_value(const std::optional<Home>& v);
Json write_value(const std::optional<Share>& v);
template <typename T>
Json write_value(const std::vector<T>& v);
Json write_value(const Deploy& v);
Json write_value(const Settings& v);

// ---------------------------------------------------------------- key tables

template <typename T>
struct FieldDef {
  // Points into a string literal, so the view stays valid for as long as the table that holds it.
  std::string_view key;
  // A plain function pointer, so rows for members of different types fit into one vector. It
  // stores into the record it is given and reports failure through the result.
  RR (*read)(const Ctx&, const StrictNode&, const std::string&, T&);
  Json (*write)(const T&);
};

// Record descriptions: Desc<T>::name (as errors name it), Desc<T>::fields(), the record to start from
// and a step after the last key.
template <typename T>
struct Desc;

// The member pointer is a template argument, so each field gets a function of its own with the
// signature FieldDef wants. The member's declared type picks the read_value overload, which means
// that changing the type of a member also changes which JSON its key accepts.
template <typename T, auto Member>
RR read_field(const Ctx& c, const StrictNode& n, const std::string& path, T& obj) {
  return read_value(c, n, path, obj.*Member);
}
template <typename T, auto Member>
Json write_field(const T& obj) {
  return write_value(obj.*Member);
}

// The JSON key is the spelling of the C++ member. MOLVANE_FIELD(Team, max_hops) makes a row with
// the key "max_hops", so renaming the member changes the stored format: an old key would then
// count as unknown and be skipped, leaving the base value in place.
#define MOLVANE_FIELD(T, name) \
  FieldDef<T> { #name, &read_field<T, &T::name>, &write_field<T, &T::name> }

// Project and member ids become parts of file names; refuse the ones that could leave their folder.
template <typename T>
RR read_safe_id(const Ctx& c, const StrictNode& n, const std::string& path, T& obj) {
  // Read into a local first, so that a refused id never reaches the record.
  std::string id;
  if (auto r = read_value(c, n, path, id); !r) return r;
  // An empty id is let through without asking is_safe_id, so a record may arrive without an id.
  // Others must pass: if "../x" is refused for the first project, the message shows string "../x"
  // and the path is "teams[0].id".
  if (!id.empty() && !is_safe_id(id))
    return error_at(
        ReadErrorKind::invalid_value,
        fmt::format(
            "invalid value: {}, expected an id other than \".\" without \"/\", \"\\\", \"..\" or control characters",
            describe(n)),
        path, n.pos);
  obj.id = std::move(id);
  return {};
}
// The counterpart that the id rows need next to read_safe_id. The check happens on reading; here
// the id is written as it stands.
template <typename T>
Json write_id(const T& obj) {
  return obj.id;
}

}  // namespace

// ---------------------------------------------------------------- descriptions

namespace {

// Row order is part of the format. It is the order in which the keys are written, and a record
// given as an array is filled by it: for Home the first item is the provider and the second the
// model. Moving a row changes the meaning of such arrays.
template <>
struct Desc<Home> {
  static constexpr std::string_view name = "Home";
  static const std::vector<FieldDef<Home>>& fields() {
    // A function-local static, built on the first call and then shared by reference, so later
    // reads and writes of this record type do not build the table again.
    static const std::vector<FieldDef<Home>> f = {MOLVANE_FIELD(Home, provider), MOLVANE_FIELD(Home, model),
                                                  MOLVANE_FIELD(Home, effort), MOLVANE_FIELD(Home, permission),
                                                  MOLVANE_FIELD(Home, allowed_tools)};
    return f;
  }
  // Keys that the input leaves out keep the values of this record, so a missing key is not an
  // error.
  static Home base() { return {}; }
  static RR finish(Home&, const std::vector<bool>&) { return {}; }
};

template <>
struct Desc<Agent> {
  static constexpr std::string_view name = "Agent";
  static const std::vector<FieldDef<Agent>>& fields() {
    // The id row is spelled out because it needs read_safe_id; the macro would have bound it to
    // the plain string reader.
    static const std::vector<FieldDef<Agent>> f = {FieldDef<Agent>{"id", &read_safe_id<Agent>, &write_id<Agent>},
                                                   MOLVANE_FIELD(Agent, name),
                                                   MOLVANE_FIELD(Agent, role),
                                                   MOLVANE_FIELD(Agent, provider),
                                                   MOLVANE_FIELD(Agent, model),
                                                   MOLVANE_FIELD(Agent, effort),
                                                   MOLVANE_FIELD(Agent, cwd),
                                                   MOLVANE_FIELD(Agent, permission),
                                                   MOLVANE_FIELD(Agent, color),
                                                   MOLVANE_FIELD(Agent, mcp),
                                                   MOLVANE_FIELD(Agent, session_id),
                                                   MOLVANE_FIELD(Agent, session_account),
                                                   MOLVANE_FIELD(Agent, session_model),
                                                   MOLVANE_FIELD(Agent, allowed_tools),
                                                   MOLVANE_FIELD(Agent, fresh_since),
                                                   MOLVANE_FIELD(Agent, fork_next),
                                                   MOLVANE_FIELD(Agent, forked),
                                                   MOLVANE_FIELD(Agent, isolated),
                                                   MOLVANE_FIELD(Agent, home),
                                                   MOLVANE_FIELD(Agent, attempt),
                                                   MOLVANE_FIELD(Agent, via),
                                                   MOLVANE_FIELD(Agent, acp),
                                                   MOLVANE_FIELD(Agent, fallback)};
    return f;
  }
  // Starts from default_agent() and not from an empty Agent, so a member stored before a key
  // existed gets that function's value for it.
  static Agent base() { return default_agent(); }
  static RR finish(Agent&, const std::vector<bool>&) { return {}; }
};

template <>
struct Desc<DbConn> {
  static constexpr std::string_view name = "DbConn";
  static const std::vector<FieldDef<DbConn>>& fields() {
    static const std::vector<FieldDef<DbConn>> f = {MOLVANE_FIELD(DbConn, id),   MOLVANE_FIELD(DbConn, name),
                                                    MOLVANE_FIELD(DbConn, kind), MOLVANE_FIELD(DbConn, path),
                                                    MOLVANE_FIELD(DbConn, host), MOLVANE_FIELD(DbConn, port),
                                                    MOLVANE_FIELD(DbConn, user), MOLVANE_FIELD(DbConn, database),
                                                    MOLVANE_FIELD(DbConn, tls),  MOLVANE_FIELD(DbConn, ai)};
    return f;
  }
  static DbConn base() { return {}; }
  static RR finish(DbConn&, const std::vector<bool>&) { return {}; }
};

// Deploy is read as a member of Team through its own read_value overload. Unlike home and share it
// is not optional, so null is an invalid type here; leaving the key out keeps the value from
// default_team().
template <>
struct Desc<Deploy> {
  static constexpr std::string_view name = "Deploy";
  static const std::vector<FieldDef<Deploy>>& fields() {
    static const std::vector<FieldDef<Deploy>> f = {
        MOLVANE_FIELD(Deploy, staging_cmd), MOLVANE_FIELD(Deploy, staging_url), MOLVANE_FIELD(Deploy, live_cmd),
        MOLVANE_FIELD(Deploy, live_url), MOLVANE_FIELD(Deploy, rollback_cmd)};
    return f;
  }
  // When the object is present but incomplete, the missing commands come from this empty record
  // and not from the deploy value of the surrounding team.
  static Deploy base() { return {}; }
  static RR finish(Deploy&, const std::vector<bool>&) { return {}; }
};

template <>
struct Desc<Routine> {
  static constexpr std::string_view name = "Routine";
  static const std::vector<FieldDef<Routine>>& fields() {
    static const std::vector<FieldDef<Routine>> f = {
        MOLVANE_FIELD(Routine, id),    MOLVANE_FIELD(Routine, on),     MOLVANE_FIELD(Routine, at),
        MOLVANE_FIELD(Routine, days),  MOLVANE_FIELD(Routine, member), MOLVANE_FIELD(Routine, text),
        MOLVANE_FIELD(Routine, every), MOLVANE_FIELD(Routine, tell),   MOLVANE_FIELD(Routine, event)};
    return f;
  }
  static Routine base() { return {}; }
  static RR finish(Routine&, const std::vector<bool>&) { return {}; }
};

template <>
struct Desc<QuickCmd> {
  static constexpr std::string_view name = "QuickCmd";
  static const std::vector<FieldDef<QuickCmd>>& fields() {
    static const std::vector<FieldDef<QuickCmd>> f = {MOLVANE_FIELD(QuickCmd, name), MOLVANE_FIELD(QuickCmd, text),
                                                      MOLVANE_FIELD(QuickCmd, to)};
    return f;
  }
  static QuickCmd base() { return {}; }
  static RR finish(QuickCmd&, const std::vector<bool>&) { return {}; }
};

template <>
struct Desc<SharedPerson> {
  static constexpr std::string_view name = "SharedPerson";
  static const std::vector<FieldDef<SharedPerson>>& fields() {
    static const std::vector<FieldDef<SharedPerson>> f = {
        MOLVANE_FIELD(SharedPerson, id), MOLVANE_FIELD(SharedPerson, name), MOLVANE_FIELD(SharedPerson, role),
        MOLVANE_FIELD(SharedPerson, at)};
    return f;
  }
  static SharedPerson base() { return {}; }
  static RR finish(SharedPerson&, const std::vector<bool>&) { return {}; }
};

template <>
struct Desc<Share> {
  static constexpr std::string_view name = "Share";
  static const std::vector<FieldDef<Share>>& fields() {
    static const std::vector<FieldDef<Share>> f = {MOLVANE_FIELD(Share, room), MOLVANE_FIELD(Share, plan),
                                                   MOLVANE_FIELD(Share, people)};
    return f;
  }
  static Share base() { return {}; }
  static RR finish(Share&, const std::vector<bool>&) { return {}; }
};

template <>
struct Desc<Team> {
  static constexpr std::string_view name = "Team";
  static const std::vector<FieldDef<Team>>& fields() {
    // As with Agent, the id goes through read_safe_id and not through the macro's plain reader.
    static const std::vector<FieldDef<Team>> f = {FieldDef<Team>{"id", &read_safe_id<Team>, &write_id<Team>},
                                                  MOLVANE_FIELD(Team, name),
                                                  MOLVANE_FIELD(Team, cwd),
                                                  MOLVANE_FIELD(Team, boss_id),
                                                  MOLVANE_FIELD(Team, cc_mode),
                                                  MOLVANE_FIELD(Team, max_hops),
                                                  MOLVANE_FIELD(Team, rules),
                                                  MOLVANE_FIELD(Team, run_cmd),
                                                  MOLVANE_FIELD(Team, preview_url),
                                                  MOLVANE_FIELD(Team, brief),
                                                  MOLVANE_FIELD(Team, dbs),
                                                  MOLVANE_FIELD(Team, autopilot),
                                                  MOLVANE_FIELD(Team, autopilot_max),
                                                  MOLVANE_FIELD(Team, auto_context),
                                                  MOLVANE_FIELD(Team, checkpoints),
                                                  MOLVANE_FIELD(Team, check_cmd),
                                                  MOLVANE_FIELD(Team, deploy),
                                                  MOLVANE_FIELD(Team, budget_day),
                                                  MOLVANE_FIELD(Team, budget_month),
                                                  MOLVANE_FIELD(Team, routines),
                                                  MOLVANE_FIELD(Team, worktree_copy),
                                                  MOLVANE_FIELD(Team, worktree_setup),
                                                  MOLVANE_FIELD(Team, quick),
                                                  MOLVANE_FIELD(Team, share),
                                                  MOLVANE_FIELD(Team, plan_first),
                                                  MOLVANE_FIELD(Team, design_first),
                                                  MOLVANE_FIELD(Team, verify_done),
                                                  MOLVANE_FIELD(Team, security_gate),
                                                  MOLVANE_FIELD(Team, mcp),
                                                  MOLVANE_FIELD(Team, access),
                                                  MOLVANE_FIELD(Team, effort_cap),
                                                  MOLVANE_FIELD(Team, proof_first),
                                                  MOLVANE_FIELD(Team, agents)};
    return f;
  }
  // Keys that are missing take their values from default_team(). A list that is present replaces
  // the default list as a whole; the two are not merged.
  static Team base() { return default_team(); }
  static RR finish(Team&, const std::vector<bool>&) { return {}; }
};

template <>
struct Desc<Account> {
  static constexpr std::string_view name = "Account";
  static const std::vector<FieldDef<Account>>& fields() {
    static const std::vector<FieldDef<Account>> f = {MOLVANE_FIELD(Account, id), MOLVANE_FIELD(Account, provider),
                                                     MOLVANE_FIELD(Account, name), MOLVANE_FIELD(Account, home)};
    return f;
  }
  static Account base() { return {}; }
  static RR finish(Account&, const std::vector<bool>&) { return {}; }
};

template <>
struct Desc<Installed> {
  static constexpr std::string_view name = "Installed";
  static const std::vector<FieldDef<Installed>>& fields() {
    static const std::vector<FieldDef<Installed>> f = {
        MOLVANE_FIELD(Installed, id),      MOLVANE_FIELD(Installed, name), MOLVANE_FIELD(Installed, version),
        MOLVANE_FIELD(Installed, command), MOLVANE_FIELD(Installed, args), MOLVANE_FIELD(Installed, env),
        MOLVANE_FIELD(Installed, website)};
    return f;
  }
  static Installed base() { return {}; }
  static RR finish(Installed&, const std::vector<bool>&) { return {}; }
};

// Both untrusted and asked_links have rows here and are read like the other keys, but
// mcp_server_to_json drops them from its output when they are false or empty. Reading that output
// back leaves them as an empty McpServer has them.
template <>
struct Desc<McpServer> {
  static constexpr std::string_view name = "McpServer";
  static const std::vector<FieldDef<McpServer>>& fields() {
    static const std::vector<FieldDef<McpServer>> f = {
        MOLVANE_FIELD(McpServer, id),        MOLVANE_FIELD(McpServer, name),       MOLVANE_FIELD(McpServer, command),
        MOLVANE_FIELD(McpServer, args),      MOLVANE_FIELD(McpServer, env),        MOLVANE_FIELD(McpServer, url),
        MOLVANE_FIELD(McpServer, untrusted), MOLVANE_FIELD(McpServer, asked_links)};
    return f;
  }
  static McpServer base() { return {}; }
  static RR finish(McpServer&, const std::vector<bool>&) { return {}; }
};

template <>
struct Desc<Settings> {
  static constexpr std::string_view name = "Settings";
  static const std::vector<FieldDef<Settings>>& fields() {
    // The four program paths must stay the first four rows in this order, because finish looks
    // them up by position in seen. A row put in front of them would make it search for the wrong
    // program.
    static const std::vector<FieldDef<Settings>> f = {MOLVANE_FIELD(Settings, claude_path),
                                                      MOLVANE_FIELD(Settings, codex_path),
                                                      MOLVANE_FIELD(Settings, gemini_path),
                                                      MOLVANE_FIELD(Settings, opencode_path),
                                                      MOLVANE_FIELD(Settings, openrouter_cap),
                                                      MOLVANE_FIELD(Settings, theme),
                                                      MOLVANE_FIELD(Settings, backup_every_min),
                                                      MOLVANE_FIELD(Settings, accounts),
                                                      MOLVANE_FIELD(Settings, active_claude),
                                                      MOLVANE_FIELD(Settings, active_codex),
                                                      MOLVANE_FIELD(Settings, auto_failover),
                                                      MOLVANE_FIELD(Settings, ask_permission),
                                                      MOLVANE_FIELD(Settings, lang),
                                                      MOLVANE_FIELD(Settings, notify),
                                                      MOLVANE_FIELD(Settings, notify_out),
                                                      MOLVANE_FIELD(Settings, notify_out_chat),
                                                      MOLVANE_FIELD(Settings, notify_out_away),
                                                      MOLVANE_FIELD(Settings, notify_in),
                                                      MOLVANE_FIELD(Settings, notify_in_user),
                                                      MOLVANE_FIELD(Settings, notify_in_team),
                                                      MOLVANE_FIELD(Settings, context_cap),
                                                      MOLVANE_FIELD(Settings, gather_secs),
                                                      MOLVANE_FIELD(Settings, gather_v),
                                                      MOLVANE_FIELD(Settings, perms_done),
                                                      MOLVANE_FIELD(Settings, chime),
                                                      MOLVANE_FIELD(Settings, claude_usage_live),
                                                      MOLVANE_FIELD(Settings, doctor_auto),
                                                      MOLVANE_FIELD(Settings, codex_exec),
                                                      MOLVANE_FIELD(Settings, keep_awake),
                                                      MOLVANE_FIELD(Settings, acp_agents),
                                                      MOLVANE_FIELD(Settings, keys),
                                                      MOLVANE_FIELD(Settings, summon_keys),
                                                      MOLVANE_FIELD(Settings, dot),
                                                      MOLVANE_FIELD(Settings, dot_at)};
    return f;
  }
  // The base for a settings object that is present but incomplete. A configuration with no
  // settings key at all does not come through here: Desc<Config>::finish takes default_settings()
  // instead.
  static Settings base() { return {}; }
  // The program paths are searched only for the keys that are missing.
  static RR finish(Settings& s, const std::vector<bool>& seen) {
    // What counts is whether the key was there, not what it held. With only "claude_path" given,
    // seen[0] is true and the other three are searched; a claude_path that is an empty string also
    // counts as given and is left alone.
    fill_program_paths(s, {.claude = !seen[0], .codex = !seen[1], .gemini = !seen[2], .opencode = !seen[3]});
    return {};
  }
};

template <>
struct Desc<Config> {
  static constexpr std::string_view name = "Config";
  static const std::vector<FieldDef<Config>>& fields() {
    static const std::vector<FieldDef<Config>> f = {MOLVANE_FIELD(Config, teams), MOLVANE_FIELD(Config, mcp_servers),
                                                    MOLVANE_FIELD(Config, settings)};
    return f;
  }
  static Config base() { return {}; }
  static RR finish(Config& c, const std::vector<bool>& seen) {
    // Index 2 is the settings row of the table above, so the two must move together. For {"teams":
    // []} seen is true, false, false, and the whole default settings are taken. If the key is
    // present, the nested read has already run the finish step of Settings.
    if (!seen[2]) c.settings = default_settings();
    return {};
  }
};

// Desc has no general definition, so for a type without a description, such as std::string, the
// expression is invalid and the concept is simply false. The descriptions have to stand before the
// first use for a type, as the answer must not change later in the program.
template <typename T>
concept Described = requires { Desc<T>::name; };

// Builds the record in a local and returns it by value, so a caller gets a complete record or an
// error and never one that is half filled. Anything the input does not mention stays as base()
// made it.
template <typename T>
  requires Described<T>
ReadResult<T> read_record(const Ctx& c, const StrictNode& n, const std::string& path) {
  const auto& fields = Desc<T>::fields();
  // Runs parallel to the table: seen[i] belongs to fields[i]. It serves to catch repeated keys and
  // tells finish which keys were missing.
  std::vector<bool> seen(fields.size(), false);
  T obj = Desc<T>::base();
  if (n.is_object()) {
    // Goes through the input's members and not the table, so with several mistakes the one that
    // comes first in the input is reported.
    for (const auto& m : n.members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != m.key) ++i;
      if (i == fields.size()) continue;  // unknown keys are skipped with their value
      // Only known keys are checked, since unknown ones were skipped above. The error names the
      // position of the second key and the path of the record that holds both.
      if (seen[i])
        return error_at(ReadErrorKind::duplicate_field, fmt::format("duplicate field `{}`", m.key), path, m.key_pos);
      seen[i] = true;
      if (auto r = fields[i].read(c, m.value, child_path(path, m.key), obj); !r) return std::unexpected(r.error());
    }
  } else if (n.is_array()) {
    // An array fills the fields by position. It may be shorter than the table, in which case the
    // remaining fields keep their base values and stay unseen for finish; an empty array gives the
    // base record plus the finish step.
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      if (i >= fields.size()) {
        // Items within the table are read first, so a bad value among them is reported before the
        // surplus. QuickCmd has three fields: with four items, text input fails at the position of
        // the fourth, while a value fails with "invalid length 4" at the array.
        if (c.form == Form::text)
          return error_at(ReadErrorKind::trailing_characters, "trailing characters", path, n.items[i].pos);
        return error_at(ReadErrorKind::invalid_length,
                        fmt::format("invalid length {}, expected fewer elements in array", n.items.size()), path,
                        n.pos);
      }
      seen[i] = true;
      if (auto r = fields[i].read(c, n.items[i], index_path(path, i), obj); !r) return std::unexpected(r.error());
    }
  } else {
    // Null ends up here as well. Where a record may be null, the optional overloads catch that
    // before they call this function.
    return invalid_type(n, fmt::format("struct {}", Desc<T>::name), path);
  }
  // Has to come after all keys, because finish takes each seen flag that is still false as a
  // missing key.
  if (auto r = Desc<T>::finish(obj, seen); !r) return std::unexpected(r.error());
  return obj;
}

// Writes each row of the table, including values equal to the defaults and null for an absent
// optional, so the output does not depend on what the base record holds.
template <typename T>
  requires Described<T>
Json record_to_json(const T& obj) {
  Json o = Json::object();
  for (const auto& f : Desc<T>::fields()) o[std::string(f.key)] = f.write(obj);
  return o;
}

// ---------------------------------------------------------------- value readers

RR read_value(const Ctx&, const StrictNode& n, const std::string& path, std::string& out) {
  if (n.kind != StrictNode::Kind::string) return invalid_type(n, "a string", path);
  out = n.string;
  return {};
}

RR read_value(const Ctx&, const StrictNode& n, const std::string& path, bool& out) {
  if (n.kind != StrictNode::Kind::boolean) return invalid_type(n, "a boolean", path);
  out = n.boolean;
  return {};
}

template <typename U>
RR read_unsigned(const StrictNode& n, const std::string& path, U& out, std::string_view width_name) {
  // Whether the number was parsed as floating decides, not its value, so a 5.0 parsed that way is
  // refused as a wrong type although it is whole.
  if (n.kind != StrictNode::Kind::number || n.number == StrictNode::Number::floating)
    return invalid_type(n, width_name, path);
  // A number of the right kind that does not fit is an invalid value, not an invalid type. For u8,
  // 255 passes, while 300 gives "invalid value: integer `300`, expected u8". The negative case is
  // tested first, so unsigned_value is not consulted for such a node. After both tests the cast
  // below cannot lose bits.
  if (n.number == StrictNode::Number::negative_int || n.unsigned_value > std::numeric_limits<U>::max())
    return error_at(ReadErrorKind::invalid_value,
                    fmt::format("invalid value: {}, expected {}", describe(n), width_name), path, n.pos);
  out = static_cast<U>(n.unsigned_value);
  return {};
}

RR read_value(const Ctx&, const StrictNode& n, const std::string& path, std::uint8_t& out) {
  return read_unsigned(n, path, out, "u8");
}
RR read_value(const Ctx&, const StrictNode& n, const std::string& path, std::uint16_t& out) {
  return read_unsigned(n, path, out, "u16");
}
RR read_value(const Ctx&, const StrictNode& n, const std::string& path, std::uint32_t& out) {
  return read_unsigned(n, path, out, "u32");
}
RR read_value(const Ctx&, const StrictNode& n, const std::string& path, std::uint64_t& out) {
  return read_unsigned(n, path, out, "u64");
}

// Takes integers as well as floating numbers, so 3 is fine where a double is wanted. Integers
// beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. For something that is not
// a number it returns false and leaves out untouched.
bool number_as_double(const StrictNode& n, double& out) {
  if (n.kind != StrictNode::Kind::number) return false;
  switch (n.number) {
    case StrictNode::Number::unsigned_int:
      out = static_cast<double>(n.unsigned_value);
      break;
    case StrictNode::Number::negative_int:
      out = static_cast<double>(n.negative_value);
      break;
    case StrictNode::Number::floating:
      out = n.float_value;
      break;
  }
  return true;
}

RR read_value(const Ctx&, const StrictNode& n, const std::string& path, double& out) {
  if (!number_as_double(n, out)) return invalid_type(n, "f64", path);
  return {};
}

RR read_value(const Ctx&, const StrictNode& n, const std::string& path, TextMap& out) {
  if (!n.is_object()) return invalid_type(n, "a map", path);
  // Collected apart and moved at the end: the map in the input replaces the earlier one instead of
  // being added to it, and a failure halfway leaves out as it was.
  TextMap result;
  for (const auto& m : n.members) {
    std::string key_path = child_path(path, m.key);
    // Reported with the path of the entry, such as "env.NAME", while a repeated key is reported
    // with the path of the map.
    if (m.value.kind != StrictNode::Kind::string) return invalid_type(m.value, "a string", key_path);
    // A key given twice would silently lose one of the values.
    if (!result.emplace(m.key, m.value.string).second)
      return error_at(ReadErrorKind::duplicate_field, fmt::format("duplicate field `{}`", m.key), path, m.key_pos);
  }
  out = std::move(result);
  return {};
}

RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::optional<ScreenPoint>& out) {
  // Null clears a point that the base record may have brought along; leaving the key out would
  // keep it.
  if (n.is_null()) {
    out.reset();
    return {};
  }
  if (!n.is_array()) return invalid_type(n, "a tuple of size 2", path);
  // Must come before the length test, which would otherwise catch the long arrays too. [1, 2, 3]
  // gives trailing characters at the third item for text and "invalid length 3" for a value; [1]
  // gives "invalid length 1" in both forms.
  if (n.items.size() > 2 && c.form == Form::text)
    return error_at(ReadErrorKind::trailing_characters, "trailing characters", path, n.items[2].pos);
  if (n.items.size() != 2)
    return error_at(ReadErrorKind::invalid_length,
                    fmt::format("invalid length {}, expected a tuple of size 2", n.items.size()), path, n.pos);
  // Both coordinates go into a local, so a bad second one does not leave a point with just x
  // changed.
  ScreenPoint p;
  if (!number_as_double(n.items[0], p.x)) return invalid_type(n.items[0], "f64", index_path(path, 0));
  if (!number_as_double(n.items[1], p.y)) return invalid_type(n.items[1], "f64", index_path(path, 1));
  out = p;
  return {};
}

// Used for the error message alone; provider_from_word decides which words are accepted. The list
// has to be kept in step with it by hand.
constexpr std::string_view provider_words_text = "`claude`, `codex`, `gemini`, `opencode`, `acp`";

// Shared by both spellings of a provider. The object form passes the position of its key, so the
// error points at the word itself; when pos is not known, the position of the node is used.
RR provider_word_value(const StrictNode& n, std::string_view word, JsonPos pos, const std::string& path,
                       Provider& out) {
  auto p = provider_from_word(word);
  if (!p)
    return error_at(ReadErrorKind::unknown_variant,
                    fmt::format("unknown variant `{}`, expected one of {}", word, provider_words_text), path,
                    pos.known() ? pos : n.pos);
  out = *p;
  return {};
}

// A provider word, or an object whose one key is the word with null as its value.
RR read_value(const Ctx&, const StrictNode& n, const std::string& path, Provider& out) {
  if (n.kind == StrictNode::Kind::string) return provider_word_value(n, n.string, {}, path, out);
  if (n.is_object()) {
    // Checked before the word is looked at, so an empty object and one with two keys get the same
    // message.
    if (n.members.size() != 1)
      return error_at(ReadErrorKind::invalid_value,
                      fmt::format("invalid value: {}, expected map with a single key", describe(n)), path, n.pos);
    const auto& m = n.members.front();
    // Held back until the value has been checked too. {"gemini": null} sets the provider;
    // {"gemini": 1} has a good word but fails with an invalid type at "provider.gemini" when the
    // field is called provider, and out keeps its old value.
    Provider p{};
    if (auto r = provider_word_value(n, m.key, m.key_pos, path, p); !r) return r;
    if (!m.value.is_null()) return invalid_type(m.value, "unit variant", child_path(path, m.key));
    out = p;
    return {};
  }
  return invalid_type(n, "enum Provider", path);
}

// Null means no home. Otherwise the object is read as a whole new record, so keys it leaves out
// come from an empty Home and not from what out held before.
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::optional<Home>& out) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  auto r = read_record<Home>(c, n, path);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// Works as for Home: null clears the share, and anything else must be a complete read of a fresh
// Share.
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::optional<Share>& out) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  auto r = read_record<Share>(c, n, path);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

template <typename T>
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, std::vector<T>& out) {
  if (!n.is_array()) return invalid_type(n, "a sequence", path);
  // The list in the input replaces the old one, and only once each item has been read. One bad
  // item therefore fails the whole list and leaves out unchanged.
  std::vector<T> result;
  result.reserve(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    T item{};
    // Described types go straight to read_record, since Agent, Team and others have no read_value
    // overload of their own. The item is then replaced by a record that began at base(), so a
    // member in a list starts from default_agent() and not from the empty item above. Strings and
    // provider words take the other branch.
    if constexpr (Described<T>) {
      auto r = read_record<T>(c, n.items[i], index_path(path, i));
      if (!r) return std::unexpected(r.error());
      item = std::move(*r);
    } else {
      if (auto r = read_value(c, n.items[i], index_path(path, i), item); !r) return r;
    }
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return {};
}

// A record held directly as a member needs an overload like this one, because read_field always
// calls read_value. Without it, the Deploy row in the Team table would not compile.
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, Deploy& out) {
  auto r = read_record<Deploy>(c, n, path);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// Reached for the settings key of a configuration. The nested read_record runs the finish step of
// Settings, so program paths are searched here even though the outer record is a Config.
RR read_value(const Ctx& c, const StrictNode& n, const std::string& path, Settings& out) {
  auto r = read_record<Settings>(c, n, path);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// ---------------------------------------------------------------- value writers

Json write_value(const std::optional<Home>& v) {
  if (!v) return nullptr;
  return record_to_json(*v);
}
Json write_value(const std::optional<Share>& v) {
  if (!v) return nullptr;
  return record_to_json(*v);
}
Json write_value(const Deploy& v) { return record_to_json(v); }
Json write_value(const Settings& v) { return record_to_json(v); }

template <typename T>
Json write_value(const std::vector<T>& v) {
  // An empty list must come out as [], because the list reader does not take null.
  Json a = Json::array();
  for (const auto& item : v) {
    // The same split as in the list reader: types with a table are written from it, the rest by
    // their write_value overload.
    if constexpr (Described<T>)
      a.push_back(record_to_json(item));
    else
      a.push_back(write_value(item));
  }
  return a;
}

// The two kinds with a counterpart of their own are carried over; the other parser errors become
// plain syntax errors. The path stays empty because the text failed before there was a record to
// point into.
ReadError from_parse_error(const StrictJsonError& e) {
  ReadErrorKind kind = ReadErrorKind::syntax;
  if (e.kind == StrictErrorKind::trailing_comma) kind = ReadErrorKind::trailing_comma;
  if (e.kind == StrictErrorKind::trailing_characters) kind = ReadErrorKind::trailing_characters;
  return ReadError{kind, e.message, "", e.pos};
}

template <typename T>
ReadResult<T> read_text(std::string_view text) {
  // Repeated keys are kept in the tree, so that read_record and the map reader can refuse them
  // with a path and a position.
  auto tree = parse_strict_json(text, {.duplicates = Duplicates::keep});
  if (!tree) return std::unexpected(from_parse_error(tree.error()));
  return read_record<T>(Ctx{Form::text}, *tree, "");
}

template <typename T>
ReadResult<T> read_json_value(const Json& value) {
  StrictNode tree = strict_from_json(value);
  // A list such as std::vector<Team> has no table of its own and goes through read_value, which
  // reads the elements as records. The empty path makes an error inside the list read like
  // "[0].name".
  if constexpr (Described<T>) {
    return read_record<T>(Ctx{Form::value}, tree, "");
  } else {
    T out{};
    if (auto r = read_value(Ctx{Form::value}, tree, "", out); !r) return std::unexpected(r.error());
    return out;
  }
}

}  // namespace

// ---------------------------------------------------------------- public readers

std::string_view read_error_kind_name(ReadErrorKind kind) {
  switch (kind) {
    case ReadErrorKind::syntax:
      return "syntax";
    case ReadErrorKind::trailing_comma:
      return "trailing comma";
    case ReadErrorKind::trailing_characters:
      return "trailing characters";
    case ReadErrorKind::invalid_type:
      return "invalid type";
    case ReadErrorKind::invalid_value:
      return "invalid value";
    case ReadErrorKind::duplicate_field:
      return "duplicate field";
    case ReadErrorKind::unknown_variant:
      return "unknown variant";
    case ReadErrorKind::invalid_length:
      return "invalid length";
  }
  // Reached only for a value that is none of the enumerators; each of those has returned above.
  return "error";
}

std::string ReadError::text() const {
  std::string out = message;
  if (!path.empty()) out += fmt::format(" at `{}`", path);
  if (pos.known()) out += fmt::format("{}line {} column {}", path.empty() ? " at " : ", ", pos.line, pos.column);
  return out;
}

ReadResult<Config> read_config_text(std::string_view text) { return read_text<Config>(text); }
ReadResult<Config> read_config_value(const Json& value) { return read_json_value<Config>(value); }

ReadResult<std::vector<Team>> read_teams(const Json& value) { return read_json_value<std::vector<Team>>(value); }
ReadResult<std::vector<McpServer>> read_mcp_servers(const Json& value) {
  return read_json_value<std::vector<McpServer>>(value);
}
ReadResult<Settings> read_settings(const Json& value) { return read_json_value<Settings>(value); }
ReadResult<Team> read_team(const Json& value) { return read_json_value<Team>(value); }
ReadResult<Team> read_team_text(std::string_view text) { return read_text<Team>(text); }
ReadResult<Agent> read_agent(const Json& value) { return read_json_value<Agent>(value); }
ReadResult<Agent> read_agent_text(std::string_view text) { return read_text<Agent>(text); }
ReadResult<Settings> read_settings_text(std::string_view text) { return read_text<Settings>(text); }

// ---------------------------------------------------------------- public writers

Json db_conn_to_json(const DbConn& db) { return record_to_json(db); }
Json deploy_to_json(const Deploy& deploy) { return record_to_json(deploy); }
Json routine_to_json(const Routine& routine) { return record_to_json(routine); }
Json quick_cmd_to_json(const QuickCmd& quick) { return record_to_json(quick); }
// Takes the optional and not the record, so an absent share becomes null; record_to_json could not
// express that.
Json share_to_json(const std::optional<Share>& share) { return write_value(share); }
Json home_to_json(const std::optional<Home>& home) { return write_value(home); }
Json agent_to_json(const Agent& agent) { return record_to_json(agent); }
Json team_to_json(const Team& team) { return record_to_json(team); }
Json account_to_json(const Account& account) { return record_to_json(account); }
Json installed_to_json(const Installed& installed) { return record_to_json(installed); }
Json settings_to_json(const Settings& settings) { return record_to_json(settings); }

// Writes the full table first and then trims the result. The changes are made to the JSON alone,
// so the server passed in keeps its flags and its environment values.
Json mcp_server_to_json(const McpServer& server, McpEnvValues env) {
  Json o = record_to_json(server);
  if (!server.untrusted) o.erase("untrusted");
  if (server.asked_links.empty()) o.erase("asked_links");
  if (env == McpEnvValues::blank) {
    // The names of the variables stay and only their values are emptied, so the reader of the
    // output still sees which ones are set. The key is there because the table has just written
    // it.
    Json& values = o["env"];
    for (auto it = values.begin(); it != values.end(); ++it) *it = "";
  }
  return o;
}

// Put together by hand because record_to_json has no way to pass env on, and would write the
// servers without the trimming in mcp_server_to_json. A new field in the Config table therefore
// has to be added here as well, in the same order.
Json config_to_json(const Config& config, McpEnvValues env) {
  Json o = Json::object();
  Json teams = Json::array();
  for (const auto& t : config.teams) teams.push_back(team_to_json(t));
  Json servers = Json::array();
  for (const auto& s : config.mcp_servers) servers.push_back(mcp_server_to_json(s, env));
  o["teams"] = std::move(teams);
  o["mcp_servers"] = std::move(servers);
  o["settings"] = settings_to_json(config.settings);
  return o;
}

}  // namespace molvane::config
