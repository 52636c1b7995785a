#include "host/chains/twochain_probe/twochain_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/chain_tables.h"
#include "host/capture/capture_mac/display.h"
#include "host/capture/capture_mac/zero_copy_base_run.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/game_mode/game_mode.h"
#include "host/media/wire/lane_frame.h"
#include "host/policy/adaptive/decoded.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_control/control/feedback_message.h"
#include "host/viewer_control/control/owners/session_feedback_book.h"
#include "host/viewer_control/input/decode.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

extern char** environ;

namespace tavric_host {

namespace twochain_probe {

namespace {

namespace bc = platform::runtime::broadcast;
namespace chain = capture_mac::chain;
using Receiver = bc::Receiver<video_au::BaseAu>;

constexpr std::string_view kTarget = "tavric_host::twochain_probe";
constexpr std::uint32_t kBaseBitrate = 8'000'000;
constexpr std::uint32_t kRecoveryBitrate = 600'000;
constexpr std::size_t kChannelCapacity = 64;
constexpr auto kCapturePoll = std::chrono::milliseconds(20);
constexpr auto kStep = std::chrono::milliseconds(50);
constexpr int kSettlePasses = 40;
constexpr std::uint32_t kScheduleSteps = 160;
constexpr std::uint32_t kStuckFid = 10;
constexpr std::uint32_t kCurrentFidBase = 5000;
constexpr std::uint32_t kFarAhead = 4000;
constexpr std::uint8_t kKindRecoveryKey = 4;
// Between one step's messages and the next in a schedule's producer output.
constexpr std::string_view kStepSeparator = "--";

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  TAVRIC_INFO(kTarget, line);
}

void check(bool& pass, bool condition, const std::string& message) {
  if (condition) return;
  say("FAIL: " + message);
  pass = false;
}

std::string debug(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string debug(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& v) {
  return v ? fmt::format("Some(({}, {}))", v->first, v->second) : std::string("None");
}

std::string debug(const adaptive::RecoveryTally& t) {
  return fmt::format("({}, {}, {})", t.ltr_refresh, t.coalesced, t.prefer_idr);
}

std::uint64_t gate_total(const adaptive::RecoveryTally& t) { return t.ltr_refresh + t.coalesced + t.prefer_idr; }

// A JavaScript string literal of `text` (the path of the viewer's script).
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

struct RunOutput {
  std::optional<int> code;  // none when a signal ended it
  std::string out;
  std::string err;
};

// Runs `program` with `args`, waiting for it and collecting both streams;
// the error is why it could not be started.
std::expected<RunOutput, std::string> run_collecting(const std::string& program, const std::vector<std::string>& args,
                                                     bool search_path) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const std::string e = os_error(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                                  : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(os_error(spawned));
  }
  RunOutput result;
  pollfd fds[2] = {{.fd = out_pipe[0], .events = POLLIN, .revents = 0},
                   {.fd = err_pipe[0], .events = POLLIN, .revents = 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  char buf[4096];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  return result;
}

// A schedule's output cut at its separator lines into one list per step
// (steps the output lacks are empty).
std::vector<std::vector<std::string>> step_lines(const std::string& out, std::size_t steps) {
  std::vector<std::vector<std::string>> lines(steps);
  std::size_t step = 0;
  std::size_t start = 0;
  while (start < out.size() && step < steps) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == kStepSeparator) {
      ++step;
    } else if (!line.empty() && line.front() == '{') {
      lines[step].emplace_back(line);
    }
    start = end + 1;
  }
  return lines;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// What the capture phase found for chain B's source.
struct SecondSource {
  chain::SourceSel sel;
  std::string description;
};

SecondSource choose_second(const std::vector<capture_mac::display::SourceInfo>& displays,
                           const std::vector<capture_mac::display::SourceInfo>& windows, std::uint32_t display_a) {
  if (displays.size() >= 2) {
    const auto& d = displays[1];
    return {chain::SourceSel::display(d.id), fmt::format("display {} ({}\u00d7{})", d.id, d.w, d.h)};
  }
  if (!windows.empty()) {
    const capture_mac::display::SourceInfo* best = &windows.front();
    for (const auto& w : windows) {
      // Among equal areas the last one enumerated.
      if (std::uint64_t{w.w} * w.h >= std::uint64_t{best->w} * best->h) best = &w;
    }
    return {chain::SourceSel::window(best->id), fmt::format("window '{}' ({}\u00d7{})", best->label, best->w, best->h)};
  }
  say(fmt::format("WARN: no second display or window available \u2014 chain B reuses display {}", display_a));
  return {chain::SourceSel::display(display_a), fmt::format("display {} (SAME as A \u2014 weak test)", display_a)};
}

void drain_into(Receiver& rx, ChainStats& stats) {
  for (;;) {
    auto au = rx.try_recv();
    if (!au) return;
    stats.note(*au);
  }
}

// One chain's side of the recovery schedule.
struct Side {
  std::uint32_t sid = 0;
  std::shared_ptr<feedback::SessionFeedback> hub;
  std::unique_ptr<control::owners::SessionFeedbackBook> book;
  std::uint32_t applied = 0;
  std::uint64_t aus = 0;
  std::uint64_t recovery_frames = 0;
};

void feed(Side& side, const std::vector<std::string>& lines, std::uint32_t seq, std::atomic<bool>& reader_flag,
          std::uint32_t& refused) {
  control::FeedbackContext ctx{.book = side.book.get(), .seen_visible = &reader_flag, .now_us = [] {
                                 return media_core::frame::wallclock_us();
                               }};
  for (const auto& raw : lines) {
    const std::string line = with_seq(raw, seq);
    auto message = input::decode_client_message(line);
    if (!message) {
      ++refused;
      continue;
    }
    if (control::read_feedback_message(ctx, std::move(*message), "unreliable lane")) {
      ++side.applied;
    } else {
      ++refused;
    }
  }
}

void drain_side(Receiver& rx, Side& side) {
  const auto [count, keys] = drain_counting(rx);
  side.aus += count;
  side.recovery_frames += keys;
}

bool capture_phase_passed(const ChainStats& a, const ChainStats& b, std::uint64_t seconds) {
  bool pass = true;
  const std::uint64_t floor = std::max<std::uint64_t>(seconds, 1);
  check(pass, a.aus > 0, "chain A produced no access units");
  check(pass, b.aus > 0, "chain B produced no access units \u2014 a second chain cannot capture");
  check(pass, a.keyframes > 0, "chain A never emitted a keyframe");
  check(pass, b.keyframes > 0, "chain B never emitted a keyframe \u2014 the IDR trigger is being stolen");
  check(pass, a.fid_regressions == 0, "chain A fids went backwards");
  check(pass, b.fid_regressions == 0, "chain B fids went backwards");
  check(pass, a.aus >= floor, "chain A stalled after starting");
  check(pass, b.aus >= floor, "chain B stalled after starting");
  return pass;
}

// The probe stands in for the host's ladders. With no viewer session here
// no link tick publishes an allocation, so both chains' platform target is
// the probe's own: none (the base rate) for the capture phase, then the
// recovery phase's low rate, which takes the chains onto the scaled
// low-latency path with long-term references where the recovery gate
// decides on the viewers' decoded frames.
class ProbeLadders final : public chain_ladder::Ladders {
 public:
  void set_target(std::uint32_t bps) noexcept { target_.store(bps, std::memory_order_relaxed); }

  void ensure(std::uint32_t /*sid*/, std::uint32_t /*base_bps*/, std::uint32_t /*chroma_bps*/) override {}
  void bind_source(std::uint32_t /*sid*/, std::uint64_t /*generation*/) override {}
  std::uint32_t fps_cap(std::uint32_t /*sid*/) override { return 0; }
  std::optional<chain_ladder::SourcePlan> source_plan(std::uint32_t /*sid*/) override { return std::nullopt; }
  chain_ladder::PlatformTargets targets(std::uint32_t /*sid*/) override {
    return {target_.load(std::memory_order_relaxed), false};
  }

 private:
  std::atomic<std::uint32_t> target_{0};
};

bool recovery_isolation(Receiver& rx_a, Receiver& rx_b, chain::ChainRegistry& chains,
                        const std::shared_ptr<chain::CaptureChain>& chain_b, std::uint32_t sid, ProbeLadders& ladders,
                        const std::shared_ptr<game_mode::GameMode>& game,
                        const std::shared_ptr<adaptive::DecodedFrames>& decoded) {
  say(fmt::format("recovery isolation: shaped loss on chain {}, chain {} healthy", 0, sid));
  // The viewers' hubs are handed the probe's game mode and decoded frames,
  // as the host's sessions are.
  Side a{.sid = 0, .hub = feedback::SessionFeedback::create({}, {}, nullptr, game, nullptr, decoded)};
  Side b{.sid = sid, .hub = feedback::SessionFeedback::create({}, {}, nullptr, game, nullptr, decoded)};
  for (Side* side : {&a, &b}) {
    side->hub->lane_reports().negotiated_multistream();
    (void)side->hub->publish_lane(side->sid, 1);
    side->book = std::make_unique<control::owners::SessionFeedbackBook>(control::owners::FeedbackBookParts{
        .hub = side->hub, .chain = control::owners::chain_recovery_facts(side->hub->context().fact_sinks)});
  }
  game->set(true);
  // Both chains' targets (the registry's chains share the primary's hints).
  for (chain_api::ChainHints* hints : {&chains.primary_chain()->hints(), &chain_b->hints()})
    hints->target_bitrate.store(kRecoveryBitrate);
  ladders.set_target(kRecoveryBitrate);
  for (int i = 0; i < kSettlePasses; ++i) {
    (void)drain_counting(rx_a);
    (void)drain_counting(rx_b);
    std::this_thread::sleep_for(kStep);
  }
  // The settle's last units are the baseline: the schedule's totals leave them out.
  (void)drain_counting(rx_a);
  (void)drain_counting(rx_b);
  decoded->reset_tallies();
  const std::uint64_t kf_before = chains.primary_chain()->hints().forced_keys.load();

  std::atomic<bool> reader_flag{false};
  std::uint32_t refused = 0;
  const auto primary = chains.primary_chain();
  // The viewer's reports for the whole schedule, from one run of its producer per chain (a
  // runtime started per report would stretch each 50 ms step to several times that).
  const std::vector<std::string> lines_a = viewer_link_fb(0, kStuckFid, kStuckFid, true);
  std::vector<FeedbackStep> steps_b(kScheduleSteps);
  for (std::uint32_t r = 0; r < kScheduleSteps; ++r) steps_b[r] = {kCurrentFidBase + r, kCurrentFidBase + r};
  const auto lines_b = viewer_link_fb(sid, steps_b, false);
  for (std::uint32_t r = 0; r < kScheduleSteps; ++r) {
    feed(a, lines_a, r + 1, reader_flag, refused);
    feed(b, r < lines_b.size() ? lines_b[r] : std::vector<std::string>{}, r + 1, reader_flag, refused);
    primary->request_recover();
    chain_b->request_recover();
    drain_side(rx_a, a);
    drain_side(rx_b, b);
    std::this_thread::sleep_for(kStep);
  }
  drain_side(rx_a, a);
  drain_side(rx_b, b);
  const std::uint64_t aus_a = a.aus;
  const std::uint64_t aus_b = b.aus;

  const auto dfid_a = decoded->minimum(0, false);
  const auto dfid_b = decoded->minimum(sid, false);
  const auto tally_a = decoded->tally(0);
  const auto tally_b = decoded->tally(sid);
  say(fmt::format("  reports applied: A={} B={} (refused {})  kf calls={}", a.applied, b.applied, refused,
                  chains.primary_chain()->hints().forced_keys.load() - kf_before));
  say(fmt::format("  chain {} dfid={} aus=+{} keyframes=+{}  gate(proceed,coalesce,idr)={}", 0, debug(dfid_a), aus_a,
                  a.recovery_frames, debug(tally_a)));
  say(fmt::format("  chain {} dfid={} aus=+{} keyframes=+{}  gate(proceed,coalesce,idr)={}", sid, debug(dfid_b), aus_b,
                  b.recovery_frames, debug(tally_b)));

  bool pass = true;
  check(pass, a.applied > 0 && b.applied > 0,
        fmt::format("premise: the shipped viewer producer + production reader must apply reports for both chains "
                    "(A={}, B={}, refused {})",
                    a.applied, b.applied, refused));
  check(pass, dfid_a == kStuckFid,
        fmt::format("premise: chain {} must be pinned at its stuck viewer's fid 10, got {}", 0, debug(dfid_a)));
  check(pass, dfid_b && *dfid_b > kFarAhead,
        fmt::format("premise: chain {} must be far ahead of chain {}, got {}", sid, 0, debug(dfid_b)));
  check(pass, gate_total(tally_b) > 0,
        fmt::format("premise: chain {}'s live capture loop never REACHED its recovery gate ({}) \u2014 without that "
                    "this measures nothing",
                    sid, debug(tally_b)));
  check(pass, tally_b.ltr_refresh + tally_b.coalesced > 0,
        fmt::format("premise: chain {}'s gate never got past \"no LTR on this session\" ({}), so the decoded-fid "
                    "reduction was never consulted and this run cannot tell a per-chain reduction from a shared one. "
                    "The chains did not reach the scaled / low-latency encode path.",
                    sid, debug(tally_b)));
  check(pass, aus_a > 0 && aus_b > 0,
        fmt::format("both chains must keep producing under the schedule (A=+{}, B=+{})", aus_a, aus_b));
  check(pass, tally_b.coalesced == 0,
        fmt::format("chain {} was told to COALESCE {} times while chain {} was under pressure \u2014 its own viewer is "
                    "ahead of its own recovery, so the capture loop is reducing decoded fids across chains and one "
                    "screen's slow viewer suppresses another's recovery",
                    sid, tally_b.coalesced, 0));
  check(
      pass, tally_b.ltr_refresh > 0,
      fmt::format("chain {} never once proceeded with a recovery although its viewer was current the whole time", sid));
  check(pass, b.recovery_frames > 0,
        fmt::format("chain {} produced no recovery-class frame at all \u2014 the arming door reached the loop but "
                    "nothing came out of the encoder",
                    sid));
  if (pass) {
    say(fmt::format("  recovery isolation OK: chain {} recovered on its own evidence while chain {} was pinned", sid,
                    0));
  }
  return pass;
}

}  // namespace

void ChainStats::note(const video_au::BaseAu& au) {
  ++aus;
  if (au.kind == wire::KIND_KEY) ++keyframes;
  if (!first_fid) first_fid = au.fid;
  if (last_fid && au.fid <= *last_fid) ++fid_regressions;
  bytes += au.data.size();
  dims = std::pair{au.width, au.height};
  last_fid = au.fid;
}

std::string report_line(std::string_view name, const ChainStats& s, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(s.aus) / seconds : 0.0;
  return fmt::format("  {}: aus={} ({:.1f}/s)  keyframes={}  bytes={}  fid={}..{}  fid_regressions={}  dims={}", name,
                     s.aus, rate, s.keyframes, s.bytes, debug(s.first_fid), debug(s.last_fid), s.fid_regressions,
                     debug(s.dims));
}

void report(std::string_view name, const ChainStats& stats, double seconds) { say(report_line(name, stats, seconds)); }

std::pair<std::uint64_t, std::uint64_t> drain_counting(Receiver& rx) {
  std::uint64_t count = 0;
  std::uint64_t keys = 0;
  for (;;) {
    auto au = rx.try_recv();
    if (!au) break;
    ++count;
    if (au->kind == wire::KIND_KEY || au->kind == kKindRecoveryKey) ++keys;
  }
  return {count, keys};
}

std::filesystem::path feedback_script_path() {
  const platform::env::Value value = platform::env::read("TAVRIC_VIEWER_FEEDBACK_SCRIPT");
  if (auto text = value.text(); text && !text->empty()) return std::filesystem::path(std::string(*text));
  return std::filesystem::path(TAVRIC_HOST_SOURCE_DIR) / "viewer" / "shared" / "link_feedback.js";
}

std::string producer_script(const std::filesystem::path& viewer_script, std::uint32_t sid, std::uint32_t received_fid,
                            std::uint32_t decoded_fid, bool is_primary) {
  const FeedbackStep step{.received_fid = received_fid, .decoded_fid = decoded_fid};
  return producer_script(viewer_script, sid, std::span(&step, 1), is_primary);
}

std::string producer_script(const std::filesystem::path& viewer_script, std::uint32_t sid,
                            std::span<const FeedbackStep> steps, bool is_primary) {
  std::ostringstream js;
  js << "const path = " << js_string(viewer_script.string()) << ";\n"
     << "const text = typeof Deno !== 'undefined' ? Deno.readTextFileSync(path)\n"
     << "  : require('fs').readFileSync(path, 'utf8');\n"
     << "const begin = text.indexOf('// TAVRIC_FEEDBACK_MODULE_BEGIN');\n"
     << "const end = text.indexOf('// TAVRIC_FEEDBACK_MODULE_END');\n"
     << "if (begin < 0 || end < 0 || end <= begin) {\n"
     << "  const message = 'markers missing\\n';\n"
     << "  if (typeof Deno !== 'undefined') { Deno.stderr.writeSync(new TextEncoder().encode(message)); Deno.exit(2); "
        "}\n"
     << "  process.stderr.write(message); process.exit(2);\n"
     << "}\n"
     << "const body = text.slice(text.indexOf('\\n', begin) + 1, end);\n"
     << "const window = {};\n"
     << "new Function('window', body)(window);\n"
     << "const sid = " << sid << ";\n"
     << "const steps = [";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    js << (i ? "," : "") << '[' << steps[i].received_fid << ',' << steps[i].decoded_fid << ']';
  }
  js << "];\n"
     << "steps.forEach(([recvFid, decodedFid], i) => {\n"
     << "  if (i > 0) console.log('" << kStepSeparator << "');\n"
     << "  const states = new Map([[sid, { isPrimary: " << (is_primary ? "true" : "false")
     << ", recvFid, decodedFid, recvTs: 1 }]]);\n"
     << "  const messages = window.TavricFeedback.buildLinkFeedback({\n"
     << "    states, epochOf: (s) => (s === sid ? 1 : null), negotiated: true, paintTs: " << (is_primary ? 1 : 0)
     << ",\n"
     << "  });\n"
     << "  for (const m of messages) console.log(JSON.stringify(m));\n"
     << "});\n";
  return js.str();
}

std::string with_seq(std::string_view line, std::uint32_t seq) {
  constexpr std::string_view kMember = "\"t\":\"link_fb\"";
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = line.find(kMember); hit != std::string_view::npos; hit = line.find(kMember, at)) {
    out.append(line.substr(at, hit + kMember.size() - at));
    out += fmt::format(",\"seq\":{}", seq);
    at = hit + kMember.size();
  }
  out.append(line.substr(at));
  return out;
}

