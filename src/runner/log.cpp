#include "runner/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/events.hpp"
#include "runner/next_marker.hpp"
#include "runner/seams.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

using app::AppState;

Json log_event_json(const LogEvent& event) {
  Json j = Json::object();
  j["id"] = event.id;
  j["ts"] = event.ts;
  j["team"] = event.team;
  j["agent"] = event.agent;
  j["kind"] = event.kind;
  j["text"] = event.text;
  j["data"] = event.data;
  return j;
}

namespace {

// The data's compact text as a line holds it: empty for null, and most events carry nothing or an
// empty object, which need no run of the serialiser.
std::string data_text_of(const Json& data) {
  if (data.is_null()) return {};
  if (data.is_object() && data.empty()) return "{}";
  return dump_compact(data);
}

// The record's line from views of its fields and its data's text: made straight from what the
// caller holds.
void append_line_of(std::string& line, uint64_t id, uint64_t ts, std::string_view team, std::string_view agent,
                    std::string_view kind, std::string_view text, std::string_view data_text) {
  // Written straight, in the order and form dump_compact gives log_event_json: every event is
  // serialised once, for the log and the page alike.
  line.reserve(line.size() + 96 + team.size() + agent.size() + kind.size() + text.size() + data_text.size());
  // The numbers and the fixed names before them in one piece.
  char head[64];
  char* at = head;
  auto put = [&at](std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  put("{\"id\":");
  at = std::to_chars(at, head + sizeof head, id).ptr;
  put(",\"ts\":");
  at = std::to_chars(at, head + sizeof head, ts).ptr;
  put(",\"team\":");
  line.append(head, static_cast<size_t>(at - head));
  append_json_string(line, team);
  line += ",\"agent\":";
  append_json_string(line, agent);
  line += ",\"kind\":";
  append_json_string(line, kind);
  line += ",\"text\":";
  append_json_string(line, text);
  line += ",\"data\":";
  line += data_text.empty() ? std::string_view("null") : data_text;
  line += '}';
}

void append_log_line(std::string& line, uint64_t id, uint64_t ts, std::string_view team, std::string_view agent,
                     std::string_view kind, std::string_view text, const Json& data) {
  append_line_of(line, id, ts, team, agent, kind, text, data_text_of(data));
}

// The lines of held records, after what `line` holds, in their order.
void append_held_records(std::string& line, std::string_view team, const HeldRecords& held) {
  const std::string_view bytes = held.bytes;
  auto field = [&bytes](size_t from, size_t to) { return bytes.substr(from, to - from); };
  for (const HeldRecords::Record& r : held.records) {
    append_line_of(line, r.id, r.ts, team, field(r.agent, r.kind), field(r.kind, r.text), field(r.text, r.data),
                   field(r.data, r.end));
    line.push_back('\n');
  }
}

void append_log_line(std::string& line, const LogEvent& event) {
  append_log_line(line, event.id, event.ts, event.team, event.agent, event.kind, event.text, event.data);
}

}  // namespace

std::string log_line(const LogEvent& event) {
  std::string line;
  append_log_line(line, event);
  return line;
}

Result<fs::path> log_path(const fs::path& logs_dir, std::string_view team) {
  return config::id_file_path(logs_dir, team, ".jsonl");
}

namespace {

// A whole number that is not negative, else 0.
uint64_t count_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

bool is_count(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0));
}

void usage_reactions(AppState& state, const std::string& team, const std::string& agent, const Json& data) {
  tell(state, UsageRecorded{team, data});
  std::optional<uint32_t> task;
  uint64_t started = 0;
  {
    auto runs = state_of(state).runs.lock();
    auto it = runs->find(member_key(team, agent));
    if (it != runs->end()) {
      task = it->second.task;
      started = it->second.running_since;
    }
  }
  if (!task || *task == 0) return;
  Json turn = data.is_object() && data.contains("turn") ? data["turn"] : Json();
  uint64_t tokens = count_of(turn, "input") + count_of(turn, "output");
  tell(state, TaskUsage{team, *task, tokens, agent, started});
}

}  // namespace

