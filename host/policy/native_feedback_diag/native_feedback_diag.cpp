/*
 * Traces presentation feedback as JSON rows in the process log, behind an environment switch. A
 * message is parsed strictly, then given a slot from a quota, and the slot's serial, time and
 * limit mark go into the row; without a slot nothing is logged. The overloads without a quota wrap
 * the process budgets in a short-lived one, so their count lasts from call to call.
 */
#include "host/policy/native_feedback_diag/native_feedback_diag.h"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "strict-json/write.h"

namespace tavric_host::native_feedback_diag {
namespace {

constexpr std::string_view kTarget = "tavric_host::native_feedback_diag";

// The caps of the trace lines this diagnostic writes, one for its timing
// rows and one for its outcome rows, count in the process log's budgets.
logging::LineBudget& timing_rows() { return logging::process_budget(logging::Budget::feedback_timing_rows); }
logging::LineBudget& outcome_rows() { return logging::process_budget(logging::Budget::feedback_outcome_rows); }

// Uses the runtime's clock where there is a current runtime, else the steady clock, so a thread
// outside the runtime can trace too.
platform::runtime::Instant runtime_or_steady_now() {
  return platform::runtime::Handle::try_current() ? platform::runtime::now() : std::chrono::steady_clock::now();
}

// Writes null for an absent value, because the key is already out and needs one.
void optional_number(strict_json::write::Writer& out, std::optional<std::uint64_t> v) {
  if (v) {
    out.number(*v);
  } else {
    out.null();
  }
}

}  // namespace

std::uint64_t buffer_identity(const void* bytes) noexcept {
  // A function-local static is initialised once even when threads race here, so the process keeps
  // one key and a buffer keeps its identity.
  static const std::uint64_t key = [] {
    std::random_device random;
    return (std::uint64_t{random()} << 32U) | random();
  }();
  // The finaliser of splitmix64: a bijection on 64 bits.
  std::uint64_t z = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(bytes)) ^ key;
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
}

// Constant initialisation makes the switch usable from other static initialisers, whatever order
// they run in.
constinit const platform::env::Switch<bool> kEnabled("TAVRIC_NATIVE_FEEDBACK_TIMING_DIAG",
                                                     [](const platform::env::Value& v) { return v.is_set(); });

bool enabled() { return kEnabled.get(); }

std::optional<Message> parse_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMessageBytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // turns away.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto kind = doc.find("t");
  if (kind == doc.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "native_presented") {
    return std::nullopt;
  }
  const auto rtp = doc.find("rtp_ts");
  // The type test refuses negative and fractional numbers before the range test, which keeps the
  // cast below from cutting off high bits: 4294967296 is refused, not read as 0.
  if (rtp == doc.end() || !rtp->is_number_unsigned() ||
      rtp->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  Message message{.buffer = buffer_identity(bytes.data()),
                  .rtp_ts = static_cast<std::uint32_t>(rtp->get<std::uint64_t>())};
  // A missing or null seq leaves the field empty; one of another type refuses the whole message.
  if (const auto seq = doc.find("seq"); seq != doc.end() && !seq->is_null()) {
    if (!seq->is_number_unsigned()) return std::nullopt;
    message.seq = seq->get<std::uint64_t>();
  }
  return message;
}

std::optional<Quota::Slot> Quota::take(platform::runtime::Instant now) {
  using Ticks = platform::runtime::Instant::duration;
  const platform::runtime::Instant first{Ticks(rows_->opened(now.time_since_epoch().count()))};
  // Threads read the clock before they get here, so a call may carry a time earlier than the
  // opening one. It counts as zero; a negative span would become a huge unsigned number below.
  const auto since = now > first ? now - first : platform::runtime::Duration::zero();
  const bool window_over = since >= kQuotaWindow;
  // The quota's rows and one "limit" row; past the window that row closes it.
  const auto read = rows_->take(kRowsPerQuota + 1, window_over);
  if (!read) return std::nullopt;
  // The budget answers with the count before this row, hence the + 1. The row that reads 20,000
  // gets serial 20,001 and is the limit row; past the window the next row is, whatever its count.
  return Slot{.serial = *read + 1,
              .us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()),
              .limit = window_over || *read == kRowsPerQuota};
}

