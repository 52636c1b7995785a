// A release whose pacer lets several packets go in one pass: the pump hands
// it what a pass may take instead of one original at a time, keeps up with
// an encoder at the target rate, and still never has more than the window
// in the pacer's hands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/original_release.h"
#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "host/lanes/lane_pump/native_pump/testing/release_rig.h"
#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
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
constexpr int kUnits = 27;
constexpr auto kEvery = 150ms;
// UDP/IP and the SRTP tag on each packet, as the pacer charges them.
constexpr std::uint64_t kOverhead = 38;

// The controller's lease on a written original: retiring it takes the
// controller's turn (`turn`), as a retirement command does.
class TurnLease final : public testing::TestLease {
 public:
  // Retirements under way, and the most at once.
  static inline std::size_t retiring = 0;
  static inline std::size_t max_retiring = 0;
  TurnLease(const rtp::Packet& p, std::uint64_t id, rt::Duration turn, std::shared_ptr<std::vector<std::uint64_t>> log)
      : TestLease(p.header, id), turn_(turn), log_(std::move(log)) {}
  rt::Task<std::expected<void, std::string>> retire(bool) override {
    max_retiring = std::max(max_retiring, ++retiring);
    co_await rt::sleep(turn_);
    --retiring;
    log_->push_back(original_id());
    co_return std::expected<void, std::string>{};
  }
  bool empty_padding() const override { return false; }

 private:
  rt::Duration turn_;
  std::shared_ptr<std::vector<std::uint64_t>> log_;
};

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
        last_write = rt::now();
        if (on_wire) on_wire(e.packet.header.sequence_number);
        if (!retire_turn) {
          (void)e.answer.send(OriginalReceipt(OriginalWritten{e.packet}));
          continue;
        }
        auto lease = std::make_unique<TurnLease>(e.packet, written.size(), *retire_turn, retired);
        (void)e.answer.send(OriginalReceipt(OriginalWritten{.packet = e.packet, .lease = std::move(lease)}));
      }
      max_pass_bytes = std::max(max_pass_bytes, pass_bytes);
    }
  }

  std::size_t discard_at = 0;
  // Told each number as it goes out, before its receipt is sent.
  std::function<void(std::uint16_t)> on_wire;
  // Set: each written original's lease is handed over, and its retirement
  // takes this long.
  std::optional<rt::Duration> retire_turn;
  std::shared_ptr<std::vector<std::uint64_t>> retired = std::make_shared<std::vector<std::uint64_t>>();
  std::vector<std::uint16_t> written;
  rt::Instant last_write{};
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
  return testing::h264_unit({.bytes = bytes, .key = key, .at = at, .fid = fid});
}

struct PacedRig {
  std::pair<rt::broadcast::Sender<video_au::BaseAu>, rt::broadcast::Receiver<video_au::BaseAu>> ch =
      rt::broadcast::channel<video_au::BaseAu>(4);
  native_rtp_ingress::PacedIngress ingress{std::move(ch.second)};
  std::shared_ptr<PassPacer> pacer;
  std::unique_ptr<LocalPump> pump;
  explicit PacedRig(std::size_t window, std::optional<rt::Duration> retire_turn = std::nullopt)
      : pacer(std::make_shared<PassPacer>(window)) {
    pacer->retire_turn = retire_turn;
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                       .writer = std::make_shared<NullTrack>(),
                       .target_bps = [] { return kTargetBps; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .release = pacer};
    if (retire_turn) {
      // A repair history that keeps the leases.
      auto [nack_tx, nack_rx] = native_nack_inbox::channel();
      nacks_tx.emplace(std::move(nack_tx));
      deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    }
    pump = LocalPump::create(std::move(deps), ingress).value();
  }
  std::optional<native_nack_inbox::Sender> nacks_tx;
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

// With the history full, each original a unit writes pushes an older one
// out, whose lease must be retired. The room is made before the unit and
// the retirements go side by side: the unit does not wait a controller turn
// for each of its packets.
TEST(HandedWindow, AFullHistoryRetiresTheUnitsEvictionsTogetherBeforeIt) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    constexpr auto kTurn = 5ms;
    PacedRig rig(8, kTurn);
    auto passes = rt::AbortOnDrop<void>(rt::spawn(rig.pacer->run()));
    const auto t0 = rt::now();
    // 27 units of 44 packets, one every 150 ms, fill the history (1,024)
    // and go past it; pacing takes 20 passes (100 ms) a unit.
    auto feed = [](rt::broadcast::Sender<video_au::BaseAu> tx, rt::Instant t0) -> rt::Task<void> {
      for (int i = 0; i < kUnits; ++i) {
        co_await rt::sleep_until(t0 + i * kEvery);
        (void)tx.send(encoded_unit(std::size_t{44} * 1186 - 100, i == 0, t0 + i * kEvery, i + 1));
      }
      co_return;
    };
    auto feeding = rt::spawn(feed(std::move(rig.ch.first), t0));
    EXPECT_TRUE(co_await rig.pump->run());
    (void)co_await std::move(feeding);
    EXPECT_EQ(rig.pump->counters().aus_sent, std::uint64_t{kUnits});
    EXPECT_GT(rig.pacer->written.size(), std::size_t{1024}) << "the history was never full";
    // Every lease went back once, the last ones at the pump's end.
    auto retired = *rig.pacer->retired;
    std::ranges::sort(retired);
    EXPECT_EQ(retired.size(), rig.pacer->written.size());
    EXPECT_TRUE(std::ranges::adjacent_find(retired) == retired.end()) << "a lease retired twice";
    // Each retirement is a message in the coordinator's inbox of 64, which
    // must not fill.
    EXPECT_LE(TurnLease::max_retiring, std::size_t{8});
    EXPECT_GT(TurnLease::max_retiring, std::size_t{1});
    // A turn for each eviction, one after another, would add 44 x 5 ms to
    // every unit past the history's limit and the units would pile up; the
    // last one is out in its own 150 ms.
    EXPECT_LT(rig.pacer->last_write - t0, (kUnits - 1) * kEvery + kEvery);
  }());
}

