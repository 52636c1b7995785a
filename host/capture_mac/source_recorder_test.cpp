// The chain's recovery owner writes its episodes and taken key requests into
// the source recorder while one is installed, and nothing once it is removed.
#include "host/capture_mac/source_recorder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/recovery_publication/owner.h"
#include "host/recovery_publication/selection.h"

namespace tavric_host::capture_mac::source_recorder {
namespace {

namespace rp = recovery_publication;
using Row = std::array<std::uint64_t, 6>;

// Keeps every event as one row in arrival order, kind first and source second, so a test can
// compare whole rows.
class RowsRecorder final : public Recorder {
 public:
  std::uint64_t retain(std::uint32_t, std::uint32_t, std::uint64_t, std::uint32_t, std::uintptr_t) override {
    // The interface requires a non-zero lease.
    return 1;
  }
  void release(std::uint64_t) override {}
  void event(std::uint64_t kind, std::uint64_t source, std::uint64_t a, std::uint64_t b, std::uint64_t c,
             std::uint64_t d) override {
    std::lock_guard lock(mutex);
    rows.push_back({kind, source, a, b, c, d});
  }
  std::mutex mutex;
  std::vector<Row> rows;
};

TEST(SourceRecorderRecovery, EpisodesAndTakenKeysAreRecordedWhileInstalled) {
  auto recorder = std::make_shared<RowsRecorder>();
  // Must come before the request below, or its episode would find no recorder. The test keeps its
  // own reference, so the rows outlive the removal.
  install(recorder);
  const auto owner = rp::Owner::make();
  // The 9 returned here and the requester's 3 come back in the expected rows as their fifth and
  // third values.
  const auto decision = owner.request_for_source([] { return 9; }, rp::RecoveryRequester{std::nullopt, 3, false},
                                                 rp::KeyframeReason::SubscriberJoin, {});
  ASSERT_EQ(decision.kind, rp::Decision::Kind::Full);
  // The owner assigns the serial, so the test reads it back instead of assuming a number.
  const std::uint64_t serial = owner.view().current->serial;
  auto taken = owner.take_key_request(9).second;
  ASSERT_TRUE(taken);
  install(nullptr);
  // Off again: a later episode reaches no one.
  EXPECT_EQ(owner
                .request_for_source([] { return 10; }, rp::RecoveryRequester{std::nullopt, 3, false},
                                    rp::KeyframeReason::SubscriberJoin, {})
                .kind,
            rp::Decision::Kind::Full);
  // Takes the lock event() writes under before reading the rows.
  std::lock_guard lock(recorder->mutex);
  // Comparing the whole vector checks order and count too: a row for the later request with 10
  // would make it fail.
  EXPECT_EQ(recorder->rows,
            (std::vector<Row>{{RECOVERY_EPISODE, 0, 3, serial, 9, 0}, {RECOVERY_KEY_TAKEN, 0, 3, serial, 9, 0}}));
}

}  // namespace
}  // namespace tavric_host::capture_mac::source_recorder
