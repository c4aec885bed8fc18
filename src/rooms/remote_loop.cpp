// The desk's side of the phone relay: the phone's sealed commands come in, the sealed state goes
// out. Failures of a round are never shown: the next round comes a little later.
#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "rooms/remote.hpp"
#include "server/relay.hpp"
#include "server/road.hpp"
#include "server/session.hpp"

namespace molvane::rooms {

namespace {

// Waited before every round, the first included; the pauses below add to it. A failed round is
// thus followed by 15 s and then 3 s, about 18 s in all.
constexpr int64_t round_pause_ms = 3'000;
constexpr int64_t unpaired_pause_ms = 7'000;
constexpr int64_t signed_out_pause_ms = 12'000;
constexpr int64_t failed_pause_ms = 15'000;
constexpr int64_t push_every_ms = 60'000;

// Standard base64 with its padding, and nothing a second encoder would write otherwise.
std::optional<std::string> strict_base64(std::string_view text) {
  // Decoding and encoding again must give the same text, so bytes have a single accepted spelling.
  // "QQ==" is the encoding of "A"; "QR==" differs only in bits that the padding drops, and is
  // refused here even if the decoder lets it pass.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  if (!base64_decode(text, out) || base64_encode(out) != text) return std::nullopt;
  return out;
}

// Signed and unsigned JSON integers are both taken, as long as they are not negative. A fraction,
// a string or a missing id gives none, and the entry then does not move the acknowledged id.
std::optional<uint64_t> entry_id(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("id");
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
  return std::nullopt;
}

// Each entry passes four steps: base64, opening with the shared key, JSON, then the command
// itself. An entry that fails one is skipped without stopping the rest, and only commands that
// succeed are counted.
size_t apply_entries(app::AppState& state, const RelayEndpoint& relay, const Json& entries) {
  size_t applied = 0;
  for (const Json& entry : entries) {
    if (!entry.is_object() || !entry.contains("body") || !entry["body"].is_string()) continue;
    auto sealed = strict_base64(entry["body"].get_ref<const std::string&>());
    if (!sealed) continue;
    auto plain = server::open_blob(relay.key, "command", *sealed);
    if (!plain) continue;
    auto command = parse_json(*plain);
    if (!command) continue;
    if (apply_phone_command(state, *command)) ++applied;
  }
  return applied;
}

}  // namespace

Result<void> push_remote_state(app::AppState& state, const RelayEndpoint& relay, const Json& snapshot) {
  const server::AccountClient client = TRY(server::account_client(state));
  // The time goes into the sent copy only. In the caller's snapshot it would make every text
  // differ from the last one, and each round would push.
  Json copy = snapshot;
  copy["at"] = facts_of(state).clock->now_ms();
  HttpRequest req = client.request("PUT", relay.path + "/state");
  req.body = TRY(server::seal_blob(relay.key, "state", dump_compact(copy)));
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  TRY(server::account_client_send(state, std::move(req)));
  return ok();
}

// One round: fetch, apply, acknowledge, then push if needed. last_text and last_push_ms belong to
// the caller and carry over from round to round.
Result<void> poll_phone_commands(app::AppState& state, const RelayEndpoint& relay, std::string& last_text,
                                 int64_t& last_push_ms) {
  const server::AccountClient client = TRY(server::account_client(state));
  const HttpResponse answer = TRY(server::account_client_send(state, client.request("GET", relay.path + "/commands")));
  const Json body = TRY(parse_json(answer.body));
  size_t applied = 0;
  if (body.is_object() && body.contains("commands") && body["commands"].is_array()) {
    const Json& entries = body["commands"];
    std::optional<uint64_t> upto;
    for (const Json& entry : entries)
      if (auto id = entry_id(entry)) upto = std::max(upto.value_or(0), *id);
    // The highest id is taken, whatever the order: 4, 7, 5 gives 7. If no entry has an id, nothing
    // is applied, since there would be no id to acknowledge with.
    if (upto) {
      applied = apply_entries(state, relay, entries);
      // Refused and unreadable entries go too: the id covers every entry. The answer is not looked
      // at, so not even a 401 here signs the owner out: the fetch and the push decide that.
      HttpRequest ack = client.request("DELETE", relay.path + "/commands?upto=" + std::to_string(*upto));
      ack.stop = workers_of(state).stop_token();
      (void)facts_of(state).http->send(ack);
    }
  }
  const Json snapshot = status_snapshot(state);
  const std::string text = dump_compact(snapshot);
  const int64_t now = facts_of(state).clock->now_ms();
  // An applied command forces a push even when the text is the same. Otherwise an unchanged state
  // is sent again only after more than 60,000 ms; at exactly 60,000 the round stays quiet. A clock
  // set back counts as no time passed.
  if (applied == 0 && text == last_text && std::max<int64_t>(0, now - last_push_ms) <= push_every_ms) return ok();
  TRY(push_remote_state(state, relay, snapshot));
  // Set only after the push succeeded, so a changed state that failed to go out still differs at
  // the next round.
  last_text = text;
  last_push_ms = facts_of(state).clock->now_ms();
  return ok();
}

void remote_loop(app::AppState& state, std::stop_token stop) {
  std::string last_text;
  int64_t last_push_ms = 0;
  while (facts_of(state).clock->wait_ms(round_pause_ms, stop)) {
    auto key = remote_key(state);
    if (!key) {
      // The snapshot's text is never empty, so the first round after a new pairing pushes at once.
      last_text.clear();
      if (!facts_of(state).clock->wait_ms(unpaired_pause_ms, stop)) return;
      continue;
    }
    if (!server::session(state).token(state)) {
      if (!facts_of(state).clock->wait_ms(signed_out_pause_ms, stop)) return;
      continue;
    }
    const RelayEndpoint relay{.key = *key};
    if (!poll_phone_commands(state, relay, last_text, last_push_ms))
      if (!facts_of(state).clock->wait_ms(failed_pause_ms, stop)) return;
  }
}

}  // namespace molvane::rooms
