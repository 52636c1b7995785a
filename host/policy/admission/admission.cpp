/*
 * Keeps one record per chain under a single mutex and turns it into the minimum interval between
 * encoder submissions. Outputs feed a frame-size estimate and drain a byte bucket, while begun
 * encodes and their completions fill one-second counters. A query refills the bucket, derives a
 * frame rate from budget and estimate, lowers it when too few completions succeeded, and limits
 * how fast it may rise. Time is driven by the callers: the second closes only when a query, begin,
 * finish or output arrives, so each of them rolls the window before it counts. Epochs tie
 * completion tokens to the record and encoder they were issued for.
 */
#include "host/policy/admission/admission.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "host/platform/process_ids/process_ids.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::admission {
namespace {

constexpr std::uint64_t kSecondUs = 1'000'000;
// Gives the assumed frame size before any output is measured: 1920 × 1080 × 0.045 / 8 = 11,664
// bytes.
constexpr double kPriorBitsPerPixel = 0.045;

// Clamps to zero when `then` lies ahead of `now`, as after a clock step back; plain unsigned
// subtraction would wrap to a huge elapsed time.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The maximum value ends the process instead of being handed out as an epoch.
std::uint64_t take_epoch() {
  const std::uint64_t epoch = process_ids::next();
  if (epoch == std::numeric_limits<std::uint64_t>::max()) {
    std::fprintf(stderr, "fatal: admission completion epoch exhausted\n");
    std::abort();
  }
  return epoch;
}

// A closed second as kept in the history. roll() fills it by position, so the field order must
// match its initializer.
struct Second {
  std::uint64_t start_us = 0;
  double plan_fps = 0;
  std::uint32_t submitted = 0;
  Class cls = Class::Prior;
  std::uint32_t emitted = 0;
};

struct Record {
  // Session tag and built generation of the encoder last begun. Empty in a fresh record, so the
  // first begin_encode() always counts as a new encoder.
  std::optional<std::pair<std::uintptr_t, std::uint64_t>> encoder;
  std::deque<Second> history;
  std::uint64_t pixels = 0;
  double estimate_bytes = 0;
  std::uint64_t estimate_at_us = 0;
  double plan_fps = 0;
  std::uint64_t plan_at_us = 0;
  // May go negative: outputs are subtracted in full, and the debt becomes a wait in the next
  // non-quiet query.
  double bucket_bytes = 0;
  std::uint64_t bucket_at_us = 0;
  double budget_bps = 0;
  // Zero means never queried; until a query sets it there is no budget to charge outputs against.
  std::uint64_t query_at_us = 0;
  std::uint64_t last_begin_us = 0;
  std::uint64_t second_start_us = 0;
  std::uint64_t epoch = 0;
  std::uint32_t submitted = 0;
  std::uint32_t emitted = 0;
  // The last closed second. Shedding and the log read these, since the running second is
  // incomplete.
  std::uint32_t prev_submitted = 0;
  std::uint32_t prev_emitted = 0;
  std::uint32_t terminal_ok = 0;
  std::uint32_t terminal_failed = 0;
  std::uint32_t prev_terminal_ok = 0;
  std::uint32_t prev_terminal_failed = 0;
  bool hevc = false;
  bool measured = false;
  Class cls = Class::Prior;

  // Assigning the result over a record drops its history, bucket, plan and measured size, and its
  // new epoch makes every outstanding token stale.
  static Record fresh(std::uint64_t pixels, bool hevc, std::uint64_t now) {
    Record r;
    r.pixels = pixels;
    r.hevc = hevc;
    r.estimate_bytes = static_cast<double>(pixels) * kPriorBitsPerPixel / 8.0;
    r.estimate_at_us = r.plan_at_us = r.bucket_at_us = r.second_start_us = now;
    r.epoch = take_epoch();
    return r;
  }

  // Closes the running second once at least one second has passed. The new one starts at `now`,
  // not at a fixed grid, so a call 1.3 s after the start closes a 1.3 s window.
  void roll(std::uint64_t now) {
    const std::uint64_t d = since(now, second_start_us);
    if (d < kSecondUs) {
      return;
    }
    if (d < 2 * kSecondUs) {
      // The plan and class stored are those of the latest query, so roll() must run before a query
      // overwrites them.
      history.push_back({second_start_us, plan_fps, submitted, cls, emitted});
      while (history.size() > kHistorySeconds) {
        history.pop_front();
      }
      prev_submitted = submitted;
      prev_emitted = emitted;
      prev_terminal_ok = terminal_ok;
      prev_terminal_failed = terminal_failed;
    } else {
      // After a gap of two seconds or more the counts say nothing about the previous second, so it
      // reads as empty and no history entry is added.
      prev_submitted = prev_emitted = prev_terminal_ok = prev_terminal_failed = 0;
    }
    submitted = emitted = terminal_ok = terminal_failed = 0;
    second_start_us = now;
  }

