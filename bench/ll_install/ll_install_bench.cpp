// What the capture queue spends on one in-place low-latency swap of a 1080p
// full-resolution session: the install wake, the ticket's checks, the swap of
// session and output lease, the key budget's reset, the hand-back of the
// displaced session and the structural key. The replacement is built and the
// displaced session destroyed on the lifecycle worker, outside the measure,
// as in the capture run. Each swap crosses the threshold the other way, so
// every ticket installs. Prints p50/p99 of the wall time and thread CPU time
// of the queue's pass. Goal: an install of at most 50 us on the capture queue.
//
// Run from a release build: build/release/bench/ll_install_bench [swaps] [hot] [print]
// ("hot": each install right after its replacement was built, while the new
// session's threads still start, instead of 20 ms later).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/rate.h"
#include "host/capture/capture_mac/testing/fake_sink_hooks.h"
#include "host/capture/capture_mac/testing/manual_queue.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/policy/adaptive/forced_key.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"

namespace {

namespace cm = tavric_host::capture_mac;
using Clock = std::chrono::steady_clock;
using tavric_host::encode_vt_mac::VtAu;
using tavric_host::encode_vt_mac::VtH264Encoder;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;
// Either side of the low-latency threshold.
constexpr std::uint32_t kLlBps = 4'000'000;
constexpr std::uint32_t kDefaultBps = 8'000'000;

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// The program's line formatting without the console write: what an
// installed receiver costs the emitting thread, short of its output.
class FormattingReceiver final : public platform::log::Receiver {
 public:
  void on_event(const platform::log::Event& event) noexcept override {
    line_.clear();
    platform::log::append_payload(line_, event.message, event.fields);
    lines.fetch_add(1, std::memory_order_relaxed);
    if (print) std::fprintf(stderr, "%s\n", line_.c_str());
  }
  std::atomic<std::uint64_t> lines{0};
  bool print = false;

