#include "host/capture/capture_mac/first_key_poll.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/capture/capture_mac/encoder_lifecycle.h"
#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/encode/encode_vt_mac/loss_book.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

using encoder_lifecycle::EncoderOutputLease;

class FirstKeyPoll : public capture_mac::testing::SinkFixture {
 protected:
  void SetUp() override {
    lease_->losses = losses_;
    sink_ = build(0, [&](Build& b) { b.fullres_output = lease_; });
    chain_->set_zc_sink(sink_);
    lease_->key_owed.store(true);
    queue_->run_until(1'000'000);
  }
  std::shared_ptr<encode_vt_mac::LossBook> losses_ = std::make_shared<encode_vt_mac::LossBook>();
  std::shared_ptr<EncoderOutputLease> lease_ = std::make_shared<EncoderOutputLease>();
  std::shared_ptr<ZcSink> sink_;
};

// However often the encode path asks, one poll is out per lease; it keeps
// polling while the key is owed and stops once it is not.
TEST_F(FirstKeyPoll, OnePollAtATimeUntilTheKeyIsNoLongerOwed) {
  const std::size_t before = queue_->pending();
  schedule_first_key_poll(*sink_);
  queue_->run_until(1'050'000);
  schedule_first_key_poll(*sink_);  // within 100 ms of the first
  EXPECT_EQ(queue_->pending(), before + 1);
  queue_->run_until(1'099'999);
  EXPECT_TRUE(lease_->poll_pending.load()) << "not before its 100 ms";
  queue_->run_until(1'100'000);
  EXPECT_EQ(queue_->pending(), before + 1) << "still owed: the poll schedules the next";
  lease_->key_owed.store(false);
  queue_->run_until(1'200'000);
  EXPECT_EQ(queue_->pending(), before);
  EXPECT_FALSE(lease_->poll_pending.load());
  schedule_first_key_poll(*sink_);
  EXPECT_EQ(queue_->pending(), before) << "a lease that owes nothing is not polled";
}

// A forced key the encoder reported lost is opened again, so the next
// submission may force one; a forced key still in flight is left alone.
TEST_F(FirstKeyPoll, ALostForcedKeyMayBeForcedAgain) {
  struct Case {
    bool lost;
    std::uint64_t after;
  };
  for (const Case c : {Case{true, EncoderOutputLease::FORCE_NEXT}, Case{false, 13}}) {
    SCOPED_TRACE(c.lost ? "lost" : "in flight");
    losses_->clear(0xABC);
    lease_->session.store(0xABC);
    lease_->forced_plus_one.store(13);  // fid 12 was forced
    if (c.lost) losses_->note_lost(0xABC, 12);
    schedule_first_key_poll(*sink_);
    queue_->run_until(queue_->now_us() + 100'000);
    EXPECT_EQ(lease_->forced_plus_one.load(), c.after);
  }
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_sink
