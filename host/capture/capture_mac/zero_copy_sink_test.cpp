/*
 * Checks the sink's two switches, the state that passes or does not pass from one build to the
 * next, and the one-place chroma slot. The fixture tests call build with a stream number, often
 * twice, and compare the sinks. Values stored through the first sink show up in the second when
 * they belong to the producer, which outlives a build until restart_producer is called. The log is
 * replaced for each fixture test, so reported lines can be counted.
 */
#include "host/capture/capture_mac/zero_copy_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

namespace cv = platform::mac::corevideo;
namespace env = platform::env;

// The two switches read the same value differently. The trace is on whenever a value is set, while
// the gate switch stays off for "0" and for bytes that are not valid text.
TEST(ZcSinkSwitches, RulesAsRead) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool trace;
    bool no_gate;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, false, false},
      {"0", "0", true, false},  // the trace is on by presence alone
      {"empty", "", true, true},
      {"1", "1", true, true},
      {"other text", "yes", true, true},
      {"not text", std::string("\xff\xfe"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const env::Value v = env::Value::of(c.value);
    EXPECT_EQ(testing::vt_trace_rule(v), c.trace);
    EXPECT_EQ(testing::chroma_no_gate_rule(v), c.no_gate);
  }
}

TEST(ZcSinkSwitches, ScopedOverrideRestores) {
  const bool trace = vt_trace();
  const bool no_gate = chroma_no_gate();
  {
    // Overriding with the opposite of the current values makes the test meaningful whatever the
    // environment it runs in has set.
    testing::ScopedSwitches s(!trace, !no_gate);
    EXPECT_EQ(vt_trace(), !trace);
    EXPECT_EQ(chroma_no_gate(), !no_gate);
  }
  EXPECT_EQ(vt_trace(), trace);
  EXPECT_EQ(chroma_no_gate(), no_gate);
}

