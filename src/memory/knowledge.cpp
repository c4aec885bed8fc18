/*
 * Reads, checks, changes and writes numbered entries held in a strict JSON file. A project change
 * passes through change_knowledge, which finds the folder, takes the file's lock, reads the
 * document, runs the caller's function on it, saves, and sends the event once the lock is free.
 * The rule functions (add_entry, update_entry, decide_entry) touch just the document in memory, so
 * a refused change leaves the disk alone. Look-up counts live apart, in State under uses_lock:
 * they are loaded at first need, raised by note_knowledge_use and merged into a document by
 * apply_knowledge_uses.
 */
#include "memory/knowledge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "memory/state.hpp"
#include "runner/seams.hpp"

namespace molvane::memory {

namespace {

// ---- strict reading ----

bool read_u32(const StrictNode& n, uint32_t& out) {
  // The width is checked before the cast, which would turn 4294967296 into 0.
  if (n.kind != StrictNode::Kind::number || n.number != StrictNode::Number::unsigned_int ||
      n.unsigned_value > std::numeric_limits<uint32_t>::max())
    return false;
  out = static_cast<uint32_t>(n.unsigned_value);
  return true;
}

bool read_u64(const StrictNode& n, uint64_t& out) {
  if (n.kind != StrictNode::Kind::number || n.number != StrictNode::Number::unsigned_int) return false;
  out = n.unsigned_value;
  return true;
}

bool read_text(const StrictNode& n, std::string& out) {
  if (n.kind != StrictNode::Kind::string) return false;
  out = n.string;
  return true;
}

// Fields whose key is absent keep the defaults of Item, so an entry without "rev" has revision 0.
// A new field needs a branch here and a line in knowledge_to_json, or the next save drops it.
Result<Item> read_item(const StrictNode& node) {
  if (!node.is_object()) return fail("an entry is not an object");
  Item item;
  for (const auto& m : node.members) {
    const auto& k = m.key;
    const auto& v = m.value;
    // Stays true for an unknown key, which is how such keys are skipped.
    bool good = true;
    if (k == "id")
      good = read_u32(v, item.id);
    else if (k == "text")
      good = read_text(v, item.text);
    else if (k == "why")
      good = read_text(v, item.why);
    else if (k == "by")
      good = read_text(v, item.by);
    else if (k == "ts")
      good = read_u64(v, item.ts);
    else if (k == "state")
      good = read_text(v, item.state);
    else if (k == "kind")
      good = read_text(v, item.kind);
    else if (k == "title")
      good = read_text(v, item.title);
    else if (k == "rev")
      good = read_u32(v, item.rev);
    else if (k == "replaces")
      good = read_u32(v, item.replaces);
    else if (k == "uses")
      good = read_u32(v, item.uses);
    else if (k == "used")
      good = read_u64(v, item.used);
    else if (k == "from")
      good = read_text(v, item.from);
    // One bad value fails the whole document, not just this entry; read_document then reports the
    // file as broken.
    if (!good) return fail("invalid value of \"" + k + "\"");
  }
  return item;
}

// ---- texts ----

std::string folder_not_found() { return tr("ไม่พบโฟลเดอร์โปรเจกต์", "Project folder not found"); }
std::string needs_text() { return tr("ต้องมีข้อความ (text)", "It needs a text"); }
std::string bad_id_text() { return tr("ต้องระบุ id เช่น \"K3\"", "Give the id, e.g. \"K3\""); }

bool ascii_iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Gives a pointer into doc.items, valid until an entry is added or erased; null when no entry has
// the id.
Item* find_item(Knowledge& doc, uint32_t id) {
  for (auto& it : doc.items)
    if (it.id == id) return &it;
  return nullptr;
}
// The cast lets both forms share one search; the result is const again, so the document stays
// unchanged.
const Item* find_item(const Knowledge& doc, uint32_t id) { return find_item(const_cast<Knowledge&>(doc), id); }

// Takes the larger of `next` and the ids present, since a file's "next" may be missing or too low:
// with next 4 and an entry K7 the new id is 8. `next` stays up when an entry is removed, so the id
// of a removed K8 is not handed out again. An empty document starts at 1, which leaves 0 free to
// mean "replaces nothing".
uint32_t take_next_id(Knowledge& doc) {
  uint32_t top = doc.next;
  for (const auto& it : doc.items) top = std::max(top, it.id);
  doc.next = top + 1;
  return doc.next;
}

size_t text_limit(std::string_view kind) { return kind == "skill" ? 4000 : 600; }

// ---- use counts ----

using UseMap = std::map<std::string, std::pair<uint32_t, uint64_t>>;

fs::path uses_file(app::AppState& state) { return facts_of(state).data_dir / "knowledge-uses.json"; }

// The form is one object of pairs, such as {"team/3": [5, 1000]}: K3 of that project looked up 5
// times, last at 1000. One entry of another shape refuses the whole text, so loaded_uses never
// takes over half a file.
std::optional<UseMap> parse_uses(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  UseMap out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const Json& v = it.value();
    if (!v.is_array() || v.size() != 2 || !v[0].is_number_unsigned() || !v[1].is_number_unsigned()) return std::nullopt;
    auto n = v[0].get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    out[it.key()] = {static_cast<uint32_t>(n), v[1].get<uint64_t>()};
  }
  return out;
}

// The counts, loaded on first need. A damaged file is set aside so the next count does not erase
// it (once, at that first load). Call with the uses lock held.
KnowledgeUses& loaded_uses(app::AppState& state, std::optional<KnowledgeUses>& slot) {
  if (slot) return *slot;
  // Filled before the file is read, so a failed load also counts as loaded and is not tried again
  // at each look-up.
  slot.emplace();
  const fs::path file = uses_file(state);
  auto text = read_file(file);
  std::optional<UseMap> parsed = text ? parse_uses(*text) : std::nullopt;
  if (parsed) {
    slot->counts = std::move(*parsed);
    return *slot;
  }
  std::error_code ec;
  // No file yet is the normal first start: the counts are empty, and `unkept` stays false so that
  // the first save creates it. symlink_status does not follow links, so a link with a missing
  // target still counts as a file that is there.
  if (!fs::exists(fs::symlink_status(file, ec))) return *slot;
  if (!text) {
    // Not read at all says nothing of its bytes: the file stays, and no count replaces it.
    slot->unkept = true;
    std::fputs(("knowledge-uses.json could not be read: " + text.error() + "\n").c_str(), stderr);
    return *slot;
  }
  // The counts start again; the file that could not be read stays beside them.
  if (auto kept = set_aside_broken(file, facts_of(state).clock->now_ms()); !kept) {
    // With the damaged bytes still in place, this flag stops save_uses from writing over them;
    // counting goes on in memory.
    slot->unkept = true;
    std::fputs(("knowledge-uses.json unreadable and could not be kept aside: " + kept.error() + "\n").c_str(), stderr);
  }
  return *slot;
}

// The team is part of the key because ids repeat between projects: K3 of two projects must not
// share a count.
std::string use_key(std::string_view team, uint32_t id) { return fmt::format("{}/{}", team, id); }

// Writes the counts as they are now, outside their lock; a count noted meanwhile is written by the
// same writer in one more round.
void save_uses(app::AppState& state) {
  State& mem = state_of(state);
  save_newest(mem.uses_saves, [&] {
    std::string text;
    {
      // The lock covers just the copy into `text`; the disk write comes after it, so look-ups do
      // not wait for the disk.
      MutexLock g(mem.uses_lock);
      if (!mem.knowledge_uses || mem.knowledge_uses->unkept) return;
      Json j = Json::object();
      for (const auto& [k, v] : mem.knowledge_uses->counts) j[k] = Json::array({v.first, v.second});
      text = dump_compact(j);
    }
    log_failed_write("knowledge-uses.json", write_file_atomic(uses_file(state), text));
  });
}

// The lock of one knowledge.json (see State::knowledge_files).
Mutex& knowledge_file_lock(State& mem, const fs::path& file) EXCLUDES(mem.knowledge_lock) {
  MutexLock g(mem.knowledge_lock);
  // The path is normalized so that "a/./b" and "a/b" get the same lock; two locks for one file
  // would let two changes overwrite each other.
  auto& slot = mem.knowledge_files[file.lexically_normal().string()];
  // Held by pointer so that the Mutex keeps its address while entries are added; callers use the
  // reference after knowledge_lock is released.
  if (!slot) slot = std::make_unique<Mutex>();
  return *slot;
}

}  // namespace

