#pragma once
// The maker's update site as an https stand-in on loopback (cpp-httplib with a certificate made by
// openssl, packages signed by Debian's minisign): the feed at /updates/latest.json and one package at /pkg (a tar of
// the program's files), which may be missing, sent in chunks without a length, or slowly. Every request path is logged.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"

namespace molvane::test_support {

namespace fs = std::filesystem;

// The certificate and the signing key, made once for all tests of the process and removed at its end.
struct Keys {
  fs::path dir;
  std::string public_key;  // the key file's base64 line
  Keys() = default;
  Keys(Keys&& other) noexcept : dir(std::exchange(other.dir, {})), public_key(std::move(other.public_key)) {}
  ~Keys() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};
inline Keys& keys() {
  static Keys k = [] {
    Keys made;
    made.dir = app::testing::make_temp_dir("molvane-update-keys");
    const std::string d = made.dir.string();
    const std::string cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        d + "/tls.key -out " + d + "/tls.crt >/dev/null 2>&1";
    EXPECT_EQ(std::system(cert.c_str()), 0);
    EXPECT_EQ(std::system(("minisign -G -W -p " + d + "/mini.pub -s " + d + "/mini.key >/dev/null 2>&1").c_str()), 0);
    auto pub = read_file(made.dir / "mini.pub");
    EXPECT_TRUE(pub);
    if (pub) made.public_key = split(*pub, '\n').at(1);
    return made;
  }();
  return k;
}

// minisign's signature file of `bytes`, base64 as the feed carries it.
inline std::string signature_of(const std::string& bytes, const std::string& name = "pkg") {
  const fs::path file = keys().dir / name;
  EXPECT_TRUE(write_file_atomic(file, bytes));
  const std::string cmd = "minisign -S -s " + (keys().dir / "mini.key").string() + " -m " + file.string() + " -x " +
                          file.string() + ".minisig -t 'molvane test' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string signature = base64_encode(read_file(fs::path(file.string() + ".minisig")).value_or(""));
  // A package is hundreds of megabytes: only its signature is kept.
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(fs::path(file.string() + ".minisig"), ec);
  return signature;
}

// A package as a release is built: `tar --format=ustar` of `names` (as given, "../x" too) in
// `dir`, through gzip when asked.
inline std::string program_package(const fs::path& dir, const std::string& names, bool gzip = false) {
  const fs::path out = keys().dir / ("package-" + random_hex(4));
  const std::string cmd =
      "tar --format=ustar --hard-dereference -P -cf " + out.string() + " -C " + dir.string() + " " + names +
      (gzip ? " && gzip -1 -n " + out.string() + " && mv " + out.string() + ".gz " + out.string() : std::string()) +
      " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string bytes = read_file(out).value_or("");
  fs::remove(out);
  return bytes;
}

// The three files of the program that was built, copied into `dir`.
inline void copy_built_program(const fs::path& dir) {
  const fs::path built(MOLVANE_BINARY);
  for (const char* name : {"molvane", "molvane-desk.so", "molvane-gtk.so"})
    fs::copy_file(built.parent_path() / name, dir / name, fs::copy_options::overwrite_existing);
}

class UpdateServer {
 public:
  enum class Package { plain, missing, chunked, slow };

  UpdateServer(const std::string& cert_file, const std::string& key_file)
      : server_(cert_file.c_str(), key_file.c_str()) {
    server_.Get("/updates/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      note(req.path);
      std::lock_guard g(mutex_);
      res.set_content(feed_, "application/json");
    });
    server_.Get("/pkg", [this](const httplib::Request& req, httplib::Response& res) { serve_package(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    molvane::testing::eventually([this] { return server_.is_running(); });
  }
  ~UpdateServer() {
    closing_ = true;
    server_.stop();
    thread_.join();
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  void set_feed(std::string feed) {
    std::lock_guard g(mutex_);
    feed_ = std::move(feed);
  }
  void set_package(std::string bytes, Package how = Package::plain) {
    std::lock_guard g(mutex_);
    package_ = std::move(bytes);
    how_ = how;
  }
  std::vector<std::string> requests() {
    std::lock_guard g(mutex_);
    return log_;
  }

 private:
  void note(const std::string& path) {
    std::lock_guard g(mutex_);
    log_.push_back(path);
  }
  void serve_package(const httplib::Request& req, httplib::Response& res) {
    note(req.path);
    std::string bytes;
    Package how;
    {
      std::lock_guard g(mutex_);
      bytes = package_;
      how = how_;
    }
    if (how == Package::missing) {
      res.status = 404;
      res.set_content("not here", "text/plain");
      return;
    }
    if (how == Package::plain) {
      res.set_content(bytes, "application/octet-stream");
      return;
    }
    const bool slow = how == Package::slow;
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, bytes, slow](size_t offset, httplib::DataSink& sink) {
                                       if (closing_) return false;
                                       if (offset >= bytes.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                       const size_t n = std::min<size_t>(16 * 1024, bytes.size() - offset);
                                       return sink.write(bytes.data() + offset, n);
                                     });
  }

  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::string feed_ = "{}";
  std::string package_;
  Package how_ = Package::plain;
  std::vector<std::string> log_;
};

}  // namespace molvane::test_support