std::shared_ptr<LogFile> log_file_of(AppState& state, std::string_view team) {
  auto files = state_of(state).log_files.lock();
  auto it = files->find(team);
  if (it == files->end()) it = files->emplace(std::string(team), std::make_shared<LogFile>()).first;
  return it->second;
}

namespace {

// Appends `bytes` at the file's end as whole lines. A last line left without its line feed (a crash
// mid-write) is closed first; a failed or short write is cut back to where the file ended, so no
// torn line stays for the next record to join.
Result<void> append_whole_lines(int fd, std::string_view bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  const off_t before = st.st_size;
  std::string closed;
  char last = '\n';
  if (before > 0 && ::pread(fd, &last, 1, before - 1) == 1 && last != '\n') {
    closed.reserve(bytes.size() + 1);
    closed += '\n';
    closed += bytes;
    bytes = closed;
  }
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      // When even the cut fails, the line feed put first by the next append closes the torn piece.
      (void)::ftruncate(fd, before);
      return fail(errno_text(err));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

// The owner's notice of a log that stopped taking records, in the project's name.
void tell_log_notice(AppState& state, LogFile& file, std::string_view team) {
  std::optional<std::string> error;
  {
    MutexLock g(file.lock);
    error = std::exchange(file.notice, std::nullopt);
  }
  if (!error || !heard<OwnerNotice>(state)) return;
  std::string title = facts_of(state).config.with([&](config::Config& c) {
    const auto* t = config::find_team(c.teams, team);
    return t ? t->name : std::string(team);
  });
  tell(state, OwnerNotice{title, fill_positional(tr("บันทึกงานของโปรเจกต์เขียนลงดิสก์ไม่ได้ ({}) รายการใหม่จะหายจนกว่าดิสก์จะมีที่ว่าง",
                                                    "The project's log could not be written ({}): new records are lost "
                                                    "until the disk has room again"),
                                                 {*error})});
}

}  // namespace

Result<void> append_to_log(AppState& state, [[maybe_unused]] LogFile& file, std::string_view team,
                           std::string_view line) {
  fs::path path = TRY(log_path(facts_of(state).logs_dir, team));
  std::error_code ec;
  fs::create_directories(facts_of(state).logs_dir, ec);
  // Opened for this write only, so a log deleted or slimmed behind our back is never written blind.
  // Without a wait: a FIFO at the name would hold the write, and the log's lock with it, for ever.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd) return fail(errno_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(errno_text(EINVAL));
  return append_whole_lines(fd.get(), line);
}

namespace {

thread_local LogBatch* thread_batch = nullptr;

// A batch hands its lines to its writer once this much waits; past the bound (the writer fell
// behind) its reader writes them itself. The room for held lines is kept up to kept_room.
constexpr size_t hand_off_bytes = 65536;
constexpr size_t held_bound = 4 << 20;
constexpr size_t kept_room = 256 << 10;
constexpr size_t kept_records = 1024;

}  // namespace

void write_held_lines(AppState& state, LogFile& file, std::string_view team) {
  std::string lines;
  HeldRecords records;
  {
    MutexLock p(file.pending);
    lines.swap(file.held);
    std::swap(records, file.held_records);
    // The records that come meanwhile go into the room the last ones left.
    std::swap(file.held_records, file.spare_records);
  }
  // The records' lines are made here, on the thread that writes, not the one that read them.
  append_held_records(lines, team, records);
  if (records.records.capacity() > 0 && records.records.capacity() <= kept_records &&
      records.bytes.capacity() <= kept_room) {
    // Their room is kept for the records after, unless a long burst made it big.
    records.clear();
    MutexLock p(file.pending);
    if (file.spare_records.records.capacity() < records.records.capacity()) std::swap(file.spare_records, records);
  }
  if (lines.empty()) return;
  auto written = append_to_log(state, file, team, lines);
  // Said once when the log stops taking records, not for every record lost after.
  if (!written && !file.failing) {
    log_failed_write("log " + std::string(team), written);
    file.notice = written.error();
  }
  file.failing = !written;
  app::emit_lines(state, "event", lines);
  // The room goes back for the next lines, unless a long burst made it big.
  if (lines.capacity() <= kept_room) {
    lines.clear();
    MutexLock p(file.pending);
    if (file.held.empty()) file.held.swap(lines);
  }
}

// What a batch handed off, written and sent on a thread of the batch's own while its reader goes
// on; it ends with the batch.
struct LogBatch::Writer {
  Mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::shared_ptr<LogFile>>> due GUARDED_BY(mutex);
  bool ending GUARDED_BY(mutex) = false;
  std::jthread thread;

