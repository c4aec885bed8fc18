// POST /codex/turn: a Codex member's turn run through its kept app server, answered as JSON lines
// while the turn runs. Only a member whose Codex turn the runner started may ask, and the turn runs
// the command line, environment and PATH the runner prepared for it: the request's own copies are
// not used, so a token alone cannot run a program of its choosing outside the agent's sandbox.
#include <condition_variable>
#include <deque>
#include <thread>

#include "bridge/bridge.hpp"
#include "core/thread_safety.hpp"
#include "frame/i18n.hpp"

namespace molvane::bridge {

namespace {

// An unbounded channel of byte chunks; the worker's end never waits.
class Channel final : public ChunkSender {
 public:
  bool send(std::string chunk) override {
    {
      MutexLock g(mutex_);
      if (reader_gone_) return false;
      chunks_.push_back(std::move(chunk));
    }
    changed_.notify_one();
    return true;
  }
  // The client went away: later sends are refused, so the turn can interrupt its work.
  void mark_reader_gone() {
    MutexLock g(mutex_);
    reader_gone_ = true;
    chunks_.clear();
  }
  void close() {
    {
      MutexLock g(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
  }
  // The next non-empty chunk; none once the sender closed and everything was taken.
  std::optional<std::string> next() {
    MutexLock lock(mutex_);
    for (;;) {
      changed_.wait(lock.unique(), [&]() REQUIRES(mutex_) { return !chunks_.empty() || closed_; });
      if (chunks_.empty()) return std::nullopt;
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      if (!chunk.empty()) return chunk;
    }
  }

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  bool reader_gone_ GUARDED_BY(mutex_) = false;
};

// The channel and the worker's thread; the thread is joined when the answer is done with it.
struct RunningTurn {
  Channel channel;
  std::jthread worker;
};

Response refusal(std::string text) {
  Response r;
  r.content_type = "text/plain; charset=UTF-8";
  r.body = envelope(ToolAnswer::failure(std::move(text)), false);
  return r;
}

}  // namespace

Response Bridge::codex_turn(const ToolCall& call) const {
  std::optional<PreparedCodexTurn> prepared;
  if (services_.prepared_codex_turn) prepared = services_.prepared_codex_turn(call.team, call.agent);
  if (!prepared) return refusal(tr("สมาชิกคนนี้ไม่มีรอบงาน Codex ที่กำลังทำอยู่", "This member has no Codex turn running"));

  CodexTurn turn{call.team, call.agent, call.team + "/" + call.agent, std::move(*prepared), call.text("prompt")};
  Response r;
  r.status = 200;
  r.content_type = "application/x-ndjson";
  if (!services_.codex_turn_worker) {
    // Without an app server the client runs Codex itself, with what the runner gave it.
    // Quietly: a client that hung up has no turn left to run.
    r.stream = [](StreamWriter& out) { (void)out.write("{\"type\":\"molvane.exec\"}\n"); };
    return r;
  }
  // Started before the answer, so a thread the system will not give ends the request with a 500.
  auto running = std::make_shared<RunningTurn>();
  running->worker =
      std::jthread([running = running.get(), worker = services_.codex_turn_worker, turn = std::move(turn)] {
        try {
          worker(turn, running->channel);
        } catch (...) {
          // The stream ends like a finished turn; the runner sees the turn end without its result.
        }
        running->channel.close();
      });
  r.stream = [running](StreamWriter& out) {
    // A client that went away loses the rest; the turn itself runs to its end.
    while (auto chunk = running->channel.next())
      if (!out.write(*chunk)) running->channel.mark_reader_gone();
  };
  return r;
}

}  // namespace molvane::bridge
