#pragma once
// What a lower area tells the areas above it: a fixed list of event types, each with its own
// subscribers. The lower area tells; it never learns who listens. Subscribe before any thread
// starts and never afterwards: telling then reads the lists without a lock. A subscriber runs on
// the telling thread, which holds no lock of its own while it tells.
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

namespace molvane {

template <typename Context, typename... Events>
class EventList {
 public:
  template <typename E>
  using Handler = std::function<void(Context&, const E&)>;

  // Only an event of the list compiles.
  template <typename E>
  void subscribe(Handler<E> handler) {
    std::get<std::vector<Handler<E>>>(handlers_).push_back(std::move(handler));
  }

  // Every subscriber of E, in the order they subscribed.
  template <typename E>
  void tell(Context& context, const E& event) const {
    for (const auto& handler : std::get<std::vector<Handler<E>>>(handlers_)) handler(context, event);
  }

  // Whether anyone listens to E: a teller may skip the work of making an event nobody hears.
  template <typename E>
  bool heard() const {
    return !std::get<std::vector<Handler<E>>>(handlers_).empty();
  }

 private:
  std::tuple<std::vector<Handler<Events>>...> handlers_;
};

}  // namespace molvane