  double floor_bpp() const { return hevc ? FLOOR_BPP_HEVC : FLOOR_BPP_H264; }
};

struct LogMark {
  std::uint64_t at_us = 0;
  bool limited = false;
};

}  // namespace

// Lock order is `mutex`, then `log_mutex`; taking them the other way round could deadlock with a
// query that is logging.
struct AdmissionBook::State {
  Hooks hooks;
  std::mutex mutex;
  std::unordered_map<std::uint32_t, Record> records;
  std::mutex log_mutex;
  std::unordered_map<std::uint32_t, LogMark> log_marks;

  // Called with `mutex` held; takes `log_mutex` beneath it.
  void log_state(std::uint32_t chain, const Record& r, std::uint64_t now) {
    const bool limited = r.bucket_bytes < 0 || r.plan_fps < 60;
    std::lock_guard lock(log_mutex);
    const auto it = log_marks.find(chain);
    bool log = false;
    if (it == log_marks.end()) {
      // An unlimited chain leaves no mark, so its first limited state is logged without delay.
      log = limited;
    } else if (!it->second.limited && !limited) {
      log = false;
    } else {
      // Reached when the last logged or the current state is limited. A return to full rate is
      // thus logged once, after which both are unlimited and logging stops.
      log = since(now, it->second.at_us) >= kSecondUs;
    }
    if (!log) {
      return;
    }
    TAVRIC_INFO("tavric_host::admission", "admission", {"sid", chain}, {"fps", r.plan_fps},
                {"est_kb", r.estimate_bytes / 1000.0}, {"class", debug_name(r.cls)},
                {"bucket_kb", r.bucket_bytes / 1000.0},
                {"budget_kbps", static_cast<std::uint64_t>(r.budget_bps) / 1000}, {"hevc", r.hevc},
                {"submitted", r.prev_submitted}, {"emitted", r.prev_emitted}, {"terminal_ok", r.prev_terminal_ok},
                {"terminal_failed", r.prev_terminal_failed});
    log_marks.insert_or_assign(chain, LogMark{now, limited});
  }
};

AdmissionBook::Hooks AdmissionBook::default_hooks(native_policy::Policy native_policy,
                                                  std::shared_ptr<const chain_api::ChainHints> hints,
                                                  std::shared_ptr<const game_mode::GameMode> game_mode) {
  // The work hook dereferences the hints unconditionally, so a null pointer is replaced by default
  // hints here.
  if (!hints) hints = std::make_shared<const chain_api::ChainHints>();
  return Hooks{
      [] { return media_core::frame::wallclock_us(); },
      [policy = std::move(native_policy), hints = std::move(hints),
       game = std::move(game_mode)](std::uint32_t chain) -> std::size_t {
        // Evaluated on each call, so a change of the switch, game mode or hints takes effect at
        // the next query.
        if (chain != 0 || !native_source_admission::enabled() || game_mode::on(game.get()) || hints->av1_owns_wire()) {
          return 0;
        }
        return policy.primary_source_work().size();
      },
  };
}

AdmissionBook::AdmissionBook(Hooks hooks) : state_(std::make_unique<State>()) { state_->hooks = std::move(hooks); }

AdmissionBook::~AdmissionBook() = default;

