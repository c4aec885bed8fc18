#pragma once
// The maker's team server as a stand-in on loopback (cpp-httplib): the /api/rooms paths, each
// checking "Owner <room key>" or "Bearer <account token>", error bodies {"error": "…"}, a down call
// serving the seeded messages after the cursor with the online list, an up call keeping what it
// gets, and a switch that fails every request. Every request is logged.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "support/eventually.hpp"

namespace molvane::test_support {

class TeamServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string target;
    std::string authorization;
    Json body;
  };

  explicit TeamServer(std::string token = "tok-1") : token_(std::move(token)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    molvane::testing::eventually([this] { return server_.is_running(); });
  }
  ~TeamServer() {
    server_.stop();
    thread_.join();
  }
  TeamServer(const TeamServer&) = delete;
  TeamServer& operator=(const TeamServer&) = delete;

  // Runs f under the stand-in's lock.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard g(mutex_);
    return f();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What the next room creation answers as its id (a room numbers its messages from 1), and the
  // invites as person ids (in turn).
  void set_room(std::string room) {
    with([&] {
      room_ = std::move(room);
      messages_.clear();
      seq_ = 0;
    });
  }
  void set_person_ids(std::vector<std::string> ids) {
    with([&] { person_ids_ = std::move(ids); });
  }
  std::string owner_key() {
    return with([&] { return owner_; });
  }
  // A message a person left in the room, with the next seq.
  uint64_t add_message(std::string from, std::string kind, std::string data) {
    return with([&] {
      messages_.push_back({{"seq", ++seq_}, {"from", from}, {"kind", kind}, {"data", data}});
      return seq_;
    });
  }
  void set_online(std::vector<std::string> ids) {
    with([&] { online_ = std::move(ids); });
  }
  // Every request (or only those whose path ends so) answers this status and body until cleared.
  void fail_with(std::optional<std::pair<int, std::string>> answer, std::string only_ending = "") {
    with([&] {
      failing_ = std::move(answer);
      failing_ending_ = std::move(only_ending);
    });
  }
  // Called with each request's method and path before it is served, outside the stand-in's lock
  // (so it may send requests of its own).
  void on_request(std::function<void(const std::string& method, const std::string& path)> f) {
    with([&] { on_request_ = std::move(f); });
  }
  std::vector<Request> requests() {
    return with([&] { return log_; });
  }
  std::vector<Request> requests(std::string_view method, std::string_view prefix) {
    return with([&] {
      std::vector<Request> out;
      for (const auto& r : log_)
        if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
      return out;
    });
  }
  // Every delivery the up calls brought, in order.
  std::vector<Json> delivered() {
    return with([&] {
      std::vector<Json> out;
      for (const auto& r : log_)
        if (r.method == "POST" && r.path.ends_with("/up") && r.body.contains("events"))
          for (const auto& e : r.body["events"]) out.push_back(e);
      return out;
    });
  }

 private:
  static void answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump_compact(body), "application/json");
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    if (auto hook = with([&] { return on_request_; })) hook(req.method, req.path);
    std::lock_guard g(mutex_);
    Request r{req.method, req.path, req.target, req.get_header_value("Authorization"), nullptr};
    if (auto body = parse_json(req.body)) r.body = *body;
    log_.push_back(r);
    if (failing_ && req.path.ends_with(failing_ending_)) {
      res.status = failing_->first;
      res.set_content(failing_->second, "application/json");
      return;
    }
    const std::vector<std::string> parts = split(req.path, '/');  // "", "api", "rooms", room, ...
    if (req.method == "POST" && req.path == "/api/rooms") {
      if (r.authorization != "Bearer " + token_) return answer(res, 401, {{"error", "sign-in"}});
      owner_ = "owner-" + std::to_string(++rooms_);
      return answer(res, 200, {{"room", room_}, {"owner", owner_}, {"plan", "free"}});
    }
    if (parts.size() < 5 || parts[1] != "api" || parts[2] != "rooms") return answer(res, 404, {{"error", "path"}});
    if (parts[3] != room_ || r.authorization != "Owner " + owner_) return answer(res, 403, {{"error", "not-owner"}});
    const std::string& what = parts[4];
    if (req.method == "POST" && what == "invites" && parts.size() == 5) {
      std::string id = person_ids_.empty() ? "" : person_ids_.front();
      if (!person_ids_.empty()) person_ids_.erase(person_ids_.begin());
      return answer(res, 200, {{"id", id}});
    }
    if (what == "invites" && parts.size() >= 6) return answer(res, 200, Json::object());
    if (req.method == "GET" && what == "people") return answer(res, 200, {{"people", Json::array()}});
    if (req.method == "GET" && what == "down") {
      uint64_t after = 0;
      if (req.has_param("after")) after = std::stoull(req.get_param_value("after"));
      Json commands = Json::array();
      for (const auto& m : messages_)
        if (m["seq"].get<uint64_t>() > after) commands.push_back(m);
      return answer(res, 200, {{"commands", commands}, {"online", online_}});
    }
    if (req.method == "POST" && what == "up") return answer(res, 200, {{"ok", true}});
    answer(res, 404, {{"error", "path"}});
  }

  std::string token_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string room_ = "RoomRoomRoomRoomRoomRoomRoomRoom";
  std::string owner_;
  int rooms_ = 0;
  std::vector<std::string> person_ids_ = {"p1p1p1p1p1p1p1p1", "p2p2p2p2p2p2p2p2"};
  std::vector<Json> messages_;
  uint64_t seq_ = 0;
  std::vector<std::string> online_;
  std::optional<std::pair<int, std::string>> failing_;
  std::string failing_ending_;
  std::function<void(const std::string&, const std::string&)> on_request_;
  std::vector<Request> log_;
};

}  // namespace molvane::test_support
