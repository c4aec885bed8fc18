/*
 * Builds the standing instruction text that a member works by. standing_instructions gathers the
 * project's knowledge, the owner's facts and a way to find the base branch, and
 * compose_instructions joins the blocks in a fixed order, choosing them by the team's switches and
 * the member's part in it. The blocks that can grow keep to size budgets of their own. Composing
 * is not free of side effects: folder_block also writes tables of contents into the project's
 * .molvane/wiki folder.
 */
#include "runner/instructions.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "agents/backend.hpp"
#include "app/project.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/asks.hpp"
#include "runner/instruction_texts.hpp"
#include "runner/workspace.hpp"

namespace molvane::runner {

namespace {

using namespace instruction_texts;

std::string pick(const Pair& pair) { return tr(pair.thai, pair.english); }
// Formats with holes exist only in Thai and English.
std::string_view format_of(const Pair& pair) { return not_thai() ? pair.english : pair.thai; }

bool blank(std::string_view s) { return trim(s).empty(); }

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Lines as a reader of text sees them: no empty piece after a final line feed, "\r\n" as one break.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  return s;
}

std::string one_line(std::string text) { return replace_all(std::move(text), "\n", " "); }

}  // namespace

// ---- tables of contents

std::vector<TocSection> toc_sections(std::string_view text) {
  auto lines = text_lines(text);
  std::vector<TocSection> sections;
  bool fenced = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trim_start(lines[i]);
    // A fence line flips the state and is never a heading itself; inside a fence a shell comment
    // such as "# build" would otherwise pass for one.
    if (starts_with(line, "```") || starts_with(line, "~~~")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // Takes levels one to three with white space after the marks: "## Setup" counts, while "####
    // Detail", "#tag" and a bare "##" do not.
    if (hashes < 1 || hashes > 3 || hashes >= line.size() || (line[hashes] != ' ' && line[hashes] != '\t')) continue;
    if (sections.empty() && i > 0) sections.push_back({.first = 1, .last = 0, .title = "(…)"});
    sections.push_back({.first = i + 1, .last = 0, .title = cut_chars(trim(line), 120)});
  }
  if (!sections.empty()) {
    for (size_t s = 0; s < sections.size(); ++s)
      sections[s].last =
          s + 1 < sections.size() ? std::max(sections[s].first, sections[s + 1].first - 1) : lines.size();
    // Cut only after the ends are set, so the 300th section stops just before the next heading and
    // does not claim the rest of the document.
    if (sections.size() > 300) sections.resize(300);
    return sections;
  }
  // Without headings the document is cut into blocks of 200 lines, each titled by its first line
  // that is not blank: 450 lines give 1–200, 201–400 and 401–450.
  for (size_t start = 0; start < lines.size() && sections.size() < 300; start += 200) {
    size_t end = std::min(start + 200, lines.size());
    std::string title;
    for (size_t i = start; i < end; ++i)
      if (!blank(lines[i])) {
        title = cut_chars(trim(lines[i]), 100);
        break;
      }
    sections.push_back({.first = start + 1, .last = end, .title = std::move(title)});
  }
  return sections;
}

std::string toc_text(std::string_view path, std::string_view document, const std::vector<TocSection>& sections) {
  std::string out = fill_positional(
      format_of(toc_file_text),
      {std::string(path), std::to_string(text_lines(document).size()), std::to_string(document.size() / 1024)});
  for (const auto& s : sections)
    out += "- L" + std::to_string(s.first) + "–" + std::to_string(s.last) + " · " + s.title + "\n";
  return out;
}

// ---- knowledge, skills, owner facts

std::vector<KnowledgeItem> active_items_of_kind(const std::vector<KnowledgeItem>& items, std::string_view kind) {
  std::vector<KnowledgeItem> out;
  for (const auto& item : items)
    if (item.kind == kind && item.state == "active" && item.replaces == 0) out.push_back(item);
  return out;
}

// Both groups share one budget of 8000 bytes, and plain knowledge spends it before lessons do.
// Each group is walked from the end of the list, so later items win, and is then turned back into
// list order. An item that does not fit is counted and passed over, and a shorter one may still go
// in: at 7900 a line of 150 is left out, but one of 80 is taken.
std::string knowledge_block(const std::vector<KnowledgeItem>& items) {
  size_t total = 0;
  size_t left_out = 0;
  std::string out;
  for (const Pair* group : {&knowledge_header_text, &lessons_header_text}) {
    auto entries = active_items_of_kind(items, group == &knowledge_header_text ? "" : "lesson");
    std::vector<std::string> accepted;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      std::string line = "- K" + std::to_string(it->id) + " " + one_line(it->text);
      if (total + line.size() > 8000) {
        ++left_out;
        continue;
      }
      total += line.size();
      accepted.push_back(std::move(line));
    }
    if (accepted.empty()) continue;
    std::reverse(accepted.begin(), accepted.end());
    out += "\n" + pick(*group) + "\n" + join(accepted, "\n") + "\n";
  }
  if (left_out) out += fill_positional(format_of(older_text), {std::to_string(left_out)});
  return out;
}

