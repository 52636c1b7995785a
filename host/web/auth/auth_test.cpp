#include "host/web/auth/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/web/auth/testing/fake_clock_random.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/opendirectory/testing/scripted_directory.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::auth {
namespace {

using namespace std::chrono_literals;
using platform::http::SocketAddress;

SocketAddress ip(std::string_view text) { return *SocketAddress::parse(text); }

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() : home_("tavric-auth") { std::filesystem::create_directories(home_.path() / "Library/Logs"); }
  std::unique_ptr<Auth> make(bool with_home = true) {
    Options o;
    o.directory = dir_;
    o.clock = clock_;
    o.random = random_;
    if (with_home) o.home = home_.path();
    return std::make_unique<Auth>(std::move(o));
  }
  std::string token_file() const {
    return test_support::read_file(home_.path() / "Library/Application Support/com.ilvex.tavric-desktop/sessions");
  }
  std::string audit() const { return test_support::read_file(home_.path() / "Library/Logs/tavric-desktop-auth.log"); }

  test_support::ScratchDir home_;
  std::shared_ptr<platform::mac::opendirectory::testing::ScriptedDirectory> dir_ =
      std::make_shared<platform::mac::opendirectory::testing::ScriptedDirectory>("ana", "Ana Lopes", "right");
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<testing::FakeRandom> random_ = std::make_shared<testing::FakeRandom>();
};

