// The host's AV1 path (slot → worker loop → SVT backend → base units) beside
// ffmpeg's libsvtav1 over the same 1080p frames, with the same preset, rate
// control, rate, GOP and threads, in one run. Prints CPU per encoded frame
// (goal ≤ 1.1× ffmpeg's) and bytes at equal PSNR (goal ≤ 1.05×): ffmpeg is
// run at several rates and its bytes interpolated at the host's PSNR; both
// streams are decoded with libdav1d and scored with ffmpeg's psnr filter
// against the same BT.709 reference.
//
// Run from a release build: build/release/bench/av1_encode_bench [frames]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/capture/capture_mac/av1.h"
#include "host/capture/capture_mac/av1_svt_backend.h"
#include "host/encode/av1_worker/worker.h"
#include "media-core/frame/wallclock.h"

namespace {

using namespace tavric_host;
namespace frame = media_core::frame;
namespace broadcast = platform::runtime::broadcast;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 30;
constexpr std::uint64_t kFrameUs = 1'000'000 / kFps;
constexpr std::uint32_t kScrollPx = 6;
constexpr std::uint32_t kRate = 2'000'000;
// The host encoder's threads and its "no periodic keys" period, given to
// ffmpeg alike.
constexpr int kThreads = 3;
constexpr const char* kGop = "1073741824";

// A page of dark "text" on light ground, `rows` high.
std::vector<std::uint8_t> text_page(std::uint32_t rows) {
  constexpr std::uint32_t kCellW = 8, kCellH = 14, kLine = 20;
  std::vector<std::uint8_t> px(std::size_t{kWidth} * 4 * rows, 0xF0);
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint32_t line = y / kLine;
    const std::uint32_t in_line = y % kLine;
    if (in_line >= kCellH) continue;
    const std::uint32_t row = in_line * 7 / kCellH;
    for (std::uint32_t x = 40; x + 40 < kWidth; ++x) {
      const std::uint32_t col = x / kCellW;
      const std::uint32_t in_cell = x % kCellW;
      if (in_cell >= 6) continue;
      std::uint32_t h = (line * 2654435761U) ^ (col * 40503U);
      h ^= h >> 13;
      h *= 0x5bd1e995U;
      if ((h >> 7) % 9 == 0) continue;
      if (((h >> (row * 4 + in_cell % 4)) & 1U) == 0) continue;
      std::uint8_t* p = px.data() + (std::size_t{y} * kWidth + x) * 4;
      p[0] = 40;
      p[1] = 30;
      p[2] = 20;
    }
  }
  return px;
}

// Frame `n` of the scrolling page: a copy of its window, as a capture's
// read-back makes one.
frame::Frame window(const std::vector<std::uint8_t>& page, std::uint32_t n, std::uint64_t capture_us) {
  const std::size_t row = std::size_t{kWidth} * 4;
  const auto* first = page.data() + std::size_t{n} * kScrollPx * row;
  frame::Frame f;
  f.width = kWidth;
  f.height = kHeight;
  f.stride = kWidth * 4;
  f.pixels = frame::SharedBytes(std::vector<std::uint8_t>(first, first + row * kHeight));
  f.capture_wallclock_us = capture_us;
  return f;
}

class BenchAdapter final : public av1_worker::Av1LoopAdapter {
 public:
  explicit BenchAdapter(std::shared_ptr<capture_mac::chain::CaptureChain> chain) : chain_(std::move(chain)) {}
  av1_worker::Av1Slot& slot() override { return slot_; }
  std::optional<av1_worker::Av1Work> accept_staged(av1_worker::Av1Work work) override { return work; }
  std::uint64_t current_generation() override { return chain_->generation(); }
  bool producer_live() override { return true; }
  bool codec_current() override { return true; }
  void clear_retained() override {}
  std::uint64_t last_stage_us() override { return last_stage_; }
  void set_last_stage_us(std::uint64_t us) override { last_stage_ = us; }
  std::uint64_t take_interval_us(const frame::Frame&) override { return kFrameUs; }
  std::uint64_t now_us() override { return now; }
  std::uint32_t fps() override { return kFps; }

