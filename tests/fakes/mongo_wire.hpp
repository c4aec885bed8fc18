#pragma once
// A scripted MongoDB server on a free loopback port that speaks just enough of the wire protocol for
// libmongoc: the handshake (isMaster over OP_QUERY, hello over OP_MSG), ping, listCollections, one
// collection of documents (count, find with skip and limit, replace, insert and delete by _id, and a
// cursor that can be made to fail on its next batch), and any other command answered from a table or
// echoed back as {"ok":1,"echo":<command>}. A command named as stalled is never answered. Every
// command received is kept, as relaxed Extended JSON.
#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_safety.hpp"

namespace molvane::test_fakes {

class MongoWire {
 public:
  MongoWire() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~MongoWire() {
    done_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : peers_) t.join();
    ::close(listen_fd_);
  }
  MongoWire(const MongoWire&) = delete;
  MongoWire& operator=(const MongoWire&) = delete;

  std::uint16_t port() const { return port_; }

  void set_collections(std::vector<std::string> names) {
    MutexLock lock(mutex_);
    collections_ = std::move(names);
  }
  // The documents (relaxed Extended JSON) that a find on `collection` answers, honouring its limit.
  void set_documents(const std::string& collection, std::vector<std::string> docs) {
    MutexLock lock(mutex_);
    documents_[collection] = std::move(docs);
  }
  // The index descriptions that listIndexes on `collection` answers.
  void set_indexes(const std::string& collection, std::vector<std::string> specs) {
    MutexLock lock(mutex_);
    indexes_[collection] = std::move(specs);
  }
  // The reply (relaxed Extended JSON) to a command by its name.
  void answer(std::string command, std::string reply_json) {
    MutexLock lock(mutex_);
    answers_[std::move(command)] = std::move(reply_json);
  }
  // The documents of the collection, as Extended JSON; find, count and the writes work on them.
  void set_docs(const std::vector<std::string>& docs) {
    MutexLock lock(mutex_);
    docs_.clear();
    for (const auto& d : docs) docs_.push_back(canonical(d));
  }
  std::vector<std::string> docs() const {
    MutexLock lock(mutex_);
    return docs_;
  }
  // A find then answers its first document and leaves a cursor whose next batch fails.
  void fail_cursor() {
    MutexLock lock(mutex_);
    fail_cursor_ = true;
  }
  void stall(std::string command) {
    MutexLock lock(mutex_);
    stalled_ = std::move(command);
  }
  // Whether a command named as stalled has arrived.
  bool stalled() const {
    MutexLock lock(mutex_);
    return !stalled_.empty() && std::any_of(received_.begin(), received_.end(), [&](const std::string& c) {
      return c.find("\"" + stalled_ + "\"") != std::string::npos;
    });
  }
  // Drops every connection (and takes no more), which ends whatever still waits on one.
  void close_all() { dropped_ = true; }
  // The commands received other than the handshake, in order.
  std::vector<std::string> received() const {
    MutexLock lock(mutex_);
    return received_;
  }

 private:
  static constexpr std::int32_t op_reply = 1;
  static constexpr std::int32_t op_query = 2004;
  static constexpr std::int32_t op_msg = 2013;