std::vector<std::string> viewer_link_fb(std::uint32_t sid, std::uint32_t received_fid, std::uint32_t decoded_fid,
                                        bool is_primary) {
  const FeedbackStep step{.received_fid = received_fid, .decoded_fid = decoded_fid};
  auto steps = viewer_link_fb(sid, std::span(&step, 1), is_primary);
  return steps.empty() ? std::vector<std::string>{} : std::move(steps.front());
}

std::vector<std::vector<std::string>> viewer_link_fb(std::uint32_t sid, std::span<const FeedbackStep> steps,
                                                     bool is_primary) {
  // A fresh, owner-only file of our own: a fixed name in the shared temp folder
  // would be overwritten by a second probe running at once, or could be a link
  // someone else planted.
  std::string name = (std::filesystem::temp_directory_path() / "tavric-viewer-fb-XXXXXX.js").string();
  const int fd = ::mkstemps(name.data(), 3);
  if (fd < 0) {
    say("  viewer producer unavailable \u2014 no temporary file for its script");
    return {};
  }
  const std::filesystem::path script = name;
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove_script{script};
  {
    const std::string text = producer_script(feedback_script_path(), sid, steps, is_primary);
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (at != text.size()) return {};
  }
  struct Runtime {
    std::string program;
    std::vector<std::string> args;
    bool search_path;
  };
  const Runtime runtimes[] = {
      {"node", {}, true},
      {"deno", {"run", "--allow-read"}, true},
      {"C:\\ProgramData\\chocolatey\\bin\\deno.exe", {"run", "--allow-read"}, false},
      {"C:\\Program Files\\nodejs\\node.exe", {}, false},
  };
  std::string notes;
  for (const Runtime& runtime : runtimes) {
    std::vector<std::string> args = runtime.args;
    args.push_back(script.string());
    auto ran = run_collecting(runtime.program, args, runtime.search_path);
    if (!ran) {
      notes += fmt::format("[{}: {}] ", runtime.program, ran.error());
      continue;
    }
    if (ran->code != 0) {
      const std::string code = ran->code ? fmt::format("Some({})", *ran->code) : std::string("None");
      notes += fmt::format("[{}: exit {} {}] ", runtime.program, code, first_line(ran->err));
      continue;
    }
    return step_lines(ran->out, steps.size());
  }
  say(fmt::format("  viewer producer unavailable \u2014 no JS runtime could run it ({})", notes));
  return {};
}