// ---- the file form ----

Result<Knowledge> parse_knowledge_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("not UTF-8");
  // Repeated keys are refused because either choice between two "items" lists would lose the other
  // at the next save.
  auto node = parse_strict_json(text, {.duplicates = Duplicates::reject});
  if (!node) return fail(node.error().text());
  if (!node->is_object()) return fail("not a JSON object");
  Knowledge doc;
  for (const auto& m : node->members) {
    if (m.key == "next") {
      if (!read_u32(m.value, doc.next)) return fail("invalid value of \"next\"");
    } else if (m.key == "items") {
      if (!m.value.is_array()) return fail("invalid value of \"items\"");
      // An entry that fails ends the whole reading through TRY, so a partly read list is not
      // returned.
      for (const auto& n : m.value.items) doc.items.push_back(TRY(read_item(n)));
    }
  }
  return doc;
}

// Each omitted field is one whose default read_item restores, so leaving it out loses nothing: rev
// 0 is not written and reads back as 0. id, text, why, by, ts and state are written even when
// empty or zero.
Json knowledge_to_json(const Knowledge& doc) {
  Json items = Json::array();
  for (const auto& it : doc.items) {
    Json j = {{"id", it.id}, {"text", it.text}, {"why", it.why}, {"by", it.by}, {"ts", it.ts}, {"state", it.state}};
    if (!it.kind.empty()) j["kind"] = it.kind;
    if (!it.title.empty()) j["title"] = it.title;
    if (it.rev) j["rev"] = it.rev;
    if (it.replaces) j["replaces"] = it.replaces;
    if (it.uses) j["uses"] = it.uses;
    if (it.used) j["used"] = it.used;
    if (!it.from.empty()) j["from"] = it.from;
    items.push_back(std::move(j));
  }
  return Json{{"next", doc.next}, {"items", std::move(items)}};
}

