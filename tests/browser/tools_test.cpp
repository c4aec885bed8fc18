// The browser tools with the real Chromium of this machine against pages served on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>

#include <set>

#include "browser/designmode.hpp"
#include "browser_fixture.hpp"
#include "core/crypto.hpp"
#include "frame/process_tree.hpp"
#include "support/loopback.hpp"

namespace molvane::browser::testing {
namespace {

// Each part feeds a check of the step-by-step test: a password whose value must stay masked, a box
// that starts ticked, a button fully covered by an empty div, a link to another host and a console
// line made of two arguments.
constexpr std::string_view fixture_page = R"(<!doctype html><html><head><title>Fixture</title></head><body>
<h1>Sign in</h1>
<form>
<input name="user" placeholder="Name">
<input type="password" aria-label="Password" value="secret">
<label><input type="checkbox" aria-label="Remember me" checked> Remember me</label>
</form>
<div style="position:relative;width:200px;height:40px">
<button id="under" style="width:200px;height:40px">Under</button>
<div id="overlay" style="position:absolute;left:0;top:0;width:200px;height:40px"></div>
</div>
<p><a href="https://example.invalid/">Internet</a></p>
<script>console.log("hello", 42);</script>
</body></html>)";

class Tools : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    if (!find_browser()) GTEST_SKIP() << "no Chromium on this machine";
  }
  Result<BrowseAnswer> browse(Json request) { return serve_browse(*state, "p", "a", request); }
  // Folds a refusal into the text behind a mark of its own, so a check on the start of the answer
  // fails and prints the error instead of reading an absent value.
  std::string text(Json request) {
    auto r = browse(std::move(request));
    return r ? r->text : "<failed> " + r.error();
  }
  // Looks up the session that the calls above use, project p and member a, under the registry
  // lock, and gives -1 when there is none or it has no process. Callers require more than 1 before
  // they use the id: kill with -1 would signal every process the user may signal.
  pid_t browser_pid() {
    auto& b = state_of(*state);
    MutexLock registry(b.sessions_lock);
    auto it = b.sessions.find("p/a");
    return it == b.sessions.end() || !it->second->session.process ? -1 : it->second->session.process->pid();
  }
};

TEST_F(Tools, RefusalsBeforeABrowserStarts) {
  EXPECT_EQ(text({{"action", "close"}}), "The browser is closed");
  EXPECT_EQ(browse({{"action", "snapshot"}}).error(),
            "No page is open yet: start with action open (url left out = the preview address)");
  for (std::string url : {"https://example.com", "http://evil.com\\@localhost/"})
    EXPECT_EQ(browse({{"action", "open"}, {"url", url}}).error(),
              "Only pages of this machine (localhost, 127.0.0.1) or an .html file in the project can be opened")
        << url;
  EXPECT_EQ(browse({{"action", "select"}}).error(),
            "action must be open, snapshot, click, fill, press, wait, back, screenshot, console or close");
  EXPECT_TRUE(run_entries("cdp-").empty()) << "no browser was started";
}

