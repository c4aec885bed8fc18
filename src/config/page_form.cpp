/*
 * Swaps the secrets of MCP servers for one fixed mask on the way out, and swaps stored values back
 * in for the masks that return. Going out, config_to_page_json masks the JSON form, so the Config
 * itself keeps its real values. Coming back, unmask_mcp_servers pairs each sent server with a
 * stored one, then masks the stored arguments again to find which of them a masked argument stands
 * for. Both directions therefore depend on the same masking rules, and a change to these rules
 * changes what can be matched. The stored list passed in must still hold the values from before
 * the save.
 */
#include "config/page_form.hpp"

#include <algorithm>
#include <optional>

#include "core/text.hpp"
#include "frame/paths.hpp"

namespace molvane::config {

namespace {

// Documented fixed prefixes of vendors' tokens: OpenAI, GitHub (classic, OAuth, server and user
// tokens, fine-grained), GitLab, Slack bot and user, AWS access key ids.
constexpr std::string_view token_prefixes[] = {"sk-",         "ghp_",   "gho_",  "ghs_",  "ghu_",
                                               "github_pat_", "glpat-", "xoxb-", "xoxp-", "AKIA"};

bool has_token_prefix(std::string_view arg) {
  // Short words that merely begin like a token, such as "sk-test", stay readable.
  if (arg.size() < 16) return false;
  for (auto p : token_prefixes)
    if (starts_with(arg, p)) return true;
  return false;
}

// Catches bare keys with no known prefix. A "/", "." or space rules the text out, so paths and
// sentences pass, and so does a lower-case hex digest, which has no capital.
bool looks_random_key(std::string_view arg) {
  if (arg.size() < 32) return false;
  bool digit = false, lower = false, upper = false;
  for (char c : arg) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c >= 'a' && c <= 'z')
      lower = true;
    else if (c >= 'A' && c <= 'Z')
      upper = true;
    else if (c != '-' && c != '_')
      return false;
  }
  return digit && lower && upper;
}

// An address as the masking reads it: "scheme://", the authority up to the first "/", "?" or "#", the
// path, and with a "?" its query pieces and the fragment after them.
struct Address {
  std::string head;
  std::string authority;
  std::string path;  // without a "?": the whole rest, a fragment included
  bool has_query = false;
  std::vector<std::string> query;
  // Keeps its leading "#", so address_text can append it as it is.
  std::string fragment;
};

std::optional<Address> read_address(std::string_view text) {
  auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  Address a;
  a.head = std::string(text.substr(0, scheme + 3));
  std::string_view rest = text.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  a.authority = std::string(rest.substr(0, end == std::string_view::npos ? rest.size() : end));
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto q = tail.find('?');
  if (q == std::string_view::npos) {
    a.path = std::string(tail);
    return a;
  }
  a.path = std::string(tail.substr(0, q));
  std::string_view after = tail.substr(q + 1);
  auto hash = after.find('#');
  a.has_query = true;
  a.query = split(after.substr(0, hash), '&');
  a.fragment = hash == std::string_view::npos ? "" : std::string(after.substr(hash));
  return a;
}

std::string address_text(const Address& a) {
  std::string out = a.head + a.authority + a.path;
  // has_query, not the query list, decides on the "?", so an address ending in a bare "?" keeps
  // it.
  if (a.has_query) out += "?" + join(a.query, "&") + a.fragment;
  return out;
}

// The stored server a sent one stands for: the one of its id; else, for an id the page did not keep,
// one no longer sent of the same name, or of the same command and address.
const McpServer* counterpart(const McpServer& server, const std::vector<McpServer>& sent,
                             const std::vector<McpServer>& stored) {
  for (const auto& s : stored)
    if (s.id == server.id) return &s;
  // A stored server whose id is still in the sent list keeps its secrets to itself, so a new entry
  // that copies its name cannot take them.
  auto gone = [&](const McpServer& s) {
    return std::none_of(sent.begin(), sent.end(), [&](const McpServer& x) { return x.id == s.id; });
  };
  for (const auto& s : stored)
    if (gone(s) && s.name == server.name) return &s;
  for (const auto& s : stored)
    if (gone(s) && s.command == server.command && s.url == server.url) return &s;
  return nullptr;
}

