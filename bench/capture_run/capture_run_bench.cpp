// What the zero-copy capture path adds to encoding at 1080p60: one captured
// frame at a time goes from the capture callback through the sink's checks,
// damage hashing and submission, through the software encoder stand-in, to
// the leased output sink's publication on the chain's broadcast. Beside it,
// the same encoder fed directly. Prints p50/p99 of both and of the host's
// own share (callback + publication). Goal: the host adds under 1 ms at p99.
//
// Run from a release build: build/release/bench/capture_run_bench [frames]
#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "host/capture/capture_mac/base_au_sink.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/mac/screencapturekit/pattern.h"

namespace {

namespace cm = tavric_host::capture_mac;
namespace cv = platform::mac::corevideo;
using Clock = std::chrono::steady_clock;
using tavric_host::encode_vt_mac::VtAu;
using tavric_host::encode_vt_mac::VtH264Encoder;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;
constexpr std::uint32_t kBps = 8'000'000;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Waits for the output of one frame at a time.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t outputs = 0;
  Clock::time_point out_at, published_at;
  void wait(std::uint64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return outputs >= n; });
  }
};

struct Frames {
  std::vector<cv::PixelBufferHandle> images;
  std::vector<std::vector<cv::DirtyRect>> dirty;
};

Frames render(std::size_t n) {
  platform::mac::screencapturekit::PatternSource pattern(kW, kH, 1);
  Frames f;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<cv::DirtyRect> d;
    f.images.push_back(pattern.render(i + 1, &d));
    f.dirty.push_back(std::move(d));
  }
  return f;
}

// Context switches of the calling thread so far: voluntary (it waited for
// something: a lock, a condition) and involuntary (the scheduler took the CPU
// away from it).
struct Switches {
  long voluntary = 0, involuntary = 0;
};
Switches thread_switches() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return {ru.ru_nvcsw, ru.ru_nivcsw};
}

// Slow encoder submit calls (over 1 ms) and how the thread lost its CPU in them.
struct SlowSubmits {
  std::size_t slow = 0, waited = 0, preempted = 0;
  void note(double submit_us, const Switches& before, const Switches& after) {
    if (submit_us < 1000) return;
    ++slow;
    if (after.voluntary > before.voluntary) ++waited;
    if (after.involuntary > before.involuntary) ++preempted;
  }
};

struct Alone {
  std::vector<double> latency, submit_call;
  SlowSubmits slow;
};