TEST_F(Tools, AMemberUsesTheFixturePageStepByStep) {
  PageServer pages(std::map<std::string, std::string>{{"/", std::string(fixture_page)}});
  const std::string home = "http://localhost:" + std::to_string(pages.port()) + "/";

  // The action is taken without regard to case and outer spaces, and an address without a path
  // comes back with its slash, which is why the answer is compared with home.
  const std::string opened = text({{"action", "OPEN "}, {"url", "http://localhost:" + std::to_string(pages.port())}});
  EXPECT_TRUE(opened.starts_with("Page: Fixture — " + home + "\nText on the page:\nSign in")) << opened;
  EXPECT_NE(opened.find("Controls (use the number with click / fill):"), std::string::npos) << opened;
  EXPECT_NE(opened.find("input[password] \"Password\" = \"••••\""), std::string::npos) << opened;
  EXPECT_EQ(opened.find("secret"), std::string::npos);
  EXPECT_NE(opened.find("input[checkbox] \"Remember me\" ☑"), std::string::npos) << opened;
  EXPECT_NE(opened.find("Console (new):\n[log] hello 42"), std::string::npos) << opened;
  const auto profiles = run_entries("cdp-");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].size(), 12u);
  const pid_t pid = browser_pid();
  ASSERT_GT(pid, 1);

  // Already ticked: nothing is clicked, so it stays ticked.
  const std::string filled = text({{"action", "fill"}, {"text", "Remember me"}, {"value", "Yes"}});
  EXPECT_TRUE(filled.starts_with("Set input \"Remember me\" to ☑\n\n")) << filled;
  EXPECT_NE(filled.find("input[checkbox] \"Remember me\" ☑"), std::string::npos) << filled;

  const std::string typed = text({{"action", "fill"}, {"text", "Name"}, {"value", "Ann"}});
  EXPECT_TRUE(typed.starts_with("Typed into input \"Name\"\n\n")) << typed;
  EXPECT_NE(typed.find("input[text] \"Name\" = \"Ann\""), std::string::npos) << typed;
  // The wait ignores case and outer spaces: SIGN in finds the heading Sign in, and the answer
  // quotes the words as asked, trimmed.
  const std::string waited = text({{"action", "wait"}, {"text", " SIGN in "}, {"wait_ms", 2000}});
  EXPECT_TRUE(waited.starts_with("\"SIGN in\" is on the page\n\n")) << waited;

  // The overlay comes later in the page and covers the button completely, so a click at the
  // button's place lands on the div. The tool reports that, as tag and id, instead of claiming the
  // button was pressed.
  const std::string clicked = text({{"action", "click"}, {"text", "Under"}});
  EXPECT_TRUE(
      clicked.starts_with("Clicked button \"Under\", but div#overlay covers it there, so the click went to that\n\n"))
      << clicked;

  // The click itself succeeds; it is the navigation it sets off that is held back, so the page
  // stays the fixture and the reason turns up in the console part.
  const std::string left = text({{"action", "click"}, {"text", "Internet"}});
  EXPECT_NE(left.find("Page: Fixture — " + home), std::string::npos) << left;
  EXPECT_NE(left.find("[blocked] Not going to a page off this machine: https://example.invalid/"), std::string::npos)
      << left;

  auto shot = browse({{"action", "screenshot"}, {"size", "phone"}});
  ASSERT_TRUE(shot.has_value()) << shot.error();
  auto again = browse({{"action", "screenshot"}, {"size", "phone"}});
  ASSERT_TRUE(again.has_value()) << again.error();
  std::vector<std::string> kept;
  for (const auto* a : {&*shot, &*again}) {
    const auto lines = split(a->text, '\n');
    ASSERT_GE(lines.size(), 2u) << a->text;
    EXPECT_EQ(lines[0], "The picture of " + home + " (phone, 390×844)");
    ASSERT_TRUE(lines[1].starts_with("Kept at .molvane/proof/")) << a->text;
    kept.push_back(lines[1].substr(8));
    EXPECT_TRUE(kept.back().ends_with("-phone.png") || kept.back().ends_with("-phone-2.png")) << kept.back();
    std::string png;
    ASSERT_TRUE(a->image && base64_decode(*a->image, png));
    // A PNG file opens with one byte that is not text and then these three letters, so the check
    // starts at index 1.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(read_file(folder / kept.back()).value_or(""), png);
  }
  EXPECT_NE(kept[0], kept[1]) << "two pictures in one second keep two files";
  const auto infos = events_of("info");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0]["data"], (Json{{"proof", kept[0]}, {"url", home}}));

  EXPECT_EQ(text({{"action", "close"}}), "The browser is closed");
  EXPECT_TRUE(run_entries("cdp-").empty());
  EXPECT_FALSE(process_left(pid)) << "no chromium process is left";
}