std::string timing_row(std::string_view stage, const Message& message, std::uint64_t owner, const Quota::Slot& slot) {
  strict_json::write::Writer out;
  out.begin_object();
  out.key("buffer").number(message.buffer);
  out.key("owner").number(owner);
  out.key("pid").number(static_cast<std::int64_t>(::getpid()));
  out.key("rtp_ts").number(message.rtp_ts);
  out.key("seq");
  optional_number(out, message.seq);
  out.key("serial").number(slot.serial);
  // The limit row keeps its other fields and only has its stage replaced.
  out.key("stage").string(slot.limit ? std::string_view("limit") : stage);
  out.key("us").number(slot.us);
  out.end_object();
  return std::string(out.text());
}

std::string outcome_row(std::uint64_t owner, std::uint32_t rtp_ts, std::string_view outcome,
                        std::optional<std::uint64_t> ordinal, std::optional<std::uint64_t> age_ms,
                        const Quota::Slot& slot) {
  strict_json::write::Writer out;
  out.begin_object();
  out.key("age_ms");
  optional_number(out, age_ms);
  out.key("ordinal");
  optional_number(out, ordinal);
  out.key("outcome").string(slot.limit ? std::string_view("limit") : outcome);
  out.key("owner").number(owner);
  out.key("pid").number(static_cast<std::int64_t>(::getpid()));
  out.key("rtp_ts").number(rtp_ts);
  out.key("serial").number(slot.serial);
  out.key("us").number(slot.us);
  out.end_object();
  return std::string(out.text());
}

void record(std::string_view stage, const Message& message, std::uint64_t owner, Quota& quota,
            platform::runtime::Instant now) {
  const auto slot = quota.take(now);
  if (!slot) return;
  const std::string row = timing_row(stage, message, owner, *slot);
  TAVRIC_INFO(kTarget, "native feedback timing", {"native_feedback_timing", row});
}

std::optional<Message> observe(std::string_view stage, std::span<const std::uint8_t> bytes, std::uint64_t owner,
                               Quota& quota, platform::runtime::Instant now) {
  if (!enabled()) return std::nullopt;
  auto message = parse_message(bytes);
  if (message) record(stage, *message, owner, quota, now);
  return message;
}

std::optional<Message> observe(std::string_view stage, std::span<const std::uint8_t> bytes, std::uint64_t owner) {
  if (!enabled()) return std::nullopt;
  // This quota only points at the process budget, so building one for each call does not restart
  // the count.
  Quota quota(timing_rows());
  return observe(stage, bytes, owner, quota, runtime_or_steady_now());
}

// Does not test the switch: a caller holding a message from observe got it only with the switch
// on.
void record(std::string_view stage, const Message& message, std::uint64_t owner, platform::runtime::Instant now) {
  Quota quota(timing_rows());
  record(stage, message, owner, quota, now);
}

void presentation_outcome(std::uint64_t owner, std::uint32_t rtp_ts, std::string_view outcome,
                          std::optional<std::uint64_t> ordinal, std::optional<std::uint64_t> age_ms) {
  if (!enabled()) return;
  // Takes the slot before the row is built, so a spent quota costs no formatting.
  const auto slot = Quota(outcome_rows()).take(runtime_or_steady_now());
  if (!slot) return;
  const std::string row = outcome_row(owner, rtp_ts, outcome, ordinal, age_ms, *slot);
  TAVRIC_INFO(kTarget, "native presentation outcome", {"native_presentation_outcome", row});
}

}  // namespace tavric_host::native_feedback_diag
