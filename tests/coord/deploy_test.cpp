/*
 * Runs deploys of project "p" and checks the reply, the saved history and the messages that
 * follow, with a scripted loopback site giving the HTTP answers. A staging deploy finishes inside
 * the call, so its result is the returned value. A live deploy only returns a notice and leaves a
 * go_live body with the fixture; the test must set on_notice before running that body, because the
 * body runs on the test's own thread and the owner's answer has to come from inside it.
 */
#include "coord/deploy.hpp"

#include "coord/ask.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <thread>

#include "coord/state.hpp"
#include "levers_fixture.hpp"
#include "support/app_fixture.hpp"
#include "support/loopback.hpp"

namespace molvane::coord::testing {
namespace {

// A site on loopback that answers each request with the next scripted status (the last one repeats).
class ScriptedSite {
 public:
  // The socket is already listening when the thread starts, so url() is usable at once and early
  // connections wait in the backlog. The thread comes last because serve() reads fd_.
  explicit ScriptedSite(std::deque<int> statuses) : statuses_(std::move(statuses)) {
    auto socket = test_support::listen_on_loopback(8);
    fd_ = socket.fd;
    port_ = socket.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSite() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes the blocked accept, which then fails and ends serve(). Closing the
    // descriptor before the join could leave the thread accepting on a number that was already
    // reused.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      // A request head may arrive in pieces, so reading goes on to the blank line. A peer that
      // closes early ends the loop too, and that connection still uses up a status.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      int status;
      {
        std::lock_guard g(mutex_);
        status = statuses_.front();
        // Keeping the last entry means {200} answers 200 to every request, while {500, 200}
        // answers 500 once and 200 from then on. The list must not start empty, since front()
        // needs an element.
        if (statuses_.size() > 1) statuses_.pop_front();
      }
      std::string answer =
          "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::mutex mutex_;
  std::deque<int> statuses_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class Deploy : public LeversTest {
 protected:
  Result<std::string> deploy(const std::string& target, const std::string& note = "what changed") {
    return serve_deploy(*state, "p", "dev", target, note);
  }
  Json history() { return load_deploy_history(dir, "p"); }
};

TEST_F(Deploy, StagingWithTheSitesAnswer) {
  add_team({{"boss", "lead"}, {"dev", "code"}}, "boss");
  EXPECT_EQ(deploy("Staging").error(), "target must be staging or live");
  EXPECT_EQ(deploy(" test ").error(),
            "This project has no test-site command yet: the owner sets it in Project settings → Deploy. Tell the boss "
            "to ask the owner with ask_owner");
  ScriptedSite ok_site({200});
  edit_team([&](config::Team& t) {
    t.deploy.staging_cmd = " echo up ";
    t.deploy.staging_url = ok_site.url();
  });
  // Target and command both carry spaces here, and "test" is taken as another word for staging:
  // the record below says "staging".
  auto r = deploy(" test ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rfind("On the test site: " + ok_site.url() + " answers 200\n", 0), 0u);
  Json h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["target"], "staging");
  EXPECT_EQ(h[0]["ok"], true);
  EXPECT_EQ(h[0]["code"], 200);
  EXPECT_EQ(h[0]["by"], "dev");

  ScriptedSite missing({404});
  edit_team([&](config::Team& t) { t.deploy.staging_url = missing.url(); });
  r = deploy("staging");
  ASSERT_FALSE(r);
  // A command that exits with zero is not enough: the site's 404 turns the deploy into a failure,
  // and it is still recorded with its code.
  EXPECT_EQ(r.error(), "The command passed but the test site is not right: " + missing.url() + " answers 404");
  EXPECT_EQ(history()[0]["ok"], false);
  EXPECT_EQ(history()[0]["code"], 404);

  edit_team([&](config::Team& t) { t.deploy.staging_url = "ftp://example.invalid/"; });
  EXPECT_EQ(deploy("staging").error(),
            "The command passed but the test site is not right: ftp://example.invalid/ does not answer");
  edit_team([&](config::Team& t) {
    t.deploy.staging_url = "";
    t.deploy.staging_cmd = "echo broken; exit 3";
  });
  EXPECT_EQ(deploy("staging").error(),
            "The test-site command failed: fix it from the end of the log below and try again\nbroken\n");
  // The page reads the history newest first.
  app::testing::add_rows(*state, deploy_command_rows());
  auto page = app::testing::call(*state, "deploy_history", {{"team", "p"}});
  ASSERT_TRUE(page);
  // Four records: the 200, the 404, the ftp address and the failed command. The two calls refused
  // at the top left none. The newest has a null code, as no site answered for it.
  EXPECT_EQ(page->size(), 4u);
  EXPECT_EQ((*page)[0]["code"], nullptr);
  EXPECT_EQ(load_deploy_history(dir, "../p"), Json::array());
}

TEST_F(Deploy, TheHistoryKeepsFiftyRecords) {
  add_team({{"dev", "code"}});
  // Stamps 0 to 50 make 51 records, one over the limit, so stamp 0 is dropped. With the newest
  // first, index 0 holds 50 and index 49 holds 1.
  for (int i = 0; i < 51; ++i) record_deploy(*state, "p", Json{{"ts", i}});
  Json h = history();
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h[0]["ts"], 50);
  EXPECT_EQ(h[49]["ts"], 1);
}

TEST_F(Deploy, GoLiveAfterTheOwnerSaysYesPutsABrokenSiteBack) {
  add_team({{"boss", "lead"}, {"dev", "code"}}, "boss");
  // The first answer, 500, is what triggers the rollback and what the record keeps; a later 200
  // would not turn the result into a success.
  ScriptedSite site({500, 200});
  edit_team([&](config::Team& t) {
    t.deploy.live_cmd = "echo live";
    t.deploy.live_url = site.url();
    t.deploy.rollback_cmd = "echo back";
  });
  auto r = deploy("production");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            "The owner is asked whether to go live; the result comes to you and the boss as a message. Work on "
            "meanwhile; do not ask again");
  on_notice = [&] {
    // The id is copied out in an inner block so the questions lock is released before
    // answer_question is called. A notice that comes with no question open is passed over.
    std::string id;
    {
      auto q = coord::state_of(*state).questions.lock();
      if (q->empty()) return;
      id = q->begin()->first;
    }
    ASSERT_TRUE(answer_question(*state, id, {"Go live (Recommended)"}));
  };
  ASSERT_TRUE(run_one(runner::ThreadKind::go_live));
  Json h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["target"], "live");
  EXPECT_EQ(h[0]["ok"], false);
  EXPECT_EQ(h[0]["code"], 500);
  EXPECT_EQ(h[0]["rolled_back"], true);
  std::string want =
      "[Molvane system] After going live the site did not answer; the app put it back as it was. Find "
      "the cause on the test site before asking again: " +
      site.url() + " answers 500";
  for (const char* who : {"dev", "boss"}) {
    auto got = messages_to(who);
    ASSERT_FALSE(got.empty()) << who;
    EXPECT_EQ(got.back().text, want) << who;
  }
}

TEST_F(Deploy, GoLiveRunsOnlyTheCommandTheOwnerSaw) {
  add_team({{"dev", "code"}});
  fs::path marker = folder / "ran";
  edit_team([&](config::Team& t) { t.deploy.live_cmd = "echo first > " + marker.string(); });
  ASSERT_TRUE(deploy("live"));
  int asked = 0;
  on_notice = [&] {
    std::string id, description;
    {
      auto q = coord::state_of(*state).questions.lock();
      if (q->empty()) return;
      id = q->begin()->first;
      description = q->begin()->second.record["questions"][0]["options"][0]["description"];
    }
    ++asked;
    // The first yes was given for "echo first". Changing the command before that answer arrives
    // makes the body ask again, this time showing "echo second", so two questions are counted and
    // the marker ends with "second".
    if (asked == 1)  // the command changes while the owner reads the question
      edit_team([&](config::Team& t) { t.deploy.live_cmd = "echo second > " + marker.string(); });
    else
      EXPECT_NE(description.find("echo second"), std::string::npos);
    ASSERT_TRUE(answer_question(*state, id, {"Go live (Recommended)"}));
  };
  ASSERT_TRUE(run_one(runner::ThreadKind::go_live));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(read(marker), "second\n");
}

}  // namespace
}  // namespace molvane::coord::testing