// The sockets that answer whoever asks (TCP listening, UDP on the network's mDNS port) and belong
// to the process or one of its descendants, as "pid local".
std::vector<std::string> listening_sockets(pid_t root) {
  // First the kernel's socket tables are read, then the open descriptors of the process tree are
  // matched against them by inode, since the tables do not say which process owns a socket.
  std::map<std::string, std::string> listening;  // socket inode → its local address
  for (const auto& [table, udp] : {std::pair{"/proc/net/tcp", false},
                                   {"/proc/net/tcp6", false},
                                   {"/proc/net/udp", true},
                                   {"/proc/net/udp6", true}}) {
    for (const auto& line : split(read_file(table).value_or(""), '\n')) {
      std::istringstream fields(line);
      // The first ten columns of a row, split at blanks; the inode is the tenth. The heading row
      // passes neither test below, for its words are no state and no address.
      std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The tables are in hexadecimal: state 0A is a listening TCP socket, and 14E9 is 5353, the
      // mDNS port. UDP has no listening state, so there the local port decides.
      if (udp ? local.ends_with(":14E9") : st == "0A") listening[inode] = local;
    }
  }
  std::vector<pid_t> tree = live_descendants(root);
  tree.push_back(root);
  std::vector<std::string> found;
  for (const pid_t pid : tree) {
    std::error_code ec;
    // Processes and descriptors may vanish during the walk. The error-code forms turn that into
    // the end of this folder or an empty target, which the prefix test skips, where the throwing
    // forms would end the test.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(it->path(), link_ec).string();
      if (!target.starts_with("socket:[")) continue;
      // For socket:[12345] the prefix takes 8 characters and the closing bracket one, so 14 - 9
      // leaves the 5 digits of the inode.
      const std::string inode = target.substr(8, target.size() - 9);
      if (auto at = listening.find(inode); at != listening.end())
        found.push_back(std::to_string(pid) + " " + at->second);
    }
  }
  return found;
}

// No browser of the desk listens on a port another user of the machine could reach, not even for
// a page's peer connection (whose local names would be answered on the network's mDNS port); the
// session still navigates, reads and clicks over its pipe.
TEST_F(Tools, NoBrowserListensOnAPortAndTheSessionStillWorks) {
  // Creating an offer and setting it as the local description makes the browser gather addresses
  // for the connection, which is the moment it would open sockets for its local names.
  PageServer pages(std::map<std::string, std::string>{
      {"/",
       "<title>Quiet</title><button onclick=\"document.body.append('Done it')\">Go</button><script>"
       "const pc = new RTCPeerConnection(); pc.createDataChannel('d');"
       "pc.createOffer().then((o) => pc.setLocalDescription(o));</script>"}});
  const std::string opened = text({{"action", "open"}, {"url", pages.url("/")}});
  EXPECT_TRUE(opened.starts_with("Page: Quiet — " + pages.url("/"))) << opened;
  const pid_t pid = browser_pid();
  ASSERT_GT(pid, 1);
  ASSERT_FALSE(live_descendants(pid).empty()) << "the browser's helpers are looked at too";
  // The peer connection gathers its addresses meanwhile; a fixed time, for what is checked is that
  // no port opens during it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(listening_sockets(pid), std::vector<std::string>{});
  EXPECT_NE(text({{"action", "snapshot"}}).find("[1] button \"Go\""), std::string::npos);
  const std::string clicked = text({{"action", "click"}, {"text", "Go"}});
  EXPECT_TRUE(clicked.starts_with("Clicked button \"Go\"\n\n")) << clicked;
  EXPECT_NE(clicked.find("Done it"), std::string::npos) << clicked;
  EXPECT_EQ(listening_sockets(pid), std::vector<std::string>{});
}