  void run(AppState& state) {
    for (;;) {
      std::vector<std::pair<std::string, std::shared_ptr<LogFile>>> taken;
      {
        MutexLock g(mutex);
        changed.wait(g.unique(), [&]() REQUIRES(mutex) { return !due.empty() || ending; });
        if (due.empty()) return;
        taken.swap(due);
      }
      for (auto& [team, file] : taken) {
        // lock-scope: the log's ordered append and its emit (see LogFile).
        MutexLock g(file->lock);
        write_held_lines(state, *file, team);
      }
      for (auto& [team, file] : taken) tell_log_notice(state, *file, team);
    }
  }
};

LogBatch::LogBatch(AppState& state)
    : state_(state), outer_(std::exchange(thread_batch, this)), outer_barrier_(app::set_emit_barrier(this)) {}

LogBatch::~LogBatch() {
  flush();
  if (writer_) {
    {
      MutexLock g(writer_->mutex);
      writer_->ending = true;
    }
    writer_->changed.notify_one();
    writer_->thread.join();
  }
  thread_batch = outer_;
  app::set_emit_barrier(outer_barrier_);
}

void LogBatch::hand_off() {
  if (held_.empty()) return;
  if (!writer_) {
    auto writer = std::make_unique<Writer>();
    try {
      writer->thread = std::jthread([w = writer.get(), &state = state_] { w->run(state); });
    } catch (const std::system_error&) {
      // No thread to be had: this one writes, as without a writer.
      flush();
      return;
    }
    writer_ = std::move(writer);
  }
  bool was_idle = false;
  {
    MutexLock g(writer_->mutex);
    was_idle = writer_->due.empty();
    for (const auto& [team, file] : held_)
      if (std::none_of(writer_->due.begin(), writer_->due.end(), [&](const auto& d) { return d.second == file; }))
        writer_->due.emplace_back(team, file);
  }
  // held_ stays: a flush still writes (or waits for) everything handed off before it.
  if (was_idle) writer_->changed.notify_one();
}

void LogBatch::write_out(std::vector<std::pair<std::string, std::shared_ptr<LogFile>>> held) {
  for (auto& [team, file] : held) {
    // lock-scope: the log's ordered append and its emit (see LogFile).
    MutexLock g(file->lock);
    write_held_lines(state_, *file, team);
  }
  for (auto& [team, file] : held) tell_log_notice(state_, *file, team);
}

void LogBatch::flush() {
  // Taken out first: telling the owner emits, and an emit flushes this batch again.
  write_out(std::exchange(held_, {}));
}

void LogBatch::flush_except(const LogFile& kept) {
  std::vector<std::pair<std::string, std::shared_ptr<LogFile>>> others;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.get() == &kept) {
      ++it;
      continue;
    }
    others.push_back(std::move(*it));
    it = held_.erase(it);
  }
  write_out(std::move(others));
}

void LogBatch::note_held(std::string_view team, const std::shared_ptr<LogFile>& file) {
  for (const auto& [t, f] : held_)
    if (f == file) return;
  held_.emplace_back(std::string(team), file);
}

const std::shared_ptr<LogFile>* LogBatch::file_of(std::string_view team) {
  // Ids are short: compared byte by byte, without a call for each line.
  auto same = [team](std::string_view id) {
    if (id.size() != team.size()) return false;
    for (size_t k = 0; k < id.size(); ++k)
      if (id[k] != team[k]) return false;
    return true;
  };
  for (const auto& [t, f] : files_)
    if (same(t)) return &f;
  // Only a plain name is kept: one that is not never becomes a path.
  if (!config::is_safe_id(team)) return nullptr;
  return &files_.emplace_back(std::string(team), log_file_of(state_, team)).second;
}

