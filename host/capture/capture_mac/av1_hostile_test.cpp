// The AV1 worker loop on its own thread against a hostile capture side:
// random stagings (some asking keys), codec switches through the output
// fence, frame-rate changes and source bumps, with the real SVT backend.
// Every staged key is encoded as a key or handed back (refused, or dropped
// because the codec moved on); no AV1 unit reaches the wire while another
// codec is in force, and the first after a switch back is a key. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/capture_mac/av1.h"
#include "host/capture/capture_mac/av1_svt_backend.h"
#include "host/capture/capture_mac/testing/forwarding_av1_backend.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/encode/av1_worker/worker.h"
#include "host/media/wire/wire.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::capture_mac::av1 {
namespace {

using capture_mac::testing::test_chains;

namespace broadcast = platform::runtime::broadcast;
namespace frame = media_core::frame;

constexpr std::uint64_t kTakeIntervalUs = 2'000;
// Units on the wire that mark a codec switch, sent under the fence's lock.
constexpr std::string_view kAwayMark = "mark:away";
constexpr std::string_view kBackMark = "mark:av1";

frame::Frame small_frame(std::uint32_t n) {
  constexpr std::uint32_t kSide = 64;
  std::vector<std::uint8_t> px(std::size_t{kSide} * 4 * kSide);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + std::size_t{n} * 13);
  frame::Frame f;
  f.width = kSide;
  f.height = kSide;
  f.stride = kSide * 4;
  f.pixels = frame::SharedBytes(std::move(px));
  f.capture_wallclock_us = frame::wallclock_us();
  return f;
}

// One event of the run, in the order a shared counter gives.
struct Seen {
  std::uint64_t seq = 0;
  std::uint32_t fid = 0;
  bool key = false;
  bool accepted = false;
};

class HostileAdapter final : public av1_worker::Av1LoopAdapter {
 public:
  HostileAdapter(std::shared_ptr<chain::CaptureChain> chain, std::shared_ptr<std::atomic<std::uint32_t>> fid,
                 std::atomic<std::uint64_t>& seq)
      : chain_(std::move(chain)), fid_(std::move(fid)), seq_(seq) {}

  av1_worker::Av1Slot& slot() override { return slot_; }
  std::optional<av1_worker::Av1Work> accept_staged(av1_worker::Av1Work work) override {
    const bool ok = chain_->hints().av1_owns_wire();
    {
      std::lock_guard lock(mu_);
      taken_.push_back({seq_.fetch_add(1) + 1, work.fid, work.want_kf, ok});
    }
    taken_cv_.notify_all();
    if (!ok) return std::nullopt;
    return work;
  }
  std::uint64_t current_generation() override { return chain_->generation(); }
  bool producer_live() override { return live.load(); }
  bool codec_current() override { return chain_->hints().av1_owns_wire(); }
  void clear_retained() override {
    std::lock_guard lock(mu_);
    retained_.reset();
  }
  std::uint64_t last_stage_us() override { return last_stage_.load(); }
  void set_last_stage_us(std::uint64_t us) override { last_stage_.store(us); }
  std::uint64_t take_interval_us(const frame::Frame&) override { return kTakeIntervalUs; }
  std::uint64_t now_us() override { return frame::wallclock_us(); }
  std::optional<av1_worker::RetainedAv1Still> retained() override {
    std::lock_guard lock(mu_);
    if (!retained_) return std::nullopt;
    return av1_worker::RetainedAv1Still{retained_->second, retained_gen_, retained_->first.capture_wallclock_us,
                                        std::nullopt};
  }
  std::optional<frame::Frame> readback(const av1_worker::RetainedAv1Still& still) override {
    std::lock_guard lock(mu_);
    if (!retained_ || retained_->second != still.source_fid) return std::nullopt;
    return retained_->first;
  }
  std::uint32_t next_fid() override { return fid_->fetch_add(1); }
  std::uint32_t fps() override {
    return std::max<std::uint32_t>(chain_->hints().av1_fps.load(std::memory_order_relaxed), 1);
  }
  av1_worker::GopPolicy gop_policy() override { return chain_av1_gop(*chain_, fps(), false); }