// A browser that dies ends the call waiting on it at once, not at the end of its wait.
TEST_F(Tools, ABrowserThatDiesEndsTheCallWaitingOnIt) {
  PageServer pages(std::map<std::string, std::string>{{"/", "<title>Here</title>"}});
  ASSERT_TRUE(browse({{"action", "open"}, {"url", pages.url("/")}}).has_value());
  const pid_t pid = browser_pid();
  ASSERT_GT(pid, 1);
  {
    // The session stays held until the inner block ends, and the open after the block needs the
    // same key.
    auto held = take_open_browser_session(*state, "p/a", folder);
    ASSERT_TRUE(held.has_value());
    (*held)->cdp.answer_wait = std::chrono::seconds(120);
    (*held)->cdp.pipe.read_timeout = std::chrono::seconds(120);
    Result<Json> r = Json();
    // The promise never settles, so the browser owes this call an answer until it is killed. The
    // result is read only after the join.
    std::thread call([&] { r = page_evaluate(**held, "new Promise(() => {})"); });
    // Time for the call to be waiting on the browser: nothing outside the call shows that it is.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    call.join();
    // The session's waits were raised to 120 seconds above, so an end within 10 comes from the
    // browser's death and not from a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(10));
    EXPECT_FALSE(r.has_value());
    // The flag is what makes the next take of this key replace the session instead of going on
    // with a broken pipe.
    EXPECT_TRUE((*held)->cdp.dead);
  }
  // The next call starts a browser of its own.
  const std::string again = text({{"action", "open"}, {"url", pages.url("/")}});
  EXPECT_TRUE(again.starts_with("Page: Here — ")) << again;
  EXPECT_NE(browser_pid(), pid);
}

// A server that takes the connection and never answers costs an open its own wait, and the session
// stays usable.
TEST_F(Tools, AnOpenOfAServerThatNeverAnswersTakesItsOwnWait) {
  auto quiet = test_support::listen_on_loopback(16);  // the system takes the connections; nobody answers
  const std::string address = "http://127.0.0.1:" + std::to_string(quiet.port) + "/";
  const auto start = std::chrono::steady_clock::now();
  auto opened = browse({{"action", "open"}, {"url", address}, {"wait_ms", 1000}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10)) << "the browser's own wait is 30 seconds";
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), address + " did not answer within 1000 milliseconds");
  PageServer pages(std::map<std::string, std::string>{{"/", "<title>Here</title>"}});
  const std::string again = text({{"action", "open"}, {"url", pages.url("/")}});
  EXPECT_TRUE(again.starts_with("Page: Here — ")) << again;
  ::close(quiet.fd);
}

// A password's value is never a control's name nor found by the word search; a box inside its label
// is named by the label.
TEST_F(Tools, APasswordsValueReachesNoAnswer) {
  // The password field has no label or placeholder, so a tool that fell back on the value for a
  // name would show it; the expected name is a pair of empty quotes.
  PageServer pages(std::map<std::string, std::string>{{"/", R"(<title>Login</title><form>
<input type="password" value="topsecret">
<label><input type="checkbox"> Remember me</label>
<input type="text" value="visible words">
</form>)"}});
  std::vector<std::string> answers;
  auto keep = [&](Json request) {
    auto r = browse(std::move(request));
    answers.push_back(r ? r->text : r.error());
    return answers.back();
  };
  const std::string opened = keep({{"action", "open"}, {"url", pages.url("/")}});
  EXPECT_NE(opened.find("[1] input[password] \"\" = \"••••\""), std::string::npos) << opened;
  const std::string typed = keep({{"action", "fill"}, {"ref", 1}, {"value", "hunter2"}});
  EXPECT_TRUE(typed.starts_with("Typed into input \"\"\n\n")) << typed;
  // By now the field holds the value typed before, so this fill would show it if the value were
  // used as a name.
  const std::string typed_again = keep({{"action", "fill"}, {"ref", 1}, {"value", "more"}});
  EXPECT_TRUE(typed_again.starts_with("Typed into input \"\"\n\n")) << typed_again;
  // These calls bypass keep: they ask for the forbidden words themselves, so a refusal that quotes
  // them would trip the search at the end.
  for (std::string words : {"topsecret", "hunter2", "more"}) {
    auto r = browse({{"action", "click"}, {"text", words}});
    EXPECT_TRUE(!r && r.error().starts_with("No control with the words")) << (r ? r->text : r.error());
  }
  const std::string ticked = keep({{"action", "fill"}, {"text", "Remember me"}, {"value", "yes"}});
  EXPECT_TRUE(ticked.starts_with("Set input \"Remember me\" to ☑\n\n")) << ticked;
  EXPECT_NE(ticked.find("input[checkbox] \"Remember me\" ☑"), std::string::npos) << ticked;
  // Any other field keeps its words.
  const std::string clicked = keep({{"action", "click"}, {"text", "visible words"}});
  EXPECT_TRUE(clicked.starts_with("Clicked input \"visible words\"\n\n")) << clicked;
  for (const auto& a : answers) {
    EXPECT_EQ(a.find("topsecret"), std::string::npos) << a;
    EXPECT_EQ(a.find("hunter2"), std::string::npos) << a;
    EXPECT_EQ(a.find("\"more\""), std::string::npos) << a;
  }
}

// Takes connections on 127.0.0.2 (a host of this machine the tools refuse as an address) and counts
// them, answering each as a page would.
class FarServer {
 public:
  FarServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The stop flag is looked at after each receive and before the count, so the datagram that
    // wakes the thread at the end is not counted.
    udp_thread_ = std::thread([this] {
      char buf[2048];
      while (::recv(udp_, buf, sizeof buf, 0) >= 0 && !stopping_) ++datagrams_;
    });
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++connections_;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nfar";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The shutdown makes the blocked accept fail, which ends the thread. Each descriptor is closed
  // only after its thread has been joined, so that neither thread works on a number the system may
  // have given away again.
  ~FarServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    // A datagram to itself wakes the reader.
    stopping_ = true;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&addr), &len);
    (void)::sendto(udp_, "", 0, 0, reinterpret_cast<sockaddr*>(&addr), len);
    udp_thread_.join();
    ::close(udp_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.2:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return connections_; }
  int datagrams() const { return datagrams_; }

 private:
  int fd_ = -1;
  int udp_ = -1;  // datagrams on the same port: a peer connection's STUN and TURN
  uint16_t port_ = 0;
  std::thread thread_;
  std::thread udp_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> datagrams_{0};
};

