#pragma once
// A browser's DevTools endpoint on loopback, scripted by the test: it takes the WebSocket handshake,
// reads the client's (masked) frames and answers each command with whatever raw frames the script gives,
// so a test can send fragments with a ping between, events before the answer, foreign ids, oversized or
// broken messages, a close, or stop in the middle of a frame.
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "support/loopback.hpp"

namespace molvane::test_support {

class CdpPeer {
 public:
  using Json = nlohmann::ordered_json;
  // What the peer does after one command: send these bytes, then, when `flood` is set, keep sending
  // it every 20 ms until the client writes again; or hang up.
  struct Reply {
    std::string bytes{};
    std::string flood{};
    bool hang_up = false;
  };
  using Script = std::function<Reply(const Json& command)>;
  enum class Handshake { accept, refuse, hang_up, endless };

  explicit CdpPeer(Script script, Handshake handshake = Handshake::accept)
      : script_(std::move(script)), handshake_(handshake) {
    auto socket = listen_on_loopback(4);
    fd_ = socket.fd;
    port_ = socket.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~CdpPeer() {
    closing_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard g(mutex_);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    thread_.join();
    ::close(fd_);
  }
  CdpPeer(const CdpPeer&) = delete;
  CdpPeer& operator=(const CdpPeer&) = delete;

  uint16_t port() const { return port_; }
  std::string address(std::string_view host = "127.0.0.1") const {
    return "ws://" + std::string(host) + ":" + std::to_string(port_) + "/devtools/page/X";
  }

  // The handshake request as it came, the text messages (commands) as sent, and the pong payloads.
  std::string head() {
    std::lock_guard g(mutex_);
    return head_;
  }
  std::vector<std::string> messages() {
    std::lock_guard g(mutex_);
    return messages_;
  }
  std::vector<std::string> pongs() {
    std::lock_guard g(mutex_);
    return pongs_;
  }
  // Waits (generously) until `count` pongs came; false when they did not.
  bool wait_for_pongs(size_t count) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, std::chrono::seconds(30), [&] { return pongs_.size() >= count; });
  }
  // Waits (generously) until `count` text messages came; false when they did not.
  bool wait_for_messages(size_t count) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, std::chrono::seconds(30), [&] { return messages_.size() >= count; });
  }

  // One server frame (never masked). `length` overrides the announced payload length.
  static std::string frame(uint8_t opcode, std::string_view payload, bool fin = true,
                           std::optional<uint64_t> length = std::nullopt) {
    uint64_t n = length.value_or(payload.size());
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (n <= 125) {
      out.push_back(static_cast<char>(n));
    } else if (n <= 65535) {
      out.push_back(126);
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 255));
    } else {
      out.push_back(127);
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 255));
    }
    out.append(payload);
    return out;
  }
  static std::string text(const Json& message) { return frame(1, message.dump()); }
  static std::string answer(const Json& command, Json result) {
    return text(Json{{"id", command["id"]}, {"result", std::move(result)}});
  }

 private:
  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(put));
    }
  }

  void serve() {
    while (!closing_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard g(mutex_);
        client_ = c;
      }
      talk(c);
      {
        std::lock_guard g(mutex_);
        client_ = -1;
      }
      ::close(c);
    }
  }

  void talk(int c) {
    std::string head;
    char ch;
    while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
      if (::recv(c, &ch, 1, 0) != 1) return;
      head.push_back(ch);
    }
    {
      std::lock_guard g(mutex_);
      head_ = head;
    }
    if (handshake_ == Handshake::hang_up) return;
    if (handshake_ == Handshake::endless) {
      write_all(c, "HTTP/1.1 101 Switching Protocols\r\nX-Long: " + std::string(20000, 'x'));
      pollfd p{c, POLLIN, 0};
      ::poll(&p, 1, 30000);  // until the client gives up
      return;
    }
    if (handshake_ == Handshake::refuse) {
      write_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::string key;
    if (auto at = head.find("Sec-WebSocket-Key: "); at != std::string::npos) {
      key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    }
    std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    std::string accept = base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    write_all(c,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
                  accept + "\r\n\r\n");
    std::string flood{};
    for (;;) {
      if (!flood.empty()) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) == 0) {
          write_all(c, flood);
          continue;
        }
        flood.clear();
      }
      unsigned char h[2];
      if (!read_exact(c, h, 2)) return;
      uint64_t n = h[1] & 0x7f;
      if (n >= 126) {
        unsigned char ext[8];
        size_t size = n == 126 ? 2 : 8;
        if (!read_exact(c, ext, size)) return;
        n = 0;
        for (size_t i = 0; i < size; ++i) n = (n << 8) | ext[i];
      }
      unsigned char mask[4] = {0, 0, 0, 0};
      if ((h[1] & 0x80) && !read_exact(c, mask, 4)) return;
      std::string payload(n, '\0');
      if (n > 0 && !read_exact(c, payload.data(), n)) return;
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      int opcode = h[0] & 0x0f;
      if (opcode == 8) return;
      if (opcode == 10) {
        {
          std::lock_guard g(mutex_);
          pongs_.push_back(payload);
        }
        changed_.notify_all();
        continue;
      }
      if (opcode != 1) continue;
      {
        std::lock_guard g(mutex_);
        messages_.push_back(payload);
      }
      changed_.notify_all();
      Json command = Json::parse(payload, nullptr, false);
      Reply reply = script_(command);
      write_all(c, reply.bytes);
      if (reply.hang_up) return;
      flood = reply.flood;
    }
  }

  Script script_;
  Handshake handshake_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int client_ = -1;
  std::string head_;
  std::vector<std::string> messages_;
  std::vector<std::string> pongs_;
};

}  // namespace molvane::test_support