 private:
  std::string line_;
};

std::unique_ptr<VtH264Encoder> session(bool ll) {
  auto made = VtH264Encoder::new_with_sps_patch_and_max_qp(
      kW, kH, ll ? kLlBps : kDefaultBps, 60, tavric_host::encode_vt_mac::SpsPatchMode::LowLatency, 6000, std::nullopt,
      ll, [](VtAu) {}, std::make_shared<tavric_host::encode_vt_mac::LossBook>());
  if (!made) std::abort();
  return std::move(*made);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t swaps = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  bool hot = false;
  bool print = false;
  for (int i = 2; i < argc; ++i) {
    hot = hot || std::string_view(argv[i]) == "hot";
    print = print || std::string_view(argv[i]) == "print";
  }
  const auto settle = std::chrono::milliseconds(hot ? 0 : 20);
  auto receiver = std::make_shared<FormattingReceiver>();
  // "print" writes every line to standard error (with TAVRIC_BASE_AU_DIAG=1,
  // the swaps' stage lines and their times).
  receiver->print = print;
  platform::log::testing::replace_global(receiver, platform::log::Filter::parse("info").value());

  auto queue = std::make_shared<cm::testing::ManualQueue>();
  auto hooks = std::make_shared<cm::testing::FakeSinkHooks>(queue);
  // The bench's chains: its forced keys arm the primary's.
  const auto chains = cm::chain::ChainRegistry::make();
  auto chain = std::make_shared<cm::chain::CaptureChain>(0, cm::chain::ChainOptions{.registry = chains});
  auto [tx, rx] = platform::runtime::broadcast::channel<tavric_host::video_au::BaseAu>(4);
  auto proof = std::make_shared<cm::encoder_lifecycle::BaseOutputProof>();
  auto producer = cm::zc_sink::Producer::create(queue, proof, tx);
  auto slot = std::make_shared<cm::zc_sink::Locked<std::unique_ptr<VtH264Encoder>>>();
  bool live_ll = false;
  *slot->lock_or_panic("enc") = session(live_ll);
  cm::zc_sink::Build b;
  b.chain = chain;
  b.stream_id = 1;
  b.built_gen = chain->generation();
  b.enc = slot;
  b.fullres_output = std::make_shared<cm::encoder_lifecycle::EncoderOutputLease>();
  b.base_bitrate = kDefaultBps;
  b.cap_dims = {kW, kH};
  b.hooks = hooks;
  auto sink = cm::zc_sink::ZcSink::create(producer, std::move(b));
  chain->set_zc_sink(sink);

  std::vector<double> wall, cpu;
  std::size_t installed = 0;
  for (std::size_t i = 0; i < swaps + 20; ++i) {
    const bool want_ll = !live_ll;
    hooks->target_bps = want_ll ? kLlBps : kDefaultBps;
    proof->lifecycle.wait_until_free();
    auto cell = sink->schedule_ll_swap_install_leased(
        session(want_ll), hooks->target_bps, want_ll,
        cm::encoder_lifecycle::EncoderOutputLease::pending(std::make_shared<tavric_host::encode_vt_mac::LossBook>()),
        std::nullopt, std::nullopt);
    // The worker queues the install's wake on the capture queue. The new
    // session's encoder threads start meanwhile; they are given time to
    // settle, as a session built a tick before its install has.
    while (queue->pending() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(settle);
    const double c0 = thread_cpu_us();
    const auto t0 = Clock::now();
    queue->run_ready();
    const auto t1 = Clock::now();
    const double c1 = thread_cpu_us();
    if (cell->load() != cm::install::LL_SWAP_INSTALLED) {
      std::fprintf(stderr, "swap %zu not installed (cell %u)\n", i, cell->load());
      return 1;
    }
    live_ll = want_ll;
    ++installed;
    (void)chain->take_force_kf();
    if (i < 20) continue;  // warm-up
    wall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    cpu.push_back(c1 - c0);
  }
  proof->lifecycle.wait_until_free();
  const auto w = percentiles(wall);
  const auto c = percentiles(cpu);
  std::printf("1080p in-place LL swaps=%zu (VideoToolbox stand-in, one install at a time, %llu log lines formatted)\n",
              wall.size(), static_cast<unsigned long long>(receiver->lines.load()));
  std::printf("install on the capture queue (wall)        p50 %7.1f us  p99 %7.1f us  max %7.1f us  (goal: <= 50 us)\n",
              w.p50, w.p99, w.max);
  std::printf("install on the capture queue (thread CPU)  p50 %7.1f us  p99 %7.1f us  max %7.1f us\n", c.p50, c.p99,
              c.max);
  // Two steps alone, for scale: the low-latency decision as a plain knob
  // read does it (environment, else a read of the knobs file; the install
  // itself asks the run's watched knobs file, which reads the file again only
  // once it changed) and the crossing's structural key request.
  std::vector<double> decide, key;
  for (std::size_t i = 0; i < wall.size(); ++i) {
    auto t0 = Clock::now();
    const bool ll = cm::rate::ll_for_bitrate(kLlBps);
    auto t1 = Clock::now();
    if (!ll) std::abort();
    decide.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    cm::chain::ForcedKeyRoute route(chain->handed().registry());
    t0 = Clock::now();
    tavric_host::adaptive::force_zc_keyframe_why("ll-threshold-crossing", tavric_host::adaptive::KfTarget::stream(0),
                                                 &route, chain->hints().forced_keys);
    t1 = Clock::now();
    (void)chain->take_force_kf();
    key.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const auto d = percentiles(decide);
  const auto k = percentiles(key);
  std::printf("  of which the LL decision (knob read)      p50 %7.1f us  p99 %7.1f us\n", d.p50, d.p99);
  std::printf("  of which the structural key request      p50 %7.1f us  p99 %7.1f us\n", k.p50, k.p99);
  slot->lock_or_panic("enc")->reset();
  return installed == swaps + 20 ? 0 : 1;
}