// Goes through text so that a value from elsewhere meets the same type and width checks as a file.
Result<Knowledge> knowledge_from_json(const Json& value) { return parse_knowledge_text(dump_compact(value)); }

std::string knowledge_to_text(const Knowledge& doc) { return dump_pretty(knowledge_to_json(doc)); }

ReadDocument read_document(const fs::path& file) {
  auto text = read_file(file);
  if (!text) {
    std::error_code ec;
    // Tells a missing file, which a writer may create, from one that is there but gave no bytes,
    // which a writer must not replace. Both come with an empty document, so a writer has to look
    // at `unread` and `broken` and not at `doc` alone.
    if (!fs::exists(fs::symlink_status(file, ec))) return {};
    return {{}, false, file.filename().string() + ": " + text.error()};
  }
  auto doc = parse_knowledge_text(*text);
  if (!doc) return {{}, true};
  return {std::move(*doc), false};
}

// `broken` must come from a read_document call made under the same hold of the file's lock;
// otherwise the flag may describe bytes another writer has replaced since.
Result<void> save_document(const fs::path& file, const Knowledge& doc, bool broken, int64_t now_ms) {
  if (broken) {
    auto kept = set_aside_broken(file, now_ms);
    // Stops before the write, so damaged bytes that could not be kept aside are not overwritten.
    if (!kept) return fail(file.filename().string() + ": " + kept.error());
  }
  return write_file_atomic(file, knowledge_to_text(doc));
}

fs::path knowledge_file(const fs::path& folder) { return folder / ".molvane" / "knowledge.json"; }

// The error_code form of is_directory turns a failed check into the ordinary "not found" answer
// where the other form would throw.
Result<fs::path> knowledge_path(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return fail(folder_not_found());
  return knowledge_file(folder);
}

