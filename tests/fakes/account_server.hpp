#pragma once
// The maker's account server as a stand-in on loopback (cpp-httplib): every path the desk calls,
// each answered by a small model of the server (sign-in, the account, its devices, the workspace
// document with its revision, feedback, the phone relay, the cloud space's items and key, and the
// other cloud features) unless the test scripted answers for it: a status and body, a delay, or a
// dropped connection. Every request is logged with its headers and body.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/eventually.hpp"

namespace molvane::test_support {

class AccountServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string target = {};  // the path with its query, as sent
    // The first header of that name (any case), "" when none.
    std::string header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (ascii_lower(k) == ascii_lower(name)) return v;
      return "";
    }
    bool has_header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (ascii_lower(k) == ascii_lower(name)) return true;
      return false;
    }
    Json json() const {
      auto v = parse_json(body);
      return v ? *v : Json(nullptr);
    }
  };
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    int delay_ms = 0;   // held this long first (cut short when the stand-in goes)
    bool drop = false;  // the connection is closed before the body
    bool held = false;  // kept back until release() (or the stand-in goes)
    std::vector<std::pair<std::string, std::string>> headers{};
  };

  AccountServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    routes();
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Connections queue from the bind on; the wait only keeps stop() from coming before the loop.
    molvane::testing::eventually([this] { return server_.is_running(); });
  }
  ~AccountServer() {
    {
      std::lock_guard g(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The next answer to `method` `path` (path without query); answers queue up and are used once.
  void script(const std::string& method, const std::string& path, Answer answer) {
    std::lock_guard g(mutex_);
    scripted_[method + " " + path].push_back(std::move(answer));
  }
  // An error answer as the server words them: {"error": {"code", "message"}}.
  static Answer error(int status, const std::string& code, const std::string& message) {
    return {.status = status, .body = dump_compact(Json{{"error", {{"code", code}, {"message", message}}}})};
  }
  // The workspace document the model holds (none before the first write), and its revision.
  void set_document(Json body, int64_t rev) {
    std::lock_guard g(mutex_);
    document_ = std::move(body);
    rev_ = rev;
  }
  std::optional<Json> document() {
    std::lock_guard g(mutex_);
    return document_;
  }
  // A published template as GET /api/v1/shares/<code> gives it.
  void set_share(const std::string& code, Json share) {
    std::lock_guard g(mutex_);
    shares_[code] = std::move(share);
  }
  // What the sign-in answers carry; the device key is handed out with every sign-in.
  void set_user(Json user) {
    std::lock_guard g(mutex_);
    user_ = std::move(user);
  }

  // The space's model: its items (sealed bytes and when stored, in seconds), the account's key
  // (raw 32 bytes; a POST of a key is taken only while none is held, else 409), the listing's
  // numbers when set, and PUTs that answer success but keep nothing.
  struct SpaceItem {
    std::string bytes;
    int64_t updated_at = 0;
  };
  void set_space_key(std::optional<std::string> key) {
    std::lock_guard g(mutex_);
    space_key_ = std::move(key);
  }
  std::optional<std::string> space_key() {
    std::lock_guard g(mutex_);
    return space_key_;
  }
  void set_space_item(const std::string& name, std::string bytes, int64_t updated_at = 1'700'000'000) {
    std::lock_guard g(mutex_);
    space_items_[name] = {std::move(bytes), updated_at};
  }
  std::map<std::string, SpaceItem> space_items() {
    std::lock_guard g(mutex_);
    return space_items_;
  }
  void set_space_numbers(std::optional<uint64_t> quota, std::optional<uint64_t> used, std::optional<uint64_t> room) {
    std::lock_guard g(mutex_);
    quota_ = quota;
    used_ = used;
    room_ = room;
  }
  void drop_space_puts(bool drop) {
    std::lock_guard g(mutex_);
    drop_puts_ = drop;
  }

  // Lets the oldest held answer go.
  void release() {
    std::lock_guard g(mutex_);
    ++releases_;
    changed_.notify_all();
  }

  std::vector<Request> requests() {
    std::lock_guard g(mutex_);
    return log_;
  }
  std::vector<Request> requests(const std::string& method, const std::string& path) {
    std::lock_guard g(mutex_);
    std::vector<Request> out;
    for (const auto& r : log_)
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  // Waits (generously) until `count` requests came; false when they did not.
  bool wait_for(size_t count) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, std::chrono::seconds(30), [&] { return log_.size() >= count; });
  }

 private:
  using Model = std::function<Answer(const Request&)>;

  static Answer ok(Json body) { return {.status = 200, .body = dump_compact(body)}; }

  Json sign_in_answer() {
    return Json{{"token", "tok-" + std::to_string(++sign_ins_)},
                {"session_id", "s" + std::to_string(sign_ins_)},
                {"device_key", "dk-" + std::to_string(sign_ins_)},
                {"user", user_},
                {"verify", false}};
  }

  void routes() {
    auto signed_in = [this](const Request&) { return ok(sign_in_answer()); };
    add("POST", "/api/v1/auth/register", [this](const Request&) {
      Json a = sign_in_answer();
      a["mailed"] = true;
      a["recovery_code"] = "RC-1";
      return ok(a);
    });
    add("POST", "/api/v1/auth/login", signed_in);
    add("POST", "/api/v1/auth/reset", signed_in);
    add("POST", "/api/v1/auth/recover", [this](const Request&) {
      Json a = sign_in_answer();
      a["recovery_code"] = "RC-2";
      return ok(a);
    });
    add("POST", "/api/v1/auth/logout", [](const Request&) { return Answer{.status = 204, .body = ""}; });
    add("POST", "/api/v1/auth/verify/send", [](const Request&) { return ok(Json{{"sent", true}}); });
    add("POST", "/api/v1/auth/verify", [this](const Request&) {
      Json u = user_;
      u["verified"] = true;
      return ok(Json{{"user", u}});
    });
    add("POST", "/api/v1/auth/reset/send", [](const Request&) { return ok(Json{{"sent", true}}); });
    add("GET", "/api/v1/me", [this](const Request&) { return ok(Json{{"user", user_}}); });
    add("PATCH", "/api/v1/me", [this](const Request& r) {
      Json body = r.json();
      if (body.is_object() && body.contains("name")) user_["name"] = body["name"];
      return ok(Json{{"user", user_}});
    });
    add("DELETE", "/api/v1/me", [](const Request&) { return ok(Json::object()); });
    add("POST", "/api/v1/me/password", [](const Request&) { return ok(Json::object()); });
    add("POST", "/api/v1/me/recovery-code", [](const Request&) { return ok(Json{{"recovery_code", "RC-3"}}); });
    // This computer's session, marked as the current one, and another computer's until it is signed out.
    add("GET", "/api/v1/sessions", [this](const Request&) {
      Json sessions = Json::array({Json{{"id", "s" + std::to_string(sign_ins_)},
                                        {"device", "here"},
                                        {"current", true},
                                        {"last_seen_at", 1767000000}}});
      if (!laptop_out_) sessions.push_back(Json{{"id", "laptop1"}, {"device", "Laptop"}, {"last_seen_at", 1766900000}});
      return ok(Json{{"sessions", std::move(sessions)}});
    });
    add_prefix("DELETE", "/api/v1/sessions/", [this](const Request& r) {
      if (r.path == "/api/v1/sessions/laptop1") laptop_out_ = true;
      return ok(Json::object());
    });
    add("GET", "/api/v1/health", [](const Request&) { return ok(Json{{"ok", true}, {"mail", true}}); });
    add("GET", "/api/v1/docs/workspace", [this](const Request&) {
      if (!document_) return error(404, "no_document", "No backup yet");
      return ok(Json{{"rev", rev_}, {"body", *document_}});
    });
    add("PUT", "/api/v1/docs/workspace", [this](const Request& r) {
      Json body = r.json();
      const int64_t base =
          body.is_object() && body["base_rev"].is_number_integer() ? body["base_rev"].get<int64_t>() : -1;
      if (base != rev_) return error(409, "conflict", "The backup changed meanwhile");
      document_ = body["body"];
      return ok(Json{{"rev", ++rev_}});
    });
    add("POST", "/api/v1/feedback", [](const Request&) { return ok(Json{{"ok", true}}); });
    add_prefix("GET", "/api/v1/shares/", [this](const Request& r) {
      auto it = shares_.find(r.path.substr(std::string_view("/api/v1/shares/").size()));
      if (it == shares_.end()) return error(404, "not_found", "No such template");
      return ok(it->second);
    });
    // A published template is kept under its code, so that its link reads it back.
    add("POST", "/api/v1/shares", [this](const Request& r) {
      const std::string code = "share" + std::to_string(shares_.size() + 1);
      Json body = r.json();
      shares_[code] = Json{{"title", body.is_object() ? body["title"] : Json("")},
                           {"author", user_["name"]},
                           {"body", body.is_object() ? body["body"] : Json(nullptr)}};
      return ok(Json{{"id", code}});
    });
    add("GET", "/api/v1/shares", [this](const Request&) {
      Json list = Json::array();
      for (const auto& [code, share] : shares_) list.push_back(Json{{"code", code}, {"title", share["title"]}});
      return ok(Json{{"shares", list}});
    });
    add_prefix("DELETE", "/api/v1/shares/", [this](const Request& r) {
      if (shares_.erase(r.path.substr(std::string_view("/api/v1/shares/").size())) == 0)
        return error(404, "not_found", "No such template");
      return ok(Json::object());
    });
    space_routes();
    cloud_routes();
    relay_routes();
    // The phone relay and the cloud features: a plain success until their tests add cases.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"})
      for (const char* prefix :
           {"/api/v1/remote", "/api/v1/space", "/api/v1/progress", "/api/v1/changes", "/api/v1/cloud"})
        add_prefix(method, prefix, [](const Request&) { return ok(Json::object()); });
  }

  void space_routes() {
    add("GET", "/api/v1/space", [this](const Request&) {
      Json items = Json::array();
      uint64_t total = 0;
      for (const auto& [name, item] : space_items_) {
        items.push_back({{"name", name}, {"size", item.bytes.size()}, {"updated_at", item.updated_at}});
        total += item.bytes.size();
      }
      Json listing = {{"items", items}, {"used", used_.value_or(total)}};
      if (quota_) listing["quota"] = *quota_;
      if (room_) listing["room"] = *room_;
      return ok(listing);
    });
    add("GET", "/api/v1/space/key", [this](const Request&) {
      if (!space_key_) return error(404, "no_key", "No space key");
      std::string text = base64_encode(*space_key_);
      while (text.ends_with('=')) text.pop_back();
      for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
      return ok(Json{{"key", text}});
    });
    add("POST", "/api/v1/space/key", [this](const Request& r) {
      if (space_key_) return error(409, "key_exists", "The space already has a key");
      Json body = r.json();
      if (!body.is_object() || !body["key"].is_string()) return error(400, "bad_key", "Bad key");
      std::string text = body["key"].get<std::string>();
      for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
      std::string raw;
      if (!base64_decode(text, raw) || raw.size() != 32) return error(400, "bad_key", "Bad key");
      space_key_ = raw;
      return ok(Json::object());
    });
    add_prefix("GET", "/api/v1/space/", [this](const Request& r) {
      auto it = space_items_.find(r.path.substr(std::string_view("/api/v1/space/").size()));
      if (it == space_items_.end()) return error(404, "not_found", "No such item");
      return Answer{.status = 200, .body = it->second.bytes, .content_type = "application/octet-stream"};
    });
    add_prefix("PUT", "/api/v1/space/", [this](const Request& r) {
      if (!drop_puts_)
        space_items_[r.path.substr(std::string_view("/api/v1/space/").size())] = {
            r.body, static_cast<int64_t>(std::time(nullptr))};
      return ok(Json{{"ok", true}});
    });
    add_prefix("DELETE", "/api/v1/space/", [this](const Request& r) {
      if (space_items_.erase(r.path.substr(std::string_view("/api/v1/space/").size())) == 0)
        return error(404, "not_found", "No such item");
      return ok(Json::object());
    });
  }

  // The cloud teams: set-up keeps each project's relay_key, the room state is served sealed as the
  // test set it (with X-Updated-At when given), 404 before; commands keep their sealed bodies.
  // Ids are the decoded path; requests() keeps the raw path in `target`.
  void cloud_routes() {
    const std::string base = "/api/v1/cloud/projects/";
    auto id_of = [base](const Request& r, std::string_view suffix) {
      std::string rest = r.path.substr(base.size());
      if (!suffix.empty() && rest.ends_with(suffix)) rest.resize(rest.size() - suffix.size());
      return rest;
    };
    add_prefix("GET", base, [this, id_of](const Request& r) {
      if (!r.path.ends_with("/state")) return ok(Json::object());
      auto it = cloud_states_.find(id_of(r, "/state"));
      if (it == cloud_states_.end()) return error(404, "not_found", "No state yet");
      Answer a{.status = 200, .body = it->second.bytes, .content_type = "application/octet-stream"};
      if (it->second.updated_at) a.headers.push_back({"X-Updated-At", *it->second.updated_at});
      return a;
    });
    add_prefix("PUT", base, [this, id_of](const Request& r) {
      Json body = r.json();
      if (body.is_object() && body["relay_key"].is_string()) cloud_keys_[id_of(r, "")] = body["relay_key"];
      return ok(Json{{"ok", true}});
    });
    add_prefix("POST", base, [this, id_of](const Request& r) {
      if (r.path.ends_with("/commands")) cloud_commands_[id_of(r, "/commands")].push_back(r.body);
      for (const char* act : {"/start", "/stop"})
        if (r.path.ends_with(act) && cloud_keys_.contains(id_of(r, act)))
          cloud_runs_[id_of(r, act)] = std::string_view(act) == "/start" ? "running" : "stopped";
      return ok(Json{{"ok", true}});
    });
    add_prefix("DELETE", base, [this, id_of](const Request& r) {
      cloud_keys_.erase(id_of(r, ""));
      cloud_runs_.erase(id_of(r, ""));
      return ok(Json::object());
    });
    // The account's cloud projects: each one set up, with its state.
    add("GET", "/api/v1/cloud", [this](const Request&) {
      Json projects = Json::array();
      for (const auto& [id, key] : cloud_keys_) {
        auto run = cloud_runs_.find(id);
        projects.push_back(Json{{"id", id}, {"state", run == cloud_runs_.end() ? "set-up" : run->second}});
      }
      return ok(Json{{"projects", projects}});
    });
  }

  // The phone relay keeps the queued commands (acknowledged up to an id) and the last state put;
  // progress pages and change links keep their sealed bytes by page id.
  void relay_routes() {
    add("GET", "/api/v1/remote/commands", [this](const Request&) {
      Json list = Json::array();
      for (const Json& c : relay_commands_) list.push_back(c);
      return ok(Json{{"commands", list}});
    });
    add("DELETE", "/api/v1/remote/commands", [this](const Request& r) {
      const auto at = r.target.find("upto=");
      if (at == std::string::npos) return error(400, "bad_upto", "Bad upto");
      const uint64_t upto = std::stoull(r.target.substr(at + 5));
      std::erase_if(relay_commands_, [&](const Json& c) {
        return c.is_object() && c["id"].is_number_unsigned() && c["id"].get<uint64_t>() <= upto;
      });
      return ok(Json::object());
    });
    add("PUT", "/api/v1/remote/state", [this](const Request& r) {
      relay_states_.push_back(r.body);
      return Answer{.status = 204, .body = ""};
    });
    add("POST", "/api/v1/remote/pair",
        [](const Request&) { return ok(Json{{"code", "123456"}, {"expires_at", 1'700'000'600}}); });
    add("GET", "/api/v1/remote/status",
        [](const Request&) { return ok(Json{{"paired", false}, {"phones", Json::array()}, {"state_at", nullptr}}); });
    add("DELETE", "/api/v1/remote", [](const Request&) { return ok(Json::object()); });
    add("GET", "/api/v1/progress", [this](const Request&) {
      Json links = Json::array();
      for (const auto& [id, bytes] : progress_pages_) links.push_back(Json{{"id", id}});
      return ok(Json{{"links", links}});
    });
    add("POST", "/api/v1/progress", [this](const Request&) {
      const std::string id = "page" + std::string(12, 'a') + std::to_string(++pages_made_);
      progress_pages_[id] = "";
      return ok(Json{{"id", id}, {"page", url() + "/p/"}});
    });
    add_prefix("PUT", "/api/v1/progress/", [this](const Request& r) {
      progress_pages_[r.path.substr(std::string_view("/api/v1/progress/").size())] = r.body;
      return Answer{.status = 204, .body = ""};
    });
    add_prefix("DELETE", "/api/v1/progress/", [this](const Request& r) {
      progress_pages_.erase(r.path.substr(std::string_view("/api/v1/progress/").size()));
      return ok(Json::object());
    });
    add("POST", "/api/v1/changes", [this](const Request& r) {
      const std::string id = "change" + std::string(10, 'c') + std::to_string(++pages_made_);
      change_pages_[id] = r.body;
      return ok(Json{{"id", id}, {"page", url() + "/c/"}});
    });
    add_prefix("DELETE", "/api/v1/changes/", [this](const Request& r) {
      change_pages_.erase(r.path.substr(std::string_view("/api/v1/changes/").size()));
      return ok(Json::object());
    });
  }

 public:
  struct CloudState {
    std::string bytes;
    std::optional<std::string> updated_at;
  };
  void set_cloud_state(const std::string& team, std::string bytes, std::optional<std::string> updated_at) {
    std::lock_guard g(mutex_);
    cloud_states_[team] = {std::move(bytes), std::move(updated_at)};
  }
  std::optional<std::string> cloud_relay_key(const std::string& team) {
    std::lock_guard g(mutex_);
    auto it = cloud_keys_.find(team);
    return it == cloud_keys_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::vector<std::string> cloud_commands(const std::string& team) {
    std::lock_guard g(mutex_);
    return cloud_commands_[team];
  }
  // The raw paths (as sent, before any decoding) of the requests on the cloud paths.
  std::vector<std::string> cloud_targets() {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& r : log_)
      if (r.target.starts_with("/api/v1/cloud")) out.push_back(r.method + " " + r.target);
    return out;
  }

  // The phone's queued commands: {"id", "body"} objects as the relay hands them out.
  void queue_phone_command(Json entry) {
    std::lock_guard g(mutex_);
    relay_commands_.push_back(std::move(entry));
  }
  std::vector<std::string> relay_states() {
    std::lock_guard g(mutex_);
    return relay_states_;
  }
  std::map<std::string, std::string> progress_pages() {
    std::lock_guard g(mutex_);
    return progress_pages_;
  }
  std::map<std::string, std::string> change_pages() {
    std::lock_guard g(mutex_);
    return change_pages_;
  }

 private:
  std::map<std::string, CloudState> cloud_states_;
  std::map<std::string, std::string> cloud_keys_;
  std::map<std::string, std::string> cloud_runs_;  // "running" or "stopped" once started or stopped
  std::map<std::string, std::vector<std::string>> cloud_commands_;

  void add(const std::string& method, const std::string& path, Model model) {
    exact_[method + " " + path] = std::move(model);
  }
  void add_prefix(const std::string& method, const std::string& prefix, Model model) {
    prefixes_.push_back({method, prefix, std::move(model)});
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, {}, req.body, req.target};
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        r.headers.push_back({k, v});
    Answer answer;
    {
      std::unique_lock g(mutex_);
      log_.push_back(r);
      changed_.notify_all();
      auto& queue = scripted_[r.method + " " + r.path];
      if (!queue.empty()) {
        answer = std::move(queue.front());
        queue.pop_front();
      } else if (auto it = exact_.find(r.method + " " + r.path); it != exact_.end()) {
        answer = it->second(r);
      } else {
        answer = error(404, "not_found", "Not found");
        for (const auto& p : prefixes_)
          if (p.method == r.method && r.path.starts_with(p.prefix)) {
            answer = p.model(r);
            break;
          }
      }
      if (answer.delay_ms > 0)
        changed_.wait_for(g, std::chrono::milliseconds(answer.delay_ms), [&] { return closing_; });
      if (answer.held) {
        changed_.wait(g, [&] { return closing_ || releases_ > 0; });
        if (releases_ > 0) --releases_;
      }
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (answer.drop) {
      // Headers go out, then the connection ends before any of the body.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(answer.body, answer.content_type.c_str());
  }

  struct Prefix {
    std::string method;
    std::string prefix;
    Model model;
  };

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::vector<Request> log_;
  std::map<std::string, std::deque<Answer>> scripted_;
  std::map<std::string, Model> exact_;
  std::vector<Prefix> prefixes_;
  std::optional<Json> document_;
  std::map<std::string, Json> shares_;
  int64_t rev_ = 0;
  Json user_ = {{"id", "u1"}, {"email", "owner@example.com"}, {"name", "Owner"}, {"verified", false}};
  int sign_ins_ = 0;
  bool laptop_out_ = false;  // the other computer's session was signed out
  std::optional<std::string> space_key_ = std::string{
      "\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78"
      "\x87\x96\xa5\xb4\xc3\xd2\xe1\xf0",
      32};
  std::map<std::string, SpaceItem> space_items_;
  std::optional<uint64_t> quota_, used_, room_;
  bool drop_puts_ = false;
  int releases_ = 0;
  std::vector<Json> relay_commands_;
  std::vector<std::string> relay_states_;
  std::map<std::string, std::string> progress_pages_;
  std::map<std::string, std::string> change_pages_;
  int pages_made_ = 0;
};

}  // namespace molvane::test_support
