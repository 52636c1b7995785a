// capture-probe: captures a scripted display through the zero-copy capture
// start for a few seconds and checks what two receivers got.
//
//   capture-probe [--seconds 10] [--fps 60] [--size 1920x1080] [--mbps 8] [--out capture-probe.h264]
//
// The display is the screen-capture stand-in's scripted pattern (moving
// shapes, the frame counter burned in, a one-second still period in the
// middle). The probe subscribes two receivers, writes the first one's units
// as an Annex B stream to --out (for ffprobe), and prints one summary line.
// Exit status 0 when the first unit is a key frame, frame ids rise, and both
// receivers got identical units; 1 otherwise; 2 on bad arguments.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/display.h"
#include "host/chains/source/capture_settings.h"
#include "host/chains/source/spawn_capture.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/screencapturekit/stream.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace {

namespace rt = platform::runtime;
namespace sck = platform::mac::screencapturekit;
namespace cg = platform::mac::coregraphics;
using tavric_host::video_au::BaseAu;

struct Options {
  std::uint32_t seconds = 10;
  std::uint32_t fps = 60;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t mbps = 8;
  std::string out = "capture-probe.h264";
};

std::optional<std::uint32_t> number(std::string_view s) {
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (flag == "--out") {
      o.out = std::string(value);
      continue;
    }
    if (flag == "--size") {
      const auto x = value.find('x');
      if (x == std::string_view::npos) return std::nullopt;
      const auto w = number(value.substr(0, x)), h = number(value.substr(x + 1));
      if (!w || !h || *w < 16 || *h < 16) return std::nullopt;
      o.width = *w;
      o.height = *h;
      continue;
    }
    const auto n = number(value);
    if (!n || *n == 0) return std::nullopt;
    if (flag == "--seconds")
      o.seconds = *n;
    else if (flag == "--fps")
      o.fps = *n;
    else if (flag == "--mbps")
      o.mbps = *n;
    else
      return std::nullopt;
  }
  return o;
}

struct Received {
  std::vector<BaseAu> units;
  std::uint64_t lagged = 0;
};

rt::Task<Received> consume(rt::broadcast::Receiver<BaseAu> rx, rt::Instant until) {
  Received r;
  for (;;) {
    auto got = co_await rt::timeout_at(until, rx.recv());
    if (!got) co_return r;  // the capture time is over
    if (!*got) {
      if (got->error().is_lagged()) {
        r.lagged += got->error().skipped;
        continue;
      }
      co_return r;
    }
    r.units.push_back(std::move(**got));
  }
}

rt::Task<std::pair<Received, Received>> capture(rt::broadcast::Receiver<BaseAu> a, rt::broadcast::Receiver<BaseAu> b,
                                                std::chrono::seconds length) {
  const rt::Instant until = rt::now() + length;
  auto ha = rt::spawn(consume(std::move(a), until));
  auto hb = rt::spawn(consume(std::move(b), until));
  auto ra = co_await ha;
  auto rb = co_await hb;
  co_return std::pair{ra ? std::move(*ra) : Received{}, rb ? std::move(*rb) : Received{}};
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: capture-probe [--seconds N] [--fps N] [--size WxH] [--mbps N] [--out FILE]\n");
    return 2;
  }
  const Options& o = *options;
  // The probe's own flags are not the host's "--width" and "--display".
  tavric_host::capture_mac::display::set_command_line({"capture-probe"});

  cg::testing::add_display({.id = 1,
                            .bounds = {0, 0, static_cast<double>(o.width), static_cast<double>(o.height)},
                            .pixel_width = o.width,
                            .pixel_height = o.height,
                            .main = true});
  const std::uint64_t idle_from = std::uint64_t{o.fps} * o.seconds / 2;
  sck::testing::set_pattern({.idle = {{idle_from, idle_from + o.fps}}});

  const std::uint32_t bps = tavric_host::source::megabits_to_bps(o.mbps);
  tavric_host::source::ZeroCopyCapture zero_copy;
  auto first = zero_copy.spawn(bps, 0, false, std::nullopt);
  auto second = zero_copy.spawn(bps, 0, false, std::nullopt);
  if (!first || !second) {
    std::fprintf(stderr, "capture-probe: %s\n", (first ? second.error() : first.error()).c_str());
    return 1;
  }

  std::pair<Received, Received> got;
  {
    sck::testing::FrameClock clock(o.fps);
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    got = runtime.block_on(capture(std::move(first->base), std::move(second->base), std::chrono::seconds(o.seconds)));
  }
  zero_copy.chains()->primary_chain()->request_stop();

  const auto& a = got.first.units;
  const auto& b = got.second.units;
  bool rising = true;
  for (std::size_t i = 1; i < a.size(); ++i) rising = rising && a[i].fid > a[i - 1].fid;
  bool identical = a.size() == b.size() && got.first.lagged == 0 && got.second.lagged == 0;
  for (std::size_t i = 0; identical && i < a.size(); ++i)
    identical = a[i].fid == b[i].fid && a[i].is_key() == b[i].is_key() &&
                std::ranges::equal(a[i].data.span(), b[i].data.span());
  const bool first_key = !a.empty() && a.front().is_key();
  std::size_t keys = 0;
  {
    std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
    for (const auto& u : a) {
      keys += u.is_key() ? 1 : 0;
      out.write(reinterpret_cast<const char*>(u.data.data()), static_cast<std::streamsize>(u.data.size()));
    }
  }
  std::printf(
      "capture-probe units=%zu keys=%zu first_fid=%u last_fid=%u first_is_key=%s fids_rising=%s "
      "receivers_identical=%s lagged=%llu codec=%s size=%ux%u out=%s\n",
      a.size(), keys, a.empty() ? 0u : a.front().fid, a.empty() ? 0u : a.back().fid, first_key ? "yes" : "no",
      rising ? "yes" : "no", identical ? "yes" : "no",
      static_cast<unsigned long long>(got.first.lagged) + got.second.lagged,
      a.empty() ? "-" : a.front().codec.value_or("-").c_str(), a.empty() ? 0u : a.front().width,
      a.empty() ? 0u : a.front().height, o.out.c_str());
  return first_key && rising && identical ? 0 : 1;
}