// Drops both `broken` and `unread`, so the result must not be saved back: an empty document here
// may stand for a file full of entries. Writers go through change_knowledge or put_knowledge.
Knowledge load_knowledge(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return {};
  return read_document(knowledge_file(folder)).doc;
}

Result<void> put_knowledge(app::AppState& state, const fs::path& folder, const Knowledge& doc) {
  auto file = TRY(knowledge_path(folder));
  Mutex& file_lock = knowledge_file_lock(state_of(state), file);
  // lock-scope: others write knowledge.json too, so a change reads and writes it whole under the file's lock.
  MutexLock g(file_lock);
  // The old document is read just for its `broken` and `unread` marks; its entries are replaced by
  // `doc`, not merged.
  auto read = read_document(file);
  if (read.unread) return fail(*read.unread);
  return save_document(file, doc, read.broken, facts_of(state).clock->now_ms());
}

// ---- the rules ----

std::string entry_label(uint32_t id) { return fmt::format("K{}", id); }

std::string no_entry_text(uint32_t id) {
  return not_thai() ? fmt::format("There is no {} in the project's knowledge", entry_label(id))
                    : fmt::format("ไม่มี {} ในความจำของโปรเจกต์", entry_label(id));
}

// The match is exact after trimming: "playbook" gives "skill" and "decision" gives the empty kind,
// while "Skill" is refused. Callers pass the result to add_entry, which compares kinds by their
// stored form and does not check them.
Result<std::string> normalize_kind(std::string_view word) {
  std::string w = trim_unicode(word);
  if (w.empty() || w == "decision" || w == "convention") return std::string();
  if (w == "lesson") return std::string("lesson");
  if (w == "skill" || w == "playbook" || w == "procedure") return std::string("skill");
  return fail(fmt::format("unknown kind '{}': use decision, lesson or skill", w));
}

// A number with a fraction is neither integer nor string and is refused with the same text as any
// other bad id.
Result<uint32_t> parse_entry_id(const Json& value) {
  constexpr uint64_t largest = std::numeric_limits<uint32_t>::max();
  // A number past the largest id is refused, not wrapped onto a low entry.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > largest) return fail(bad_id_text());
    return static_cast<uint32_t>(value.get<uint64_t>());
  }
  // Reached for signed values, since unsigned ones are settled above; the sign is tested first
  // because the cast would make a negative number huge.
  if (value.is_number_integer()) {
    if (value.get<int64_t>() < 0 || static_cast<uint64_t>(value.get<int64_t>()) > largest) return fail(bad_id_text());
    return static_cast<uint32_t>(value.get<int64_t>());
  }
  if (!value.is_string()) return fail(bad_id_text());
  std::string t = trim_unicode(value.get<std::string>());
  // A view into `t`, which must outlive it. The loop below removes a whole run of marks, so "#K3"
  // also gives 3.
  std::string_view s = t;
  while (!s.empty() && (s[0] == 'K' || s[0] == 'k' || s[0] == '#')) s.remove_prefix(1);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Ten digits are enough for the largest id and keep the sum far below the 64-bit limit, so `n`
  // cannot wrap. "4294967296" has ten digits and passes here, then fails the range test after the
  // loop.
  if (s.empty() || s.size() > 10) return fail(bad_id_text());
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(bad_id_text());
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > largest) return fail(bad_id_text());
  return static_cast<uint32_t>(n);
}