struct RepairLog final : platform::webrtc::media::RtpWriter {
  std::vector<rtp::Packet> written;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    written.push_back(packet);
    co_return packet.marshal_size();
  }
};

// The far end of the link: it loses the `lost`-th original that goes out
// (1-based) and, as a receiver does, NACKs every number it skipped as soon
// as a later one arrives.
struct LossyViewer {
  native_nack_inbox::Sender nacks;
  std::size_t lost = 0;
  std::size_t seen = 0;
  std::optional<std::uint16_t> next;
  std::vector<std::uint16_t> nacked;
  void arrived(std::uint16_t seq) {
    if (++seen == lost) return;
    if (next && seq_before(*next, seq)) {
      std::vector<std::uint16_t> gap;
      for (std::uint16_t s = *next; s != seq; ++s) gap.push_back(s);
      nacked.insert(nacked.end(), gap.begin(), gap.end());
      EXPECT_TRUE(nacks.try_send(std::move(gap)));
    }
    if (!next || !seq_before(seq, *next)) next = static_cast<std::uint16_t>(seq + 1);
  }
};

// The pacer writes the originals it holds in one pass, and a viewer that
// lost one NACKs it while the pump is still taking the receipts of the
// earlier ones: the number is on the wire but not yet in the repair history.
// The NACK waits for that original's receipt and is then repaired, not
// judged a number the history never held. A number the pacer discarded
// went out on no packet: nothing answers it.
TEST(HandedWindow, ANackForAnOriginalWhoseReceiptIsStillToComeIsRepaired) {
  struct Case {
    const char* what;
    std::size_t lost;
    std::size_t discard_at;
    bool repaired;
  };
  for (const Case c : {Case{"lost on the link", 2, 0, true}, Case{"discarded by the pacer", 0, 2, false}}) {
    SCOPED_TRACE(c.what);
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      PacedRig rig(8);
      auto [nack_tx, nack_rx] = native_nack_inbox::channel();
      LossyViewer viewer{.nacks = std::move(nack_tx), .lost = c.lost};
      rig.pacer->discard_at = c.discard_at;
      rig.pacer->on_wire = [&viewer](std::uint16_t seq) { viewer.arrived(seq); };
      auto rtx = std::make_shared<RepairLog>();
      auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
      slot->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                         .writer = std::make_shared<NullTrack>(),
                         .target_bps = [] { return kTargetBps; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                         .release = rig.pacer};
      deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
      deps.rtx = slot;
      // The RTX writes this case counts are its own.
      deps.first_packet_twice = false;
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      auto passes = rt::AbortOnDrop<void>(rt::spawn(rig.pacer->run()));
      (void)rig.ch.first.send(encoded_unit(std::size_t{12} * 1186, true, rt::now(), 1));
      { auto closing = std::move(rig.ch.first); }
      EXPECT_TRUE(co_await pump->run());
      const auto& w = rig.pacer->written;
      if (w.size() < 3u || viewer.nacked.size() != 1u) {
        ADD_FAILURE() << w.size() << " written, " << viewer.nacked.size() << " NACKed";
        co_return;
      }
      // The second original the pump handed over.
      const std::uint16_t missing = static_cast<std::uint16_t>(w[0] + 1);
      EXPECT_EQ(viewer.nacked[0], missing);
      std::vector<std::uint16_t> repaired;
      for (const auto& r : rtx->written) {
        repaired.push_back(static_cast<std::uint16_t>((r.payload_view()[0] << 8) | r.payload_view()[1]));
      }
      EXPECT_EQ(repaired, c.repaired ? std::vector<std::uint16_t>{missing} : std::vector<std::uint16_t>{});
      EXPECT_EQ(pump->repair().counters().resent, c.repaired ? 1u : 0u);
      EXPECT_EQ(pump->repair().counters().awaited, 1u) << "the NACK came before the original's receipt";
    }(c));
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
