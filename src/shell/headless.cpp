#include "shell/headless.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "bridge/listener.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/thread_safety.hpp"

namespace molvane::shell {

namespace {

constexpr auto keepalive_every = std::chrono::seconds(15);
// What a page's stream may hold unsent. A page that falls this far behind is dropped: its stream
// ends, and the page connects again and reloads its state.
constexpr size_t max_queued_bytes = 8u << 20;
// What a piece's frame adds to its bytes (its name and the rest of its payload), as counted.
constexpr size_t piece_overhead = 64;

// Compact JSON never holds a line break, so one data line carries it.
std::string sse_frame_text(std::string_view name, std::string_view payload_json) {
  std::string frame = "event: ";
  frame.reserve(name.size() + payload_json.size() + 16);
  frame += name;
  frame += "\ndata: ";
  frame += payload_json;
  frame += "\n\n";
  return frame;
}

// Calls fn with each line of `lines` (each ends in a line feed; the last may not).
template <typename Fn>
void for_each_line(std::string_view lines, Fn&& fn) {
  while (!lines.empty()) {
    size_t nl = lines.find('\n');
    fn(lines.substr(0, nl));
    if (nl == std::string_view::npos) break;
    lines.remove_prefix(nl + 1);
  }
}

std::string sse_frame(std::string_view name, const Json& payload) {
  return sse_frame_text(name, dump_compact(payload));
}

bridge::Response json_answer(int status, const Json& body) {
  auto r = bridge::Response::json(status, dump_compact(body));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

bridge::Response refused() { return json_answer(403, Json{{"ok", false}, {"error", "forbidden"}}); }

// A live piece of text or terminal output, which the next piece of the same source joins (or, for
// a delta, replaces) while neither has been sent.
struct Piece {
  std::string name;    // "delta" or "term"
  std::string source;  // the member and kind, or the terminal
  Json head;           // the payload without its piece (the newest one's)
  std::string bytes;   // the text, or the terminal's bytes

  std::string frame() const {
    Json payload = head;
    if (name == "term")
      payload["data"] = base64_encode(bytes);
    else
      payload["text"] = bytes;
    return sse_frame(name, payload);
  }
};

// What waits to be sent: whole frames (those that came one after another share one text), a burst
// of events of one name as their lines (made into frames by the stream's own thread when it sends
// them, not by the thread that emitted them), or a piece that may still grow.
struct Queued {
  std::string text;
  std::optional<Piece> piece;
  std::string lines_of;  // when set, `text` holds the burst's lines, each ending in a line feed
};

// The line feeds in `text`, found with memchr (std::count reads it a byte at a time).
size_t feeds_in(std::string_view text) {
  size_t n = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
    ++n;
    ++p;
  }
  return n;
}

// "event: NAME\ndata: LINE\n\n" for each line of `lines` (each ends in a line feed), added to `out`.
void append_line_frames(std::string& out, std::string_view name, std::string_view lines) {
  const size_t feeds = feeds_in(lines);
  const size_t head = name.size() + 14;  // "event: " NAME "\ndata: "
  const size_t at = out.size();
  out.resize_and_overwrite(at + lines.size() + feeds * (head + 1), [&](char* p, size_t) {
    char* o = p + at;
    for_each_line(lines, [&](std::string_view line) {
      std::memcpy(o, "event: ", 7);
      std::memcpy(o + 7, name.data(), name.size());
      o += 7 + name.size();
      std::memcpy(o, "\ndata: ", 7);
      o += 7;
      std::memcpy(o, line.data(), line.size());
      o += line.size();
      o[0] = o[1] = '\n';
      o += 2;
    });
    return static_cast<size_t>(o - p);
  });
}

// What a queued entry sends, added to `out`.
void append_queued(std::string& out, Queued& q) {
  if (q.piece)
    out += q.piece->frame();
  else if (!q.lines_of.empty())
    append_line_frames(out, q.lines_of, q.text);
  else if (out.empty())
    out = std::move(q.text);
  else
    out += q.text;
}

// The piece an event carries when it is live text or terminal output.
std::optional<Piece> piece_of(std::string_view name, std::string_view payload_json) {
  if (name != "delta" && name != "term") return std::nullopt;
  auto payload = parse_json(payload_json);
  if (!payload || !payload->is_object()) return std::nullopt;
  Piece p{.name = std::string(name), .source = {}, .head = std::move(*payload), .bytes = {}};
  if (name == "term") {
    auto data = p.head.find("data");
    if (data == p.head.end() || !data->is_string() || !p.head.contains("id")) return std::nullopt;
    if (!base64_decode(data->get<std::string>(), p.bytes)) return std::nullopt;
    p.head.erase("data");
    p.source = dump_compact(p.head["id"]);
  } else {
    auto text = p.head.find("text");
    if (text == p.head.end() || !text->is_string()) return std::nullopt;
    p.bytes = text->get<std::string>();
    p.head.erase("text");
    p.source =
        dump_compact(Json{p.head.value("team", Json()), p.head.value("agent", Json()), p.head.value("kind", Json())});
  }
  return p;
}

struct Page {
  uint64_t id = 0;
  std::string view;
  std::deque<Queued> frames;
  size_t queued_bytes = 0;
  bool closed = false;