  // The capture callback: stages a frame (asking a key or not), retaining it.
  std::uint32_t capture(bool key) {
    const std::uint32_t fid = fid_->fetch_add(1);
    auto f = small_frame(fid);
    {
      std::lock_guard lock(mu_);
      retained_ = {f, fid};
      retained_gen_ = chain_->generation();
    }
    (void)slot_.stage(key, now_us(), kTakeIntervalUs, last_stage_.load(), [&]() -> std::optional<av1_worker::Av1Work> {
      return av1_worker::Av1Work::normal(fid, std::move(f), key, chain_->generation());
    });
    return fid;
  }
  // Waits until the worker has taken more than `count` works.
  void wait_taken(std::size_t count) {
    std::unique_lock lock(mu_);
    taken_cv_.wait(lock, [&] { return taken_.size() > count; });
  }
  std::size_t taken_count() {
    std::lock_guard lock(mu_);
    return taken_.size();
  }
  std::vector<Seen> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

  std::atomic<bool> live{true};

 private:
  std::shared_ptr<chain::CaptureChain> chain_;
  std::shared_ptr<std::atomic<std::uint32_t>> fid_;
  std::atomic<std::uint64_t>& seq_;
  av1_worker::Av1Slot slot_;
  std::atomic<std::uint64_t> last_stage_{0};
  std::mutex mu_;
  std::condition_variable taken_cv_;
  std::optional<std::pair<frame::Frame, std::uint32_t>> retained_;
  std::uint64_t retained_gen_ = 0;
  std::vector<Seen> taken_;
};

