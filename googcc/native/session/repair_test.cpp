// Repairs of retained originals: their admission checks, cancellation and
// expiry in the queue, and how written repairs leave the active table.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "googcc/native/session/session_flow_test_support.h"

namespace tavric_googcc::testing {
namespace {

using nlohmann::json;

struct Repairs {
  explicit Repairs(const std::string& config = kDefaultConfig) : flow(config) {}
  // Writes one video original and returns its packet id; its RTP sequence is
  // the id's low 16 bits and its physical send time the time of the write.
  int64_t RetainOriginal() {
    flow.Enqueue(1);
    const int64_t id = flow.next_id - 1;
    ReleaseAndWrite({id});
    sent_at = last_write_at;
    return id;
  }
  // Ticks until every listed packet is released; writes those, and reports
  // anything else released (the controller's probe padding) unwritten.
  void ReleaseAndWrite(std::set<int64_t> ids, bool written = true) {
    for (int i = 0; i < 10'000 && !ids.empty(); ++i, flow.t += 200) {
      for (const json& e : flow.Tick()) {
        if (ids.erase(e["packetId"].get<int64_t>()) != 0 && written) {
          last_write_at = flow.t;
          const json& reply = flow.Write(e);
          EXPECT_EQ(reply["sends"].size(), 1U);
        } else {
          flow.bridge.Run("W " + flow.Time() + " " + std::to_string(e["emissionId"].get<int64_t>()) + " 0 -1 0 " +
                          flow.Time() + " 0 0 0 0");
        }
      }
    }
    ASSERT_TRUE(ids.empty());
  }
  std::string RepairFields(int64_t original, int64_t expiry, int64_t ip_size = 100) {
    const int64_t id = flow.next_id++;
    return " " + std::to_string(id) + " " + std::to_string(id) + " " + std::to_string(original) + " " +
           std::to_string(ip_size) + " 1 2222 0 0 0 1111 " + std::to_string(original & 0xFFFF) + " " +
           std::to_string(expiry);
  }

