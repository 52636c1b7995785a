// A release whose pacer lets several packets go in one pass: the pump hands
// it what a pass may take instead of one original at a time, keeps up with
// an encoder at the target rate, and still never has more than the window
// in the pacer's hands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "host/capture/lane_pump/native_pump/local_pump.h"
#include "host/capture/lane_pump/native_pump/original_release.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;

constexpr std::uint32_t kTargetBps = 4'000'000;
constexpr auto kPass = 5ms;
constexpr double kBurstPasses = 8;
// UDP/IP and the SRTP tag on each packet, as the pacer charges them.
constexpr std::uint64_t kOverhead = 38;

// The controller's pacer as the pump meets it: a pass every 5 ms writes, in
// the order handed over, what its budget lets go (1.1 x the encoder target,
// as the controller paces once feedback flows); the budget saves at most
// the controller's 40 ms burst interval, and the last packet of a pass may
// take it below zero, as a media debt does. A packet handed over between passes waits for
// the next. `discard_at` (1-based) is discarded when its pass comes.
class PassPacer final : public OriginalRelease {
 public:
  explicit PassPacer(std::size_t window) : window_(window) {}

  std::size_t window() const override { return window_; }
  rt::Task<ReceiptResult> write_original(OriginalScope scope, const rtp::Packet& packet) override {
    auto receiver = queue(std::move(scope), packet);
    auto got = co_await std::move(receiver);
    if (!got) co_return std::unexpected(std::string("pacer gone"));
    co_return std::move(*got);
  }
  rt::Task<std::expected<std::unique_ptr<PendingOriginal>, PumpError>> hand_original(
      OriginalScope scope, const rtp::Packet& packet) override {
    co_return std::unique_ptr<PendingOriginal>(std::make_unique<Waiting>(queue(std::move(scope), packet)));
  }

  // Runs the passes until aborted.
  rt::Task<void> run() {
    const double per_pass = 1.1 * kTargetBps / 8.0 * std::chrono::duration<double>(kPass).count();
    for (;;) {
      co_await rt::sleep(kPass);
      budget_ = std::min(budget_ + per_pass, kBurstPasses * per_pass);
      std::uint64_t pass_bytes = 0;
      while (!queue_.empty() && budget_ > 0) {
        Entry e = std::move(queue_.front());
        queue_.pop_front();
        ++seen_;
        if (seen_ == discard_at) {
          (void)e.answer.send(OriginalReceipt(OriginalDiscarded{}));
          continue;
        }
        const auto bytes = e.packet.marshal_size() + kOverhead;
        budget_ -= static_cast<double>(bytes);
        pass_bytes += bytes;
        written.push_back(e.packet.header.sequence_number);
        (void)e.answer.send(OriginalReceipt(OriginalWritten{e.packet}));
      }
      max_pass_bytes = std::max(max_pass_bytes, pass_bytes);
    }
  }

  std::size_t discard_at = 0;
  std::vector<std::uint16_t> written;
  std::uint64_t max_pass_bytes = 0;
  // The most originals handed over and not yet answered.
  std::size_t max_held = 0;

 private:
  struct Entry {
    rtp::Packet packet;
    rt::oneshot::Sender<ReceiptResult> answer;
  };
  class Waiting final : public PendingOriginal {
   public:
    explicit Waiting(rt::oneshot::Receiver<ReceiptResult> rx) : rx_(std::move(rx)) {}
    rt::Task<ReceiptResult> receipt() override {
      auto got = co_await std::move(rx_);
      if (!got) co_return std::unexpected(std::string("pacer gone"));
      co_return std::move(*got);
    }

   private:
    rt::oneshot::Receiver<ReceiptResult> rx_;
  };

  rt::oneshot::Receiver<ReceiptResult> queue(OriginalScope, const rtp::Packet& packet) {
    auto [tx, rx] = rt::oneshot::channel<ReceiptResult>();
    queue_.push_back(Entry{packet, std::move(tx)});
    max_held = std::max(max_held, queue_.size());
    return std::move(rx);
  }

  std::size_t window_;
  std::deque<Entry> queue_;
  std::size_t seen_ = 0;
  double budget_ = 0;
};

struct NullTrack final : NativeRtpWriter {
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet&) const override {
    co_return std::expected<void, PumpError>{};
  }
};