// The SVT backend, noting what it was handed and submitted.
class HostileBackend final : public capture_mac::testing::ForwardingAv1Backend {
 public:
  using ForwardingAv1Backend::ForwardingAv1Backend;
  av1_worker::SubmitOutcome submit(av1_worker::WorkerInput input) override {
    const auto fid = input.fid;
    const bool key = input.want_kf;
    const bool staged = input.kind == av1_worker::WorkerInputKind::Staged;
    auto outcome = inner().submit(std::move(input));
    std::lock_guard lock(mu_);
    if (staged) submitted_.push_back({0, fid, key, outcome.kind == av1_worker::SubmitOutcome::Kind::Submitted});
    return outcome;
  }
  std::vector<Seen> submitted() {
    std::lock_guard lock(mu_);
    return submitted_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> submitted_;
};

TEST(Av1Hostile, StagingsSwitchesRatesAndSourceBumpsLoseNoKeyAndPublishNothingAfterASwitchAway) {
  auto& hints = test_chains()->primary_chain()->hints();
  hints.active_codec.store(chain_api::kActiveCodecAv1);
  hints.av1_fps.store(30);
  hints.target_bitrate.store(300'000);
  { const auto open = hints.av1_fence.begin(0, chain_api::kActiveCodecAv1, false, frame::wallclock_us()); }

  auto chain = std::make_shared<chain::CaptureChain>(
      9, chain::ChainOptions{.hints = test_chains()->primary_chain()->shared_hints()});
  auto channel = broadcast::channel<video_au::BaseAu>(1 << 15);
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto fid = std::make_shared<std::atomic<std::uint32_t>>(1);
  std::atomic<std::uint64_t> seq{0};
  HostileAdapter adapter(chain, fid, seq);
  HostileBackend backend(svt_backend_factory(std::make_shared<tier_select::Av1Ring>())(
      BackendParts{chain, tx, std::make_shared<std::atomic<std::uint64_t>>(0), fid, {}, {}, {}}));
  std::thread worker([&] { av1_worker::run_worker(adapter, backend); });

  std::vector<std::uint32_t> keys_staged;
  std::vector<std::uint64_t> away_seqs;
  std::mt19937 rng(0x5eed);
  std::uint8_t codec = chain_api::kActiveCodecAv1;
  const auto switch_to = [&](std::uint8_t next) {
    const auto guard = hints.av1_fence.begin(codec, next, true, frame::wallclock_us());
    hints.active_codec.store(next);
    if (next != chain_api::kActiveCodecAv1) away_seqs.push_back(seq.fetch_add(1) + 1);
    video_au::BaseAu mark;
    mark.codec = std::string(next == chain_api::kActiveCodecAv1 ? kBackMark : kAwayMark);
    (void)tx.send(std::move(mark));
    codec = next;
  };
  for (int op = 0; op < 400; ++op) {
    const unsigned pick = rng() % 100;
    if (pick < 80) {
      // Half the stagings wait for the worker to take them, the others
      // replace what is staged.
      const bool key = rng() % 16 == 0;
      const bool paced = rng() % 2 == 0;
      const std::size_t before = adapter.taken_count();
      const std::uint32_t staged = adapter.capture(key);
      if (key) keys_staged.push_back(staged);
      if (paced) adapter.wait_taken(before);
    } else if (pick < 88) {
      switch_to(codec == chain_api::kActiveCodecAv1 ? std::uint8_t{0} : chain_api::kActiveCodecAv1);
    } else if (pick < 93) {
      hints.av1_fps.store(std::array<std::uint32_t, 3>{5, 12, 30}[rng() % 3]);
    } else {
      chain->bump_generation();
    }
  }
  adapter.live.store(false);
  adapter.slot().notify();
  worker.join();
  // Leave the fence open, as a fresh process has it.
  { const auto open = hints.av1_fence.begin(codec, chain_api::kActiveCodecAv1, false, frame::wallclock_us()); }
  hints.active_codec.store(0);
  hints.av1_fps.store(0);
  hints.target_bitrate.store(0);

  // Keys: a newer staging inherits the key it replaced, so the first work
  // taken at or after a key's staging asks a key; it is submitted as one or
  // handed back (refused, or accepted just before the codec moved away).
  const auto taken = adapter.taken();
  const auto submitted = backend.submitted();
  const auto left = adapter.slot().take();
  ASSERT_FALSE(keys_staged.empty());
  for (const std::uint32_t key : keys_staged) {
    SCOPED_TRACE(key);
    const auto first = std::find_if(taken.begin(), taken.end(), [&](const Seen& t) { return t.fid >= key; });
    if (first == taken.end()) {
      ASSERT_TRUE(left.has_value()) << "a staged key vanished";
      EXPECT_TRUE(left->work.want_kf) << "the staging left in the slot lost the key it replaced";
      continue;
    }
    EXPECT_TRUE(first->key) << "the work taken after the key (" << first->fid << ") does not ask one";
    if (!first->accepted) continue;  // handed back: AV1 was not the codec
    const auto sub =
        std::find_if(submitted.begin(), submitted.end(), [&](const Seen& s) { return s.fid == first->fid; });
    if (sub != submitted.end()) {
      EXPECT_TRUE(sub->key);
      EXPECT_TRUE(sub->accepted) << "the encoder refused a staged key";
      continue;
    }
    const bool moved_away =
        std::any_of(away_seqs.begin(), away_seqs.end(), [&](std::uint64_t s) { return s > first->seq; });
    EXPECT_TRUE(moved_away) << "an accepted key was neither encoded nor overtaken by a codec switch";
  }

  // The wire: no AV1 unit between a switch away and the next switch back,
  // and the first after a switch back is a key.
  bool away = false;
  bool want_key = false;
  std::size_t av1_units = 0;
  std::size_t marks = 0;
  while (auto u = rx.try_recv()) {
    const std::string codec_name = u->codec.value_or("");
    if (codec_name == kAwayMark || codec_name == kBackMark) {
      ++marks;
      away = codec_name == kAwayMark;
      want_key = !away;
      continue;
    }
    ++av1_units;
    EXPECT_FALSE(away) << "AV1 unit " << u->fid << " published after a switch away";
    if (want_key) EXPECT_EQ(u->kind, wire::KIND_KEY) << "AV1 unit " << u->fid << " opened a switch without a key";
    want_key = false;
  }
  EXPECT_GT(marks, 0u);
  EXPECT_GT(av1_units, 0u);
}

}  // namespace
}  // namespace tavric_host::capture_mac::av1