  Flow flow;
  int64_t sent_at = 0;
  int64_t last_write_at = 0;
};

class RepairTest : public ::testing::Test, public Repairs {};

TEST_F(RepairTest, OriginalIdentityAndExpiryChecks) {
  const int64_t original = RetainOriginal();
  const std::string seq = std::to_string(original & 0xFFFF);
  const std::string o = std::to_string(original);
  struct Case {
    std::string fields;  // after "E t 1 id frame"
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {Cat({o, " 100 1 2222 0 0 0 1111 ", seq, " ", std::to_string(sent_at)}), "missing/invalid original expiry"},
           {Cat({o, " 100 1 2222 0 0 0 1112 ", seq, " 9000000"}), "missing/unowned original wire identity"},
           {Cat({o, " 100 1 2222 0 0 0 1111 65536 9000000"}), "missing/unowned original wire identity"},
           {Cat({"-1 100 1 2222 0 0 0 1111 ", seq, " 9000000"}), "missing/unowned original wire identity"},
           {Cat({o, " 100 1 2222 0 0 0 1111 ", std::to_string((original + 1) & 0xFFFF), " 9000000"}),
            "original packet/wire identity mismatch"},
           {Cat({o, " 60 1 2222 0 0 0 1111 ", seq, " 9000000"}), "RTX payload requires OSN and retained media data"}}) {
    Repairs fresh;
    const int64_t retained = fresh.RetainOriginal();
    ASSERT_EQ(retained, original);
    EXPECT_EQ(fresh.flow.bridge.Step("E " + fresh.flow.Time() + " 1 100 100 " + c.fields), 2)
        << c.fields << " " << fresh.flow.bridge.raw();
    EXPECT_EQ(fresh.flow.bridge.error(), c.error) << c.fields;
  }
  // One microsecond after the original's write is a valid expiry; it has
  // passed already, so the repair leaves the queue at once.
  const json& accepted = flow.bridge.Ok("E " + flow.Time() + " 1" + RepairFields(original, sent_at + 1));
  ASSERT_EQ(accepted["repairRetired"].size(), 1U);
  EXPECT_EQ(accepted["repairRetired"][0]["reason"], "deadline-expired");
  EXPECT_EQ(flow.bridge.Ok("E " + flow.Time() + " 1" + RepairFields(original, flow.t + 1))["trackedRepairAttempts"], 1);
}

TEST_F(RepairTest, CancelledAndExpiredRepairsLeaveTheQueueRetired) {
  const int64_t original = RetainOriginal();
  std::string line = "E " + flow.Time() + " 2" + RepairFields(original, flow.t + 1'000'000);
  line += RepairFields(original, flow.t + 500);
  flow.bridge.Ok(line);
  const int64_t cancelled = flow.next_id - 2;
  const int64_t expiring = flow.next_id - 1;
  const json& cancel = flow.bridge.Ok("K " + flow.Time() + " " + std::to_string(cancelled));
  EXPECT_EQ(cancel["cancelResult"]["status"], "queued-retired");
  ASSERT_EQ(cancel["repairRetired"].size(), 1U);
  EXPECT_EQ(cancel["repairRetired"][0]["packetId"], cancelled);
  EXPECT_EQ(cancel["repairRetired"][0]["reason"], "cancel-requested");
  EXPECT_EQ(cancel["discardedPacketIds"], json::array({cancelled}));
  flow.t += 500;
  const json& expired = flow.bridge.Ok("Z " + flow.Time());
  ASSERT_EQ(expired["repairRetired"].size(), 1U);
  EXPECT_EQ(expired["repairRetired"][0]["packetId"], expiring);
  EXPECT_EQ(expired["repairRetired"][0]["reason"], "deadline-expired");
  EXPECT_EQ(expired["trackedRepairAttempts"], 0);
  EXPECT_EQ(flow.bridge.Ok("K " + flow.Time() + " " + std::to_string(cancelled))["cancelResult"]["status"], "unknown");
}

TEST_F(RepairTest, AWrittenRepairNoLongerPinsItsOriginal) {
  const int64_t original = RetainOriginal();
  flow.bridge.Ok("E " + flow.Time() + " 1" + RepairFields(original, flow.t + 1'000'000));
  const int64_t repair = flow.next_id - 1;
  EXPECT_EQ(flow.bridge.Step("D " + flow.Time() + " " + std::to_string(original)), 2);
  EXPECT_EQ(flow.bridge.error(), "original still owned by repair attempt");

  Repairs fresh;
  const int64_t again = fresh.RetainOriginal();
  fresh.flow.bridge.Ok("E " + fresh.flow.Time() + " 1" + fresh.RepairFields(again, fresh.flow.t + 1'000'000));
  fresh.ReleaseAndWrite({repair});
  const json& reply = fresh.flow.bridge.Ok("D " + fresh.flow.Time() + " " + std::to_string(again));
  EXPECT_EQ(reply["retiredOriginal"], again);
  EXPECT_EQ(reply["retainedOriginals"], 0);
  EXPECT_EQ(reply["trackedRepairAttempts"], 0);
}

TEST_F(RepairTest, WrittenRepairsDoNotCountAgainstTheActiveLimit) {
  // 4,097 repairs over a session, each physically finished before the next
  // batch (the last batch written, the others reported unwritten): the limit
  // bounds repairs still waiting, not those whose write is over.
  Repairs fast("C 0 50000000 100000 100000000 0 38 1200 1 1111 0");
  Flow& flow = fast.flow;
  const int64_t original = fast.RetainOriginal();
  int written = 0;
  while (written < 4'097) {
    const int batch = std::min(64, 4'097 - written);
    std::string line = "E " + flow.Time() + " " + std::to_string(batch);
    std::set<int64_t> ids;
    for (int i = 0; i < batch; ++i) {
      ids.insert(flow.next_id);
      line += fast.RepairFields(original, flow.t + 100'000'000);
    }
    flow.bridge.Run(line);
    fast.ReleaseAndWrite(ids, /*written=*/batch < 64);
    written += batch;
  }
  EXPECT_EQ(flow.bridge.Ok("Z " + flow.Time())["trackedRepairAttempts"], 0);
}

}  // namespace
}  // namespace tavric_googcc::testing
