// The proof-of-possession claim of a relayed viewer. The first bytes the
// viewer sends on its control lane must be one frame: a 4-byte big-endian
// length (1 to 65,536) and a JSON body
//
//   {"jwk": {"x": "<base64url>", "y": "<base64url>"}, "sig": "<base64url r||s>"}
//
// (other members ignored, a member twice refused; the array form
// [[x, y], sig] is read too). The claim reads that frame and nothing beyond
// it, never writes, and hands the claim to the authorisation state; on
// success the same lane goes on as the session's control channel.
//
//   auto claimed = co_await claim_over_lane(deadline, *authz, reservation,
//                                           std::move(writer), std::move(reader));
//   if (!claimed) log(claimed.error().text);   // "PoP claim deadline elapsed", ...
//
// Over a WebRTC carrier the control data channel first has to open:
//
//   auto claimed = co_await rt::timeout_at(overall, open_read_claim(overall, *authz, reservation, carrier));
//
// Every failure is one of the texts below (or the carrier's three
// `accept_control` texts); the reservation is left untouched for the caller
// to drop, which frees the quarantine slot.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/media/carrier/control_slot.h"
#include "host/media/carrier/lane_io.h"
#include "host/web/authz/pop_admission.h"
#include "host/web/authz_state/authz_state.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::signaling {

inline constexpr std::uint32_t kPopFrameMax = 65536;
// How long after its control lane opens a viewer has to send the frame.
inline constexpr std::chrono::seconds kPopReadWindow{8};

inline constexpr std::string_view kPopClosedBeforeLength = "pop frame: control lane closed before length";
inline constexpr std::string_view kPopClosedMidFrame = "pop frame: control lane closed mid-frame";
inline constexpr std::string_view kPopSigNotBase64url = "pop frame: signature is not base64url";
inline constexpr std::string_view kPopDeadlineElapsed = "PoP claim deadline elapsed";

// A failed claim, in its display form.
struct ClaimError {
  std::string text;
};

struct PopFrameJwk {
  std::string x;
  std::string y;
};

struct PopFrame {
  PopFrameJwk jwk;
  std::string sig;

  // Decodes "sig" (base64url, no padding, canonical) into the claim.
  std::expected<authz::PopClaim, ClaimError> into_claim() &&;
};

// "pop frame length <n> out of range" when `length` is 0 or above the limit.
std::expected<void, ClaimError> check_pop_length(std::uint32_t length);
// Decodes one frame body: "pop frame parse: <reader's error>" on failure.
std::expected<PopFrame, ClaimError> parse_pop_frame(std::string_view body);
// "PoP claim rejected: <error in debug form>".
ClaimError rejected(const authz::AuthzError& error);
ClaimError rejected(const authz_state::AuthzError& error);

// Hands a claim read from the lane to the authorisation state; a refusal
// comes back as `rejected`. The relayed WebRTC path still admits through the
// capability table of `pop_admission.h`, the remote WebTransport path through
// the host's authorisation state.
platform::runtime::Task<std::expected<authz::SessionHandle, ClaimError>> admit_claim(
    authz::AuthzState& authz, authz::QuarantineReservation& reservation, authz::PopClaim claim);
platform::runtime::Task<std::expected<authz::SessionHandle, ClaimError>> admit_claim(
    authz_state::AuthzState& authz, authz_state::QuarantineReservation& reservation, authz::PopClaim claim);
// Whether the claim proves the reserved capability's key, claiming nothing;
// a refusal comes back as `rejected` (and, for the host's authorisation
// state, counts against the capability).
std::expected<void, ClaimError> verify_claim(const authz::AuthzState& authz,
                                             const authz::QuarantineReservation& reservation,
                                             const authz::PopClaim& claim);
std::expected<void, ClaimError> verify_claim(authz_state::AuthzState& authz,
                                             const authz_state::QuarantineReservation& reservation,
                                             const authz::PopClaim& claim);
// The frame's read deadline: `opened_at` + 8 s, or the overall quarantine
// deadline when that comes first.
platform::runtime::Instant pop_read_deadline(platform::runtime::Instant opened_at,
                                             platform::runtime::Instant overall_deadline);

namespace detail {

// Fills `buffer` whole; false when the stream ends or fails first.
template <carrier::LaneReader R>
platform::runtime::Task<bool> read_exact_into(R& reader, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = co_await reader.read(buffer.subspan(filled));
    if (!got || *got == 0) co_return false;
    filled += *got;
  }
  co_return true;
}

}  // namespace detail