// Works in a fixed order: settle the record, refill the bucket, pick a class and rate, ramp it,
// then add the wait for any debt.
std::optional<std::uint64_t> AdmissionBook::query_interval_us(std::uint32_t chain, std::uint32_t budget_bps,
                                                              std::uint64_t pixels, bool quiet,
                                                              std::optional<std::uint64_t> last_submission_us) {
  State& s = *state_;
  // Both hooks run before the lock is taken. Another thread may therefore store a later time
  // first, which since() reads as zero elapsed.
  const std::size_t work = s.hooks.source_work(chain);
  const std::uint64_t now = s.hooks.now_us();
  std::lock_guard lock(s.mutex);
  auto [it, created] = s.records.try_emplace(chain);
  Record& r = it->second;
  if (created) {
    // H.264 is assumed until an output reports its codec; a later change of size keeps the codec
    // already learned.
    r = Record::fresh(pixels, false, now);
  } else if (r.pixels != pixels) {
    r = Record::fresh(pixels, r.hevc, now);
  }
  if (last_submission_us) {
    r.last_begin_us = *last_submission_us;
  }
  r.roll(now);

  // The bucket only carries over from a query less than a second ago.
  double level = 0;
  std::uint64_t dt = 0;
  if (r.query_at_us != 0 && since(now, r.query_at_us) <= kSecondUs) {
    level = r.bucket_bytes;
    dt = since(now, r.bucket_at_us);
  }
  r.query_at_us = r.bucket_at_us = now;
  r.budget_bps = budget_bps;
  double bytes_per_s = budget_bps / 8.0;
  // Refills at the budget now given and holds at most half a second of it: at 8 Mbit/s, 1,000,000
  // bytes/s and a cap of 500,000 bytes.
  r.bucket_bytes = std::min(level + bytes_per_s * static_cast<double>(dt) / 1e6, bytes_per_s * 0.5);
  // Raised only after the cap is computed, so a zero budget still earns nothing while the division
  // by this value below stays defined.
  bytes_per_s = std::max(bytes_per_s, 1.0);

  const std::uint32_t total = r.prev_terminal_ok + r.prev_terminal_failed;
  // Needs three completions, so one or two failures don't trigger it. With ten completions, 7
  // successes shed and 8 do not.
  const bool shedding = work == 0 && total >= 3 && r.prev_terminal_ok < 0.8 * total;

  double rate = 0;
  Class cls = Class::Prior;
  if (!r.measured) {
    rate = bytes_per_s / r.estimate_bytes;
  } else {
    // Example at 600 kbit/s, 1080p H.264: light is 52,500 bytes/s over the measured size, floor is
    // 63,750 / 3,862 = 16.5 fps. Deltas of 2,000 bytes give light 26.25 and win; 10,000 bytes give
    // 5.25, so the floor holds.
    const double light = bytes_per_s * 0.7 / r.estimate_bytes;
    const double floor = bytes_per_s * 0.85 / (r.floor_bpp() * static_cast<double>(r.pixels) / 8.0);
    if (light > floor) {
      rate = light;
      cls = Class::Light;
    } else {
      rate = floor;
      cls = Class::RateBound;
    }
  }
  if (shedding) {
    // The 10 % margin lets the rate climb again as the encoder recovers: 7 successes allow 7.7
    // fps.
    rate = std::min(rate, 1.1 * r.prev_terminal_ok);
    cls = Class::Shedding;
  }
  double fps = std::max(rate, 1.0);
  // Only rises are ramped. The prior class and a record's first plan skip this, having no measured
  // plan to grow from.
  if (cls != Class::Prior && r.plan_fps > 0 && fps >= r.plan_fps) {
    const double elapsed_s = static_cast<double>(since(now, r.plan_at_us)) / 1e6;
    // Growth depends on time, not on the number of queries: 0.1 s allows 1.25^0.2, about 4.6 %,
    // and anything from 0.5 s on allows 25 %.
    fps = std::min(fps, r.plan_fps * std::pow(1.25, 2.0 * std::min(elapsed_s, 0.5)));
  }
  r.plan_fps = fps;
  r.plan_at_us = now;
  r.cls = cls;

  std::optional<std::uint64_t> rate_interval;
  if (fps > 0 && fps < 60) {
    rate_interval = static_cast<std::uint64_t>(1e6 / fps);
  }
  std::optional<std::uint64_t> answer = rate_interval;
  if (r.bucket_bytes < 0 && !quiet) {
    // Intervals count from the previous submission; the debt is repaid from now.
    const auto repay = static_cast<std::uint64_t>(std::ceil(-r.bucket_bytes / bytes_per_s * 1e6));
    // Waiting starts at the last submission, so time already passed is added: 100 ms since it plus
    // 50,000 bytes owed at 1,000,000 bytes/s gives 150,000 µs.
    const std::uint64_t debt_wait = since(now, r.last_begin_us) + repay;
    answer = std::max(rate_interval.value_or(0), debt_wait);
  }
  if (quiet) {
    return answer;
  }
  base_au_diag::query(
      chain, base_au_diag::Query{now, budget_bps, pixels, r.plan_fps, r.estimate_bytes, r.cls, r.bucket_bytes, answer});
  s.log_state(chain, r, now);
  return answer;
}

// Counts a submission and issues the token that its completion must present.
std::optional<Completion> AdmissionBook::begin_encode(std::uint32_t chain, std::uintptr_t session_tag,
                                                      std::uint64_t built_generation) {
  State& s = *state_;
  const std::uint64_t now = s.hooks.now_us();
  std::lock_guard lock(s.mutex);
  const auto it = s.records.find(chain);
  if (it == s.records.end()) {
    return std::nullopt;
  }
  Record& r = it->second;
  const std::pair encoder{session_tag, built_generation};
  if (r.encoder != encoder) {
    // A new encoder instance: its completions start a new count.
    r.encoder = encoder;
    r.epoch = take_epoch();
    // The previous second is cleared too, or failures of the old encoder could make the next query
    // shed the new one.
    r.terminal_ok = r.terminal_failed = r.prev_terminal_ok = r.prev_terminal_failed = 0;
  }
  r.roll(now);
  ++r.submitted;
  r.last_begin_us = now;
  return Completion{r.epoch, chain, weak_from_this()};
}