  void accept_loop() {
    while (!done_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (dropped_) {
        ::close(fd);
        continue;
      }
      peers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Reads exactly n bytes, giving up when the fake stops or the peer goes.
  bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 50);
      if (done_ || dropped_) return false;
      if (rc <= 0) continue;
      ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  static std::int32_t le32(const std::uint8_t* p) {
    std::uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    return static_cast<std::int32_t>(v);
  }
  static void put32(std::string& out, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
  }

  void serve(int fd) {
    std::int32_t next_id = 1;
    while (!done_) {
      std::uint8_t header[16];
      if (!read_exact(fd, header, sizeof header)) return;
      std::int32_t length = le32(header);
      std::int32_t request_id = le32(header + 4);
      std::int32_t opcode = le32(header + 12);
      if (length < 16 || length > (48 << 20)) return;
      std::vector<std::uint8_t> body(static_cast<std::size_t>(length - 16));
      if (!read_exact(fd, body.data(), body.size())) return;
      bson_t* command = parse_command(opcode, body);
      if (!command) return;
      std::optional<std::string> reply = respond(command);
      bson_destroy(command);
      if (!reply) {
        // Stalled: hold the connection until the fake stops.
        while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      bson_error_t error;
      bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(reply->data()),
                                       static_cast<ssize_t>(reply->size()), &error);
      if (!doc) return;
      std::string out;
      put32(out, 0);
      put32(out, next_id++);
      put32(out, request_id);
      if (opcode == op_query) {
        put32(out, op_reply);
        put32(out, 0);        // response flags
        out.append(8, '\0');  // cursor id
        put32(out, 0);        // starting from
        put32(out, 1);        // number returned
      } else {
        put32(out, op_msg);
        put32(out, 0);  // flags
        out += '\0';    // section kind 0: the body
      }
      out.append(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
      bson_destroy(doc);
      std::int32_t total = static_cast<std::int32_t>(out.size());
      std::memcpy(out.data(), &total, 4);
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    }
  }

  static bson_t* parse_command(std::int32_t opcode, const std::vector<std::uint8_t>& body) {
    std::size_t at = 0;
    if (opcode == op_query) {
      at = 4;  // flags
      while (at < body.size() && body[at] != 0) ++at;
      at += 1 + 8;  // the name's end, skip and return counts
    } else if (opcode == op_msg) {
      at = 4;                                                  // flags
      if (at >= body.size() || body[at] != 0) return nullptr;  // the body section comes first
      at += 1;
    } else {
      return nullptr;
    }
    if (at + 4 > body.size()) return nullptr;
    auto len = static_cast<std::size_t>(le32(body.data() + at));
    if (at + len > body.size()) return nullptr;
    bson_t doc;
    if (!bson_init_static(&doc, body.data() + at, len)) return nullptr;
    bson_t* out = bson_copy(&doc);
    at += len;
    // Document sequences (kind 1), as the writes send them, join the command as arrays.
    while (opcode == op_msg && at + 5 <= body.size() && body[at] == 1) {
      auto size = static_cast<std::size_t>(le32(body.data() + at + 1));
      std::size_t end = at + 1 + size, p = at + 5;
      if (end > body.size()) break;
      std::string name;
      while (p < end && body[p] != 0) name += static_cast<char>(body[p++]);
      ++p;
      bson_t array;
      bson_append_array_begin(out, name.c_str(), -1, &array);
      for (int i = 0; p + 4 <= end; ++i) {
        auto n = static_cast<std::size_t>(le32(body.data() + p));
        bson_t item;
        if (n < 5 || p + n > end || !bson_init_static(&item, body.data() + p, n)) break;
        bson_append_document(&array, std::to_string(i).c_str(), -1, &item);
        p += n;
      }
      bson_append_array_end(out, &array);
      at = end;
    }
    return out;
  }

  static bson_t* from_json(const std::string& json) {
    bson_error_t error;
    return bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), static_cast<ssize_t>(json.size()),
                              &error);
  }
  static std::string canonical(const std::string& relaxed) {
    bson_t* doc = from_json(relaxed);
    if (!doc) return "{}";
    char* text = bson_as_canonical_extended_json(doc, nullptr);
    std::string out = text;
    bson_free(text);
    bson_destroy(doc);
    return out;
  }
  // The document's _id alone, as canonical Extended JSON ("" without one), so ids compare by type too.
  static std::string id_of(const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id")) return "";
    bson_t only = BSON_INITIALIZER;
    bson_append_iter(&only, "_id", -1, &it);
    char* text = bson_as_canonical_extended_json(&only, nullptr);
    std::string out = text;
    bson_free(text);
    bson_destroy(&only);
    return out;
  }
  static std::string id_of(const std::string& json) {
    bson_t* doc = from_json(json);
    if (!doc) return "";
    std::string out = id_of(doc);
    bson_destroy(doc);
    return out;
  }
  // The document under the iterator as canonical Extended JSON; nullopt when it holds none.
  static std::optional<std::string> document_at(const bson_iter_t& at) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&at)) return std::nullopt;
    const std::uint8_t* data = nullptr;
    std::uint32_t len = 0;
    bson_iter_document(&at, &len, &data);
    bson_t doc;
    if (!bson_init_static(&doc, data, len)) return std::nullopt;
    char* text = bson_as_canonical_extended_json(&doc, nullptr);
    std::string out = text;
    bson_free(text);
    return out;
  }
  // The first document of the array `field` of the command, and its member `member` as a document.
  static std::optional<std::string> first_of(const bson_t* command, const char* field, const char* member) {
    bson_iter_t it, child;
    std::string path = std::string(field) + ".0" + (member ? std::string(".") + member : "");
    if (!bson_iter_init(&it, command) || !bson_iter_find_descendant(&it, path.c_str(), &child)) return std::nullopt;
    return document_at(child);
  }
  static std::int64_t number_of(const bson_t* command, const char* name) {
    bson_iter_t it;
    return bson_iter_init_find(&it, command, name) && BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it) : 0;
  }

  // The commands on the collection "docs"; nullopt for any other.
  std::optional<std::string> collection_reply(const std::string& name, const bson_t* command, const std::string& db)
      REQUIRES(mutex_) {
    bson_iter_t on;
    const char* target = name == "getMore" ? "collection" : name.c_str();
    if (!bson_iter_init_find(&on, command, target) || !BSON_ITER_HOLDS_UTF8(&on) ||
        std::string(bson_iter_utf8(&on, nullptr)) != "docs")
      return std::nullopt;
    std::string ns = db + ".docs";
    if (name == "aggregate") {
      // Counting: an empty filter counts all, a filter on _id its one match.
      auto match = first_of(command, "pipeline", "$match");
      std::string want = match ? id_of(*match) : "";
      std::size_t n = 0;
      for (const auto& d : docs_) n += want.empty() || id_of(d) == want ? 1 : 0;
      std::string batch = n == 0 ? "" : R"({"_id":1,"n":)" + std::to_string(n) + "}";
      return R"({"cursor":{"id":{"$numberLong":"0"},"ns":")" + ns + R"(","firstBatch":[)" + batch + R"(]},"ok":1.0})";
    }
    if (name == "find") {
      auto skip = static_cast<std::size_t>(number_of(command, "skip"));
      std::int64_t limit = number_of(command, "limit");
      std::string batch;
      std::size_t given = 0;
      for (std::size_t i = skip; i < docs_.size() && (limit <= 0 || given < static_cast<std::size_t>(limit)); ++i) {
        if (!batch.empty()) batch += ",";
        batch += docs_[i];
        ++given;
        if (fail_cursor_) break;
      }
      std::string id = fail_cursor_ ? "7" : "0";
      return R"({"cursor":{"id":{"$numberLong":")" + id + R"("},"ns":")" + ns + R"(","firstBatch":[)" + batch +
             R"(]},"ok":1.0})";
    }
    if (name == "getMore") return R"({"ok":0.0,"errmsg":"cursor id 7 not found","code":43})";
    if (name == "killCursors") return R"({"ok":1.0})";
    if (name == "insert") {
      bson_iter_t it, array;
      int n = 0;
      if (bson_iter_init_find(&it, command, "documents") && bson_iter_recurse(&it, &array)) {
        while (bson_iter_next(&array)) {
          if (auto doc = document_at(array)) {
            docs_.push_back(*doc);
            ++n;
          }
        }
      }
      return R"({"n":)" + std::to_string(n) + R"(,"ok":1.0})";
    }
    if (name == "update" || name == "delete") {
      bool update = name == "update";
      auto q = first_of(command, update ? "updates" : "deletes", "q");
      auto u = update ? first_of(command, "updates", "u") : std::nullopt;
      std::string want = q ? id_of(*q) : "";
      int n = 0;
      for (auto it = docs_.begin(); it != docs_.end(); ++it) {
        if (want.empty() || id_of(*it) != want) continue;
        if (update && u) *it = *u;
        if (!update) docs_.erase(it);
        n = 1;
        break;
      }
      return R"({"n":)" + std::to_string(n) + (update ? R"(,"nModified":)" + std::to_string(n) : "") + R"(,"ok":1.0})";
    }
    return std::nullopt;
  }

  std::optional<std::string> respond(const bson_t* command) {
    bson_iter_t iter;
    if (!bson_iter_init(&iter, command) || !bson_iter_next(&iter)) return R"({"ok":0,"errmsg":"empty"})";
    std::string name = bson_iter_key(&iter);
    bson_iter_t first = iter;
    std::string db = "test";
    if (bson_iter_init_find(&iter, command, "$db") && BSON_ITER_HOLDS_UTF8(&iter)) {
      db = bson_iter_utf8(&iter, nullptr);
    }
    if (name == "isMaster" || name == "ismaster" || name == "hello") {
      return R"({"ismaster":true,"isWritablePrimary":true,"helloOk":true,"maxBsonObjectSize":16777216,)"
             R"("maxMessageSizeBytes":48000000,"maxWriteBatchSize":100000,"localTime":{"$date":"2026-01-01T00:00:00Z"},)"
             R"("minWireVersion":0,"maxWireVersion":13,"ok":1.0})";
    }
    char* text = bson_as_relaxed_extended_json(command, nullptr);
    std::string as_json = text;
    bson_free(text);
    MutexLock lock(mutex_);
    received_.push_back(as_json);
    if (name == stalled_) return std::nullopt;
    if (auto a = answers_.find(name); a != answers_.end()) return a->second;
    if (auto r = collection_reply(name, command, db)) return r;
    if (name == "ping" || name == "endSessions") return R"({"ok":1.0})";
    const auto& source = name == "find" ? documents_ : indexes_;
    // Once a test has set any, a collection without its own answers empty; otherwise the command echoes.
    if ((name == "find" || name == "listIndexes") && !source.empty()) {
      std::string collection = BSON_ITER_HOLDS_UTF8(&first) ? bson_iter_utf8(&first, nullptr) : "";
      std::vector<std::string> items;
      if (auto found = source.find(collection); found != source.end()) items = found->second;
      bson_iter_t limit;
      if (name == "find" && bson_iter_init_find(&limit, command, "limit") && BSON_ITER_HOLDS_NUMBER(&limit)) {
        auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, bson_iter_as_int64(&limit)));
        if (n > 0 && items.size() > n) items.resize(n);
      }
      std::string batch;
      for (const auto& item : items) batch += (batch.empty() ? "" : ",") + item;
      return R"({"cursor":{"id":{"$numberLong":"0"},"ns":")" + db + "." + collection + R"(","firstBatch":[)" + batch +
             R"(]},"ok":1.0})";
    }
    if (name == "listCollections") {
      std::string batch;
      for (const auto& c : collections_) {
        if (!batch.empty()) batch += ",";
        batch += R"({"name":")" + c + R"(","type":"collection","options":{},"info":{"readOnly":false}})";
      }
      return R"({"cursor":{"id":{"$numberLong":"0"},"ns":")" + db + R"(.$cmd.listCollections","firstBatch":[)" + batch +
             R"(]},"ok":1.0})";
    }
    return R"({"ok":1.0,"echo":)" + as_json + "}";
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<bool> dropped_{false};
  std::thread acceptor_;
  std::vector<std::thread> peers_;  // touched by the acceptor only, joined after it
  mutable Mutex mutex_;
  std::vector<std::string> collections_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> answers_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<std::string>> documents_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<std::string>> indexes_ GUARDED_BY(mutex_);
  std::string stalled_ GUARDED_BY(mutex_);
  std::vector<std::string> docs_ GUARDED_BY(mutex_);  // canonical Extended JSON
  bool fail_cursor_ GUARDED_BY(mutex_) = false;
  std::vector<std::string> received_ GUARDED_BY(mutex_);
};

}  // namespace molvane::test_fakes
