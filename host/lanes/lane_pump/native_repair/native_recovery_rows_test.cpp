// The repair history's recovery diagnostics: what it knew of each number,
// the snapshot it logs before a key-recovery decision prunes its queue, and
// nothing at all with the timing switch off.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_repair_history::recovery_rows {
namespace {

namespace rt = platform::runtime;
namespace rd = recovery_diagnostic;
using namespace std::chrono_literals;
using Ok = std::expected<void, std::string>;

constexpr std::uint32_t kSsrc = 0x5150;

rtp::Packet original(std::uint16_t seq) {
  rtp::Packet p;
  p.header = {.payload_type = 112, .sequence_number = seq, .timestamp = 9000u + seq, .ssrc = kSsrc};
  p.payload = rtp::share({1, 2, 3});
  return p;
}

class Lease final : public OwnedLease {
 public:
  explicit Lease(std::uint16_t seq) : seq_(seq) {}
  std::uint32_t ssrc() const override { return kSsrc; }
  std::uint16_t sequence() const override { return seq_; }
  std::uint32_t timestamp() const override { return 9000u + seq_; }
  rt::Task<Ok> retire(bool) override { co_return Ok{}; }
  void abandon(std::string) override {}
  std::expected<std::int64_t, std::string> deadline(Instant) const override { return 0; }
  rt::Task<std::expected<RepairVerdict, std::string>> write_repair(LeaseRepair) override { co_return RepairRetired{}; }

 private:
  std::uint16_t seq_;
};

TEST(NativeRecoveryRows, ARowSaysWhatTheHistoryStillKnows) {
  NativeRepairHistory history(true, nullptr, std::nullopt);
  const auto t0 = rt::Instant{} + 5s;
  history.insert_written(original(10), t0);
  const rd::PacketRow kept = history.diagnostic_packet(10, t0 + 1s, 1s);
  EXPECT_EQ(kept.ssrc, kSsrc);
  EXPECT_EQ(kept.rtp_timestamp, 9010u);
  EXPECT_EQ(kept.original_rtp_bytes, original(10).marshal_size());
  EXPECT_EQ(kept.age_us, 1'000'000u);
  EXPECT_FALSE(kept.would_prune) << "aged exactly the bound";
  EXPECT_TRUE(history.diagnostic_packet(10, t0 + 1s + 1us, 1s).would_prune);

  const rd::PacketRow gone = history.diagnostic_packet(11, t0 + 1s, 1s);
  EXPECT_FALSE(gone.ssrc || gone.rtp_timestamp || gone.original_rtp_bytes || gone.age_us);
  EXPECT_EQ(gone.bound_us, 1'000'000u);
  EXPECT_FALSE(gone.would_prune);

  std::set<std::uint16_t> pending;
  for (std::uint16_t s = 0; s < 300; ++s) pending.insert(static_cast<std::uint16_t>(1000 + s));
  const rd::Snapshot snapshot = history.diagnostic_snapshot(pending, t0, 1s);
  EXPECT_EQ(snapshot.pending_count, 300u);
  EXPECT_EQ(snapshot.pending.size(), 256u);
  EXPECT_EQ(snapshot.pending_omitted, 44u);
  EXPECT_EQ(snapshot.pending.front().seq, 1000);
  EXPECT_EQ(snapshot.pending.back().seq, 1255);
  EXPECT_FALSE(snapshot.key_in_delivery.has_value()) << "a history without a recovery flag";
}

struct StaleRun {
  std::vector<std::string> snapshots;
  std::size_t rejected_kept = 0;
};

// How the history came to hold its originals: under the controller's lease,
// released by the controller (its lease retired at once, the history keeps
// the only copy), or paced and written by the pump itself.
enum class Held { Owned, Released, Local };

StaleRun stale_turn(bool timing, Held held = Held::Owned) {
  const platform::env::Switch<bool>::ScopedOverride switched(rd::kTimingSwitch, timing);
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  StaleRun run;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([](StaleRun& run, Held held) -> rt::Task<void> {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    NativeRepairHistory history(true, flag, std::nullopt);
    const auto t0 = rt::now();
    for (std::uint16_t s = 0; s < 4; ++s) {
      switch (held) {
        case Held::Owned:
          EXPECT_TRUE(co_await history.push_written_owned(original(s), t0, std::make_unique<Lease>(s)));
          break;
        case Held::Released: history.insert_released(original(s), t0); break;
        case Held::Local: history.insert_written(original(s), t0); break;
      }
    }
    const auto now = t0 + 3s;
    const native_fec::RepairRttSnapshot rtt{.route_generation = 1, .rtt = std::nullopt};
    EXPECT_TRUE(history.reject_stale(1, now, rtt, true));
    EXPECT_TRUE(history.reject_stale(2, now, rtt, true));
    run.rejected_kept = history.recorder().rejected_kept();
    std::set<std::uint16_t> pending{1, 2, 700};
    const KeyGate gate{.keyframe_pending = [] { return false; }, .request_stale_key = [] { return true; }};
    EXPECT_TRUE(history.recover_at(pending, &gate, now));
    EXPECT_EQ(pending, (std::set<std::uint16_t>{700})) << "the decision pruned as before";
    (void)co_await history.clear_for_sender();
  }(run, held));
  platform::log::testing::reset_global();
  for (const auto& e : log->events()) {
    if (!e.payload.starts_with("native recovery before pruning")) continue;
    const auto open = e.payload.find('{');
    const auto close = e.payload.rfind('}');
    if (open != std::string::npos && close != std::string::npos) {
      run.snapshots.push_back(e.payload.substr(open, close - open + 1));
    }
  }
  return run;
}

nlohmann::json unquoted(const std::string& text) {
  // The log quotes a text field: undo its escapes.
  std::string json;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    json.push_back(text[i]);
  }
  return nlohmann::json::parse(json);
}

