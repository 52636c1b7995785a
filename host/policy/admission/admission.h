// Encode admission: how often a chain's main encoder may be fed.
//
// Per chain it keeps an estimate of the encoded delta size, a byte bucket
// filled at the budget and drained by every output, and one-second counters of
// encodes begun, frames emitted and completions with and without output. A
// query turns these into the minimum interval between submissions, or none for
// full rate. A falling limit applies at once; a rising one grows by at most
// 25 % per half second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/media/chain_api/chain_hints.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/admission_class/admission_class.h"
#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::admission {

using admission_class::Class;
using admission_class::debug_name;

inline constexpr double FLOOR_BPP_H264 = 0.0149;
inline constexpr double FLOOR_BPP_HEVC = 0.0062;
inline constexpr std::size_t kHistorySeconds = 8;

class AdmissionBook;

// A token for one submitted frame; finish it once with the frame's outcome.
struct Completion {
  std::uint64_t epoch = 0;
  std::uint32_t chain = 0;
  // The book that began it; none (or gone) counts nothing.
  std::weak_ptr<AdmissionBook> book;

  // Reports to the book that began it.
  void finish(bool ok) &&;
};

struct HistoryEntry {
  Class cls = Class::Prior;
  double plan_fps = 0;
  std::uint32_t submitted = 0;
  std::uint32_t emitted = 0;
};

// One chain's encode admission record (a chain's `chain_api::ChainTables`
// holds it). Records are kept per chain id, so one book could serve several
// chains; a chain is given one of its own.
class AdmissionBook : public std::enable_shared_from_this<AdmissionBook> {
 public:
  struct Hooks {
    // Wall-clock µs.
    std::function<std::uint64_t()> now_us;
    // Reserved native source work of the chain; any suspends shedding.
    std::function<std::size_t(std::uint32_t chain)> source_work;
  };
  // The wall clock and the reserved work of the native policy given (none
  // while it is empty, or while the AV1 tier owns the primary chain's wire
  // by `hints`, its hints; none: the hooks' own, on which it never does; or
  // in the host's game mode, `game_mode`; none: off).
  static Hooks default_hooks(native_policy::Policy native_policy = {},
                             std::shared_ptr<const chain_api::ChainHints> hints = nullptr,
                             std::shared_ptr<const game_mode::GameMode> game_mode = nullptr);

  explicit AdmissionBook(Hooks hooks = default_hooks());
  ~AdmissionBook();
  AdmissionBook(const AdmissionBook&) = delete;
  AdmissionBook& operator=(const AdmissionBook&) = delete;

  // Quiet queries (the encoder's frame-rate hint) ignore bucket debt and are
  // neither recorded nor logged; they still move the state.
  std::optional<std::uint64_t> query_interval_us(std::uint32_t chain, std::uint32_t budget_bps, std::uint64_t pixels,
                                                 bool quiet, std::optional<std::uint64_t> last_submission_us);
  // None for a chain never queried or reported. The token finishes into
  // this book when the book is held by a shared pointer.
  std::optional<Completion> begin_encode(std::uint32_t chain, std::uintptr_t session_tag,
                                         std::uint64_t built_generation);
  // A token of an older epoch counts nothing.
  void finish(const Completion& token, bool ok);
  void on_encoded_origin(std::uint32_t chain, std::size_t bytes, bool key, bool hevc, bool idle_refresh);
  std::vector<HistoryEntry> history(std::uint32_t chain, std::uint64_t since_us);
  std::optional<double> floor_fps(std::uint32_t chain, std::uint32_t budget_bps);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavric_host::admission