// Expects a kind already passed through normalize_kind. All refusals and the duplicate search come
// before take_next_id, so a call that adds nothing uses up no id and leaves the document as it
// was.
Result<uint32_t> add_entry(Knowledge& doc, std::string_view kind, std::string_view title, std::string_view text,
                           std::string_view why, std::string_view by, Direct direct, uint64_t ts) {
  const std::string t = trim_unicode(text);
  if (t.empty()) return fail(needs_text());
  const std::string ti = trim_unicode(title);
  if (kind == "skill" && ti.empty())
    return fail(tr("skill ต้องมีชื่อ (title) บอกว่าใช้กับงานแบบไหน", "A skill needs a title: the kind of task it is for"));
  // Archived entries and proposals count towards the 300 as well.
  if (doc.items.size() >= 300)
    return fail(tr("ความจำของโปรเจกต์เต็มแล้ว ลบข้อที่ไม่ใช้แล้วออกก่อน",
                   "The project's knowledge is full: remove entries that no longer hold first"));
  for (const auto& it : doc.items) {
    // Proposed improvements are passed over: they carry an entry's possible future text and are
    // not entries of their own.
    if (it.kind != kind || it.replaces != 0) continue;
    // Case is ignored for ASCII letters, so "Use tabs" finds "use TABS". A skill also matches on
    // its title alone, and the caller then gets the old id with the old text unchanged; changing
    // it takes update_entry.
    if (ascii_iequal(it.text, t) || (kind == "skill" && ascii_iequal(it.title, ti))) return it.id;
  }
  Item item;
  item.id = take_next_id(doc);
  item.text = cut_chars(t, text_limit(kind));
  item.why = cut_chars(trim_unicode(why), 300);
  item.title = cut_chars(ti, 120);
  item.by = std::string(by);
  item.ts = ts;
  // Lessons and skills are active at once whoever writes them; a decision from a writer without
  // Direct::yes waits as "proposed" until decide_entry accepts it.
  item.state = (kind == "lesson" || kind == "skill" || direct == Direct::yes) ? "active" : "proposed";
  item.kind = std::string(kind);
  doc.items.push_back(std::move(item));
  return doc.items.back().id;
}

// The returned id tells what happened: the given id means the entry itself was rewritten, a new
// one means a proposal now waits beside it.
Result<uint32_t> update_entry(Knowledge& doc, uint32_t id, std::string_view title, std::string_view text,
                              std::string_view why, std::string_view by, Direct direct, uint64_t ts) {
  const std::string t = trim_unicode(text);
  if (t.empty()) return fail(needs_text());
  Item* base = find_item(doc, id);
  // A proposal cannot be improved in turn, so `replaces` always leads from a proposal to a real
  // entry and chains do not form here.
  if (!base || base->replaces != 0) return fail(no_entry_text(id));
  const std::string ti = trim_unicode(title);
  if (base->kind == "lesson" || base->kind == "skill" || direct == Direct::yes) {
    base->text = cut_chars(t, text_limit(base->kind));
    // An empty title means "keep the present one", so a title cannot be cleared this way.
    if (!ti.empty()) base->title = cut_chars(ti, 120);
    base->rev += 1;
    base->ts = ts;
    // Rewriting also settles the entry: a proposed or archived one becomes active again.
    base->state = "active";
    return base->id;
  }
  Item item;
  item.title = ti.empty() ? base->title : cut_chars(ti, 120);
  item.id = take_next_id(doc);  // may move `base`: read it first
  // Only decisions get this far, which is why the limit is the decision's 600 and `kind` can stay
  // empty.
  item.text = cut_chars(t, 600);
  item.why = cut_chars(trim_unicode(why), 300);
  item.by = std::string(by);
  item.state = "proposed";
  // The base entry stays in force unchanged until this proposal is accepted.
  item.replaces = id;
  item.ts = ts;
  doc.items.push_back(std::move(item));
  return doc.items.back().id;
}

