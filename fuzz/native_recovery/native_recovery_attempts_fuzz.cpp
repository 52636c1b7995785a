// The pump's native recovery attempts under any order of events: each step
// is one byte of operation and two bytes of argument. The gate arms a fresh
// or the same receipt, or nothing; requests of every reason arrive; the
// encoder publishes a key (or another frame); units of either source are
// admitted; keys are first-written and written whole, with or without the
// ledger's mapping; the viewer negotiates, reports and presents; the watch
// ticks, the owner services its deadlines or goes away, the clock moves, the
// pump polls and drops. Whatever happens: the attempt the pump holds and has not ended
// is the one the watch follows, every attempt ends once (one "native
// recovery attempt terminal" line with a documented outcome, the watch's own
// verdict when dropped after it, or a failed hand-over that set the watch's
// `replaced`), and nothing logs an ending for an attempt that is not there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/lanes/lane_pump/native_pump/recovery_attempts.h"
#include "host/media/wire/lane_frame.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"

namespace {

using namespace tavric_host;
using lane_pump::native_pump::ArmedRecovery;
using lane_pump::native_pump::KeyReason;
using lane_pump::native_pump::RecoveryAttempts;
namespace rp = recovery_publication;
namespace np = native_present;

constexpr std::uint64_t kSrc = 3;
constexpr std::uint64_t kOtherSrc = 4;
constexpr std::uint32_t kFirstFid = 40;
constexpr std::string_view kBinding = "00112233445566778899aabbccddeeff";
constexpr std::array<std::string_view, 11> kOutcomes = {"presented",
                                                        "superseded-by-fresh-presentation",
                                                        "presentation-retired",
                                                        "claim-deadline-expired",
                                                        "authority-retired",
                                                        "producer-retired",
                                                        "written-unconfirmed",
                                                        "observation-capacity-unconfirmed",
                                                        "source-changed",
                                                        "superseded-unconfirmed",
                                                        "consumer-ended"};
constexpr std::array<KeyReason, 4> kReasons = {KeyReason::NativeClientRequest, KeyReason::StaleNack,
                                               KeyReason::NativeLag, KeyReason::NativeCadence};

// The attempt key of every "native recovery attempt terminal" line the
// attempts logged since the last take, with whether its outcome is a
// documented one.
struct Endings final : platform::log::Receiver {
  struct Line {
    std::uint64_t attempt = 0;
    bool documented = false;
  };
  std::vector<Line> lines;

  void on_event(const platform::log::Event& e) noexcept override {
    // The watch's own warning of that name, at an expiry, is a snapshot of
    // the lease, not an ending of the attempt.
    if (e.message != "native recovery attempt terminal" || e.level != platform::log::Level::info) return;
    Line line;
    for (const platform::log::Field& f : e.fields) {
      if (f.key == "attempt") line.attempt = f.value.as_unsigned();
      if (f.key != "outcome") continue;
      for (const std::string_view o : kOutcomes) line.documented = line.documented || f.value.as_text() == o;
    }
    lines.push_back(line);
  }
};

std::shared_ptr<Endings> endings() {
  static const std::shared_ptr<Endings> receiver = [] {
    auto r = std::make_shared<Endings>();
    platform::log::testing::replace_global(r, platform::log::Filter::parse("info").value());
    return r;
  }();
  return receiver;
}

// NOLINTNEXTLINE(cert-err58-cpp): clock arithmetic on a constant, which cannot throw
constinit np::Instant g_now = np::Instant{} + std::chrono::seconds(100);

video_au::BaseAu unit(std::uint64_t src, std::uint32_t fid, bool key) {
  video_au::BaseAu u;
  u.data = media_core::frame::SharedBytes(
      std::vector<std::uint8_t>{0, 0, 0, 1, key ? std::uint8_t{0x65} : std::uint8_t{0x41}});
  u.kind = key ? wire::KIND_KEY : wire::KIND_DELTA;
  u.codec = "avc1.42e01f";
  u.fid = fid;
  u.src_gen = src;
  return u;
}

// The attempt the pump held after the last step, as last seen.
struct Held {
  const native_recovery::Attempt* at = nullptr;
  std::uint64_t key = 0;
  bool born_terminal = false;  // the owner hand-over failed
  bool ended = false;          // its terminal line was logged
};

rp::Owner new_owner() {
  return rp::Owner::with_clock(
      rp::Clock{.now = [] { return g_now; },
                .wall_us =
                    [] {
                      return static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::microseconds>(g_now.time_since_epoch()).count());
                    }});
}

struct Fixture {
  rp::Owner owner = new_owner();
  std::shared_ptr<np::NativePresentation> ledger =
      std::make_shared<np::NativePresentation>(std::make_shared<np::PresentationProtocol>(std::string(kBinding)));
  native_recovery::Watch watch;
  std::optional<rp::NativeReceipt> answer;
  bool current = true;
  RecoveryAttempts attempts{watch,
                            [this](KeyReason) -> std::optional<ArmedRecovery> {
                              if (!answer) return std::nullopt;
                              return ArmedRecovery{.receipt = *answer, .is_current = [this] { return current; }};
                            },
                            ledger.get()};
  Held held;

