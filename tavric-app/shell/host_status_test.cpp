// The shell's picture of the host: activity derived from ticks, the bounded
// log, the snapshot's JSON form, and the access summary.
#include "tavric-app/shell/host_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavric_app::host_ui {
namespace {

Tick tick(std::optional<std::uint64_t> sessions, bool running = true, bool error = false) {
  Tick t;
  t.text = error ? "Server error: port 8080 is in use" : running ? "Remote access is on" : "Remote access is paused";
  t.sessions = sessions;
  t.running = running && !error;
  t.error = error;
  return t;
}

std::vector<std::pair<std::string, std::string>> entries() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : snapshot().activity) out.emplace_back(e.title, e.detail);
  return out;
}

class HostStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset(); }
  void TearDown() override { testing::reset(); }
};

TEST_F(HostStatusTest, TicksTellViewersComingAndGoing) {
  for (const std::uint64_t n : {0, 1, 3, 1, 0}) update_status(tick(n));
  const std::vector<std::pair<std::string, std::string>> want = {{"Viewer connected", "1 viewer connected"},
                                                                 {"Viewer connected", "3 viewers connected"},
                                                                 {"Viewer disconnected", "1 viewer connected"},
                                                                 {"Viewer disconnected", "No viewers connected"}};
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(status()->sessions, 0u);
}

TEST_F(HostStatusTest, TheFirstTickSaysWhatItFound) {
  update_status(tick(2));
  EXPECT_EQ(entries(),
            (std::vector<std::pair<std::string, std::string>>{{"Viewers already connected", "2 viewers connected"}}));
  testing::reset();
  update_status(tick(0, true, true));
  EXPECT_EQ(
      entries(),
      (std::vector<std::pair<std::string, std::string>>{{"Host unavailable", "Server error: port 8080 is in use"}}));
}

TEST_F(HostStatusTest, PauseAndResumeButAFailureIsToldAlone) {
  update_status(tick(0));
  update_status(tick(0, false));
  update_status(tick(0, true));
  // Paused and failing in one tick: the failure only; its clearing says nothing.
  update_status(tick(0, false, true));
  update_status(tick(0, true));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Remote access paused", ""},
      {"Remote access resumed", ""},
      {"Host unavailable", "Server error: port 8080 is in use"}};
  EXPECT_EQ(entries(), want);
}

TEST_F(HostStatusTest, TheLogKeepsTheNewestHundredAndIdsKeepCounting) {
  for (int i = 1; i <= 101; ++i) activity("Account preauthorized", std::to_string(i));
  const auto log = snapshot().activity;
  ASSERT_EQ(log.size(), kActivityLimit);
  EXPECT_EQ(log.front().id, 2u);
  EXPECT_EQ(log.front().detail, "2");
  EXPECT_EQ(log.back().id, 101u);
  EXPECT_GT(log.back().unix_seconds, 1'700'000'000u);
}

TEST_F(HostStatusTest, APoisonedLockReadsAsNoState) {
  update_status(tick(1));
  testing::poison();
  activity("Account preauthorized", "x");
  EXPECT_FALSE(status());
  const Snapshot s = snapshot();
  EXPECT_FALSE(s.status);
  EXPECT_TRUE(s.activity.empty());
}

TEST_F(HostStatusTest, TheEmptySnapshotMatchesItsGolden) {
  EXPECT_EQ(to_json(snapshot()),
            R"({"access":{"name":null,"remote_url":null,"local_url":"","os":"macos","routes":null},"status":null,)"
            R"("activity":[],"version":"0.2.4732","service":false,"prevent_sleep":false,"can_update":true})");
}

TEST_F(HostStatusTest, TheAccessSummaryAndTheTickInJson) {
  tavric_tray_ipc::AccessStatus access;
  access.name = "studio";
  access.edge = {.enabled = true, .ready = true, .url = "https://edge.example/h/1", .can_change = true};
  access.lan = {.enabled = true, .ready = false, .url = std::nullopt, .can_change = true};
  const AccessInfo info = access_info(access);
  EXPECT_EQ(info.remote_url, "https://edge.example/h/1");
  EXPECT_EQ(info.local_url, "");
  EXPECT_EQ(to_json(info).substr(0, 85),
            R"({"name":"studio","remote_url":"https://edge.example/h/1","local_url":"","os":"macos",)");

  Tick t = tick(2);
  t.local_url = "http://127.0.0.1:8080/";
  t.streams = {"Display 2"};
  t.access = access;  // never written out
  EXPECT_EQ(
      to_json(t),
      R"({"text":"Remote access is on","local_url":"http://127.0.0.1:8080/","sessions":2,"running":true,)"
      R"("error":false,"streams":["Display 2"],"display":null,"host_public_key":null,"linked_owner_email":null})");
}

}  // namespace
}  // namespace tavric_app::host_ui
