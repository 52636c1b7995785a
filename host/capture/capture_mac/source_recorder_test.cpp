#include "host/capture/capture_mac/source_recorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/capture_mac/testing/row_recorder.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/policy/recovery_publication/selection.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::capture_mac::source_recorder {
namespace {

using CountingRecorder = capture_mac::testing::RowRecorder;

// The recorder comes up once per process, only for exactly "1", and a
// factory that cannot start its worker leaves it off with a warning.
TEST(SourceRecorderInit, CreatedOnceOnlyWhenAskedFor) {
  struct Case {
    const char* name;
    bool on;
    bool factory;
    bool factory_fails;
    bool installed;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"switch off", false, true, false, false, false},
      {"on, recorder made", true, true, false, true, false},
      {"on, worker failed", true, true, true, false, true},
      {"on, no recorder module", true, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    platform::env::Switch<bool>::ScopedOverride on(recorder_switch(), c.on);
    int made = 0;
    Factory factory;
    if (c.factory) {
      factory = [&]() -> std::expected<std::shared_ptr<Recorder>, std::string> {
        ++made;
        if (c.factory_fails) return std::unexpected(std::string("spawn failed"));
        return std::make_shared<CountingRecorder>();
      };
    }
    // Whatever initialize makes stays for this case only.
    const testing::ScopedRecorder none(nullptr);
    testing::forget_initialized();
    initialize(factory);
    initialize(factory);  // once per process
    EXPECT_EQ(made, c.on && c.factory ? 1 : 0);
    EXPECT_EQ(enabled(), c.installed);
    EXPECT_EQ(log->count("source recorder worker unavailable; recorder disabled"), c.warned ? 1u : 0u);
    platform::log::testing::reset_global();
  }
}

TEST(SourceRecorderInit, ContentIsAnEventOfItsSource) {
  auto recorder = std::make_shared<CountingRecorder>();
  content(3, 44, 900, 1, 2);  // off: dropped
  {
    const testing::ScopedRecorder scoped(recorder);
    content(3, 44, 900, 1, 2);
  }
  content(3, 44, 900, 1, 2);  // off again
  ASSERT_EQ(recorder->rows.size(), 1u);
  EXPECT_EQ(recorder->rows[0], (std::vector<std::uint64_t>{CONTENT, 3, 44, 900, 1, 2}));
}

// The chain's recovery owner, made with the recorder's forward, writes its
// episodes and taken key requests into the process's recorder while there is
// one, and nothing once it is gone.
TEST(SourceRecorderInit, RecoveryEpisodesAndTakenKeysAreEventsWhileInstalled) {
  namespace rp = recovery_publication;
  auto recorder = std::make_shared<CountingRecorder>();
  auto scoped = std::make_optional<testing::ScopedRecorder>(recorder);
  const auto owner = rp::Owner::make(recovery_forward());
  const rp::RecoveryRequester requester{std::nullopt, 3, false};
  ASSERT_EQ(owner.request_for_source([] { return 9; }, requester, rp::KeyframeReason::SubscriberJoin, {}).kind,
            rp::Decision::Kind::Full);
  const std::uint64_t serial = owner.view().current->serial;
  auto taken = owner.take_key_request(9).second;
  ASSERT_TRUE(taken);
  scoped.reset();
  EXPECT_EQ(owner.request_for_source([] { return 10; }, requester, rp::KeyframeReason::SubscriberJoin, {}).kind,
            rp::Decision::Kind::Full);
  // The rows read as the report names them: source = stream id, then serial and generation.
  EXPECT_EQ(recorder->rows, (std::vector<std::vector<std::uint64_t>>{{RECOVERY_EPISODE, 3, serial, 9, 0, 0},
                                                                     {RECOVERY_KEY_TAKEN, 3, serial, 9, 0, 0}}));
}

}  // namespace
}  // namespace tavric_host::capture_mac::source_recorder