  std::uint64_t now = 10'000'000;

 private:
  std::shared_ptr<capture_mac::chain::CaptureChain> chain_;
  av1_worker::Av1Slot slot_;
  std::uint64_t last_stage_ = 0;
};

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Run {
  int status = -1;
  double cpu_s = 0;
  std::string err;
};

// Runs a program (no shell), its standard error kept, with its CPU time.
Run run(const std::vector<std::string>& argv, const std::string& err_path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  Run r;
  rusage usage{};
  int status = 0;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.cpu_s = cpu_seconds(usage);
  std::ifstream in(err_path);
  std::ostringstream text;
  text << in.rdbuf();
  r.err = text.str();
  return r;
}

void put_le(std::ofstream& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The units as IVF at the frame rate, one tick a unit.
void write_ivf(const std::string& path, const std::vector<video_au::BaseAu>& units) {
  std::ofstream out(path, std::ios::binary);
  out.write("DKIF", 4);
  put_le(out, 0, 2);
  put_le(out, 32, 2);
  out.write("AV01", 4);
  put_le(out, kWidth, 2);
  put_le(out, kHeight, 2);
  put_le(out, kFps, 4);
  put_le(out, 1, 4);
  put_le(out, units.size(), 4);
  put_le(out, 0, 4);
  for (std::size_t i = 0; i < units.size(); ++i) {
    put_le(out, units[i].data.size(), 4);
    put_le(out, i, 8);
    out.write(reinterpret_cast<const char*>(units[i].data.data()), static_cast<std::streamsize>(units[i].data.size()));
  }
}

std::string raw_input_size() { return std::to_string(kWidth) + "x" + std::to_string(kHeight); }

// The mean PSNR (all planes) of `ivf` against the reference, from ffmpeg's
// psnr filter; none when it cannot be read.
std::optional<double> psnr_of(const std::string& ivf, const std::string& ref, const std::string& dir) {
  const auto r = run({"ffmpeg",
                      "-nostdin",
                      "-hide_banner",
                      "-c:v",
                      "libdav1d",
                      "-i",
                      ivf,
                      "-f",
                      "rawvideo",
                      "-pix_fmt",
                      "yuv420p",
                      "-s",
                      raw_input_size(),
                      "-r",
                      std::to_string(kFps),
                      "-i",
                      ref,
                      "-lavfi",
                      "[0:v]setpts=N/(" + std::to_string(kFps) + "*TB)[a];[1:v]setpts=N/(" + std::to_string(kFps) +
                          "*TB)[b];[a][b]psnr",
                      "-f",
                      "null",
                      "-"},
                     dir + "/psnr.txt");
  const auto at = r.err.rfind("average:");
  if (r.status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "psnr failed: %s\n", r.err.c_str());
    return std::nullopt;
  }
  return std::strtod(r.err.c_str() + at + 8, nullptr);
}

// Where one run keeps its files, and the inputs both encoders share.
struct Inputs {
  std::string dir;
  std::string raw;
  std::string ref;
  std::vector<std::string> raw_args;
  std::string to709 = "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p";
};

// The same frames for ffmpeg, and the BT.709 studio-range reference both
// streams are scored against.
bool write_inputs(const std::vector<std::uint8_t>& page, std::uint32_t frames, Inputs& in) {
  {
    std::ofstream out(in.raw, std::ios::binary);
    for (std::uint32_t n = 0; n < frames; ++n) {
      const auto f = window(page, n, 0);
      out.write(reinterpret_cast<const char*>(f.pixels.data()), static_cast<std::streamsize>(f.pixels.size()));
    }
  }
  in.raw_args = {"-f", "rawvideo",           "-pix_fmt", "bgra", "-s", raw_input_size(),
                 "-r", std::to_string(kFps), "-i",       in.raw};
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  a.insert(a.end(), in.raw_args.begin(), in.raw_args.end());
  for (const std::string& s : {std::string("-vf"), in.to709, std::string("-f"), std::string("rawvideo"), in.ref}) {
    a.push_back(s);
  }
  const auto r = run(a, in.dir + "/ref.txt");
  if (r.status != 0) std::fprintf(stderr, "reference failed: %s\n", r.err.c_str());
  return r.status == 0;
}

