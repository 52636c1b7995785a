// What the rest of the session asks of a data-channel lane's repair handle.
// The byte ledger needs only whether it is still open; the feedback hub and
// the control loop read its identity and pass it the viewer's outage reports:
// a hole the viewer applied, the frame that recovers a hole, and a delivered
// key the viewer gave up on. The ledger holds the handle by shared reference
// and never calls into it while a caller holds the ledger's lock beyond
// `is_closed`.
//
// The outage operations answer as a closed handle does unless a handle keeps
// an outage recovery (`LaneHandle`), so a handle that repairs no outages is
// never mistaken for one that does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/viewer_feedback/dc_repair/repair_values.h"
#include "platform/runtime/oneshot.h"

namespace tavric_host::dc_repair {

// Which lane a handle repairs; every ticket it issues starts with these.
struct Identity {
  std::uint64_t feedback_inc = 0;
  std::uint64_t lane_inc = 0;
  std::uint64_t source_gen = 0;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  bool operator==(const Identity&) const = default;
};

// The viewer's report about an outage hole it applied, kept in the hole
// unread until the lane asks for its key evidence.
struct HoleApplication {
  std::optional<std::uint64_t> value;  // the decoder generation the viewer named
  std::optional<std::uint32_t> dfid;   // the reference frame it still holds
  bool operator==(const HoleApplication&) const = default;
};

// The answer to a viewer's report of an applied hole.
struct HoleCheck {
  enum class Kind : std::uint8_t { known, applied, refused };
  Kind kind = Kind::refused;
  std::string why;  // refused only
  bool operator==(const HoleCheck&) const = default;
};

using ReceiptReceiver = platform::runtime::oneshot::Receiver<Receipt>;
// What a repair request started: a receipt to wait for, or the reason
// nothing was sent.
using ReplayStart = std::variant<ReceiptReceiver, Refusal>;

class Handle {
 public:
  virtual ~Handle() = default;
  virtual bool is_closed() const noexcept = 0;

  virtual Identity identity() const { return {}; }
  // None while `wire_generation` is the lane's current wire generation;
  // "wire-generation" for another; "stale-generation" once the handle no
  // longer belongs to the lane's state (closed, ledger gone or rewritten).
  virtual std::optional<std::string> outage_generation_refusal(std::uint64_t /*wire_generation*/) {
    return std::string("stale-generation");
  }
  virtual HoleCheck outage_application_hole_check(std::uint64_t /*wire_generation*/, std::uint32_t /*seq*/,
                                                  const std::optional<HoleApplication>& /*record*/) {
    return HoleCheck{.kind = HoleCheck::Kind::refused, .why = "stale-generation"};
  }
  // The frame a (wire generation, seq) pair names: an outage hole's, a
  // retained unit's or the delivered key's.
  virtual std::optional<std::uint32_t> recovery_fid(std::uint64_t /*wire_generation*/, std::uint32_t /*seq*/) {
    return std::nullopt;
  }
  // The viewer gave up on the key it was delivered at (wire generation, seq).
  virtual void receiver_expired_key(std::uint64_t /*wire_generation*/, std::uint32_t /*seq*/) {}

  // What the viewer is told of the lane's repair: whether its chunks carry
  // the repair header (chunk version 2) and whether a whole unit may be
  // asked for again.
  virtual bool versioned() const { return false; }
  virtual bool whole_enabled() const { return false; }
  // The viewer's requests (lane_handle.h); a handle that serves none
  // answers them as a closed one does.
  virtual ReplayStart wire_request(std::uint64_t /*generation*/, std::uint32_t /*seq*/, std::uint16_t /*count*/,
                                   const std::vector<std::uint16_t>& /*indexes*/) {
    return Refusal::Closed;
  }
  virtual std::pair<std::uint16_t, ReplayStart> wire_request_whole(std::uint64_t /*generation*/,
                                                                   std::uint32_t /*seq*/) {
    return {0, Refusal::Closed};
  }
};

}  // namespace tavric_host::dc_repair
