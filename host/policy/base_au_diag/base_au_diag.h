// Opt-in trace of each base frame of the VideoToolbox path through admission,
// submission and output: one "BASE AU admission diag" row per encoded unit,
// showing how long the frame waited and why it was admitted when it was.
//
// `TAVRIC_BASE_AU_DIAG` exactly "1" switches it on (read once). Off, every
// entry point returns after one load and nothing is stored.
//
// Admission queries are kept per thread: admission stores one and the next
// encode on the same thread takes it. A block that runs on another thread does
// not find it, and its row says so.
//
// Submissions wait for their output in the chain's book (`Book`, at most
// 1024, held in the chain's `chain_api::ChainTables`): the capture queue
// records them and the encoders' output threads, which know only the chain,
// fid and pts, match them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "host/platform/logging/log_budget.h"
#include "host/policy/admission_class/admission_class.h"

namespace tavric_host::base_au_diag {

struct Query {
  std::uint64_t query_us = 0;
  std::uint32_t budget_bps = 0;
  std::uint64_t pixels = 0;
  double plan_fps = 0;
  double estimate_bytes = 0;
  admission_class::Class cls = admission_class::Class::Prior;
  double bucket_bytes = 0;
  std::optional<std::uint64_t> interval_us;
};

inline constexpr std::size_t kBookBound = 1024;
inline constexpr std::uint32_t kStageTimings = 512;

bool enabled() noexcept;
// The switch's rule: on only for exactly "1".
bool switch_value_on(const char* value) noexcept;

// Stores this thread's query for the chain, replacing an older one.
void query(std::uint32_t chain, const Query& q);
// Drops this thread's query for the chain: the admission gate of the next
// submission starts afresh.
void begin_gate(std::uint32_t chain);
std::optional<Query> take_query(std::uint32_t chain);
// The current instant for the first 512 calls of a call site's counter.
std::optional<std::chrono::steady_clock::time_point> stage_timer(std::atomic<std::uint32_t>& counter);
// The same against a budget of the process log.
std::optional<std::chrono::steady_clock::time_point> stage_timer(logging::LineBudget& budget);
// One chain's base submissions waiting for their outputs. With the switch
// off both entry points return at once and nothing is stored.
class Book {
 public:
  // Records a submission; the book keeps at most 1024, evicting the oldest.
  void submit(std::uint32_t chain, std::uint32_t fid, std::int64_t pts_us, std::uint32_t expected_fps,
              std::optional<Query> q);
  // Matches an output with its submission and logs the row.
  void output(std::uint32_t chain, std::uint32_t fid, std::int64_t pts_us, std::uint64_t callback_us, std::size_t bytes,
              bool key);
  std::size_t size() const;

 private:
  struct Submit {
    std::optional<Query> query;
    std::uint64_t submit_us = 0;
    std::uint32_t expected_fps = 0;
  };
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::int64_t>;

  mutable std::mutex mutex_;
  std::map<Key, Submit> entries_;
};

namespace testing {
class ScopedEnabled {
 public:
  explicit ScopedEnabled(bool on);
  ~ScopedEnabled();
  ScopedEnabled(const ScopedEnabled&) = delete;
  ScopedEnabled& operator=(const ScopedEnabled&) = delete;

 private:
  int previous_;
};
}  // namespace testing

}  // namespace tavric_host::base_au_diag