// A local page's image, frame, fetch, worker's fetch, WebSocket, peer connection (STUN and TURN),
// HTTP redirect and JS redirect to another host reach nothing there, in the kept browser, the
// one-shot picture and Design Mode; each answer lists what was kept back.
TEST_F(Tools, ALocalPageReachesNoOtherHost) {
  FarServer far;
  // Cuts off the scheme and its slashes, 7 characters, since STUN and TURN addresses take a bare
  // host and port.
  const std::string far_host = far.url("").substr(7);
  // Replacing the first four letters turns http into ws for the socket address. The page itself
  // tries to leave after 1000 ms, so each of the three rounds below has to last longer than that
  // to see the redirect.
  PageServer pages(std::map<std::string, std::string>{
      {"/", "<title>Local</title><img src='" + far.url("/img.png") + "'><img src='/moved.png'><iframe src='" +
                far.url("/frame") + "'></iframe><script>fetch('" + far.url("/fetch") +
                "').catch(() => {}); new Worker('/worker.js'); new WebSocket('" +
                far.url("/socket").replace(0, 4, "ws") +
                "'); const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:" + far_host +
                "'}, {urls: 'turn:" + far_host +
                "', username: 'u', credential: 'c'}]}); pc.createDataChannel('d');"
                "pc.createOffer().then((o) => pc.setLocalDescription(o));"
                "setTimeout(() => { location.href = '" +
                far.url("/redirect") + "'; }, 1000);</script>"},
      {"/worker.js", "fetch('" + far.url("/from-worker") + "').catch(() => {});"},
      {"/moved.png", "302 " + far.url("/moved.png")},
  });
  // The WebSocket and the peer connection are not in this list; they are covered by the counts of
  // connections and datagrams instead.
  const std::vector<std::string> kept_back = {"/img.png", "/moved.png",   "/frame",
                                              "/fetch",   "/from-worker", "/redirect"};
  auto lists_all = [&](const std::string& answer) {
    for (const auto& path : kept_back) {
      EXPECT_NE(answer.find(": " + far.url(path)), std::string::npos) << path << " in " << answer;
    }
  };

  std::string told = text({{"action", "open"}, {"url", pages.url("/")}});
  // The answers are joined because each shows only the console lines that are new since the last.
  // The 2500 ms let the page's own redirect at 1000 ms happen and be listed.
  told += text({{"action", "wait"}, {"wait_ms", 2500}});
  told += text({{"action", "snapshot"}});
  lists_all(told);
  EXPECT_NE(told.find("[blocked] Not going to a page off this machine: " + far.url("/redirect")), std::string::npos)
      << told;
  EXPECT_NE(told.find("[blocked] Not sent, off this machine or outside the project: " + far.url("/img.png")),
            std::string::npos)
      << told;
  EXPECT_EQ(far.connections(), 0) << told;
  EXPECT_EQ(far.datagrams(), 0) << told;

  auto shot = serve_browser(*state, "p", "b", Json{{"url", pages.url("/")}, {"wait_ms", 2500}});
  ASSERT_TRUE(shot.has_value()) << shot.error();
  lists_all(shot->text);
  EXPECT_EQ(far.connections(), 0) << shot->text;
  EXPECT_EQ(far.datagrams(), 0) << shot->text;

  auto view = open_design_page(*state, "p", pages.url("/"), std::nullopt);
  ASSERT_TRUE(view.has_value()) << view.error();
  std::string console = join(view->console, "\n");
  // A fixed time, for what is checked is that nothing is sent off the machine during it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto later = design_mode_act(*state, "p", DesignAct{.act = "view"});
  ASSERT_TRUE(later.has_value()) << later.error();
  // Design Mode gives console lines with each view, so those of the opening and of the later look
  // are joined before the search.
  console += "\n" + join(later->console, "\n");
  lists_all(console);
  EXPECT_EQ(far.connections(), 0) << console;
  EXPECT_EQ(far.datagrams(), 0) << console;
}