uint64_t append_event(AppState& state, std::string_view team, std::string_view agent, std::string_view kind,
                      std::string text, Json data) {
  if (kind == "text") {
    if (auto marker = split_next_marker(text)) {
      text = std::move(marker->before);
      if (data.is_object()) {
        data["next"] = std::move(marker->next);
      } else {
        data = Json::object();
        data["next"] = std::move(marker->next);
      }
    }
  }
  uint64_t id = 0;
  uint64_t ts = 0;
  auto number = [&] {
    id = facts_of(state).next_event_id.fetch_add(1);
    ts = clock_ms(state);
  };
  LogBatch* own = thread_batch && &thread_batch->state() == &state ? thread_batch : nullptr;
  // A usage record has reactions that read what is logged: it is written at once, with everything
  // before it. The lines its own log holds go in the same write, so an answer and the record of its
  // turn's end reach the file together.
  const bool at_once = kind == "usage";
  LogBatch* batch = at_once ? nullptr : own;
  if (!own && thread_batch) thread_batch->flush();
  // A batch looks the record up once, not for every line. A project id that is not a plain name
  // never becomes a path; the line is lost like an unwritable one.
  const std::shared_ptr<LogFile>* batch_file = own ? own->file_of(team) : nullptr;
  std::shared_ptr<LogFile> looked_up = !own && config::is_safe_id(team) ? log_file_of(state, team) : nullptr;
  LogFile* file = batch_file ? batch_file->get() : looked_up.get();
  if (file && batch) {
    // Only numbered and held: the batch's writer, or its next flush, makes its line and writes it.
    const std::string data_text = data_text_of(data);
    size_t held_bytes = 0;
    {
      MutexLock p(file->pending);
      number();  // under the lock, so the file's order is the ids' order
      file->held_records.add(id, ts, agent, kind, text, data_text);
      held_bytes = file->held.size() + file->held_records.line_bytes();
    }
    batch->note_held(team, *batch_file);
    if (held_bytes >= held_bound) {
      // The writer fell far behind (a slow disk): this thread waits its turn instead of holding more.
      batch->flush();
    } else if (held_bytes >= hand_off_bytes) {
      batch->hand_off();
    }
  } else if (file) {
    if (own && at_once) own->flush_except(*file);
    bool noticed = false;
    {
      // lock-scope: the log's ordered append and its emit (see LogFile).
      MutexLock g(file->lock);
      {
        MutexLock p(file->pending);
        number();  // under the lock, so the file's order is the ids' order
        // Its line goes after those of the records held before it.
        append_held_records(file->held, team, file->held_records);
        file->held_records.clear();
        append_log_line(file->held, id, ts, team, agent, kind, text, data);
        file->held.push_back('\n');
      }
      write_held_lines(state, *file, team);
      noticed = file->notice.has_value();
    }
    if (noticed) tell_log_notice(state, *file, team);
  } else {
    if (own && at_once) own->flush();
    number();
    LogEvent event{.id = id,
                   .ts = ts,
                   .team = std::string(team),
                   .agent = std::string(agent),
                   .kind = std::string(kind),
                   .text = std::move(text),
                   .data = data};
    app::emit_text(state, "event", log_line(event));
  }
  if (kind == "usage") usage_reactions(state, std::string(team), std::string(agent), data);
  if (heard<RecordLogged>(state)) tell(state, RecordLogged{.team = team, .agent = agent, .kind = kind, .data = data});
  return id;
}

// ---- reading the tail ---------------------------------------------------------------------------

namespace {

constexpr uint64_t tail_block = 262144;
// The most a tail reads, whatever its limit: a log ending in a long run without a line feed (a
// crash's zeros, a broken writer) costs this much, never the whole file. A multiple of the block.
constexpr uint64_t tail_bytes_bound = 256 * tail_block;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The line feeds in `s`.
uint64_t line_feeds(std::string_view s) {
  uint64_t n = 0;
  for (const char* at = s.data();
       const void* nl = std::memchr(at, '\n', s.size() - static_cast<size_t>(at - s.data()));) {
    ++n;
    at = static_cast<const char*>(nl) + 1;
  }
  return n;
}

}  // namespace

