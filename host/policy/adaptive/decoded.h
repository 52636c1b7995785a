// Viewers' decoding progress, as the encoders see it.
//
// For every (session reporter, stream) the last frame id the viewer decoded,
// with the lane epoch, when it was heard and three marks (registered lane,
// reference lane, blocked from reference recovery). From those:
// `decoded_minimum` — the lowest decoded frame of a stream across viewers,
// relaxed or strict — and `recovery_gate`, which picks between a
// long-term-reference refresh, joining a recovery already in flight, and a
// full key frame, counting each outcome per stream.
//
// Chain generations: when a capture chain restarts, its frame ids restart at a
// watermark; reports below it belong to the old chain and are dropped, and
// what was known of the old chain is cleared.
//
// Lock order: generations, then reports (only note_chain_generation nests).
// Callers may hold the session hub's locks; these always come after them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace tavric_host::adaptive {

inline constexpr std::uint64_t kDecodedFreshUs = 4'999'999;
inline constexpr std::uint64_t kAckStaleUs = 2'000'000;
inline constexpr std::uint64_t kCoalesceWindowUs = 1'500'000;

struct DecodedReport {
  std::optional<std::uint32_t> fid;
  std::uint64_t at_us = 0;
  std::uint32_t epoch = 0;
  bool registered = false;
  bool reference = false;
  bool blocked = false;
};

struct RecoveryTally {
  std::uint64_t ltr_refresh = 0;
  std::uint64_t coalesced = 0;
  std::uint64_t prefer_idr = 0;
  bool operator==(const RecoveryTally&) const = default;
};

struct LtrRefresh {
  std::optional<std::uint32_t> decoded_minimum;
};
struct Coalesced {};
struct PreferIdr {
  std::string_view reason;
};
using RecoveryGateDecision = std::variant<LtrRefresh, Coalesced, PreferIdr>;

inline constexpr std::string_view kNoLtrReason = "no LTR on this session";
inline constexpr std::string_view kStaleAckReason = "no ACK within 2s — the LTR reference is stale";

struct RecoveryGateInput {
  bool ltr_available = false;
  std::optional<std::uint64_t> last_ack_us;
  std::optional<std::uint32_t> in_flight_fid;
  std::uint64_t in_flight_since_us = 0;
  bool marker_pending = false;
};

// The books. A host builds one for all its sessions and chains: each
// session's hub reports under its reporter id, its lanes note the chain
// generations they write, and a chain's capture reads the stream's reports
// over every session. Times are wall-clock µs, passed in so that tests
// script them; the overloads without one read the wall clock.
class DecodedFrames {
 public:
  void register_reporter(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch, std::uint64_t now_us);
  void register_reporter(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch);
  // False when the report was dropped as older than the chain generation.
  bool report_fid(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid,
                  std::uint64_t now_us);
  bool report_fid(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid);
  void reference_lane(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch, bool mark);
  void block_reference_reporter(std::uint64_t reporter, std::uint32_t sid, std::uint32_t epoch, bool blocked);
  void drop_reporter(std::uint64_t reporter);
  void drop_reporter_stream(std::uint64_t reporter, std::uint32_t sid);
  void note_chain_generation(std::uint32_t sid, std::uint64_t generation, std::uint32_t watermark);
  std::optional<std::uint64_t> source_generation(std::uint32_t sid);
  std::optional<std::uint32_t> minimum(std::uint32_t sid, bool strict, std::uint64_t now_us);
  std::optional<std::uint32_t> minimum(std::uint32_t sid, bool strict);
  RecoveryGateDecision recovery_gate(std::uint32_t sid, std::uint64_t now_us, const RecoveryGateInput& in);
  RecoveryTally tally(std::uint32_t sid);
  // Forgets every stream's tally.
  void reset_tallies();
  std::optional<DecodedReport> report(std::uint64_t reporter, std::uint32_t sid);

 private:
  std::mutex generations_mutex_;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> generations_;  // sid -> (generation, watermark)
  std::mutex reports_mutex_;
  std::map<std::pair<std::uint32_t, std::uint64_t>, DecodedReport> reports_;  // (sid, reporter)
  std::mutex tallies_mutex_;
  std::map<std::uint32_t, RecoveryTally> tallies_;
};

}  // namespace tavric_host::adaptive