  // Queues whole frames, after those still waiting in the same text; past the bound the page is dropped.
  void push_text(std::string text) {
    if (closed) return;
    queued_bytes += text.size();
    if (!frames.empty() && !frames.back().piece && frames.back().lines_of.empty())
      frames.back().text += text;
    else
      frames.push_back({std::move(text), std::nullopt, {}});
    check_bound();
  }

  // Queues a burst of events of one name as its lines (each ending in a line feed), after the lines
  // of the same name still waiting; `frame_bytes` is what their frames will take.
  void push_lines(std::string_view name, std::string_view lines, size_t frame_bytes) {
    if (closed) return;
    queued_bytes += frame_bytes;
    if (!frames.empty() && !frames.back().piece && frames.back().lines_of == name)
      frames.back().text += lines;
    else
      frames.push_back({std::string(lines), std::nullopt, std::string(name)});
    check_bound();
  }

  // Queues a live piece, merged with the one before it when that is of the same source.
  void push_piece(const Piece& piece) {
    if (closed) return;
    if (!frames.empty() && frames.back().piece && frames.back().piece->name == piece.name &&
        frames.back().piece->source == piece.source) {
      Piece& last = *frames.back().piece;
      // Terminal output comes in parts; a delta carries its block's whole text so far.
      if (piece.name == "term") {
        last.bytes += piece.bytes;
        queued_bytes += piece.bytes.size();
      } else {
        queued_bytes = queued_bytes - last.bytes.size() + piece.bytes.size();
        last.bytes = piece.bytes;
      }
      last.head = piece.head;
    } else {
      queued_bytes += piece.bytes.size() + piece_overhead;
      frames.push_back({{}, piece, {}});
    }
    check_bound();
  }

  void check_bound() {
    if (queued_bytes > max_queued_bytes) {
      closed = true;
      frames.clear();
      queued_bytes = 0;
    }
  }
};

struct PendingEval {
  uint64_t page = 0;
  Reply done;
};

// Page calls waiting for their answers at once. They hold no thread (a command that waits on a
// peer waits in its own pool), only their connection; past this a call is refused at once. Quick
// calls (no peer, no owner to wait for) have room of their own, so calls hung on peers never shut
// out the page's own reads and stops.
constexpr size_t max_waiting_calls = 256;
constexpr size_t max_quick_calls = 256;

bridge::Response closing_answer() { return json_answer(503, Json{{"ok", false}, {"error", "the desk is closing"}}); }

}  // namespace

struct HeadlessShell::Impl : std::enable_shared_from_this<HeadlessShell::Impl> {
  // The loop.
  Mutex loop_mutex;
  std::condition_variable loop_wake;
  std::deque<std::function<void()>> tasks GUARDED_BY(loop_mutex);
  std::optional<int> quit_code GUARDED_BY(loop_mutex);
  bool loop_gone GUARDED_BY(loop_mutex) = false;
  std::vector<std::function<void()>> exit_fns GUARDED_BY(loop_mutex);