TEST(NativeRecoveryRows, AKeyRecoveryDecisionLogsWhatWasPendingBeforeItPruned) {
  const StaleRun on = stale_turn(true);
  EXPECT_EQ(on.rejected_kept, 2u);
  ASSERT_EQ(on.snapshots.size(), 1u);
  const auto j = unquoted(on.snapshots[0]);
  EXPECT_EQ(j["pending_count"], 3);
  ASSERT_EQ(j["pending"].size(), 3u);
  EXPECT_EQ(j["pending"][0]["seq"], 1);
  EXPECT_EQ(j["pending"][0]["would_prune"], true);
  EXPECT_TRUE(j["pending"][2]["ssrc"].is_null()) << "700 was never written";
  EXPECT_EQ(j["rejected"].size(), 2u);
  EXPECT_EQ(j["key_in_delivery"], false);
  EXPECT_EQ(j["producer_pending"], false);
  EXPECT_EQ(j["event"], 1);

  const StaleRun off = stale_turn(false);
  EXPECT_EQ(off.rejected_kept, 0u);
  EXPECT_TRUE(off.snapshots.empty());
}

// The session's pump retires each original's lease as soon as the controller
// has written it and keeps the only copy: those originals are the
// controller's too, and a stale turn over them is recorded as over leased
// ones. A history the pump paced itself records nothing (no controller rows
// to join with).
TEST(NativeRecoveryRows, OriginalsTheControllerReleasedAreRecordedAsOwned) {
  struct Case {
    Held held;
    std::size_t rows;
    std::size_t snapshots;
  };
  for (const Case& c : {Case{Held::Owned, 2, 1}, Case{Held::Released, 2, 1}, Case{Held::Local, 0, 0}}) {
    const StaleRun run = stale_turn(true, c.held);
    EXPECT_EQ(run.rejected_kept, c.rows) << static_cast<int>(c.held);
    ASSERT_EQ(run.snapshots.size(), c.snapshots) << static_cast<int>(c.held);
    if (c.snapshots == 0) continue;
    const auto j = unquoted(run.snapshots[0]);
    EXPECT_EQ(j["rejected"].size(), 2u);
    EXPECT_EQ(j["pending"][0]["rtp_timestamp"], 9001) << "the released copy is what the row reads";
  }
}

TEST(NativeRecoveryRows, AReleasedOriginalStopsCountingOnceEvictedOrCleared) {
  NativeRepairHistory history(true, nullptr, std::nullopt);
  const auto t0 = rt::Instant{} + 5s;
  history.insert_released(original(0), t0);
  EXPECT_TRUE(history.holds_owned());
  // The bound pushes the released original out behind locally written ones.
  for (std::uint16_t s = 1; s <= kHistoryLimit; ++s) history.insert_written(original(s), t0);
  EXPECT_EQ(history.find(0), nullptr);
  EXPECT_FALSE(history.holds_owned());

  history.insert_released(original(5000), t0);
  history.clear();
  EXPECT_FALSE(history.holds_owned());
  // A number written again locally is no longer the controller's.
  history.insert_released(original(7), t0);
  history.insert_written(original(7), t0);
  EXPECT_FALSE(history.holds_owned());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_repair_history::recovery_rows
