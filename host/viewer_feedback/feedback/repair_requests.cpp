// The hub's side of a lane's chunk repair: the announcement to the viewer
// and the checks of its requests before they reach the lane's handle.
#include "host/viewer_feedback/feedback/repair_requests.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "host/viewer_feedback/feedback/json_text.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::feedback {
namespace {

// The lane's handle when the request names it exactly: this session, its
// repair clock and a live lane incarnation, the lane's stream and epoch and
// its source generation, a canonical wire generation and request kind 1.
struct Named {
  // Holding the handle strongly keeps it alive for the whole request even if its lane lets go
  // meanwhile.
  std::shared_ptr<dc_repair::Handle> handle;
  // Parsed but not compared with anything here; the handle receives it as its generation argument.
  std::uint64_t wire_gen = 0;
};

std::optional<Named> named_lane(RepairOwners& owners, const DcRepairAsk& ask) {
  auto owner = owners.repair_owner_checked(ask.session, ask.clock, ask.lane_inc);
  if (!owner) return std::nullopt;
  const dc_repair::Identity id = (*owner)->identity();
  // The owner lookup proves the session and incarnation, not the stream. These checks stop a
  // request with a live incarnation but a wrong stream or epoch from reaching the handle.
  if (ask.request != 1 || ask.sid != id.sid || ask.epoch != id.epoch) return std::nullopt;
  const auto source_gen = canonical_decimal(ask.source_gen);
  const auto wire_gen = canonical_decimal(ask.wire_gen);
  // Comparing parsed values still demands the canonical text: for a source generation of 2, "2"
  // passes and "02" is refused.
  if (!source_gen || *source_gen != id.source_gen || !wire_gen) return std::nullopt;
  return Named{std::move(*owner), *wire_gen};
}

}  // namespace

std::string repair_lane_notice(const RepairLaneNotice& n) {
  // The session is written twice because repair_owner_checked accepts a clock only when it equals
  // the session. The 64-bit names go out as quoted decimals, since a JSON reader that keeps
  // numbers as doubles loses exactness above 2^53, and the viewer must send them back digit for
  // digit.
  std::string out = R"({"t":"dc_repair_lane","session":")" + std::to_string(n.session) + R"(","clock":")" +
                    std::to_string(n.session) + R"(","lane_inc":")" + std::to_string(n.lane_inc) + R"(","dc_id":)" +
                    std::to_string(n.dc_id) + R"(,"label":)";
  // The label is free text, so it has to be escaped; the other values are plain digits.
  append_json_string(out, n.label);
  out += R"(,"sid":)" + std::to_string(n.sid) + R"(,"epoch":)" + std::to_string(n.epoch) + R"(,"source_gen":")" +
         std::to_string(n.source_gen) + '"';
  // Left out for an unversioned lane, which agrees with dc_repair_request_versioned reading a
  // missing version as 1.
  if (n.versioned) out += R"(,"chunk_version":2)";
  if (n.whole) out += R"(,"whole":true)";
  out += '}';
  return out;
}

std::string repair_clock_text(const RepairClock& a) {
  std::string out = R"({"t":"dc_repair_clock","session":)";
  append_json_string(out, a.session);
  out += R"(,"clock":)";
  append_json_string(out, a.clock);
  out += R"(,"lane_inc":)";
  append_json_string(out, a.lane_inc);
  out += R"(,"nonce":)" + std::to_string(a.nonce) + R"(,"host_now_us":")" + std::to_string(a.host_now_us) +
         R"(","rate_bps":)" + std::to_string(a.rate_bps) + R"(,"rate_valid_until_us":")" +
         std::to_string(a.rate_valid_until_us) + R"("})";
  return out;
}

std::optional<RepairClock> DcRepairRequests::dc_repair_clock(std::string_view session, std::string_view clock,
                                                             std::string_view lane_inc, std::uint32_t nonce) {
  // The time is a parameter of the other overload so that the one-second freshness limit can be
  // checked at exact instants.
  return dc_repair_clock_at(session, clock, lane_inc, nonce, std::chrono::steady_clock::now());
}