  // Windows and the desktop's records.
  Mutex state_mutex;
  std::map<std::string, WindowRecord, std::less<>> windows GUARDED_BY(state_mutex);
  std::map<std::string, WindowListener, std::less<>> listeners GUARDED_BY(state_mutex);
  CommandHandler handler GUARDED_BY(state_mutex);
  std::function<bool(std::string_view)> quick_commands GUARDED_BY(state_mutex);
  ShortcutHandler shortcut_handler GUARDED_BY(state_mutex);
  std::vector<std::pair<std::string, std::string>> notifications GUARDED_BY(state_mutex);
  std::vector<std::string> attention GUARDED_BY(state_mutex);
  std::vector<std::string> shortcuts GUARDED_BY(state_mutex);
  std::vector<std::string> links GUARDED_BY(state_mutex);
  std::vector<MessageBox> boxes GUARDED_BY(state_mutex);
  std::vector<MenuGroup> menu GUARDED_BY(state_mutex);
  MenuHandler menu_handler GUARDED_BY(state_mutex);

  // The loopback pages; a page's frames and closed mark are under pages_mutex too.
  Mutex pages_mutex;
  std::condition_variable pages_wake;
  std::vector<std::shared_ptr<Page>> pages GUARDED_BY(pages_mutex);  // in connection order
  std::map<uint64_t, PendingEval> evals GUARDED_BY(pages_mutex);
  uint64_t next_page GUARDED_BY(pages_mutex) = 1;
  uint64_t next_eval GUARDED_BY(pages_mutex) = 1;
  bool closing GUARDED_BY(pages_mutex) = false;
  std::string token;
  bridge::Listener* listener = nullptr;

  // The page calls waiting for their answers, by serial. Nothing is called under the lock.
  Mutex calls_mutex;
  std::map<uint64_t, bridge::Answer> calls GUARDED_BY(calls_mutex);
  std::set<uint64_t> quick_calls GUARDED_BY(calls_mutex);  // those of `calls` that are quick
  uint64_t next_call GUARDED_BY(calls_mutex) = 0;
  bool calls_closed GUARDED_BY(calls_mutex) = false;

  // Answers a page call, once: nothing when it was answered already.
  void answer_call(uint64_t id, bridge::Response res) EXCLUDES(calls_mutex) {
    bridge::Answer answer;
    {
      MutexLock g(calls_mutex);
      auto it = calls.find(id);
      if (it == calls.end()) return;
      answer = std::move(it->second);
      calls.erase(it);
      quick_calls.erase(id);
    }
    answer(std::move(res));
  }

  bool post(std::function<void()> fn) {
    {
      MutexLock g(loop_mutex);
      if (loop_gone) return false;
      tasks.push_back(std::move(fn));
    }
    loop_wake.notify_one();
    return true;
  }

  bool token_ok(std::string_view given) { return !token.empty() && equal_constant_time(given, token); }

  void emit_text(std::string_view name, std::string_view payload_json) {
    {
      MutexLock g(pages_mutex);
      if (pages.empty()) return;  // nobody to tell: no need to read a piece out of it
    }
    auto piece = piece_of(name, payload_json);
    std::string frame = piece ? std::string() : sse_frame_text(name, payload_json);
    {
      MutexLock g(pages_mutex);
      for (auto& p : pages) {
        if (piece)
          p->push_piece(*piece);
        else
          p->push_text(frame);
      }
    }
    pages_wake.notify_all();
  }

  // A burst of events of one name: their frames are made once and queued, and the streams woken,
  // once for all of them.
  void emit_text_lines(std::string_view name, std::string_view lines) {
    if (name == "delta" || name == "term") {
      // Live pieces join one another one by one.
      for_each_line(lines, [&](std::string_view line) { emit_text(name, line); });
      return;
    }
    {
      MutexLock g(pages_mutex);
      if (pages.empty()) return;
    }
    if (lines.empty()) return;
    // The lines are queued as they are: the stream's thread makes them into frames as it sends
    // them, so a busy agent's reader only copies its burst once.
    std::string closed_copy;
    if (lines.back() != '\n') {
      closed_copy.reserve(lines.size() + 1);
      closed_copy.append(lines).push_back('\n');
      lines = closed_copy;
    }
    const size_t feeds = feeds_in(lines);
    const size_t frame_bytes = lines.size() + feeds * (name.size() + 15);
    {
      MutexLock g(pages_mutex);
      for (auto& p : pages) p->push_lines(name, lines, frame_bytes);
    }
    pages_wake.notify_all();
  }