bool holds_mask(std::string_view text) { return text.find(masked_value) != std::string_view::npos; }

// Each sent argument that holds a mask takes the stored argument shown as it: the one in its own place
// first, else the first one not yet taken.
std::vector<std::string> unmask_args(const std::vector<std::string>& sent, const std::vector<std::string>& stored) {
  const std::vector<std::string> shown = mask_secret_args(stored);
  // Each stored argument is given out once, so two arguments that both read as the mask get two
  // different stored values.
  std::vector<bool> taken(stored.size(), false);
  std::vector<std::string> out = sent;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (!holds_mask(sent[i])) continue;
    // shown.size() stands for "not found". With stored "--key", "A" and sent "-v", "--key",
    // "<secret>", index 2 has no place of its own in the stored list, so the search below finds
    // index 1 and gives back "A".
    size_t j = i < shown.size() && !taken[i] && shown[i] == sent[i] ? i : shown.size();
    for (size_t k = 0; j == shown.size() && k < shown.size(); ++k)
      if (!taken[k] && shown[k] == sent[i]) j = k;
    if (j == shown.size()) continue;
    taken[j] = true;
    out[i] = stored[j];
  }
  return out;
}

// The stored user part for a masked one, and the stored value of each masked query value of the same
// name; the rest of the address as sent.
std::string unmask_url(const std::string& sent, const std::string& stored) {
  if (!holds_mask(sent)) return sent;
  auto now = read_address(sent), before = read_address(stored);
  if (!now || !before) return sent;
  const std::string user_mask = std::string(masked_value) + "@";
  // The cut at size() - 1 leaves the "@" on the sent side: "<secret>@h" with stored "u:p@h"
  // becomes "u:p" + "@h".
  if (now->authority.starts_with(user_mask))
    if (auto at = before->authority.rfind('@'); at != std::string::npos)
      now->authority = before->authority.substr(0, at) + now->authority.substr(user_mask.size() - 1);
  for (auto& piece : now->query) {
    auto eq = piece.find('=');
    if (eq == std::string::npos || std::string_view(piece).substr(eq + 1) != masked_value) continue;
    // The name includes its "=", so "key=" does not match a stored "key2=1".
    const std::string name = piece.substr(0, eq + 1);
    for (const auto& old : before->query)
      if (old.starts_with(name)) {
        piece = old;
        break;
      }
  }
  return address_text(*now);
}

}  // namespace