std::optional<RepairClock> DcRepairRequests::dc_repair_clock_at(std::string_view session, std::string_view clock,
                                                                std::string_view lane_inc, std::uint32_t nonce,
                                                                std::chrono::steady_clock::time_point now) {
  // The owners' lock is already released when this returns, so it is never held together with the
  // ledger's lock below.
  auto owner = hub_.repair_owners_.repair_owner_checked(session, clock, lane_inc);
  if (!owner) return std::nullopt;
  const dc_repair::Identity id = (*owner)->identity();
  // Stream and epoch come from the handle's identity, not from the viewer, whose clock request
  // carries neither.
  SharedLedger ledger = hub_.ledger_for(id.sid, id.epoch);
  if (!ledger) return std::nullopt;
  const auto since_created = [this](std::chrono::steady_clock::time_point t) -> std::uint64_t {
    // A time before the hub's creation would give a negative count that wraps to a huge unsigned
    // value, so it is clamped to 0.
    if (t <= hub_.context_.created) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - hub_.context_.created).count();
    return static_cast<std::uint64_t>(us);
  };
  RepairClock answer{.session = std::string(session),
                     .clock = std::string(clock),
                     .lane_inc = std::string(lane_inc),
                     .nonce = nonce,
                     .host_now_us = since_created(now)};
  // Stays in place when no fresh rate is found, so the reply then carries a rate of 0 that expires
  // at once.
  answer.rate_valid_until_us = answer.host_now_us;
  // The ledger's lock is held while the reply is built.
  auto locked = ledger->lock();
  std::optional<std::chrono::steady_clock::time_point> instant = locked.ledger.feedback().rate_instant;
  // The limit is exclusive: a sample 999 ms old still counts and one exactly 1 s old does not.
  if (instant && now - *instant >= std::chrono::seconds(1)) instant.reset();
  // The ledger's rate is in bytes per second and the reply's in bits, hence the factor of 8.
  const double rate_bps = locked.ledger.lane_view(media_core::frame::wallclock_us()).delivery_rate * 8.0;
  if (instant && std::isfinite(rate_bps) && rate_bps > 0.0) {
    // 2^64 is exact as a double while the largest u64 is not. Converting a double of 2^64 or more
    // to u64 is undefined, so such rates are replaced by the maximum before any cast.
    constexpr double kU64Limit = 18446744073709551616.0;  // 2^64
    answer.rate_bps =
        rate_bps >= kU64Limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rate_bps);
    const std::uint64_t at = since_created(*instant);
    // Validity runs from the sample, not from now: a sample at 5,000,000 µs is valid until
    // 6,000,000 µs however late the viewer asks. Near the top of the range the sum would wrap, so
    // the second is not added.
    answer.rate_valid_until_us = at > std::numeric_limits<std::uint64_t>::max() - 1'000'000 ? at : at + 1'000'000;
  }
  return answer;
}

bool DcRepairRequests::announce_dc_repair(const dc_repair::Handle& handle, std::uint16_t dc_id,
                                          std::string_view label) {
  const dc_repair::Identity id = handle.identity();
  // The result is the carrier's: false means that the notice was not queued.
  return hub_.carriers().queue_notice(repair_lane_notice({.session = hub_.context_.reporter_id,
                                                          .lane_inc = id.lane_inc,
                                                          .dc_id = dc_id,
                                                          .label = label,
                                                          .sid = id.sid,
                                                          .epoch = id.epoch,
                                                          .source_gen = id.source_gen,
                                                          .versioned = handle.versioned(),
                                                          .whole = handle.whole_enabled()}));
}

std::pair<std::uint16_t, dc_repair::ReplayStart> DcRepairRequests::dc_repair_request_whole(const DcRepairAsk& ask) {
  // An absent version compares unequal to 2, so it is refused here, whereas
  // dc_repair_request_versioned takes it as 1.
  if (ask.chunk_version != 2) return {0, dc_repair::Refusal::Owner};
  auto named = named_lane(hub_.repair_owners_, ask);
  if (!named || !named->handle->whole_enabled()) return {0, dc_repair::Refusal::Owner};
  return named->handle->wire_request_whole(named->wire_gen, ask.seq);
}

dc_repair::ReplayStart DcRepairRequests::dc_repair_request_versioned(const DcRepairAsk& ask) {
  const std::uint8_t version = ask.chunk_version.value_or(1);
  if (version != 1 && version != 2) return dc_repair::Refusal::Owner;
  if (ask.source_gen.empty()) return dc_repair::Refusal::Owner;
  auto named = named_lane(hub_.repair_owners_, ask);
  // The version must match the lane's own format in both directions: a version 1 request to a
  // versioned lane is refused just as version 2 to an unversioned one.
  if (!named || named->handle->versioned() != (version == 2)) return dc_repair::Refusal::Owner;
  return named->handle->wire_request(named->wire_gen, ask.seq, ask.count, ask.missing);
}

}  // namespace tavric_host::feedback