class ZcSinkState : public capture_mac::testing::SinkFixture {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  // The receiver is installed globally, so without this later tests would go on logging into it.
  void TearDown() override { platform::log::testing::reset_global(); }
  // A running total over the whole test, across all builds made in it.
  std::size_t state_lines() const { return log_->count("Tavric capture output state"); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

// The statuses 0, 0, 2, 2, 0 give three lines, since only a status that differs from the previous
// one is reported. The return to 0 counts again because the comparison is with the last status,
// not with all those seen.
TEST_F(ZcSinkState, FrameStateIsReportedOncePerChange) {
  auto first = build(1);
  first->callback.report_frame_state(0);
  first->callback.report_frame_state(0);
  EXPECT_EQ(state_lines(), 1u);
  first->callback.report_frame_state(2);  // blank
  first->callback.report_frame_state(2);
  EXPECT_EQ(state_lines(), 2u);
  first->callback.report_frame_state(0);  // a complete frame after a blank one
  EXPECT_EQ(state_lines(), 3u);
  EXPECT_EQ(log_->events().back().target, "tavric_support");
  EXPECT_EQ(log_->lines().back(), "Tavric capture output state stream=1 sck_frame_status=0");

  // A new build always reports its first state, even the same one.
  auto second = build(2);
  second->callback.report_frame_state(0);
  EXPECT_EQ(state_lines(), 4u);
  EXPECT_EQ(log_->lines().back(), "Tavric capture output state stream=2 sck_frame_status=0");
}

TEST_F(ZcSinkState, RebuildKeepsProducerCountersAndRenewsBuildBooks) {
  auto first = build(1);
  // The counters get values other than 0, so a carried-over counter cannot be mistaken for a fresh
  // one.
  first->fid->store(41);
  first->last_base_fid->store(40);
  first->callback.last_chroma_fid->store(39);
  first->pending_rkey->store(40);
  first->ltr_tokens->emplace_back(7, 40);
  first->mask_by_fid->emplace(40, std::make_pair(std::nullopt, false));
  first->base_produced->store(12);

  auto second = build(2);
  // fetch_add returns the value before the addition, so the second build goes on with exactly the
  // 41 stored above.
  EXPECT_EQ(second->fid->fetch_add(1), 41u);  // fids run on across rebuilds
  EXPECT_EQ(second->last_base_fid->load(), 40u);
  EXPECT_EQ(second->callback.last_chroma_fid->load(), 39u);
  EXPECT_EQ(second->base_produced->load(), 12u);
  EXPECT_EQ(second->diag, first->diag);
  EXPECT_EQ(second->pending_rkey->load(), base_au_sink::NO_RKEY);
  EXPECT_TRUE(second->ltr_tokens->empty());
  EXPECT_TRUE(second->mask_by_fid->empty());
  EXPECT_NE(second->base_encoder.startup_au, first->base_encoder.startup_au);
  EXPECT_EQ(second->callback.support_frame_state.load(), NO_FRAME_STATE);

  // A restarted producer begins again at 0.
  restart_producer();
  EXPECT_EQ(build(3)->fid->load(), 0u);
}

TEST_F(ZcSinkState, OutputSinksShareTheBuildBooks) {
  auto sink = build(1);
  auto items = sink->sink_items(std::make_shared<encoder_lifecycle::EncoderOutputLease>(), 0);
  // Written through the items and read back through the sink, which shows that both refer to the
  // same books and not to copies.
  items.tokens->emplace_back(5, 9);
  items.rkey->store(9);
  EXPECT_EQ(sink->ltr_tokens->size(), 1u);
  EXPECT_EQ(sink->pending_rkey->load(), 9u);
  EXPECT_EQ(items.masks, sink->mask_by_fid);
  EXPECT_EQ(items.built_gen, sink->built_gen);
}

TEST_F(ZcSinkState, RetiredOnceTheIncarnationMoves) {
  auto sink = build(1);
  EXPECT_FALSE(sink->retired());
  // Moving the incarnation retires the sink built before it, while the build made afterwards
  // starts from the new value and is current.
  producer().output_proof->callback_incarnation.fetch_add(1);
  EXPECT_TRUE(sink->retired());
  EXPECT_FALSE(build(2)->retired());
}

TEST_F(ZcSinkState, WeakSelfEndsWithTheSink) {
  auto sink = build(1);
  std::weak_ptr<ZcSink> me = sink->me;
  EXPECT_EQ(me.lock(), sink);
  // The pointer expires only if this was the last strong reference, so neither the fixture nor the
  // sink itself may hold one.
  sink.reset();
  EXPECT_TRUE(me.expired());
}

TEST_F(ZcSinkState, VerifyFollowsTheBuildSwitch) {
  EXPECT_TRUE(build(1)->callback.verify.has_value());
  // The callback edits the build settings before the sink is made from them.
  EXPECT_FALSE(build(2, [](Build& b) { b.verify = false; })->callback.verify.has_value());
}

TEST(ChromaSlot, LatestWinsAndReleasesTheReplacedSurface) {
  auto older = cv::make(16, 16, cv::kPixelFormat32BGRA, {.surface_backed = true});
  auto newer = cv::make(16, 16, cv::kPixelFormat32BGRA, {.surface_backed = true});
  ASSERT_TRUE(older && newer);
  // Measured rather than assumed, because only the changes in the count matter here.
  const std::uint64_t older_refs = cv::retain_count(older->get());
  ChromaSlot slot;
  slot.put(pixels::RetainedPixelBuffer::retain(older->get(), 1, 0), false);
  EXPECT_EQ(cv::retain_count(older->get()), older_refs + 1);
  // Replacing an untaken buffer must drop its reference at once, bringing the count back from
  // older_refs + 1 to older_refs.
  slot.put(pixels::RetainedPixelBuffer::retain(newer->get(), 2, 0), true);
  EXPECT_EQ(cv::retain_count(older->get()), older_refs);
  auto taken = slot.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first.fid, 2u);
  // The flag travels with its buffer: true came with the newer one, false with the older.
  EXPECT_TRUE(taken->second);
  EXPECT_FALSE(slot.has());
  bool stop = true;
  // The slot is empty and no other thread fills it, so the call can return only because the stop
  // condition already holds.
  EXPECT_FALSE(slot.wait_take([&] { return stop; }));
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_sink
