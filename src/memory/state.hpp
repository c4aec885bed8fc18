#pragma once
// Team memory's own state, held by the shared state (app.memory_area): the locks of the knowledge
// files, the owner facts and the knowledge use counts.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/state_fwd.hpp"
#include "core/save_flight.hpp"
#include "core/thread_safety.hpp"
#include "memory/knowledge.hpp"

namespace molvane::memory {

// The use counts of knowledge entries: "<project>/<entry>" → {uses, last use in Unix ms}.
struct KnowledgeUses {
  std::map<std::string, std::pair<uint32_t, uint64_t>> counts;
  bool unkept = false;  // the file could not be read nor set aside: it is not written over
};

struct State {
  // knowledge.json sits in the project folder, which the members' programs, the owner's editor and
  // git write too, so each change starts from the file as it stands: its read, change and write run
  // under that file's own lock, held across the write on purpose (one per file: projects never wait
  // on each other). Path → lock; an entry lives as long as the state.
  Mutex knowledge_lock;
  std::map<std::string, std::unique_ptr<Mutex>> knowledge_files GUARDED_BY(knowledge_lock);

  // owner.json is written by this process only (one desk per data folder): once a change has loaded
  // it, the copy here is the truth, and saves run outside the lock, newest copy last.
  Mutex owner_lock;
  std::optional<Knowledge> owner GUARDED_BY(owner_lock);
  bool owner_broken GUARDED_BY(owner_lock) = false;  // the file was damaged: set it aside first
  SaveFlight owner_saves;

  // knowledge-uses.json, loaded on first need (none until then) and saved the same way.
  Mutex uses_lock;
  std::optional<KnowledgeUses> knowledge_uses GUARDED_BY(uses_lock);
  SaveFlight uses_saves;
};

State& state_of(app::AppState& app);

}  // namespace molvane::memory