void AdmissionBook::finish(const Completion& token, bool ok) {
  State& s = *state_;
  const std::uint64_t now = s.hooks.now_us();
  std::lock_guard lock(s.mutex);
  const auto it = s.records.find(token.chain);
  // The epoch has moved on if the picture size, codec or encoder changed since the token was
  // issued.
  if (it == s.records.end() || it->second.epoch != token.epoch) {
    return;
  }
  Record& r = it->second;
  // A completion counts in the second it arrives in, which may be later than the one its frame was
  // begun in.
  r.roll(now);
  ++(ok ? r.terminal_ok : r.terminal_failed);
}

void AdmissionBook::on_encoded_origin(std::uint32_t chain, std::size_t bytes, bool key, bool hevc, bool idle_refresh) {
  State& s = *state_;
  const std::uint64_t now = s.hooks.now_us();
  std::lock_guard lock(s.mutex);
  auto [it, created] = s.records.try_emplace(chain);
  Record& r = it->second;
  if (created) {
    // The picture size is unknown here, so zero stands in; the first query with a real size
    // replaces the record.
    r = Record::fresh(0, hevc, now);
  }
  if (r.hevc != hevc) {
    // A fresh record has no query time, so this output is not charged to the bucket, but a delta
    // frame still sets the new estimate.
    r = Record::fresh(r.pixels, hevc, now);
  } else {
    r.roll(now);
  }
  ++r.emitted;
  const auto size = static_cast<double>(bytes);
  if (r.query_at_us != 0 && since(now, r.query_at_us) <= kSecondUs) {
    const double bytes_per_s = r.budget_bps / 8.0;
    // The cap applies before the frame is subtracted, so a large frame is charged in full.
    r.bucket_bytes = std::min(r.bucket_bytes + bytes_per_s * static_cast<double>(since(now, r.bucket_at_us)) / 1e6,
                              bytes_per_s * 0.5) -
                     size;
    r.bucket_at_us = now;
  }
  // Key and idle-refresh frames cost bytes but are no guide to the size of normal deltas, so they
  // stop before the estimate.
  if (key || idle_refresh) {
    return;
  }
  if (r.measured && size < r.estimate_bytes) {
    // Smaller frames pull the estimate down with a one-second half-life;
    // a larger one takes effect at once.
    const double elapsed_s = static_cast<double>(since(now, r.estimate_at_us)) / 1e6;
    // Example: an estimate of 8,000 and a 4,000-byte frame one second later give 4,000 + 4,000 ×
    // 0.5 = 6,000. The first measurement skips this and replaces the prior outright.
    r.estimate_bytes = size + (r.estimate_bytes - size) * std::exp2(-elapsed_s);
  } else {
    r.estimate_bytes = size;
  }
  r.measured = true;
  r.estimate_at_us = now;
}

// Returns closed seconds, oldest first, that started at or after `since_us`. It does not roll the
// window, so the running second is missing.
std::vector<HistoryEntry> AdmissionBook::history(std::uint32_t chain, std::uint64_t since_us) {
  std::lock_guard lock(state_->mutex);
  std::vector<HistoryEntry> out;
  const auto it = state_->records.find(chain);
  if (it == state_->records.end()) {
    return out;
  }
  for (const Second& second : it->second.history) {
    if (second.start_us >= since_us) {
      out.push_back({second.cls, second.plan_fps, second.submitted, second.emitted});
    }
  }
  return out;
}

// The quality-floor rate alone, without ramp, class or bucket; none while the chain or its picture
// size is unknown.
std::optional<double> AdmissionBook::floor_fps(std::uint32_t chain, std::uint32_t budget_bps) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->records.find(chain);
  if (it == state_->records.end() || it->second.pixels == 0) {
    return std::nullopt;
  }
  const Record& r = it->second;
  return (budget_bps * 0.85 / 8.0) / (r.floor_bpp() * static_cast<double>(r.pixels) / 8.0);
}

void Completion::finish(bool ok) && {
  // The locked pointer keeps the book alive for the duration of the call.
  if (const auto owner = book.lock()) owner->finish(*this, ok);
}

}  // namespace tavric_host::admission