TEST_F(Tools, AFifthKeyEvictsTheOldestIdleSessionAndADeadStreamIsReplaced) {
  auto& b = state_of(*state);
  std::vector<std::shared_ptr<SessionHolder>> placed;
  // Four sessions without a browser, last used at 10, 20, 30 and 40, fill the registry. The vector
  // keeps its own share of each holder, so the lock taken below stays valid whatever the registry
  // drops.
  for (int i = 1; i <= 4; ++i) {
    BrowserSession s;
    s.cdp.last_used_ms = 10 * i;
    placed.push_back(std::make_shared<SessionHolder>(std::move(s)));
    MutexLock registry(b.sessions_lock);
    b.sessions["x/" + std::to_string(i)] = placed.back();
  }
  placed[0]->lock.lock();  // the oldest is busy, so the next oldest goes
  fs::path first_profile;
  {
    auto held = take_browser_session(*state, "p/a", dir, folder);
    ASSERT_TRUE(held.has_value()) << held.error();
    first_profile = (*held)->profile_dir;
    // A stream that went out of step is not read on: the next take starts a new browser.
    (*held)->cdp.dead = true;
  }
  placed[0]->lock.unlock();
  {
    MutexLock registry(b.sessions_lock);
    std::vector<std::string> keys;
    for (const auto& [k, v] : b.sessions) keys.push_back(k);
    // x/2, with 20, was the oldest one free, so it made room for p/a; x/1, with 10, was passed
    // over because its lock was held.
    EXPECT_EQ(keys, (std::vector<std::string>{"p/a", "x/1", "x/3", "x/4"}));
  }
  // The earlier hold on the same key ended with its block, so this take finds the session free and
  // marked dead.
  auto again = take_browser_session(*state, "p/a", dir, folder);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE((*again)->profile_dir, first_profile);
  EXPECT_FALSE(fs::exists(first_profile)) << "the dead session was shut down";
  EXPECT_EQ(page_url(**again), "about:blank");
}

