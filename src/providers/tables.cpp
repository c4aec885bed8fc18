#include "providers/tables.hpp"

#include "app/facts.hpp"

namespace molvane::providers {

Tables& tables_of(app::AppState& state) {
  auto slot = facts_of(state).provider_tables.lock();
  if (!*slot) *slot = std::make_shared<Tables>();
  // The state keeps the tables for as long as it lives.
  return **slot;
}

}  // namespace molvane::providers