// Lists each skill by its title and its first line that is not blank, not by its full text. Unlike
// knowledge_block it stops at the first line that does not fit, so what remains is an unbroken run
// up to the end of the list, with no count of the rest.
std::string skills_block(const std::vector<KnowledgeItem>& items) {
  auto skills = active_items_of_kind(items, "skill");
  std::vector<std::string> lines;
  size_t total = 0;
  for (auto it = skills.rbegin(); it != skills.rend(); ++it) {
    std::string step;
    for (auto line : text_lines(it->text))
      if (!blank(line)) {
        step = cut_chars(trim(line), 90);
        break;
      }
    std::string line = "- K" + std::to_string(it->id) + " " + it->title + " — " + step;
    if (total + line.size() > 2500) break;
    total += line.size();
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return {};
  std::reverse(lines.begin(), lines.end());
  return "\n" + pick(skills_header_text) + "\n" + join(lines, "\n") + "\n";
}

// Filters by state alone, whatever the item's kind, and like skills_block keeps the run nearest
// the end of the list.
std::string owner_facts_block(const std::vector<KnowledgeItem>& items) {
  std::vector<std::string> lines;
  size_t total = 0;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->state != "active") continue;
    std::string line = "- " + one_line(it->text);
    if (total + line.size() > 2500) break;
    total += line.size();
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return {};
  std::reverse(lines.begin(), lines.end());
  return "\n" + pick(owner_header_text) + "\n" + join(lines, "\n") + "\n";
}

// ---- the whole text

namespace {

// Folder facts and rule files come from the member's own folder when it has one, but the documents
// further down are always looked up in the project folder.
std::string folder_block(const config::Team& team, const config::Agent& member) {
  std::string out;
  fs::path folder(!blank(member.cwd) ? member.cwd : team.cwd);
  std::error_code ec;
  if (!folder.empty() && fs::is_directory(folder, ec)) {
    auto facts = app::describe_project_folder(folder);
    if (!facts.empty()) {
      out += pick(about_project_text);
      for (const auto& fact : facts) out += "- " + fact + "\n";
    }
    size_t budget = 16000;
    for (const auto& [name, text] : app::read_agent_rule_files(folder)) {
      if (name == agents::backend_for(member.provider).rule_file()) continue;
      if (budget < 400) break;
      std::string cut = cut_chars(text, std::min<size_t>(6000, budget));
      // Counts characters, not bytes. Three long rule files get about 6000, 6000 and 4000, and a
      // fourth is not reached because less than 400 is left. The inner minimum keeps the unsigned
      // budget from wrapping below zero.
      budget -= std::min(budget, char_count(cut));
      out += fill_positional(format_of(rule_file_text), {name, cut});
    }
  }
  // Tables of contents of the big documents the team's texts name.
  if (blank(team.cwd)) return out;
  const fs::path project(team.cwd);
  std::vector<std::string> texts;
  for (const auto& a : team.agents) texts.push_back(a.role);
  texts.push_back(team.brief);
  texts.push_back(team.rules);
  std::string listed;
  for (const auto& [name, size] : app::mentioned_docs(project, texts, 30720)) {
    std::string lowered = ascii_lower(name);
    if (!ends_with(lowered, ".md") && !ends_with(lowered, ".markdown")) continue;
    auto document = app::read_text_under(project, name);
    if (!document || blank(*document)) continue;
    auto sections = toc_sections(*document);
    // Flattens the path so that all tables lie in one folder: "docs/api.md" becomes
    // "docs__api.md.toc.md".
    std::string toc_name = replace_all(replace_all(name, "/", "__"), "\\", "__");
    std::string relative = ".molvane/wiki/" + toc_name + ".toc.md";
    std::string toc = toc_text(name, *document, sections);
    fs::path toc_path = project / ".molvane" / "wiki" / (toc_name + ".toc.md");
    auto present = read_file(toc_path);
    // An unchanged table is not written again, though this runs each time instructions are
    // composed with the folder context on. A failed write is handed to log_failed_write, and the
    // document is listed all the same.
    if (!present || *present != toc) {
      fs::create_directories(toc_path.parent_path(), ec);
      log_failed_write(relative, write_file_atomic(toc_path, toc));
    }
    listed += fill_positional(format_of(toc_doc_line), {name, relative, std::to_string(sections.size())});
  }
  if (!listed.empty()) out += pick(toc_block_text) + listed;
  return out;
}

// `base_branch_of` is called only once some member is known to be isolated, so other teams never
// pay for the look-up. No function or an empty answer means "main". The boss part goes only to the
// member whose id is the team's boss_id.
std::string workspaces_block(const config::Team& team, const config::Agent& member,
                             const std::function<std::string()>& base_branch_of) {
  if (std::none_of(team.agents.begin(), team.agents.end(), [](const config::Agent& a) { return a.isolated; }))
    return {};
  std::string base = base_branch_of ? base_branch_of() : std::string("main");
  if (base.empty()) base = "main";
  std::string out = pick(ws_header_text);
  // Until its worktree is made the member works in the project folder.
  if (member.isolated && !member.cwd.empty())
    out += fill_positional(format_of(ws_own_text), {member.cwd, member_branch(member), base});
  std::vector<std::string> others;
  for (const auto& a : team.agents)
    if (a.isolated && a.id != member.id) others.push_back(a.name + " → `" + member_branch(a) + "`");
  if (!others.empty()) out += fill_positional(format_of(ws_others_text), {base, join(others, ", ")});
  if (member.id == team.boss_id) out += fill_positional(format_of(ws_boss_text), {base});
  return out;
}

}  // namespace