  // What a drop saw of the attempt it dropped: the watch's verdict, and
  // whether the receipt's owner was gone.
  struct Dropped {
    np::WatchOutcome verdict = np::WatchOutcome::Open;
    bool owner_gone = false;
  };

  std::optional<Dropped> drop() {
    std::optional<Dropped> seen;
    if (const auto* a = attempts.attempt()) seen = Dropped{watch->outcome(a->key()), !a->receipt().owner()};
    attempts.drop();
    return seen;
  }

  // Checks the lines logged by the last step against the attempt held
  // before it and the one held now.
  void check(const std::optional<Dropped>& dropped) {
    for (const Endings::Line& line : endings()->lines) {
      if (!line.documented) std::abort();
      if (held.at == nullptr || line.attempt != held.key || held.ended || held.born_terminal) std::abort();
      held.ended = true;
    }
    endings()->lines.clear();
    const native_recovery::Attempt* now_held = attempts.attempt();
    if (held.at != nullptr && now_held != held.at) {
      // Gone: it ended through its line, its failed hand-over, the watch's
      // verdict it was dropped under, or with its owner gone (the watch then
      // stops the pump).
      const bool by_watch = dropped && (dropped->verdict != np::WatchOutcome::Open || dropped->owner_gone);
      if (!held.ended && !(held.born_terminal && watch.replaced()) && !by_watch) std::abort();
      held = {};
    }
    if (now_held != nullptr && held.at == nullptr) {
      held = Held{.at = now_held, .key = now_held->key(), .born_terminal = now_held->terminal(), .ended = false};
    }
    // (Once the receipt's owner is gone the watch stops the pump instead.)
    if (held.at != nullptr && !held.at->terminal() && held.at->receipt().owner() &&
        !watch->owns(held.key, held.at->receipt())) {
      std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  endings()->lines.clear();
  g_now = np::Instant{} + std::chrono::seconds(100);
  auto f = std::make_unique<Fixture>();
  f->ledger->begin_pump(kSrc);
  std::uint32_t next_ts = 90'000;
  for (std::size_t at = 0; at + 3 <= size; at += 3) {
    const std::uint8_t op = data[at] % 10;
    const std::uint16_t arg = static_cast<std::uint16_t>((data[at + 1] << 8) | data[at + 2]);
    const std::uint32_t fid = kFirstFid + arg % 6;
    const std::uint64_t src = (arg & 0x100) != 0 ? kOtherSrc : kSrc;
    std::optional<Fixture::Dropped> dropped;
    switch (op) {
      case 0:
        if ((arg & 3) == 0) {
          f->answer.reset();
        } else if ((arg & 3) == 1 || !f->answer) {
          f->answer = f->owner.claim_native_with_source(kSrc, 1'000, 200'000 + 10'000ull * (arg % 300), {});
        }
        f->current = (arg & 4) == 0;
        // The recovery owner goes away (the capture chain was rebuilt): its
        // receipts' owner links no longer hold, and a new owner claims.
        if ((arg & 0x30) == 0x30) f->owner = new_owner();
        break;
      case 1: (void)f->attempts.request_observed(kReasons[arg % kReasons.size()], g_now); break;
      case 2:
        if (f->answer) (void)f->answer->published(9, fid);
        break;
      case 3: (void)f->attempts.observe_au(unit(src, fid, (arg & 0x200) != 0)); break;
      case 4: f->attempts.first_written(fid); break;
      case 5: {
        const std::uint32_t ts = next_ts += 3000;
        f->ledger->begin_au(ts);
        if ((arg & 0x200) != 0) f->ledger->sent_au(src, fid, ts, g_now);
        (void)f->attempts.full_write(src, fid, ts, g_now);
        break;
      }
      case 6: (void)f->attempts.poll(g_now); break;
      case 7:
        g_now += std::chrono::milliseconds(arg % 3000);
        if ((arg & 0x8000) != 0) (void)f->owner.service(g_now);
        if ((arg & 0x4000) != 0) f->watch->tick(g_now);
        break;
      case 8: {
        const auto& protocol = f->ledger->protocol();
        if ((arg & 3) == 0) protocol->ready(1, kBinding, g_now);
        if ((arg & 3) == 1) (void)f->ledger->presented(next_ts - 3000u * (arg % 3), g_now);
        if ((arg & 3) == 2 && f->answer) {
          const np::PresentationReport report{std::string(kBinding), std::to_string(arg >> 2),
                                              next_ts - 3000u * ((arg >> 2) % 3), std::to_string(f->answer->serial()),
                                              (arg & 0x8000) != 0};
          (void)f->ledger->report(report, g_now);
        }
        if ((arg & 3) == 3) (void)protocol->take_frame();
        break;
      }
      default: dropped = f->drop(); break;
    }
    f->check(dropped);
  }
  f->check(f->drop());
  return 0;
}