struct Point {
  std::uint32_t rate = 0;
  std::uint64_t bytes = 0;
  double psnr = 0;
  double cpu = 0;
};

// The host's path over the frames: its bytes, PSNR and CPU.
std::optional<Point> encode_host(const std::vector<std::uint8_t>& page, std::uint32_t frames, const Inputs& in) {
  const auto chains = capture_mac::chain::ChainRegistry::make();
  auto& hints = chains->primary_chain()->hints();
  hints.active_codec.store(chain_api::kActiveCodecAv1);
  hints.av1_fps.store(kFps);
  hints.target_bitrate.store(kRate);
  { const auto open = hints.av1_fence.begin(0, chain_api::kActiveCodecAv1, false, frame::wallclock_us()); }
  auto chain = std::make_shared<capture_mac::chain::CaptureChain>(
      9, capture_mac::chain::ChainOptions{.hints = chains->primary_chain()->shared_hints(), .registry = chains});
  auto channel = broadcast::channel<video_au::BaseAu>(1024);
  auto fid = std::make_shared<std::atomic<std::uint32_t>>(1);
  BenchAdapter adapter(chain);
  auto backend = capture_mac::av1::svt_backend_factory(nullptr)(capture_mac::av1::BackendParts{
      chain, channel.first, std::make_shared<std::atomic<std::uint64_t>>(0), fid, [&] { return adapter.now; }});
  std::vector<video_au::BaseAu> units;
  const auto drain = [&] {
    while (auto u = channel.second.try_recv()) units.push_back(std::move(*u));
  };
  rusage before{};
  rusage after{};
  getrusage(RUSAGE_SELF, &before);
  {
    av1_worker::Av1Worker worker(adapter, *backend);
    for (std::uint32_t n = 0; n < frames; ++n) {
      adapter.now = 10'000'000 + std::uint64_t{n} * kFrameUs;
      const std::uint32_t id = fid->fetch_add(1);
      (void)adapter.slot().stage(n == 0, adapter.now, kFrameUs, adapter.last_stage_us(), [&] {
        return std::optional<av1_worker::Av1Work>(
            av1_worker::Av1Work::normal(id, window(page, n, adapter.now), n == 0, chain->generation()));
      });
      while (!worker.turn()) {
      }
      drain();
    }
    adapter.now += kFrameUs;
    (void)backend->quiet(adapter.now);
    drain();
  }
  getrusage(RUSAGE_SELF, &after);
  hints.active_codec.store(0);
  // The held last picture came out with a repeat: not a frame of the scene.
  while (!units.empty() && units.back().idle_refresh) units.pop_back();
  Point host{kRate, 0, 0, cpu_seconds(after) - cpu_seconds(before)};
  for (const auto& u : units) host.bytes += u.data.size();
  const std::string ivf = in.dir + "/host.ivf";
  write_ivf(ivf, units);
  const auto psnr = psnr_of(ivf, in.ref, in.dir);
  if (units.size() != frames || !psnr) {
    std::fprintf(stderr, "host path: %zu units for %u frames\n", units.size(), frames);
    return std::nullopt;
  }
  host.psnr = *psnr;
  return host;
}

