/*
 * Collects rejected repair rows between snapshots and turns each snapshot, together with those
 * rows, into one JSON log entry. reject fills the row list and emit drains it, so a row appears in
 * at most one snapshot. An off recorder starts with a quota of zero, which makes emit return
 * before it builds anything.
 */
#include "host/lanes/lane_pump/recovery_diagnostic/recorder.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

#include "platform/log/log.h"

namespace tavric_host::lane_pump::recovery_diagnostic {

namespace {

constexpr std::string_view kTarget = "tavric_host::pump_b3::recovery_diagnostic";

using Json = nlohmann::ordered_json;

// An absent value is written as null and its key is kept, so rows and snapshots have the same keys
// whatever was known.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Json is ordered_json, so the keys come out in the order they are assigned here.
Json row_json(const PacketRow& row) {
  Json j = Json::object();
  j["seq"] = row.seq;
  j["ssrc"] = or_null(row.ssrc);
  j["rtp_timestamp"] = or_null(row.rtp_timestamp);
  j["original_rtp_bytes"] = or_null(row.original_rtp_bytes);
  j["age_us"] = or_null(row.age_us);
  j["bound_us"] = row.bound_us;
  j["would_prune"] = row.would_prune;
  j["feedback"] = "unknown; join selected-owner timing/packet receipts";
  return j;
}

Json rows_json(const std::vector<PacketRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(row_json(row));
  return out;
}

}  // namespace

bool timing_switch_value(const platform::env::Value& value) {
  // An absent text compares unequal to a present one, so an unset variable reads as off.
  return value.text() == std::optional<std::string_view>("1");
}

constinit const platform::env::Switch<bool> kTimingSwitch("TAVRIC_NATIVE_GOOGCC_TIMING", timing_switch_value);

PacketRow packet_row(std::uint16_t seq, std::optional<std::uint32_t> ssrc, std::optional<std::uint32_t> rtp_timestamp,
                     std::optional<std::uint64_t> original_rtp_bytes, std::optional<std::uint64_t> age_us,
                     std::uint64_t bound_us) {
  // An unknown age never marks the row. With a bound of 1000, an age of 1001 does and 1000 does
  // not.
  return {.seq = seq,
          .ssrc = ssrc,
          .rtp_timestamp = rtp_timestamp,
          .original_rtp_bytes = original_rtp_bytes,
          .age_us = age_us,
          .bound_us = bound_us,
          .would_prune = age_us && *age_us > bound_us};
}

void Recorder::reject(PacketRow row) {
  if (!on_) return;
  // The earliest 256 rows are the ones kept; later ones only raise the count, which stops at its
  // maximum instead of wrapping to 0.
  if (rejected_.size() < kMaxRejectedRows) {
    rejected_.push_back(row);
  } else if (rejected_omitted_ != std::numeric_limits<std::uint64_t>::max()) {
    ++rejected_omitted_;
  }
}

std::optional<std::string> Recorder::emit(const Snapshot& snapshot) {
  if (quota_ == 0) return std::nullopt;
  // Holds the quota from before this call. The first call sees 128, so its event is 128 + 1 - 128
  // = 1; the last sees 1, so its event is 128 and quota_exhausted is true.
  const std::size_t before = quota_--;
  Json j = Json::object();
  j["schema"] = 1;
  j["phase"] = "before-pruning-and-supersession";
  j["wall_us"] = snapshot.wall_us;
  j["attempt"] = or_null(snapshot.attempt);
  j["sending_key"] = snapshot.sending_key;
  j["key_in_delivery"] = or_null(snapshot.key_in_delivery);
  j["producer_pending"] = snapshot.producer_pending;
  j["rate_bps"] = nullptr;
  j["rate_source"] = "join native GoogCC timing rows";
  j["pending_count"] = snapshot.pending_count;
  j["pending_omitted"] = snapshot.pending_omitted;
  j["pending"] = rows_json(snapshot.pending);
  // Empties the list as it is written, as the next line does for the count, so the following
  // snapshot reports only later rejections.
  j["rejected"] = rows_json(std::exchange(rejected_, {}));
  j["rejected_omitted"] = std::exchange(rejected_omitted_, 0);
  j["event"] = kSnapshotQuota + 1 - before;
  j["quota_exhausted"] = quota_ == 0;
  // dump throws on text that is not valid UTF-8, so attempt, the one string the caller supplies,
  // has to be valid.
  std::string text = j.dump();
  TAVRIC_INFO(kTarget, "native recovery before pruning", {"snapshot", text});
  return text;
}

}  // namespace tavric_host::lane_pump::recovery_diagnostic