// Four failures count down, the fifth blocks; blocks double from 900 s and
// cap at a day; an attempt during a block is refused even with the right
// password and is not counted.
TEST_F(AuthTest, LockOutSchedule) {
  auto a = make();
  const auto peer = ip("192.168.1.20");
  const std::chrono::seconds blocks[] = {900s, 1800s, 3600s, 7200s, 14400s, 28800s, 57600s, 86400s};
  for (const auto block : blocks) {
    for (std::uint32_t left = 4; left >= 1; --left) {
      auto r = a->try_login(peer, "wrong");
      ASSERT_FALSE(r.has_value());
      ASSERT_EQ(r.error().kind, LoginError::Kind::bad_password);
      EXPECT_EQ(r.error().attempts_left, left);
    }
    auto fifth = a->try_login(peer, "wrong");
    ASSERT_EQ(fifth.error().kind, LoginError::Kind::blocked);
    EXPECT_EQ(fifth.error().remaining, block);
    clock_->advance(block - 100s);
    auto during = a->try_login(peer, "right");
    ASSERT_FALSE(during.has_value());
    EXPECT_EQ(during.error().kind, LoginError::Kind::blocked);
    EXPECT_EQ(during.error().remaining, 100s);
    clock_->advance(100s);
  }
  // The day-long block left a stale record: the next failure starts afresh.
  EXPECT_EQ(a->try_login(peer, "wrong").error().attempts_left, 4U);
  const std::string log = audit();
  EXPECT_NE(log.find("ip=192.168.1.20 user=ana result=fail\n"), std::string::npos);
  EXPECT_NE(log.find("ip=192.168.1.20 user=ana result=fail+block\n"), std::string::npos);
  EXPECT_NE(log.find("ip=192.168.1.20 user=ana result=blocked\n"), std::string::npos);
  EXPECT_EQ(log.find("wrong"), std::string::npos);
  EXPECT_EQ(log.find("right"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / "Library/Logs/tavric-desktop-auth.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(AuthTest, SuccessForgetsFailuresAndPrefixesShareRecords) {
  auto a = make();
  EXPECT_EQ(a->try_login(ip("10.0.0.1"), "x").error().attempts_left, 4U);
  EXPECT_EQ(a->try_login(ip("10.0.0.1"), "x").error().attempts_left, 3U);
  ASSERT_TRUE(a->try_login(ip("10.0.0.1"), "right").has_value());
  EXPECT_EQ(a->try_login(ip("10.0.0.1"), "x").error().attempts_left, 4U);

  EXPECT_EQ(a->try_login(ip("2001:db8::1"), "x").error().attempts_left, 4U);
  EXPECT_EQ(a->try_login(ip("2001:db8::2"), "x").error().attempts_left, 3U);
  EXPECT_EQ(a->try_login(ip("2001:db8:0:1::1"), "x").error().attempts_left, 4U);
  EXPECT_NE(audit().find("ip=2001:db8::2 user=ana"), std::string::npos);  // full address in the audit
}

TEST_F(AuthTest, TableTrimsOldestUnblockedRecordsAndKeepsBlockedOnes) {
  auto a = make(false);
  const auto blocked = ip("172.16.0.1");
  for (int i = 0; i < 5; ++i) (void)a->try_login(blocked, "x");
  for (int i = 0; i < 5000; ++i) {
    clock_->advance(1ms);
    const auto addr = SocketAddress::v4(
        {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 0);
    (void)a->try_login(addr, "x");
  }
  // Each attempt pruned first, so the table never holds more than the bound
  // plus the attempt's own record.
  EXPECT_LE(a->failure_records(), 4097U);
  EXPECT_EQ(a->try_login(blocked, "right").error().kind, LoginError::Kind::blocked);
  // The oldest open record is gone: its next failure starts a new record.
  EXPECT_EQ(a->try_login(ip("10.0.0.0"), "x").error().attempts_left, 4U);
}

TEST_F(AuthTest, PasswordCheckFailureModesAndContainerPassword) {
  auto a = make();
  EXPECT_EQ(a->try_login(ip("10.0.0.9"), "").error().kind, LoginError::Kind::bad_password);
  random_->fail = true;
  auto r = a->try_login(ip("10.0.0.9"), "right");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LoginError::Kind::internal);
  EXPECT_NE(audit().find("result=error"), std::string::npos);
  random_->fail = false;
  // The failure record was left as it was: one failure counted so far.
  EXPECT_EQ(a->try_login(ip("10.0.0.9"), "x").error().attempts_left, 3U);

  Options o;
  o.directory = dir_;
  o.clock = clock_;
  o.random = random_;
  o.mode.kind = deployment::Resolved::Kind::container;
  o.mode.session_password = "box-pw";
  Auth c(std::move(o));
  EXPECT_FALSE(c.try_login(ip("10.0.0.3"), "right").has_value());
  EXPECT_TRUE(c.try_login(ip("10.0.0.3"), "box-pw").has_value());
}

TEST_F(AuthTest, TokensExpireAndSurviveRestartsThroughTheFile) {
  auto a = make();
  auto token = a->try_login(ip("10.0.0.2"), "right");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 64U);
  EXPECT_TRUE(a->validate(*token));
  EXPECT_EQ(token_file(), *token + " " + std::to_string(1'800'000'000 + 43'200) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / "Library/Application Support/com.ilvex.tavric-desktop/sessions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  auto restarted = make();
  EXPECT_TRUE(restarted->validate(*token));
  EXPECT_FALSE(restarted->validate(""));
  EXPECT_FALSE(restarted->validate(std::string(64, 'a')));

  clock_->advance(43'200s);
  EXPECT_FALSE(restarted->validate(*token));
  EXPECT_NE(token_file().find(*token), std::string::npos);  // dropped from memory only
  auto after_expiry = make();
  EXPECT_FALSE(after_expiry->validate(*token));
}

// Tokens whose browsers never came back are not held past their expiry: the
// next sign-in drops them from the table and from the file.
TEST_F(AuthTest, ASignInDropsTheTokensThatExpiredUnused) {
  auto a = make();
  std::vector<std::string> old;
  for (int i = 0; i < 3; ++i) {
    auto token = a->try_login(ip("10.0.0.2"), "right");
    ASSERT_TRUE(token.has_value());
    old.push_back(*token);
    clock_->advance(1s);
  }
  clock_->advance(43'200s - 3s);  // the first has just expired, the other two have not
  auto fresh = a->try_login(ip("10.0.0.2"), "right");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(token_file().find(old[0]), std::string::npos);
  EXPECT_NE(token_file().find(old[1]), std::string::npos);
  EXPECT_TRUE(a->validate(old[2]));
  clock_->advance(43'200s);
  auto last = a->try_login(ip("10.0.0.2"), "right");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(token_file(), *last + " " + std::to_string(*clock_->unix_now() + 43'200) + "\n");
}

TEST_F(AuthTest, TokenFileLines) {
  const std::string t1(64, '1');
  const std::string t2(64, '2');
  const std::string t3(64, '3');
  const std::string t4(64, '4');
  const std::string t5(64, '5');
  const std::string dup(64, 'd');
  std::filesystem::create_directories(home_.path() / "Library/Application Support/com.ilvex.tavric-desktop");
  home_.write("Library/Application Support/com.ilvex.tavric-desktop/sessions",
              t1 + " 99999999999\n" + t2 + " +99999999999\r\n" + " " + t3 + " 99999999999\n" + t4 + "\n" + t5 +
                  " soon\n" + t5 + " -5\n" + t5 + " 5\n" + dup + " 5\n" + dup + " 99999999999\n");
  auto a = make();
  EXPECT_TRUE(a->validate(t1));
  EXPECT_TRUE(a->validate(t2));
  EXPECT_FALSE(a->validate(t3));
  EXPECT_FALSE(a->validate(t4));
  EXPECT_FALSE(a->validate(t5));
  EXPECT_TRUE(a->validate(dup));  // the later line's expiry wins
}

TEST_F(AuthTest, RevokeRewritesOnlyWhenSomethingWasHeld) {
  auto a = make();
  auto token = a->try_login(ip("10.0.0.2"), "right");
  ASSERT_TRUE(token.has_value());
  const std::string before = token_file();
  a->revoke(std::string(64, 'f'));
  a->revoke("");
  EXPECT_EQ(token_file(), before);
  auto second = a->try_login(ip("10.0.0.2"), "right");
  a->revoke(*token);
  EXPECT_FALSE(a->validate(*token));
  EXPECT_TRUE(a->validate(*second));
  EXPECT_EQ(token_file().find(*token), std::string::npos);
  auto ticket = a->issue_wt_ticket_with_resume(*second, std::nullopt);
  a->revoke_all();
  EXPECT_EQ(token_file(), "");
  EXPECT_FALSE(a->validate(*second));
  EXPECT_FALSE(a->consume_ticket(ticket.ticket));
}

TEST_F(AuthTest, TicketsThreeUsesTenSecondsAndCapacity) {
  auto a = make(false);
  const std::string session = *a->try_login(ip("10.0.0.2"), "right");
  EXPECT_EQ(a->issue_wt_ticket_with_resume("nope", std::nullopt).kind, TicketIssue::Kind::unauthorized);
  auto t = a->issue_wt_ticket_with_resume(session, std::nullopt);
  ASSERT_EQ(t.kind, TicketIssue::Kind::issued);
  EXPECT_EQ(t.ticket.size(), 64U);
  EXPECT_NE(t.ticket, session);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a->consume_ticket(t.ticket)) << i;
  EXPECT_FALSE(a->consume_ticket(t.ticket));
  auto late = a->issue_wt_ticket_with_resume(session, std::nullopt);
  clock_->advance(10s);
  EXPECT_FALSE(a->consume_ticket(late.ticket));

  std::vector<std::string> live;
  live.reserve(256);
  for (int i = 0; i < 256; ++i) live.push_back(a->issue_wt_ticket_with_resume(session, std::nullopt).ticket);
  EXPECT_EQ(a->issue_wt_ticket_with_resume(session, std::nullopt).kind, TicketIssue::Kind::at_capacity);
  clock_->advance(10s);
  EXPECT_EQ(a->issue_wt_ticket_with_resume(session, std::nullopt).kind, TicketIssue::Kind::issued);
}

// Every session of one sign-in carries the same viewer, from its cookie or
// from any ticket the cookie minted, so the host can tell that browser's new
// session from another viewer's; a second sign-in is another viewer. The
// viewer is never the token, nor its lookup key.
TEST_F(AuthTest, SessionsOfOneSignInShareTheirViewer) {
  auto a = make(false);
  const std::string session = *a->try_login(ip("10.0.0.2"), "right");
  const std::string other = *a->try_login(ip("10.0.0.3"), "right");
  ASSERT_NE(session, other);
  const auto by_cookie = a->owner_from_cookie(session);
  const auto by_ticket = a->owner_from_ticket(a->issue_wt_ticket_with_resume(session, std::nullopt).ticket);
  const auto by_classified =
      a->owner_from_ticket_classified(a->issue_wt_ticket_with_resume(session, std::nullopt).ticket).first;
  const auto by_other = a->owner_from_cookie(other);
  ASSERT_TRUE(by_cookie && by_ticket && by_classified && by_other);
  EXPECT_EQ(by_cookie->viewer.size(), 32U);
  EXPECT_EQ(by_cookie->viewer, viewer_of_token(session));
  EXPECT_EQ(by_ticket->viewer, by_cookie->viewer);
  EXPECT_EQ(by_classified->viewer, by_cookie->viewer);
  EXPECT_NE(by_other->viewer, by_cookie->viewer);
  // Each session is still an owner of its own.
  EXPECT_NE(by_ticket->nonce, by_cookie->nonce);
  EXPECT_EQ(session.find(by_cookie->viewer), std::string::npos);
  // No sign-in, no viewer: a refused cookie or ticket gives no owner at all.
  EXPECT_FALSE(a->owner_from_cookie("nope"));
  EXPECT_FALSE(a->owner_from_ticket(std::string(64, 'a')));
}

TEST_F(AuthTest, RandomFailuresAndCollisions) {
  auto a = make(false);
  const std::string session = *a->try_login(ip("10.0.0.2"), "right");
  random_->repeat = true;
  EXPECT_EQ(a->issue_wt_ticket_with_resume(session, std::nullopt).kind, TicketIssue::Kind::issued);
  EXPECT_EQ(a->issue_wt_ticket_with_resume(session, std::nullopt).kind, TicketIssue::Kind::unavailable);
  random_->repeat = false;
  auto t = a->issue_wt_ticket_with_resume(session, std::nullopt);
  random_->fail = true;
  EXPECT_EQ(a->issue_wt_ticket_with_resume(session, std::nullopt).kind, TicketIssue::Kind::unavailable);
  auto [owner, cls] = a->owner_from_ticket_classified(t.ticket);
  EXPECT_FALSE(owner.has_value());
  EXPECT_EQ(cls, TicketClass::owner_rng_failed);
  EXPECT_FALSE(a->owner_from_cookie(session).has_value());
  random_->fail = false;
  // The use stayed counted: two more are accepted, then none.
  EXPECT_TRUE(a->consume_ticket(t.ticket));
  EXPECT_TRUE(a->owner_from_ticket(t.ticket).has_value());
  EXPECT_FALSE(a->consume_ticket(t.ticket));
  auto cookie_owner = a->owner_from_cookie(session);
  ASSERT_TRUE(cookie_owner.has_value());
  EXPECT_EQ(cookie_owner->user, "ana");
}

TEST_F(AuthTest, TicketClassesAndResumeBindings) {
  auto a = make(false);
  const std::string session = *a->try_login(ip("10.0.0.2"), "right");
  EXPECT_EQ(a->owner_from_ticket_classified("").second, TicketClass::empty);
  EXPECT_EQ(a->owner_from_ticket_classified(std::string(64, 'e')).second, TicketClass::unknown);
  auto t = a->issue_wt_ticket_with_resume(session, "resume-token_1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a->owner_from_ticket_classified(t.ticket).second, TicketClass::accepted);
  EXPECT_EQ(a->resume_token_for_ticket(t.ticket), "resume-token_1");  // still bound after its uses
  EXPECT_EQ(a->owner_from_ticket_classified(t.ticket).second, TicketClass::exhausted);
  EXPECT_FALSE(a->resume_token_for_ticket(t.ticket).has_value());  // that call's purge removed it

  auto old = a->issue_wt_ticket_with_resume(session, std::nullopt);
  clock_->advance(10s);
  // Expired, but not purged yet: classified before the purge.
  EXPECT_EQ(a->owner_from_ticket_classified(old.ticket).second, TicketClass::expired);

  for (const std::string& bad : {std::string(7, 'a'), std::string(129, 'a'), std::string("has.dot1")}) {
    auto b = a->issue_wt_ticket_with_resume(session, bad);
    ASSERT_EQ(b.kind, TicketIssue::Kind::issued);
    EXPECT_FALSE(a->resume_token_for_ticket(b.ticket).has_value()) << bad;
  }
  auto ok = a->issue_wt_ticket_with_resume(session, std::string(128, 'Z'));
  EXPECT_EQ(a->resume_token_for_ticket(ok.ticket), std::string(128, 'Z'));
  EXPECT_FALSE(a->resume_token_for_ticket("").has_value());
}

class AuthLogTest : public AuthTest {
 protected:
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> capture() {
    auto r = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(r, platform::log::Filter::parse("trace").value());
    return r;
  }
};

TEST_F(AuthLogTest, TicketTraceOnlyWithExactlyOneAndNoSecretInAnyLine) {
  auto rec = capture();
  auto a = make();
  const std::string session = *a->try_login(ip("10.0.0.2"), "right");
  (void)a->try_login(ip("10.0.0.2"), "wrong-secret");
  for (const char* value : {"true", "1 "}) {
    platform::env::ScopedVar v("TAVRIC_WT_CONNECT_TRACE", value);
    (void)a->issue_wt_ticket_with_resume(session, std::nullopt);
  }
  EXPECT_EQ(rec->count("Actor WT ticket ledger event"), 0U);
  platform::env::ScopedVar on("TAVRIC_WT_CONNECT_TRACE", "1");
  auto t = a->issue_wt_ticket_with_resume(session, "resume-abcdefgh");
  ASSERT_EQ(rec->count("Actor WT ticket ledger event"), 1U);
  (void)a->owner_from_ticket_classified(t.ticket);
  (void)a->consume_ticket("short");
  a->revoke_all();
  bool saw_mint = false;
  for (const auto& e : rec->events()) {
    if (e.payload.find("event=\"mint\"") != std::string::npos) {
      saw_mint = true;
      EXPECT_EQ(e.target, "tavric_host::wt_ticket_trace");
      const auto at = e.payload.find("ticket_fp=\"");
      ASSERT_NE(at, std::string::npos);
      const std::string fp = e.payload.substr(at + 11, 24);
      EXPECT_EQ(e.payload[at + 11 + 24], '"');
      EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << e.payload;
      EXPECT_NE(e.payload.find("expiry_delta_ms=10000"), std::string::npos) << e.payload;
    }
  }
  EXPECT_TRUE(saw_mint) << rec->lines().back();
  // mint, accepted, unknown ("short"), and revoke_all for the three live tickets
  EXPECT_EQ(rec->count("Actor WT ticket ledger event"), 6U);
  for (const auto& line : rec->lines()) {
    EXPECT_EQ(line.find(session), std::string::npos) << line;
    EXPECT_EQ(line.find(t.ticket), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("right"), std::string::npos) << line;
    EXPECT_EQ(line.find("resume-abcdefgh"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tavric_host::auth