// ffmpeg's libsvtav1 at `rate` with the host's settings.
std::optional<Point> encode_ffmpeg(std::uint32_t rate, std::uint32_t frames, const Inputs& in) {
  const std::string out = in.dir + "/ffmpeg_" + std::to_string(rate) + ".ivf";
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  a.insert(a.end(), in.raw_args.begin(), in.raw_args.end());
  const std::string params =
      "pred-struct=1:scd=0:rc=2:lookahead=0:buf-sz=800:buf-initial-sz=600:buf-optimal-sz=600:lp=" +
      std::to_string(kThreads) + ":tbr=" + std::to_string(rate / 1000);
  for (const std::string& s :
       {std::string("-vf"), in.to709, std::string("-c:v"), std::string("libsvtav1"), std::string("-preset"),
        std::string("8"), std::string("-b:v"), std::to_string(rate), std::string("-g"), std::string(kGop),
        std::string("-svtav1-params"), params, std::string("-color_primaries"), std::string("bt709"),
        std::string("-color_trc"), std::string("bt709"), std::string("-colorspace"), std::string("bt709"), out}) {
    a.push_back(s);
  }
  const auto r = run(a, in.dir + "/ffmpeg.txt");
  const auto psnr = r.status == 0 ? psnr_of(out, in.ref, in.dir) : std::nullopt;
  if (!psnr) {
    std::fprintf(stderr, "ffmpeg at %u failed: %s\n", rate, r.err.c_str());
    return std::nullopt;
  }
  // The stream's bytes without the IVF framing.
  const std::uint64_t bytes = std::filesystem::file_size(out) - 32 - 12ULL * frames;
  return Point{rate, bytes, *psnr, r.cpu_s};
}

// ffmpeg's bytes at `psnr`: log-bytes interpolated between the two rates
// whose PSNR brackets it (the nearest pair at either end).
double bytes_at(std::vector<Point> points, double psnr) {
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.psnr < b.psnr; });
  std::size_t hi = 1;
  while (hi + 1 < points.size() && points[hi].psnr < psnr) ++hi;
  const Point& a = points[hi - 1];
  const Point& b = points[hi];
  const double t = b.psnr == a.psnr ? 0 : (psnr - a.psnr) / (b.psnr - a.psnr);
  const double la = std::log(static_cast<double>(a.bytes));
  const double lb = std::log(static_cast<double>(b.bytes));
  return std::exp(la + t * (lb - la));
}

void report(std::uint32_t frames, const Point& host, const std::vector<Point>& points) {
  std::printf("frames %u at %ux%u, %u fps, preset 8, CBR, lp=%d, no periodic keys\n", frames, kWidth, kHeight, kFps,
              kThreads);
  const auto line = [&](const char* who, const Point& p) {
    std::printf("%-6s %7u bit/s  %9llu bytes  PSNR %.3f dB  CPU %.2f ms/frame\n", who, p.rate,
                static_cast<unsigned long long>(p.bytes), p.psnr, p.cpu * 1000 / frames);
  };
  line("host", host);
  for (const auto& p : points) line("ffmpeg", p);
  const auto same = std::find_if(points.begin(), points.end(), [](const Point& p) { return p.rate == kRate; });
  const double cpu_ratio = host.cpu / same->cpu;
  const double ff_bytes = bytes_at(points, host.psnr);
  const double bytes_ratio = static_cast<double>(host.bytes) / ff_bytes;
  std::printf("CPU per frame: host / ffmpeg = %.3f (goal <= 1.1: %s)\n", cpu_ratio,
              cpu_ratio <= 1.1 ? "met" : "missed");
  std::printf("bytes at equal PSNR (%.3f dB): host / ffmpeg = %.3f (ffmpeg %.0f bytes; goal <= 1.05: %s)\n", host.psnr,
              bytes_ratio, ff_bytes, bytes_ratio <= 1.05 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t frames = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 120;
  const auto dir = std::filesystem::temp_directory_path() / ("av1_encode_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Inputs in;
  in.dir = dir.string();
  in.raw = in.dir + "/frames.bgra";
  in.ref = in.dir + "/ref.yuv";
  const auto page = text_page(kHeight + frames * kScrollPx);
  if (!write_inputs(page, frames, in)) return 1;
  const auto host = encode_host(page, frames, in);
  if (!host) return 1;
  // ffmpeg at the host's rate (its CPU counts) and around it (for the bytes
  // at the host's PSNR).
  std::vector<Point> points;
  for (const std::uint32_t rate : {1'000'000U, 1'500'000U, kRate, 2'600'000U, 3'400'000U}) {
    const auto p = encode_ffmpeg(rate, frames, in);
    if (!p) return 1;
    points.push_back(*p);
  }
  report(frames, *host, points);
  std::filesystem::remove_all(dir);
  return 0;
}
