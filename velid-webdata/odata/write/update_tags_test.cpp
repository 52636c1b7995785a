/*
 * Checks how PATCH and DELETE requests behave under entity tags, and what a write answers when its
 * row changes or disappears before the write runs. Requests go through the fixture's engine, and
 * the stored rows are compared as text afterwards. Two tests split a write into its stages:
 * plan_write_into fills a WriteGroup, a competing request is handled, then run_group executes the
 * group and write_response builds the answer from the plan and the result. Another test races
 * threads over one tag, and the last calls the tag parsers directly, without an engine.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <barrier>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/testing/in_runtime.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/odata/write/testing/update_rig.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

using testing::UpdateTest;
using velid_webdata_catalog::refusal::Method;

// Entity tags on updates: the conditions, a row changed or deleted between
// its read and the group's run, and concurrent writers of one tag.

TEST_F(UpdateTest, EntityTagConditions) {
  seed("Tagged", R"j({"Id":1,"Rev":1,"Count":0})j");
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    // A null header is left off the request, and a null message means the body is not checked.
    const char* if_match;
    const char* if_none_match;
    std::uint16_t status;
    const char* message;
  };
  // The stored tag stays W/"1" through the whole table. A list passes if one member matches, so 9
  // and 1 passes while 9 and 2 gets 412. The strong form "1" matches as well, and If-None-Match
  // with 5 passes because no such tag is stored.
  const Case cases[] = {
      {nullptr, nullptr, 428, "`Tagged` has an ETag: send If-Match with the entity's ETag (or `*`)"},
      {"W/\"2\"", nullptr, 412, "If-Match: the entity has changed since its ETag was read"},
      {"W/\"9\", \"2\"", nullptr, 412, "If-Match: the entity has changed since its ETag was read"},
      {"W/\"1", nullptr, 400, "malformed If-Match"},
      {"*", "*", 412, "If-None-Match: the entity exists"},
      {"*", "W/\"1\"", 412, "If-None-Match: the entity exists"},
      {"*", "W/\"5\"", 204, nullptr},
      {"*", nullptr, 204, nullptr},
      {"W/\"9\", W/\"1\"", nullptr, 204, nullptr},
      {"\"1\"", nullptr, 204, nullptr},
  };
  for (const auto& c : cases) {
    // The body sets Count and leaves Rev alone. The tag follows Rev, so a 204 does not move it and
    // the later cases can still send 1.
    Request r = request(Method::Patch, "/Tagged(1)", R"j({"Count":1})j");
    if (c.if_match != nullptr) r.if_match = c.if_match;
    if (c.if_none_match != nullptr) r.if_none_match = c.if_none_match;
    const Response out = handle(r);
    ASSERT_EQ(out.status, c.status) << (c.if_match ? c.if_match : "-") << " " << out.body;
    if (c.message != nullptr) EXPECT_EQ(error_of(out)["message"], c.message);
    // A failed condition also reports the current tag.
    if (c.status == 412) EXPECT_EQ(out.header("ETag"), "W/\"1\"");
    if (c.status == 428) EXPECT_EQ(error_of(out)["target"], "If-Match");
    if (c.status == 204) EXPECT_EQ(out.header("ETag"), "W/\"1\"");
  }
  EXPECT_EQ(table("Tagged"), "1,1,1,;");
  // The stale delete must leave the row in place, otherwise the fresh one below would have nothing
  // to remove.
  Request stale = request(Method::Delete, "/Tagged(1)");
  stale.if_match = "W/\"0\"";
  EXPECT_EQ(handle(stale).status, 412);
  Request fresh = request(Method::Delete, "/Tagged(1)");
  fresh.if_match = "W/\"1\"";
  EXPECT_EQ(handle(fresh).status, 204);
  EXPECT_EQ(table("Tagged"), "");
}

TEST_F(UpdateTest, AnEntityChangedBetweenItsReadAndTheRunIsAnsweredWithItsCurrentETag) {
  struct Case {
    Method method;
    std::optional<std::string> body;
  };
  // Both writes are planned while their tag still matches. The PATCH plans with 1, the other
  // writer moves Rev to 2, and the answer is 412 with W/"2"; the DELETE then plans with 2 and is
  // answered with W/"3".
  const Case cases[] = {{Method::Patch, R"j({"Count":5})j"}, {Method::Delete, std::nullopt}};
  std::int64_t rev = 1;
  seed("Tagged", R"j({"Id":1,"Rev":1,"Count":0})j");
  for (const auto& c : cases) {
    Request r = request(c.method, "/Tagged(1)", c.body);
    r.if_match = "W/\"" + std::to_string(rev) + "\"";
    WriteGroup group;
    // Starts as an error, so the assertion below fails if planning never assigns a result.
    std::expected<PlannedWrite, ODataError> planned = std::unexpected(ODataError::bug("not planned"));
    velid_webdata_odata::testing::in_runtime([&] { planned = plan_write_into(*engine_, r, group, true); });
    ASSERT_TRUE(planned) << planned.error().message();
    // Another writer changes the entity after it was read.
    Request other = request(Method::Patch, "/Tagged(1)", R"j({"Rev":)j" + std::to_string(++rev) + "}");
    // This set answers 428 to an update without If-Match, and `*` passes whichever revision is
    // stored.
    other.if_match = "*";
    ASSERT_EQ(handle(other).status, 204);
    Response out;
    velid_webdata_odata::testing::in_runtime([&] {
      auto result = run_group(*engine_, group, r);
      // A failed ASSERT returns from the lambda alone; the checks after it still run, on a default
      // Response.
      ASSERT_TRUE(result) << result.error().message();
      out = write_response(*engine_, r, group, *planned, *result);
    });
    EXPECT_EQ(out.status, 412) << out.body;
    EXPECT_EQ(error_of(out)["message"], "If-Match: the entity has changed since its ETag was read");
    EXPECT_EQ(out.header("ETag"), "W/\"" + std::to_string(rev) + "\"");
  }
  // Count is still 0 and the row still exists, so neither planned write landed.
  EXPECT_EQ(table("Tagged"), "1,3,0,;");
}

TEST_F(UpdateTest, ConcurrentWritersWithTheSameETagOneWinsPerRound) {
  seed("Tagged", R"j({"Id":1,"Rev":0,"Count":0})j");
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  // All eight threads must arrive at each wait. Leaving the loop early would block the others
  // forever, which is why an unexpected status is recorded with ADD_FAILURE instead of returning.
  std::barrier sync(kThreads);
  // Sized up front, with one int per round and thread, so threads write separate elements without
  // a lock.
  std::vector<std::vector<int>> wins(kRounds, std::vector<int>(kThreads, 0));
  std::vector<std::vector<int>> stale(kRounds, std::vector<int>(kThreads, 0));
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Everyone reads the same version, then all race to advance it.
        sync.arrive_and_wait();
        const auto rows = mem_->rows({"Tagged", {"mem"}});
        const std::int64_t rev = rows.front()[1].as_int64();
        const std::int64_t count = rows.front()[2].as_int64();
        // Nobody writes until everyone has read, so all eight send the same tag.
        sync.arrive_and_wait();
        Request r =
            request(Method::Patch, "/Tagged(1)",
                    R"j({"Rev":)j" + std::to_string(rev + 1) + R"j(,"Count":)j" + std::to_string(count + 1) + "}");
        r.if_match = "W/\"" + std::to_string(rev) + "\"";
        const Response out = handle(r);
        if (out.status == 204) wins[round][t] = 1;
        if (out.status == 412) stale[round][t] = 1;
        if (out.status != 204 && out.status != 412) ADD_FAILURE() << out.status << " " << out.body;
        sync.arrive_and_wait();
      }
    });
  }
  // The threads hold references to the barrier and both tables, and the counts are complete only
  // after the joins.
  for (auto& th : threads) th.join();
  for (int round = 0; round < kRounds; ++round) {
    int won = 0;
    int lost = 0;
    for (int t = 0; t < kThreads; ++t) {
      won += wins[round][t];
      lost += stale[round][t];
    }
    EXPECT_EQ(won, 1) << "round " << round;
    EXPECT_EQ(lost, kThreads - 1) << "round " << round;
  }
  // Six rounds with one winner each advance Rev and Count from 0 to 6.
  EXPECT_EQ(table("Tagged"), "1," + std::to_string(kRounds) + "," + std::to_string(kRounds) + ",;");
}

TEST_F(UpdateTest, AnEntityDeletedBetweenItsReadAndTheRunIsNotWrittenAsASuccess) {
  struct Case {
    const char* name;
    Method method;
    std::optional<std::string> body;
    const char* message;
  };
  // The update's member must find its row; the delete's finds none and fails nothing.
  const Case cases[] = {{"update", Method::Patch, R"j({"Qty":5})j", "no entity has the requested key"},
                        {"delete", Method::Delete, std::nullopt, "the entity no longer exists"}};
  for (const auto& c : cases) {
    // Seeded anew for each case, because the competing delete empties the table.
    seed("Orders", R"j({"Id":1,"Note":"first","Qty":3})j");
    const Request r = request(c.method, "/Orders(1)", c.body);
    WriteGroup group;
    std::expected<PlannedWrite, ODataError> planned = std::unexpected(ODataError::bug("not planned"));
    velid_webdata_odata::testing::in_runtime([&] { planned = plan_write_into(*engine_, r, group, true); });
    ASSERT_TRUE(planned) << c.name << ": " << planned.error().message();
    // Another writer removes the entity after it was read.
    ASSERT_EQ(send(Method::Delete, "/Orders(1)").status, 204) << c.name;
    Response out;
    velid_webdata_odata::testing::in_runtime([&] {
      auto result = run_group(*engine_, group, r);
      ASSERT_TRUE(result) << result.error().message();
      out = write_response(*engine_, r, group, *planned, *result);
    });
    EXPECT_EQ(out.status, 404) << c.name << ": " << out.body;
    EXPECT_EQ(error_of(out)["message"], c.message) << c.name;
    // An empty table shows that the late update did not bring the row back.
    EXPECT_EQ(table("Orders"), "") << c.name;
  }
}

TEST(EntityTags, ParsedAndNormalised) {
  EXPECT_TRUE(std::holds_alternative<AnyTag>(*parse_condition(" * ")));
  const auto two = parse_condition(R"(W/"a~b" , "c")");
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<std::vector<std::string>>(*two), (std::vector<std::string>{"a~b", "c"}));
  // In order: empty, unquoted, unterminated, two tags without a comma, a trailing comma, a bare
  // prefix, and a blank inside a tag.
  for (const char* bad : {"", "a", "\"a", "\"a\" \"b\"", "\"a\",", "W/", "\"a b\""}) {
    EXPECT_FALSE(parse_condition(bad)) << bad;
  }
  EXPECT_EQ(opaque_tag("W/\"1~2\""), "1~2");
  EXPECT_EQ(opaque_tag("\"x\""), "x");
}

}  // namespace
}  // namespace velid_webdata_odata::write