Result<void> decide_entry(Knowledge& doc, uint32_t id, std::string_view action) {
  auto pos = std::find_if(doc.items.begin(), doc.items.end(), [id](const Item& it) { return it.id == id; });
  if (pos == doc.items.end()) return fail(no_entry_text(id));
  if (action == "accept") {
    // An entry of its own just becomes active, whatever its state was.
    if (pos->replaces == 0) {
      pos->state = "active";
      return ok();
    }
    // Copied first because erase destroys the proposal and leaves `pos` unusable. Accepting K7,
    // which replaces 3, removes K7 and puts its text into K3, whose id stays and whose rev goes up
    // by one.
    Item revision = *pos;
    doc.items.erase(pos);
    // If the base entry is gone, the proposal is simply dropped and the call still succeeds.
    if (Item* base = find_item(doc, revision.replaces)) {
      base->text = revision.text;
      if (!revision.title.empty()) base->title = revision.title;
      base->ts = revision.ts;
      base->rev += 1;
    }
    return ok();
  }
  if (action == "reject" || action == "remove") {
    // Proposals for the removed entry go with it, as their `replaces` would point at nothing. For
    // a proposal's own id just the proposal goes and its base stays.
    std::erase_if(doc.items, [id](const Item& it) { return it.id == id || it.replaces == id; });
    return ok();
  }
  // Another state falls through to the failure at the end, with the document unchanged; the same
  // holds for restoring an entry that is not archived.
  if (action == "archive" && pos->state == "active") {
    pos->state = "archived";
    return ok();
  }
  if (action == "restore" && pos->state == "archived") {
    pos->state = "active";
    return ok();
  }
  return fail(fmt::format("unknown action '{}'", action));
}

// No state is checked, so archived entries and proposals are shown too.
Result<std::string> show_entry(const Knowledge& doc, uint32_t id) {
  const Item* it = find_item(doc, id);
  if (!it) return fail(no_entry_text(id));
  std::string head = it->title.empty() ? entry_label(id) : entry_label(id) + " " + it->title;
  if (it->rev > 0)
    head += not_thai() ? fmt::format(" (improvements: {})", it->rev) : fmt::format(" (ปรับปรุงแล้ว {} ครั้ง)", it->rev);
  return head + "\n" + it->text;
}

// ---- project operations ----

Result<void> change_knowledge(app::AppState& state, std::string_view team, const KnowledgeChange& change) {
  // The project and its folder are checked before the lock is taken, so an unknown team never
  // creates a lock entry.
  const config::Team record = TRY(config::find_team(facts_of(state).config, team));
  const fs::path file = TRY(knowledge_path(record.cwd));
  Json payload;
  {
    Mutex& file_lock = knowledge_file_lock(state_of(state), file);
    // lock-scope: others write knowledge.json too, so a change reads and writes it whole under the file's lock.
    MutexLock g(file_lock);
    auto read = read_document(file);
    if (read.unread) return fail(*read.unread);
    // `change` runs with the file's lock held and works on the copy in memory. If it fails, TRY
    // returns before the save and the copy is thrown away.
    TRY(change(read.doc, runner::clock_ms(state)));
    TRY(save_document(file, read.doc, read.broken, facts_of(state).clock->now_ms()));
    // Built while the lock is held, so the event carries exactly the document just saved.
    payload = Json{{"team", record.id}, {"knowledge", knowledge_to_json(read.doc)}};
  }
  // Sent after the block has released the lock, so the receivers' work does not hold up other
  // writers of the file.
  app::emit(state, "knowledge", payload);
  return ok();
}

void note_knowledge_use(app::AppState& state, std::string_view team, uint32_t id) {
  State& mem = state_of(state);
  {
    MutexLock g(mem.uses_lock);
    KnowledgeUses& loaded = loaded_uses(state, mem.knowledge_uses);
    // A first look-up creates the pair as zeros, so its count becomes 1.
    auto& entry = loaded.counts[use_key(team, id)];
    entry.first += 1;
    entry.second = runner::clock_ms(state);
    if (loaded.unkept) return;
  }
  // Called after the block ends because save_uses takes uses_lock itself.
  save_uses(state);
}

// Entries without a count keep the values read from the file. Changes only the document passed in,
// so the counts reach knowledge.json just if a caller saves that document.
void apply_knowledge_uses(app::AppState& state, std::string_view team, Knowledge& doc) {
  State& mem = state_of(state);
  MutexLock g(mem.uses_lock);
  const UseMap& map = loaded_uses(state, mem.knowledge_uses).counts;
  for (auto& it : doc.items) {
    auto found = map.find(use_key(team, it.id));
    if (found == map.end()) continue;
    it.uses = found->second.first;
    it.used = found->second.second;
  }
}

}  // namespace molvane::memory