video_au::BaseAu encoded_unit(std::size_t bytes, bool key, rt::Instant at, std::uint32_t fid) {
  std::vector<std::uint8_t> b{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  b.resize(4 + bytes, 0x22);
  video_au::BaseAu u;
  u.data = media_core::frame::SharedBytes(std::move(b));
  u.kind = key ? wire::KIND_KEY : wire::KIND_DELTA;
  u.sample_time = at;
  u.fid = fid;
  u.codec = "avc1.64001f";
  return u;
}

struct PacedRig {
  std::pair<rt::broadcast::Sender<video_au::BaseAu>, rt::broadcast::Receiver<video_au::BaseAu>> ch =
      rt::broadcast::channel<video_au::BaseAu>(4);
  native_rtp_ingress::PacedIngress ingress{std::move(ch.second)};
  std::shared_ptr<PassPacer> pacer;
  std::unique_ptr<LocalPump> pump;
  explicit PacedRig(std::size_t window) : pacer(std::make_shared<PassPacer>(window)) {
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                       .writer = std::make_shared<NullTrack>(),
                       .target_bps = [] { return kTargetBps; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .release = pacer};
    pump = LocalPump::create(std::move(deps), ingress).value();
  }
};

// 30 units a second for `seconds`, each a thirtieth of the target; the
// ingress's queue length when each is sent.
rt::Task<std::vector<std::size_t>> encode(rt::broadcast::Sender<video_au::BaseAu> tx,
                                          native_rtp_ingress::PacedIngress* ingress, int seconds) {
  std::vector<std::size_t> queued;
  const auto t0 = rt::now();
  const std::size_t bytes = kTargetBps / 8 / 30;
  for (int i = 0; i < 30 * seconds; ++i) {
    const auto at = t0 + std::chrono::microseconds(std::int64_t{i} * 1'000'000 / 30);
    co_await rt::sleep_until(at);
    queued.push_back(ingress->queued_entries());
    (void)tx.send(encoded_unit(bytes, i == 0, at, static_cast<std::uint32_t>(i + 1)));
  }
  co_return queued;
}

// An encoder at the target rate, for four simulated seconds: with one
// original in the pacer's hands at a time each pass finds one packet and
// the units pile up in the ingress; with the window the queue stays short,
// and no pass writes more than its budget (what the burst interval saved)
// and one packet.
TEST(HandedWindow, ThePumpKeepsUpWithAnEncoderAtTheTargetOnlyWithAWindow) {
  struct Case {
    std::size_t window;
    bool keeps_up;
  };
  for (const Case c : {Case{1, false}, Case{8, true}}) {
    SCOPED_TRACE("window " + std::to_string(c.window));
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      PacedRig rig(c.window);
      auto passes = rt::AbortOnDrop<void>(rt::spawn(rig.pacer->run()));
      auto encoder = rt::spawn(encode(std::move(rig.ch.first), &rig.ingress, 4));
      EXPECT_TRUE(co_await rig.pump->run());
      auto queued = co_await encoder;
      if (!queued || queued->size() != 120u) {
        ADD_FAILURE() << "encoder did not run through";
        co_return;
      }
      // Queue lengths over the second and the fourth second.
      const auto at_1s = *std::max_element(queued->begin() + 15, queued->begin() + 30);
      const auto at_4s = *std::max_element(queued->begin() + 105, queued->end());
      if (c.keeps_up) {
        EXPECT_LE(at_4s, 2u) << "the backlog grew";
        EXPECT_LE(at_4s, at_1s + 1) << "the backlog grew";
      } else {
        EXPECT_GT(at_4s, at_1s + 20) << "one packet a pass kept up after all";
      }
      EXPECT_LE(rig.pacer->max_held, c.window);
      const double per_pass = 1.1 * kTargetBps / 8.0 * std::chrono::duration<double>(kPass).count();
      EXPECT_LE(static_cast<double>(rig.pacer->max_pass_bytes), kBurstPasses * per_pass + 1200 + kOverhead)
          << "a pass went past its budget";
    }(c));
  }
}

// A discard in the middle of the handed originals stops the unit; what was
// handed after it is still answered and settled, and only the numbers past
// the last one on the wire go back to the next unit.
TEST(HandedWindow, ADiscardAmongHandedOriginalsStopsTheUnitAfterTheLastWritten) {
  struct Case {
    std::size_t discard_at;
    std::size_t written_first_unit;
  };
  for (const Case c : {Case{3, 9}, Case{10, 11}}) {
    SCOPED_TRACE("discard " + std::to_string(c.discard_at));
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      PacedRig rig(8);
      rig.pacer->discard_at = c.discard_at;
      auto passes = rt::AbortOnDrop<void>(rt::spawn(rig.pacer->run()));
      const auto t0 = rt::now();
      (void)rig.ch.first.send(encoded_unit(std::size_t{12} * 1186, true, t0, 1));
      { auto closing = std::move(rig.ch.first); }
      EXPECT_TRUE(co_await rig.pump->run());
      const auto& w = rig.pacer->written;
      // What was handed after the discard the pacer wrote all the same: the
      // wire has a gap at the discarded one, the packets never handed are
      // withheld.
      EXPECT_EQ(rig.pump->counters().withheld_units, 1u);
      EXPECT_EQ(w.size(), c.written_first_unit);
      EXPECT_EQ(rig.pump->counters().packets, w.size()) << "every written original is settled";
      for (std::size_t k = 1; k < w.size(); ++k) {
        EXPECT_EQ(static_cast<std::uint16_t>(w[k] - w[0]), k < c.discard_at - 1 ? k : k + 1) << k;
      }
      EXPECT_LE(rig.pacer->max_held, std::size_t{8});
    }(c));
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