// The probe's two capture runs, asked to stop and joined when it ends.
class CaptureRuns {
 public:
  CaptureRuns(std::shared_ptr<chain::CaptureChain> a, std::shared_ptr<chain::CaptureChain> b, std::thread run_a,
              std::thread run_b)
      : a_(std::move(a)), b_(std::move(b)), run_a_(std::move(run_a)), run_b_(std::move(run_b)) {}
  CaptureRuns(const CaptureRuns&) = delete;
  CaptureRuns& operator=(const CaptureRuns&) = delete;
  CaptureRuns(CaptureRuns&&) = delete;
  CaptureRuns& operator=(CaptureRuns&&) = delete;
  ~CaptureRuns() {
    a_->request_stop();
    b_->request_stop();
    run_a_.join();
    run_b_.join();
  }

 private:
  std::shared_ptr<chain::CaptureChain> a_;
  std::shared_ptr<chain::CaptureChain> b_;
  std::thread run_a_;
  std::thread run_b_;
};

bool run(std::uint64_t seconds) {
  auto taken = stream_mgr::take_stream_id();
  if (!taken) {
    say("FAIL: stream_mgr::allocate() returned None \u2014 cannot open a second stream");
    return false;
  }
  const std::uint32_t sid = taken->value();
  say(fmt::format("two-chain probe: {}s, chain A = stream 0 (primary), chain B = stream {}", seconds, sid));
  // The probe is the host of both chains: they are its registry's.
  const auto chains = chain::ChainRegistry::make();
  const std::uint64_t kf_start = chains->primary_chain()->hints().forced_keys.load();

  std::vector<capture_mac::display::SourceInfo> displays;
  std::vector<capture_mac::display::SourceInfo> windows;
  for (auto& source : capture_mac::display::enumerate_sources()) {
    (source.kind == "display" ? displays : windows).push_back(std::move(source));
  }
  const std::uint32_t display_a = displays.empty() ? 0 : displays.front().id;
  const SecondSource second = choose_second(displays, windows, display_a);

  const auto chain_a = chains->primary_chain();
  const auto chain_b = chains->chain(sid);
  chain_a->init_source(chain::SourceSel::display(display_a));
  chain_b->init_source(second.sel);
  // The probe is the host of both runs: it hands both chains its game mode,
  // which the recovery phase turns on.
  const auto game = std::make_shared<game_mode::GameMode>();
  const auto ladders = std::make_shared<ProbeLadders>();
  for (const auto& c : {chain_a, chain_b}) c->hand_down(c->native_policy(), chain_ladder::ChainLadders(ladders), game);
  // And one book of its viewers' decoded frames and one HEVC registry, which
  // both runs read.
  const auto decoded = std::make_shared<adaptive::DecodedFrames>();
  const auto hevc = std::make_shared<adaptive::HevcRegistry>(adaptive::hevc_enabled(), nullptr);
  const auto tables_with = [&decoded, &hevc] {
    auto tables = capture_mac::make_chain_tables();
    tables->measure = std::make_shared<measure_pin::MeasurePin>(measure_pin::config_from_environment());
    tables->decoded = decoded;
    tables->hevc = hevc;
    return tables;
  };

  auto [tx_a, rx_a] = bc::channel<video_au::BaseAu>(kChannelCapacity);
  auto [tx_b, rx_b] = bc::channel<video_au::BaseAu>(kChannelCapacity);
  // Both capture runs end with the probe, whichever way it returns: a run
  // still encoding while the process exits met its statics as they were
  // destroyed (a use after free, and a process that never ended).
  const auto run_capture = [display_a](const bc::Sender<video_au::BaseAu>& tx,
                                       const std::shared_ptr<chain::CaptureChain>& c,
                                       std::shared_ptr<chain_api::ChainTables> tables) {
    capture_mac::zc_base_run::run_zerocopy_base(tx, std::nullopt, display_a, kBaseBitrate, 0, nullptr, c,
                                                capture_mac::zc_base_run::real_timing(), {}, std::move(tables));
  };
  const CaptureRuns runs(chain_a, chain_b, std::thread(run_capture, tx_a, chain_a, tables_with()),
                         std::thread(run_capture, tx_b, chain_b, tables_with()));

  ChainStats a;
  ChainStats b;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    drain_into(rx_a, a);
    drain_into(rx_b, b);
    std::this_thread::sleep_for(kCapturePoll);
  }
  say(fmt::format("sources: A = display {}, B = {}", display_a, second.description));
  const auto secs = static_cast<double>(seconds);
  report("chain A", a, secs);
  report("chain B", b, secs);
  say(fmt::format("  forced keyframes (both chains, whole run): {}",
                  chains->primary_chain()->hints().forced_keys.load() - kf_start));
  if (!capture_phase_passed(a, b, seconds)) {
    say("SKIPPED: recovery isolation not run \u2014 the capture phase failed, so there are no live encoders for it to "
        "be evidence about. Fix the FAILs above first; a pass here without them would be the gate re-testing itself.");
    return false;
  }
  if (!recovery_isolation(rx_a, rx_b, *chains, chain_b, sid, *ladders, game, decoded)) return false;
  say(fmt::format("PASS: two real capture chains ran independently for {}s", seconds));
  return true;
}

}  // namespace twochain_probe

bool run_twochain_probe(std::uint64_t seconds) { return twochain_probe::run(seconds); }

}  // namespace tavric_host