// Matches anywhere in the name, so "monkey" and "author" count as secret too: a harmless value may
// be masked. Where unicode_lower gives no result, only ASCII letters are lowered.
bool looks_secret(std::string_view name) {
  auto lowered = unicode_lower(name);
  const std::string text = lowered ? *lowered : ascii_lower(name);
  for (std::string_view word :
       {"key", "token", "secret", "password", "passwd", "pwd", "auth", "credential", "bearer", "cookie"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// The first rule that fits an argument decides. "--api-key", "abc", "--token=xyz" becomes
// "--api-key", "<secret>", "--token=<secret>". Exactly one output is made per input, which
// unmask_args needs to use an index of the masked list on the stored one.
std::vector<std::string> mask_secret_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool mask_next = false;
  for (const std::string& arg : args) {
    // The value after a secret option is masked whatever it looks like, and the flag is cleared so
    // that only one argument is affected.
    if (mask_next) {
      mask_next = false;
      out.emplace_back(masked_value);
      continue;
    }
    if (auto eq = arg.find('='); eq != std::string::npos) {
      std::string_view name(arg.data(), eq);
      if (looks_secret(name) && name.find("://") == std::string_view::npos) {
        out.push_back(std::string(name) + "=" + std::string(masked_value));
        continue;
      }
    }
    if (auto colon = arg.find(':'); colon != std::string::npos) {
      std::string_view name(arg.data(), colon);
      // Meant for header forms such as "Authorization: Bearer x". A colon followed by "//" belongs
      // to a scheme, even one whose name looks secret.
      if (looks_secret(name) && !starts_with(std::string_view(arg).substr(colon + 1), "//")) {
        out.push_back(std::string(name) + ": " + std::string(masked_value));
        continue;
      }
    }
    if (arg.find("://") != std::string::npos) {
      out.push_back(mask_url_secrets(arg));
      continue;
    }
    if (has_token_prefix(arg) || looks_random_key(arg)) {
      out.emplace_back(masked_value);
      continue;
    }
    out.push_back(arg);
    // Reached only by arguments shown unchanged, so an option that carries its own value after "="
    // does not also mask its neighbour.
    mask_next = starts_with(arg, "-") && looks_secret(arg);
  }
  return out;
}

std::string mask_url_secrets(std::string_view text) {
  auto address = read_address(text);
  if (!address) return std::string(text);
  // The last "@" is used, so a password that contains one is hidden whole: "u:p@ss@h" becomes
  // "<secret>@h".
  if (auto at = address->authority.rfind('@'); at != std::string::npos)
    address->authority = std::string(masked_value) + address->authority.substr(at);
  for (auto& piece : address->query) {
    auto eq = piece.find('=');
    if (eq != std::string::npos && looks_secret(std::string_view(piece).substr(0, eq)))
      piece = piece.substr(0, eq) + "=" + std::string(masked_value);
  }
  return address_text(*address);
}

Json config_to_page_json(const Config& config) {
  Json page = config_to_json(config);
  for (auto& server : page["mcp_servers"]) {
    if (auto args = server.find("args"); args != server.end() && args->is_array()) {
      std::vector<std::string> texts;
      bool all_text = true;
      for (const auto& a : *args) {
        all_text = all_text && a.is_string();
        if (a.is_string()) texts.push_back(a.get<std::string>());
      }
      if (all_text) *args = Json(mask_secret_args(texts));
    }
    if (auto url = server.find("url"); url != server.end() && url->is_string())
      *url = mask_url_secrets(url->get_ref<const std::string&>());
    auto env = server.find("env");
    if (env == server.end() || !env->is_object()) continue;
    for (auto& value : *env)
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) value = std::string(masked_value);
  }
  return page;
}

void unmask_mcp_servers(std::vector<McpServer>& sent, const std::vector<McpServer>& stored) {
  const std::vector<McpServer> as_sent = sent;
  for (auto& server : sent) {
    const McpServer* old = counterpart(server, as_sent, stored);
    for (auto& [key, value] : server.env) {
      if (value != masked_value) continue;
      std::string kept;
      if (old)
        if (auto it = old->env.find(key); it != old->env.end()) kept = it->second;
      // A mask with no stored value becomes empty, so the mask text is not kept as if it were the
      // real value.
      value = std::move(kept);
    }
    // Comes after the env loop, so a server without a counterpart still has its env masks emptied;
    // its arguments and address stay as sent.
    if (!old) continue;
    server.args = unmask_args(server.args, old->args);
    server.url = unmask_url(server.url, old->url);
  }
}

void keep_trust_marks(std::vector<McpServer>& sent, const std::vector<McpServer>& stored) {
  for (auto& server : sent) {
    auto old = std::find_if(stored.begin(), stored.end(), [&](const McpServer& s) { return s.id == server.id; });
    if (old == stored.end() || !old->untrusted) continue;
    server.untrusted = true;
    // The stored links replace whatever links were sent for an untrusted server.
    server.asked_links = old->asked_links;
  }
}

}  // namespace molvane::config