uint64_t each_tail_line(const fs::path& log_file, uint64_t limit, std::string_view part,
                        const std::function<void(std::string_view line)>& visit) {
  if (limit == 0) return 0;
  // Non-blocking: a FIFO at the name gives an empty tail instead of a wait.
  Fd f{::open(log_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return 0;
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || st.st_size <= 0) return 0;
  uint64_t size = static_cast<uint64_t>(st.st_size);

  // The blocks are read newest first into one buffer from its end, so the text lies in the file's
  // order without being put together again; the room doubles when a long tail needs more.
  std::string raw;
  size_t room = static_cast<size_t>(std::min<uint64_t>(size, 4 * tail_block));
  raw.resize(room);
  size_t from = room;  // where the text read so far begins in raw
  uint64_t start = size;
  uint64_t feeds = 0;
  uint64_t bytes_read = 0;
  while (start > 0 && feeds <= limit && bytes_read < tail_bytes_bound) {
    uint64_t len = std::min(tail_block, start);
    start -= len;
    if (from < len) {
      const size_t held = room - from;
      const size_t bigger =
          static_cast<size_t>(std::min({size, tail_bytes_bound, std::max<uint64_t>(2 * room, held + len)}));
      std::string grown(bigger, '\0');
      std::memcpy(grown.data() + bigger - held, raw.data() + from, held);
      raw.swap(grown);
      from = bigger - held;
      room = bigger;
    }
    from -= static_cast<size_t>(len);
    char* block = raw.data() + from;
    uint64_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(f.fd, block + got, len - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;  // a read error, or the file shrank under us
      got += static_cast<uint64_t>(n);
    }
    feeds += line_feeds(std::string_view(block, static_cast<size_t>(len)));
    bytes_read += len;
  }
  bool from_start = start == 0;
  std::string_view text(raw.data() + from, room - from);
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }

  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::min<uint64_t>(feeds + 1, 1 << 20)));
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  size_t first = from_start || lines.empty() ? 0 : 1;  // a partial record at the cut
  if (lines.size() - first > limit) first = lines.size() - static_cast<size_t>(limit);
  for (size_t i = first; i < lines.size(); ++i) {
    // memmem, not a scan from each of the line's many quotes.
    if (!part.empty() && !::memmem(lines[i].data(), lines[i].size(), part.data(), part.size())) continue;
    visit(lines[i]);
  }
  return bytes_read;
}

LogTail read_tail_of(const fs::path& log_file, uint64_t limit, std::string_view part) {
  LogTail out;
  out.bytes_read = each_tail_line(log_file, limit, part, [&](std::string_view line) {
    auto parsed = parse_json(line);
    if (parsed) out.events.push_back(std::move(*parsed));
  });
  return out;
}

std::vector<Json> read_log_tail(const fs::path& logs_dir, std::string_view team, uint64_t limit,
                                std::string_view part) {
  auto path = log_path(logs_dir, team);
  if (!path) return {};
  return read_tail_of(*path, limit, part).events;
}

std::map<std::string, std::set<uint64_t>> answered_messages(const fs::path& logs_dir, std::string_view team) {
  std::map<std::string, std::set<uint64_t>> out;
  for (const auto& e : read_log_tail(logs_dir, team, answered_lookback, "\"answered\":[")) {
    if (json_str(e, "kind") != "usage" || !e.contains("data") || !e["data"].is_object()) continue;
    const Json& ids = e["data"].contains("answered") ? e["data"]["answered"] : Json();
    if (!ids.is_array()) continue;
    auto& member = out[json_str(e, "agent")];
    for (const auto& id : ids)
      if (id.is_number_unsigned()) member.insert(id.get<uint64_t>());
  }
  return out;
}

void forget_logged_prompts(AppState& state, std::string_view team) {
  std::string prefix = std::string(team) + "/";
  auto prompts = state_of(state).logged_prompts.lock();
  for (auto it = prompts->begin(); it != prompts->end();) {
    if (it->first.starts_with(prefix))
      it = prompts->erase(it);
    else
      ++it;
  }
}

void clear_log(AppState& state, std::string_view team) {
  if (auto path = log_path(facts_of(state).logs_dir, team)) {
    auto file = log_file_of(state, team);
    // lock-scope: the log's ordered append and its emit (see LogFile); the clear happens between lines.
    MutexLock g(file->lock);
    // What waits is sent first, so the page's clearing takes it too.
    write_held_lines(state, *file, team);
    std::error_code ec;
    fs::remove(*path, ec);
  }
  forget_logged_prompts(state, team);
}