  void eval(std::string_view label, std::string script, Reply done) {
    MutexLock lock(pages_mutex);
    std::shared_ptr<Page> main;
    if (label == "main")
      for (auto& p : pages)
        if (!p->closed && p->view.empty()) {
          main = p;
          break;
        }
    if (!main) {
      lock.unlock();
      done(fail("window " + std::string(label) + " has no page"));
      return;
    }
    auto id = next_eval++;
    evals[id] = {main->id, std::move(done)};
    main->push_text(sse_frame("__eval", Json{{"id", id}, {"script", script}}));
    lock.unlock();
    pages_wake.notify_all();
  }

  // Ends a page's stream and fails the scripts it still owed.
  void drop_page(uint64_t id) {
    std::vector<Reply> owed;
    {
      MutexLock g(pages_mutex);
      std::erase_if(pages, [&](const auto& p) { return p->id == id; });
      for (auto it = evals.begin(); it != evals.end();) {
        if (it->second.page == id) {
          owed.push_back(std::move(it->second.done));
          it = evals.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& done : owed) done(fail("the page went away"));
  }

  void stream_events(const std::string& view, std::stop_token gone, bridge::StreamWriter& out) {
    auto page = std::make_shared<Page>();
    page->view = view;
    {
      MutexLock g(pages_mutex);
      if (closing) return;
      page->id = next_page++;
      pages.push_back(page);
    }
    // A page that hangs up is let go at once, not at the next write.
    std::stop_callback on_gone(gone, [this, page] {
      {
        MutexLock g(pages_mutex);
        page->closed = true;
      }
      pages_wake.notify_all();
    });
    // A comment first, so the page (and a test) knows it is subscribed.
    bool alive = out.write(": subscribed\n\n");
    while (alive) {
      std::deque<Queued> frames;
      {
        MutexLock lock(pages_mutex);
        bool woke = pages_wake.wait_for(lock.unique(), keepalive_every, [&]() REQUIRES(pages_mutex) {
          return !page->frames.empty() || page->closed || closing;
        });
        if (page->closed || closing) break;
        if (woke) {
          frames.swap(page->frames);
          page->queued_bytes = 0;
        }
      }
      if (frames.empty()) {
        alive = out.write(":\n\n");  // also finds a page that has gone
      } else {
        // Everything that came in meanwhile leaves in one write.
        std::string batch;
        for (auto& q : frames) append_queued(batch, q);
        alive = out.write(batch);
      }
    }
    drop_page(page->id);
  }

  // Answered when the command answers, never by waiting here: a command that waits on a peer holds
  // no worker of the listener.
  void invoke(const bridge::Request& req, bridge::Answer answer) {
    if (!token_ok(req.header("X-Molvane-Token"))) return answer(refused());
    auto body = parse_json(req.body);
    if (!body) return answer(json_answer(400, Json{{"ok", false}, {"error", "the body is not JSON: " + body.error()}}));
    if (!body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string())
      return answer(
          json_answer(400, Json{{"ok", false}, {"error", "the body must be {\"cmd\": text, \"args\": object}"}}));
    std::string cmd = (*body)["cmd"].get<std::string>();
    Json args = body->contains("args") ? (*body)["args"] : Json::object();
    if (args.is_null()) args = Json::object();

    std::function<bool(std::string_view)> is_quick;
    {
      MutexLock g(state_mutex);
      is_quick = quick_commands;
    }
    const bool quick = is_quick && is_quick(cmd);
    uint64_t id = 0;
    std::optional<bridge::Response> refusal;
    {
      MutexLock g(calls_mutex);
      const size_t quick_now = quick_calls.size();
      if (calls_closed) {
        refusal = closing_answer();
      } else if (quick ? quick_now >= max_quick_calls : calls.size() - quick_now >= max_waiting_calls) {
        refusal = json_answer(
            503, Json{{"ok", false}, {"error", "too many calls are waiting for an answer; try again shortly"}});
      } else {
        id = ++next_call;
        calls.emplace(id, std::move(answer));
        if (quick) quick_calls.insert(id);
      }
    }
    if (refusal) return answer(std::move(*refusal));

    // Shared by the copies of the call's reply: one dropped unanswered still answers the page. The
    // answer may come from a task long after; it keeps what it touches alive.
    struct CallEnd {
      std::shared_ptr<Impl> self;
      uint64_t id;
      CallEnd(std::shared_ptr<Impl> s, uint64_t i) : self(std::move(s)), id(i) {}
      ~CallEnd() {
        self->answer_call(id, json_answer(500, Json{{"ok", false}, {"error", "the command ended without an answer"}}));
      }
      CallEnd(const CallEnd&) = delete;
      CallEnd& operator=(const CallEnd&) = delete;
    };
    auto end = std::make_shared<CallEnd>(shared_from_this(), id);
    // The answer is made on the replying thread, under no lock of the shell's: a big one (a board of
    // thousands of tasks) holds no other call's answer nor the page streams.
    Reply reply = [end](Result<Json> a) {
      if (!a) return end->self->answer_call(end->id, json_answer(200, Json{{"ok", false}, {"error", a.error()}}));
      Json body = Json::object();
      body["ok"] = true;
      body["value"] = std::move(*a);
      end->self->answer_call(end->id, json_answer(200, body));
    };
    // Immediate commands run on the loop's thread, one after another, as in the desktop window.
    bool queued = post([self = shared_from_this(), cmd, args = std::move(args), reply] {
      CommandHandler h;
      {
        MutexLock g(self->state_mutex);
        h = self->handler;
      }
      if (!h) {
        reply(fail("Command " + cmd + " not found"));
        return;
      }
      h(Call{cmd, args, "main", reply});
    });
    if (!queued) reply(fail("the desk is closing"));
  }

  bridge::Response eval_result(const bridge::Request& req) {
    if (!token_ok(req.header("X-Molvane-Token"))) return refused();
    auto body = parse_json(req.body);
    if (!body || !body->is_object() || !(*body)["id"].is_number_unsigned())
      return json_answer(400, Json{{"ok", false}, {"error", "the body must be {\"id\", \"ok\", \"value\"}"}});
    Reply done;
    {
      MutexLock g(pages_mutex);
      auto it = evals.find((*body)["id"].get<uint64_t>());
      if (it == evals.end()) return json_answer(404, Json{{"ok", false}, {"error", "no such script"}});
      done = std::move(it->second.done);
      evals.erase(it);
    }
    Json value = body->contains("value") ? (*body)["value"] : Json();
    if (body->value("ok", false))
      done(std::move(value));
    else
      done(fail(value.is_string() ? value.get<std::string>() : dump_compact(value)));
    return json_answer(200, Json{{"ok", true}});
  }

  bridge::Response asset(const bridge::Request& req) {
    std::string_view path = req.path;
    path.remove_prefix(std::string_view("/ui/").size());
    auto a = webui::find_asset(path);
    if (!a) return bridge::Response::text(404, "not found");
    bridge::Response r;
    r.content_type = std::string(a->mime);
    r.body = std::string(a->bytes);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (starts_with(r.content_type, "text/html")) {
      r.headers.emplace_back("Content-Security-Policy", webui::content_security_policy(webui::PageHost::loopback));
      r.headers.emplace_back("Cache-Control", "no-store");
      r.headers.emplace_back("Referrer-Policy", "no-referrer");  // the address carries the token
    }
    return r;
  }

  void close() {
    std::vector<Reply> owed;
    {
      MutexLock g(pages_mutex);
      closing = true;
      for (auto& p : pages) p->closed = true;
      for (auto& [id, e] : evals) owed.push_back(std::move(e.done));
      evals.clear();
    }
    std::map<uint64_t, bridge::Answer> unanswered;
    {
      MutexLock g(calls_mutex);
      calls_closed = true;
      unanswered.swap(calls);
      quick_calls.clear();
    }
    pages_wake.notify_all();
    for (auto& done : owed) done(fail("the desk is closing"));
    for (auto& [id, answer] : unanswered) answer(closing_answer());
  }
};

HeadlessShell::HeadlessShell(webui::BuiltInContext context, EvalAccess eval_access)
    : Shell(std::move(context), eval_access), impl_(std::make_shared<Impl>()) {
  for (const auto& def : context_.windows) impl_->windows[def.label] = WindowRecord{def, def.visible, false, def.title};
}

HeadlessShell::~HeadlessShell() { impl_->close(); }

Result<int> HeadlessShell::run(std::function<Result<void>()> setup) {
  if (setup) {
    auto r = setup();
    if (!r) {
      MutexLock g(impl_->loop_mutex);
      impl_->loop_gone = true;
      return fail(r.error());
    }
  }
  int code = 0;
  for (;;) {
    std::function<void()> task;
    {
      Impl& impl = *impl_;
      MutexLock lock(impl.loop_mutex);
      impl.loop_wake.wait(lock.unique(),
                          [&]() REQUIRES(impl.loop_mutex) { return impl.quit_code || !impl.tasks.empty(); });
      if (impl.quit_code) {
        code = *impl.quit_code;
        break;
      }
      task = std::move(impl.tasks.front());
      impl.tasks.pop_front();
    }
    task();
  }
  std::vector<std::function<void()>> fns;
  {
    MutexLock g(impl_->loop_mutex);
    impl_->loop_gone = true;
    impl_->tasks.clear();
    fns = impl_->exit_fns;
  }
  for (auto& fn : fns) fn();
  return code;
}

bool HeadlessShell::quit(int code) {
  {
    MutexLock g(impl_->loop_mutex);
    if (impl_->loop_gone) return false;
    if (!impl_->quit_code) impl_->quit_code = code;
  }
  impl_->loop_wake.notify_one();
  return true;
}

bool HeadlessShell::post(std::function<void()> fn) { return impl_->post(std::move(fn)); }

void HeadlessShell::on_exit(std::function<void()> fn) {
  MutexLock g(impl_->loop_mutex);
  impl_->exit_fns.push_back(std::move(fn));
}

void HeadlessShell::close_all() {
  impl_->close();
  if (impl_->listener) impl_->listener->stop();
}

void HeadlessShell::set_command_handler(CommandHandler handler) {
  MutexLock g(impl_->state_mutex);
  impl_->handler = std::move(handler);
}

void HeadlessShell::set_quick_commands(std::function<bool(std::string_view)> quick) {
  MutexLock g(impl_->state_mutex);
  impl_->quick_commands = std::move(quick);
}

void HeadlessShell::emit_text(std::string_view name, std::string_view payload_json) {
  impl_->emit_text(name, payload_json);
}

void HeadlessShell::emit_text_lines(std::string_view name, std::string_view lines) {
  impl_->emit_text_lines(name, lines);
}

void HeadlessShell::eval(std::string_view label, std::string script, Reply done) {
  if (refuse_eval(done)) return;
  impl_->eval(label, std::move(script), std::move(done));
}

void HeadlessShell::serve_page(bridge::Listener& listener, std::string token) {
  impl_->token = std::move(token);
  impl_->listener = &listener;
  auto impl = impl_;
  listener.get("/ui", [](const bridge::Request&) {
    bridge::Response r = bridge::Response::text(308, "");
    r.headers.emplace_back("Location", "/ui/");
    return r;
  });
  listener.get("/ui/*", [impl](const bridge::Request& req) { return impl->asset(req); });
  // A stream lasts as long as the page: it runs apart from the page's calls.
  auto events_token = [impl](const bridge::Request& req) {
    auto t = req.param("t");
    return t && impl->token_ok(*t);
  };
  listener.get(
      "/ui/events",
      [impl](const bridge::Request& req) {
        auto t = req.param("t");
        if (!t || !impl->token_ok(*t)) return refused();
        bridge::Response r;
        r.content_type = "text/event-stream";
        r.headers.emplace_back("Cache-Control", "no-store");
        r.stream = [impl, view = req.param("view").value_or(""), gone = req.stop](bridge::StreamWriter& out) {
          impl->stream_events(view, gone, out);
        };
        return r;
      },
      bridge::RouteOptions{.check = [events_token](const bridge::Request& req) -> std::optional<bridge::Response> {
                             if (events_token(req)) return std::nullopt;
                             return refused();
                           },
                           .token = events_token,
                           .lane = bridge::Lane::waits});
  // The token travels in a header, so a call without it is refused before its body is read.
  auto header_token = [impl](const bridge::Request& req) { return impl->token_ok(req.header("X-Molvane-Token")); };
  auto token_first = [header_token](const bridge::Request& req) -> std::optional<bridge::Response> {
    if (header_token(req)) return std::nullopt;
    return refused();
  };
  const bridge::RouteOptions page_call{.check = token_first, .token = header_token, .lane = bridge::Lane::quick};
  listener.route_later(
      "POST", "/ui/invoke",
      [impl](const bridge::Request& req, bridge::Answer answer) { impl->invoke(req, std::move(answer)); }, page_call);
  listener.post("/ui/eval_result", [impl](const bridge::Request& req) { return impl->eval_result(req); }, page_call);
  std::fprintf(stderr, "ui: http://127.0.0.1:%u/ui/?t=%s\n", unsigned(listener.port()), impl_->token.c_str());
  std::fflush(stderr);
}

bool HeadlessShell::has_window(std::string_view label) {
  MutexLock g(impl_->state_mutex);
  return impl_->windows.contains(label);
}

Result<void> HeadlessShell::open_window(const webui::WindowDef& def) {
  MutexLock g(impl_->state_mutex);
  if (!impl_->windows.contains(def.label))
    impl_->windows[def.label] = WindowRecord{def, def.visible, def.focus, def.title};
  return ok();
}

namespace {
Result<void> no_window(std::string_view label) { return fail("no window " + std::string(label)); }
}  // namespace

Result<void> HeadlessShell::close_window(std::string_view label) {
  WindowListener listener;
  {
    MutexLock g(impl_->state_mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return no_window(label);
    impl_->windows.erase(it);
    auto l = impl_->listeners.find(label);
    if (l != impl_->listeners.end()) {
      listener = std::move(l->second);
      impl_->listeners.erase(l);
    }
  }
  if (listener) listener(WindowEvent{WindowEventKind::destroyed, {}});
  return ok();
}

#define MOLVANE_WITH_WINDOW(label, body)                     \
  do {                                                       \
    MutexLock g(impl_->state_mutex);                         \
    auto it = impl_->windows.find(label);                    \
    if (it == impl_->windows.end()) return no_window(label); \
    auto& w = it->second;                                    \
    body;                                                    \
    return ok();                                             \
  } while (0)

Result<void> HeadlessShell::show(std::string_view label) { MOLVANE_WITH_WINDOW(label, w.visible = true); }
Result<void> HeadlessShell::hide(std::string_view label) {
  MOLVANE_WITH_WINDOW(label, w.visible = false; w.focused = false);
}
Result<void> HeadlessShell::focus(std::string_view label) {
  MOLVANE_WITH_WINDOW(label, w.visible = true; w.focused = true);
}
Result<void> HeadlessShell::center(std::string_view label) {
  MOLVANE_WITH_WINDOW(label, w.def.center = true; w.def.x.reset(); w.def.y.reset());
}
Result<void> HeadlessShell::set_size(std::string_view label, int width, int height) {
  MOLVANE_WITH_WINDOW(label, w.def.width = width; w.def.height = height);
}
Result<void> HeadlessShell::set_position(std::string_view label, int x, int y) {
  MOLVANE_WITH_WINDOW(label, w.def.x = x; w.def.y = y; w.def.center = false);
}
Result<void> HeadlessShell::set_title(std::string_view label, std::string title) {
  MOLVANE_WITH_WINDOW(label, w.def.title = std::move(title));
}
Result<void> HeadlessShell::maximize(std::string_view label) { MOLVANE_WITH_WINDOW(label, (void)w); }
#undef MOLVANE_WITH_WINDOW

Result<Geometry> HeadlessShell::geometry(std::string_view label) {
  MutexLock g(impl_->state_mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return fail("no window " + std::string(label));
  const auto& d = it->second.def;
  return Geometry{d.x.value_or(0), d.y.value_or(0), d.width, d.height, false};
}

std::optional<WindowRecord> HeadlessShell::window(std::string_view label) {
  MutexLock g(impl_->state_mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  WindowRecord r = it->second;
  r.title = r.def.title;  // no page sets it
  return r;
}

void HeadlessShell::set_window_listener(std::string_view label, WindowListener listener) {
  MutexLock g(impl_->state_mutex);
  impl_->listeners[std::string(label)] = std::move(listener);
}

void HeadlessShell::message_box(MessageBox box, std::function<void()> closed) {
  std::fprintf(stderr, "%s\n", box.text.c_str());
  std::fflush(stderr);
  {
    MutexLock g(impl_->state_mutex);
    impl_->boxes.push_back(std::move(box));
  }
  // Nobody can read it, so it counts as closed at once: on the loop's thread once the caller is done,
  // as a real box would be; with the loop gone, right here.
  if (closed && !post(closed)) closed();
}

Result<void> HeadlessShell::notify(std::string title, std::string body) {
  MutexLock g(impl_->state_mutex);
  impl_->notifications.emplace_back(std::move(title), std::move(body));
  return ok();
}

Result<void> HeadlessShell::request_attention(std::string_view label) {
  MutexLock g(impl_->state_mutex);
  if (impl_->windows.find(label) == impl_->windows.end()) return no_window(label);
  impl_->attention.emplace_back(label);
  return ok();
}

void HeadlessShell::set_shortcut_handler(ShortcutHandler handler) {
  MutexLock g(impl_->state_mutex);
  impl_->shortcut_handler = std::move(handler);
}

Result<void> HeadlessShell::register_shortcut(std::string accelerator) {
  MutexLock g(impl_->state_mutex);
  impl_->shortcuts.push_back(std::move(accelerator));
  return ok();
}

void HeadlessShell::unregister_shortcuts() {
  MutexLock g(impl_->state_mutex);
  impl_->shortcuts.clear();
}

Result<void> HeadlessShell::open_link(std::string target) {
  MutexLock g(impl_->state_mutex);
  impl_->links.push_back(std::move(target));
  return ok();
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::notifications() {
  MutexLock g(impl_->state_mutex);
  return impl_->notifications;
}
std::vector<std::string> HeadlessShell::attention_requests() {
  MutexLock g(impl_->state_mutex);
  return impl_->attention;
}
std::vector<std::string> HeadlessShell::shortcuts() {
  MutexLock g(impl_->state_mutex);
  return impl_->shortcuts;
}
std::vector<std::string> HeadlessShell::opened_links() {
  MutexLock g(impl_->state_mutex);
  return impl_->links;
}
std::vector<MessageBox> HeadlessShell::message_boxes() {
  MutexLock g(impl_->state_mutex);
  return impl_->boxes;
}

std::unique_ptr<Shell> make_headless_shell(webui::BuiltInContext context, EvalAccess eval_access) {
  return std::make_unique<HeadlessShell>(std::move(context), eval_access);
}

void HeadlessShell::set_menu(std::vector<MenuGroup> menu, MenuHandler handler) {
  MutexLock g(impl_->state_mutex);
  impl_->menu = std::move(menu);
  impl_->menu_handler = std::move(handler);
}

std::vector<MenuGroup> HeadlessShell::menu() {
  MutexLock g(impl_->state_mutex);
  return impl_->menu;
}

Result<void> HeadlessShell::choose_menu_item(std::string_view id) {
  MenuHandler h;
  {
    MutexLock g(impl_->state_mutex);
    for (const auto& group : impl_->menu)
      for (const auto& item : group.items)
        if (item.id == id && item.state == MenuItemState::enabled) h = impl_->menu_handler;
  }
  if (!h) return fail("no enabled menu item " + std::string(id));
  h(id);
  return ok();
}

Result<void> HeadlessShell::press_keys(std::string_view, std::string_view) {
  return fail("there is no keyboard without a display");
}

void HeadlessShell::choose_folder(FolderChoice, FolderChosen done) {
  done(fail("no folder chooser without a display: type the folder's path"));
}

}  // namespace molvane::shell