std::string compose_instructions(const InstructionInput& input) {
  const config::Team& team = input.team;
  const config::Agent& member = input.member;
  const config::Agent* boss = team.boss_id.empty() ? nullptr : config::find_member(team.agents, team.boss_id);
  // Without a boss_id every member asks the owner directly and also gets the boss texts. With a
  // boss, only that member does, and the others ask through the boss. A boss_id that matches
  // nobody gives a third case: members ask directly, but none gets the boss texts.
  const bool asks_through_boss = boss && team.boss_id != member.id;
  const bool is_boss = team.boss_id.empty() || team.boss_id == member.id;

  std::string out =
      fill_positional(format_of(head_text), {member.name, team.name, member.role, boss ? boss->name : "-"});
  for (const auto& a : team.agents) {
    // Members that carry an `attempt` are not presented to the others as teammates.
    if (a.id == member.id || !a.attempt.empty()) continue;
    out += "- " + a.name + ": " + first_line(a.role) + "\n";
  }
  out += pick(teammates_text);
  out += pick(asks_through_boss ? ask_boss_text : ask_alone_text);
  if (team.plan_first && !asks_through_boss) out += pick(plan_first_text);
  if (team.design_first && !asks_through_boss) out += pick(design_first_text);
  if (!blank(team.preview_url) || !blank(team.run_cmd)) {
    out += pick(look_app_text);
    if (team.proof_first) out += pick(proof_first_text);
  }
  if (is_boss) {
    out += pick(boss_team_text);
    out += pick(boss_coord_text);
    if (!team.effort_cap.empty()) out += replace_all(pick(effort_cap_text), "{cap}", team.effort_cap);
    out += pick(models_text);
    if (std::any_of(team.agents.begin(), team.agents.end(),
                    [](const config::Agent& a) { return a.provider == config::Provider::opencode; }))
      out += pick(opencode_text);
  }
  if (team.autopilot) out += pick(autopilot_text);
  out += pick(molvane_folder_text);
  if (member.provider == config::Provider::claude) {
    out += pick(git_text);
    out += pick(wide_text);
    out += pick(look_only_text);
  }
  if (!blank(team.brief)) out += "\n" + pick(brief_header_text) + "\n" + cut_chars(trim(team.brief), 4000) + "\n";
  if (std::any_of(team.dbs.begin(), team.dbs.end(),
                  [](const config::DbConn& d) { return !d.ai.empty() && d.ai != "off"; }))
    out += pick(databases_text);
  // This switch also governs the writing of the tables of contents, which happens inside
  // folder_block.
  if (team.auto_context) out += folder_block(team, member);
  out += knowledge_block(input.knowledge);
  out += skills_block(input.knowledge);
  out += owner_facts_block(input.owner_facts);
  out += pick(learn_text);
  out += workspaces_block(team, member, input.base_branch);
  // The team's rules close the text and go in at full length, while the brief above is cut to 4000
  // characters.
  if (!blank(team.rules)) out += "\n" + pick(rules_header_text) + "\n" + team.rules + "\n";
  return out;
}

std::string standing_instructions(app::AppState& state, const config::Team& team, const config::Agent& member,
                                  const Asks& asks) {
  InstructionInput input{.team = team, .member = member, .knowledge = {}, .owner_facts = {}, .base_branch = {}};
  if (!blank(team.cwd)) input.knowledge = asks.knowledge(fs::path(team.cwd));
  input.owner_facts = asks.owner_facts(facts_of(state).data_dir);
  // Holds references to `state` and `team`, which is sound because it is called only while
  // compose_instructions runs below. A project without a folder falls back to "main".
  input.base_branch = [&state, &team]() -> std::string {
    auto folder = app::project_folder(state, team.id);
    return folder ? base_branch(state, fs::path(*folder)) : std::string("main");
  };
  return compose_instructions(input);
}

}  // namespace molvane::runner