// Reads exactly one frame (no byte beyond it) and turns it into a claim.
template <carrier::LaneReader R>
platform::runtime::Task<std::expected<authz::PopClaim, ClaimError>> read_pop_frame(R& reader) {
  std::array<std::uint8_t, 4> prefix{};
  if (!co_await detail::read_exact_into(reader, std::span<std::uint8_t>(prefix))) {
    co_return std::unexpected(ClaimError{std::string(kPopClosedBeforeLength)});
  }
  std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (auto ok = check_pop_length(length); !ok) co_return std::unexpected(std::move(ok.error()));
  std::vector<std::uint8_t> body(length);
  if (!co_await detail::read_exact_into(reader, std::span<std::uint8_t>(body))) {
    co_return std::unexpected(ClaimError{std::string(kPopClosedMidFrame)});
  }
  auto frame = parse_pop_frame(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return std::move(*frame).into_claim();
}

// What runs between a claim's frame and its admission: given the frame's
// claim, once its proof has verified (nothing is claimed yet), it may wait;
// `NoStep` does nothing.
struct NoStep {
  platform::runtime::Task<void> operator()(const authz::PopClaim&) const { co_return; }
};

namespace detail {

// Reads the frame before `read_deadline`, runs `before` with its claim once
// the claim's proof verifies and hands the claim to the admission. A claim
// that does not verify never reaches `before`: what the step does (ending a
// session of the key's viewer) is done only for the key's holder.
template <typename Authz, typename Reservation, carrier::LaneReader R, typename Before = NoStep>
platform::runtime::Task<std::expected<authz::SessionHandle, ClaimError>> claim_before(
    platform::runtime::Instant read_deadline, Authz& authz, Reservation& reservation, R& reader, Before before = {}) {
  auto frame_read = read_pop_frame(reader);
  auto read = co_await platform::runtime::timeout_at(read_deadline, std::move(frame_read));
  if (!read) co_return std::unexpected(ClaimError{std::string(kPopDeadlineElapsed)});
  auto claim = std::move(*read);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  if constexpr (!std::is_same_v<Before, NoStep>) {
    if (auto verified = verify_claim(authz, reservation, *claim); !verified) {
      co_return std::unexpected(std::move(verified.error()));
    }
    auto stepping = before(*claim);
    co_await std::move(stepping);
  }
  auto admit = admit_claim(authz, reservation, std::move(*claim));
  co_return co_await std::move(admit);
}

}  // namespace detail

// The lane handed back by a successful claim, with the admitted principal.
template <typename W, typename R>
struct LaneClaim {
  W writer;
  R reader;
  authz::SessionHandle session;
};

// Reads the frame from `reader` before `read_deadline`, then claims with it.
// The writer is carried through untouched. On failure both halves are dropped.
// `Authz` and `Reservation`: either authorisation state with its quarantine
// reservation (`admit_claim`).
// `before` runs between the frame's read and its admission, once the proof
// verifies (`NoStep`).
template <typename Authz, typename Reservation, carrier::LaneWriter W, carrier::LaneReader R, typename Before = NoStep>
platform::runtime::Task<std::expected<LaneClaim<W, R>, ClaimError>> claim_over_lane(
    platform::runtime::Instant read_deadline, Authz& authz, Reservation& reservation, W writer, R reader,
    Before before = {}) {
  auto claim = co_await detail::claim_before(read_deadline, authz, reservation, reader, std::move(before));
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  co_return LaneClaim<W, R>{std::move(writer), std::move(reader), *claim};
}

// The claim over a WebRTC carrier's control data channel: waits for the
// channel to open (no time limit of its own: run the whole call under a
// time-out at `overall_deadline`), then reads the frame before 8 s after the
// opening or `overall_deadline`, whichever is first, and claims. Nothing is
// written; on success the channel's halves come back with the principal, and
// the bytes after the frame stay in the reader for the control loop. On any
// failure after the channel opened both halves are dropped; closing the peer
// connection is the caller's teardown. `before` runs between the frame's
// read and its admission, once the proof verifies (`NoStep`).
template <typename Authz, typename Reservation, carrier::ControlAcceptor C, typename Before = NoStep>
requires carrier::LaneReader<typename C::ControlReader>
    platform::runtime::Task<std::expected<LaneClaim<typename C::ControlWriter, typename C::ControlReader>, ClaimError>>
    open_read_claim(platform::runtime::Instant overall_deadline, Authz& authz, Reservation& reservation, C& carrier,
                    Before before = {}) {
  auto opened = co_await carrier.accept_control();
  if (!opened) co_return std::unexpected(ClaimError{std::move(opened.error())});
  auto control = std::move(*opened);
  const platform::runtime::Instant read_deadline = pop_read_deadline(control.opened_at, overall_deadline);
  auto claim = co_await detail::claim_before(read_deadline, authz, reservation, control.reader, std::move(before));
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  co_return LaneClaim<typename C::ControlWriter, typename C::ControlReader>{std::move(control.writer),
                                                                            std::move(control.reader), *claim};
}

}  // namespace tavric_host::signaling