uint64_t cached_context(AppState& state, std::string_view team, std::string_view member) {
  auto runs = state_of(state).runs.lock();
  auto it = runs->find(member_key(team, member));
  return it == runs->end() ? 0 : it->second.context;
}

uint64_t member_context(AppState& state, std::string_view team, std::string_view member) {
  if (uint64_t cached = cached_context(state, team, member)) return cached;
  auto events = read_log_tail(facts_of(state).logs_dir, team, 2000);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!it->is_object()) continue;
    if (json_str(*it, "kind") != "usage" || !it->contains("agent") || !(*it)["agent"].is_string() ||
        (*it)["agent"].get<std::string>() != member)
      continue;
    const Json& data = (*it)["data"];
    if (!data.is_object() || !data.contains("turn")) return 0;
    const Json& turn = data["turn"];
    return is_count(turn, "context") ? count_of(turn, "context") : 0;
  }
  return 0;
}

void set_member_context(AppState& state, std::string_view team, std::string_view member, uint64_t tokens) {
  auto runs = state_of(state).runs.lock();
  (*runs)[member_key(team, member)].context = tokens;
}

// ---- prompt look-up -----------------------------------------------------------------------------

namespace {

// The record with this id, looked for from the end of the log (the newest prompts are the ones
// asked for), block by block.
std::optional<Json> find_record_from_end(const fs::path& log_file, uint64_t id) {
  Fd f{::open(log_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  const std::string key = "\"id\":" + std::to_string(id);
  uint64_t start = static_cast<uint64_t>(st.st_size);
  std::string carry;  // the start of a line whose beginning lies in an earlier block
  // Whole blocks inside one line, the latest first, put together once the line's start is read: a
  // long line costs its length, not a copy of it per block. Past the tail's bound it is dropped.
  std::vector<std::string> inside;
  uint64_t inside_bytes = 0;
  bool overlong = false;  // the line read into is longer than the bound: its start is not looked at
  std::string buf;
  while (start > 0) {
    uint64_t len = std::min(tail_block, start);
    start -= len;
    buf.resize(len);
    uint64_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(f.fd, buf.data() + got, len - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<uint64_t>(n);
    }
    if (start > 0 && !std::memchr(buf.data(), '\n', buf.size())) {
      inside_bytes += len;
      if (overlong || inside_bytes + carry.size() > tail_bytes_bound) {
        overlong = true;
        inside.clear();
        carry.clear();
      } else {
        inside.push_back(std::move(buf));
        buf = std::string();
      }
      continue;
    }
    for (auto it = inside.rbegin(); it != inside.rend(); ++it) buf += *it;
    buf += carry;
    inside.clear();
    inside_bytes = 0;
    std::string_view rest = buf;
    for (;;) {
      size_t nl = rest.rfind('\n', rest.empty() ? 0 : rest.size() - 1);
      if (nl == std::string_view::npos && start > 0) break;  // the line goes on in the block before
      std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (overlong || line.size() > tail_bytes_bound) {
        overlong = false;  // a line longer than the bound (or its start): passed over
      } else if (line.find(key) != std::string_view::npos) {
        auto parsed = parse_json(line);
        if (parsed && parsed->is_object() && is_count(*parsed, "id") && count_of(*parsed, "id") == id)
          return std::move(*parsed);
      }
      if (nl == std::string_view::npos) return std::nullopt;
      rest = rest.substr(0, nl);
    }
    carry.assign(rest);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_prompt_system(const fs::path& log_file, uint64_t id, unsigned depth) {
  if (depth >= 9) return std::nullopt;
  std::optional<Json> found = find_record_from_end(log_file, id);
  if (!found) return std::nullopt;
  const Json& data = (*found)["data"];
  if (data.is_object() && is_count(data, "system_at") && count_of(data, "system_at") != id)
    return find_prompt_system(log_file, count_of(data, "system_at"), depth + 1);
  if (data.is_object() && data.contains("system") && data["system"].is_string())
    return data["system"].get<std::string>();
  return std::nullopt;
}

}  // namespace molvane::runner