// Takes every connection and reads it, but never answers: a page that never loads.
class SilentServer {
 public:
  SilentServer() {
    auto s = test_support::listen_on_loopback(16);
    fd_ = s.fd;
    port_ = s.port;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        connections_.push_back(c);
        // The descriptor is captured by value, since it is a new one on each turn. Only data that
        // starts with GET counts as a request, because a browser may open a connection ahead of
        // need and send nothing on it.
        readers_.emplace_back([this, c] {
          char buf[4096];
          ssize_t n;
          while ((n = ::read(c, buf, sizeof buf)) > 0)
            if (std::string_view(buf, static_cast<size_t>(n)).starts_with("GET ")) ++requests_;
        });
      }
    });
  }
  // The order matters: the accepting thread is joined first, after which connections_ and readers_
  // no longer change; then each connection is shut down so that its blocked read returns and its
  // reader can be joined; only then are the descriptors closed.
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : readers_) t.join();
    for (int c : connections_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> connections_;  // both only of the accepting thread until it is joined
  std::vector<std::thread> readers_;
  std::atomic<int> requests_{0};
};

TEST_F(Tools, AClosedSessionEndsTheBrowserOfTheCallStillWaitingOnIt) {
  SilentServer never;
  // The exit has to come last: after close_all_browsers the state refuses every new open, as the
  // end of the test checks, so a round after it could not start a browser.
  const std::vector<std::pair<std::string, std::function<void()>>> closes = {
      {"the member is removed", [&] { close_browser_session(*state, "p/a"); }},
      {"the desk exits", [&] { close_all_browsers(*state); }},
  };
  for (const auto& [why, close] : closes) {
    const int before = never.requests();
    Result<BrowseAnswer> r = std::unexpected(std::string("not run"));
    std::thread call([&] { r = browse({{"action", "open"}, {"url", never.url()}}); });
    // The request reaching the server proves that the browser runs and the call is waiting on its
    // page, so the close below strikes in the middle of the call.
    eventually([&] { return never.requests() != before; }, std::chrono::seconds(60));
    ASSERT_GT(never.requests(), before) << why << ": the browser never asked for the page";
    const auto closed_at = std::chrono::steady_clock::now();
    close();
    call.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(15))
        << why << ": the call waited on a browser nobody keeps";
    EXPECT_FALSE(r.has_value()) << why;
    EXPECT_TRUE(run_entries("cdp-").empty()) << why;
  }
  EXPECT_EQ(browse({{"action", "open"}, {"url", never.url()}}).error(), "Molvane is closing");
  EXPECT_TRUE(run_entries("cdp-").empty());
}

TEST_F(Tools, AWholePagePictureOfAnEndlessPageIsCut) {
  PageServer pages(std::map<std::string, std::string>{
      {"/", "<body style='margin:0'><div style='width:300000px;height:300000px;background:#0a0'>wide</div>"}});
  ASSERT_TRUE(browse({{"action", "open"}, {"url", pages.url("/")}}).has_value());
  auto shot = browse({{"action", "screenshot"}, {"full", true}});
  ASSERT_TRUE(shot.has_value()) << shot.error();
  std::string png;
  ASSERT_TRUE(base64_decode(*shot->image, png));
  // A PNG has 8 bytes of signature, 4 of length and 4 of type before the width at byte 16 and the
  // height at byte 20, so 24 bytes have to be there.
  ASSERT_GT(png.size(), 24u);
  // Reads a big-endian number. The bytes go through unsigned char first, because a plain char from
  // 0x80 up may be negative and would fill the upper bits. The bytes 00 00 1F 40 give 7936 + 64 =
  // 8000, the largest side allowed.
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_LE(be32(16), 8000u) << "width";
  EXPECT_LE(be32(20), 8000u) << "height";
}

TEST_F(Tools, TheOneShotPictureOfARealPage) {
  PageServer pages(std::map<std::string, std::string>{
      {"/", "<title>One</title><body style='background:#0a0'>hi<script>console.log('one shot')</script>"}});
  // This call runs a browser for one picture and keeps no session, so the check at the end looks
  // for its run folder and not for a cdp- profile.
  auto r = serve_browser(*state, "p", "b", Json{{"url", pages.url("/")}, {"size", "tablet"}, {"wait_ms", 500}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->text.starts_with("The picture of " + pages.url("/") + " (tablet, 820×1180) after 500 ms\nKept at "))
      << r->text;
  std::string png;
  ASSERT_TRUE(r->image && base64_decode(*r->image, png));
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_TRUE(run_entries("browser-").empty());
}

}  // namespace
}  // namespace molvane::browser::testing
