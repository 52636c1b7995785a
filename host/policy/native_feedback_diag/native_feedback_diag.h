// An opt-in timing trace of the native path's presentation feedback. With
// TAVRIC_NATIVE_FEEDBACK_TIMING_DIAG present in the environment (any value,
// empty too), every step a viewer's "native_presented" message passes on its
// way in logs one "native feedback timing" row, and every presentation
// outcome one "native presentation outcome" row. Rows carry a serial number
// and microseconds since the first row of their kind, so the steps of one
// message line up afterwards. Each kind writes at most 20,000 rows within its
// first 300 s, then one row marked "limit", then nothing.
//
//   if (auto seen = native_feedback_diag::observe("dispatch-start", bytes, owner)) {
//     ...;
//     native_feedback_diag::record("dispatch-end", *seen, owner, now);
//   }
//   native_feedback_diag::presentation_outcome(owner, rtp_ts, "accepted", ordinal, age_ms);
//
// Any thread may call; serial numbers are never shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/platform/logging/log_budget.h"
#include "platform/env/env.h"
#include "platform/runtime/clock.h"

namespace tavric_host::native_feedback_diag {

inline constexpr std::size_t kMaxMessageBytes = 256;
inline constexpr std::uint64_t kRowsPerQuota = 20'000;
inline constexpr std::chrono::seconds kQuotaWindow{300};

// The switch, read once per process.
extern const platform::env::Switch<bool> kEnabled;
bool enabled();

// A traced viewer message: what later stages of it are recorded with.
struct Message {
  std::optional<std::uint64_t> seq;
  std::uint64_t buffer = 0;  // `buffer_identity` of the bytes that carried it
  std::uint32_t rtp_ts = 0;
  bool operator==(const Message&) const = default;
};

// Tells apart the buffers of messages received at once without writing a
// memory address into the log: the address mixed with a key drawn once per
// process (one-to-one, so distinct buffers never share an identity).
std::uint64_t buffer_identity(const void* bytes) noexcept;

// A "native_presented" message of at most 256 bytes; none for anything else.
std::optional<Message> parse_message(std::span<const std::uint8_t> bytes);

// One kind of row's allowance: a budget of its own, or one of the process
// log's budgets it counts in.
class Quota {
 public:
  struct Slot {
    std::uint64_t serial = 0;
    std::uint64_t us = 0;  // since the quota's first use
    bool limit = false;    // the row's text is "limit"
  };
  Quota() = default;
  explicit Quota(logging::LineBudget& rows) : rows_(&rows) {}
  Quota(const Quota&) = delete;
  Quota& operator=(const Quota&) = delete;

  // The next row's slot, or none once the quota is spent.
  std::optional<Slot> take(platform::runtime::Instant now);

 private:
  logging::LineBudget own_;
  logging::LineBudget* rows_ = &own_;
};

// The rows' JSON text, keys in the order the rows carry them.
std::string timing_row(std::string_view stage, const Message& message, std::uint64_t owner, const Quota::Slot& slot);
std::string outcome_row(std::uint64_t owner, std::uint32_t rtp_ts, std::string_view outcome,
                        std::optional<std::uint64_t> ordinal, std::optional<std::uint64_t> age_ms,
                        const Quota::Slot& slot);

// Traces `bytes` at `stage` when the switch is on and they are a traced
// message; the message for later stages, or none (nothing written).
std::optional<Message> observe(std::string_view stage, std::span<const std::uint8_t> bytes, std::uint64_t owner);
void record(std::string_view stage, const Message& message, std::uint64_t owner, platform::runtime::Instant now);
void presentation_outcome(std::uint64_t owner, std::uint32_t rtp_ts, std::string_view outcome,
                          std::optional<std::uint64_t> ordinal, std::optional<std::uint64_t> age_ms);

// The same against a given quota and clock (the process-wide ones above).
std::optional<Message> observe(std::string_view stage, std::span<const std::uint8_t> bytes, std::uint64_t owner,
                               Quota& quota, platform::runtime::Instant now);
void record(std::string_view stage, const Message& message, std::uint64_t owner, Quota& quota,
            platform::runtime::Instant now);

}  // namespace tavric_host::native_feedback_diag