Alone encoder_alone(const Frames& frames, std::size_t count) {
  Gate gate;
  auto enc = VtH264Encoder::new_with_sps_patch_and_max_qp(
      kW, kH, kBps, 60, tavric_host::encode_vt_mac::SpsPatchMode::LowLatency, 6000, std::nullopt, false,
      [&gate](VtAu) {
        std::lock_guard lock(gate.mu);
        gate.out_at = Clock::now();
        ++gate.outputs;
        gate.cv.notify_all();
      },
      std::make_shared<tavric_host::encode_vt_mac::LossBook>());
  if (!enc) std::abort();
  Alone a;
  for (std::uint32_t fid = 0; fid < count; ++fid) {
    const Switches s0 = thread_switches();
    const auto t0 = Clock::now();
    if (!(*enc)->submit(frames.images[fid % frames.images.size()].get(), std::int64_t{fid} * 16'667, fid, fid == 0))
      std::abort();
    const auto t1 = Clock::now();
    a.slow.note(us(t1 - t0), s0, thread_switches());
    a.submit_call.push_back(us(t1 - t0));
    gate.wait(fid + 1);
    std::lock_guard lock(gate.mu);
    a.latency.push_back(us(gate.out_at - t0));
  }
  return a;
}

struct PathTimes {
  std::vector<double> end_to_end, encode, host, host_own, callback, submit_call, publish, callback_cpu;
  SlowSubmits slow;
};

// CPU time of the calling thread: what the callback itself costs, without
// the time a loaded machine keeps the thread waiting.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The sink's neighbours as a capture run has them today: stashed and retried
// frames go through the sink's own encode core; nothing else is attached.
class RunHooks final : public cm::zc_sink::SinkHooks {
 public:
  void encode_base_frame_origin(cm::zc_sink::ZcSink& sink, cm::zc_sink::EncodeOrigin origin) override {
    if (origin.pixels == nullptr) return;
    sink.encode_base_frame_origin(origin.pixels->as_ptr(), origin.want_key, origin.recover, origin.fid, origin.now_us,
                                  origin.sample_time, origin.idle_refresh, origin.fresh_idle_refresh,
                                  origin.refinement_token, origin.retry_origin, std::move(origin.source_work),
                                  std::move(origin.selection));
  }
};

PathTimes capture_path(const Frames& frames, std::size_t count) {
  auto chain = std::make_shared<cm::chain::CaptureChain>(0);
  auto [tx, rx] = platform::runtime::broadcast::channel<tavric_host::video_au::BaseAu>(4);
  auto queue = platform::mac::dispatch::Queue::create("com.ilvex.tavric.sck.zc");
  auto proof = std::make_shared<cm::encoder_lifecycle::BaseOutputProof>();
  auto producer = cm::zc_sink::Producer::create(queue, proof, tx);
  auto slot = std::make_shared<cm::zc_sink::Locked<std::unique_ptr<VtH264Encoder>>>();
  auto lease = std::make_shared<cm::encoder_lifecycle::EncoderOutputLease>();
  cm::zc_sink::Build b;
  b.chain = chain;
  b.stream_id = 1;
  b.enc = slot;
  b.fullres_output = lease;
  b.base_bitrate = kBps;
  b.cap_dims = {kW, kH};
  b.hooks = std::make_shared<RunHooks>();
  auto sink = cm::zc_sink::ZcSink::create(producer, std::move(b));
  chain->set_zc_sink(sink);

  Gate gate;
  auto publish = cm::base_au_sink::make_base_au_sink_leased(sink->sink_items(lease, 0));
  auto enc = VtH264Encoder::new_with_sps_patch_and_max_qp(
      kW, kH, kBps, 60, tavric_host::encode_vt_mac::SpsPatchMode::LowLatency, 6000, std::nullopt, false,
      [&gate, publish](VtAu au) {
        const auto out = Clock::now();
        publish(std::move(au));
        std::lock_guard lock(gate.mu);
        gate.out_at = out;
        gate.published_at = Clock::now();
        ++gate.outputs;
        gate.cv.notify_all();
      },
      std::make_shared<tavric_host::encode_vt_mac::LossBook>());
  if (!enc) std::abort();
  *slot->lock_or_panic("vt encoder mutex") = std::move(*enc);

  PathTimes t;
  for (std::size_t i = 0; i < count; ++i) {
    cv::SampleBuffer sample;
    sample.status = cv::FrameStatus::complete;
    sample.image = frames.images[i % frames.images.size()];
    sample.dirty_rects = frames.dirty[i % frames.dirty.size()];
    const std::uint64_t submit_before = (*sink->base_submit_lat)[0].load();
    const double cpu0 = thread_cpu_us();
    const Switches s0 = thread_switches();
    const auto t0 = Clock::now();
    sink->did_output_sample_buffer(sample, cm::zc_sink::OutputType::Screen);
    const auto t_cb = Clock::now();
    const double cpu1 = thread_cpu_us();
    const std::uint64_t submit_us = (*sink->base_submit_lat)[0].load() - submit_before;
    t.slow.note(static_cast<double>(submit_us), s0, thread_switches());
    gate.wait(i + 1);
    Clock::time_point out, published;
    {
      std::lock_guard lock(gate.mu);
      out = gate.out_at;
      published = gate.published_at;
    }
    if (!rx.try_recv()) std::abort();  // the unit is on the broadcast
    t.end_to_end.push_back(us(published - t0));
    t.encode.push_back(us(out - t_cb));
    t.host.push_back(us(t_cb - t0) + us(published - out));
    // The submit call belongs to the encoder (encoder alone includes it too).
    // Its slow calls never wait for a lock or condition: the call wakes the
    // stand-in's encoding thread, whose encoder threads then take the CPU
    // from the capture thread on a loaded machine (see the switch counts).
    t.host_own.push_back(us(t_cb - t0) - static_cast<double>(submit_us) + us(published - out));
    t.callback.push_back(us(t_cb - t0));
    t.submit_call.push_back(static_cast<double>(submit_us));
    t.publish.push_back(us(published - out));
    t.callback_cpu.push_back(cpu1 - cpu0);
  }
  slot->lock_or_panic("vt encoder mutex")->reset();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 600;
  const Frames frames = render(16);
  encoder_alone(frames, 30);  // warm-up
  const Alone alone_run = encoder_alone(frames, count);
  const auto alone = percentiles(alone_run.latency);
  const auto alone_submit = percentiles(alone_run.submit_call);
  const auto path = capture_path(frames, count);
  const auto e2e = percentiles(path.end_to_end);
  const auto enc = percentiles(path.encode);
  const auto host = percentiles(path.host);
  std::printf("1080p frames=%zu (software H.264 encoder stand-in, one frame at a time)\n", count);
  std::printf("encoder alone            submit -> output     p50 %8.0f us  p99 %8.0f us\n", alone.p50, alone.p99);
  std::printf("  of which its submit call                    p50 %8.1f us  p99 %8.1f us\n", alone_submit.p50,
              alone_submit.p99);
  std::printf("capture path             callback -> broadcast p50 %8.0f us  p99 %8.0f us\n", e2e.p50, e2e.p99);
  std::printf("  of which encoding      submit -> output     p50 %8.0f us  p99 %8.0f us\n", enc.p50, enc.p99);
  std::printf("  of which host          callback + publish   p50 %8.1f us  p99 %8.1f us\n", host.p50, host.p99);
  const auto own = percentiles(path.host_own);
  const auto cb = percentiles(path.callback);
  const auto sub = percentiles(path.submit_call);
  const auto pub = percentiles(path.publish);
  const auto cpu = percentiles(path.callback_cpu);
  std::printf("    capture callback (wall)                   p50 %8.1f us  p99 %8.1f us\n", cb.p50, cb.p99);
  std::printf("    capture callback (thread CPU)             p50 %8.1f us  p99 %8.1f us\n", cpu.p50, cpu.p99);
  std::printf("      of which the encoder's submit call      p50 %8.1f us  p99 %8.1f us\n", sub.p50, sub.p99);
  std::printf("    publication on the output thread          p50 %8.1f us  p99 %8.1f us\n", pub.p50, pub.p99);
  std::printf("  host without the encoder's submit call      p50 %8.1f us  p99 %8.1f us  (goal: p99 < 1000 us)\n",
              own.p50, own.p99);
  const auto slow_line = [](const char* who, const SlowSubmits& s) {
    std::printf("%s: submit calls over 1 ms %zu, of which the thread waited %zu, was preempted %zu\n", who, s.slow,
                s.waited, s.preempted);
  };
  slow_line("encoder alone", alone_run.slow);
  slow_line("capture path ", path.slow);
  std::printf("capture path - encoder alone                 p50 %+8.0f us  p99 %+8.0f us\n", e2e.p50 - alone.p50,
              e2e.p99 - alone.p99);
  return 0;
}
