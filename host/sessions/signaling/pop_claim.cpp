/*
 * Turns the body of one frame into a claim and puts that claim before one of two authorisation
 * states. The header's read_pop_frame drives the first half: check_pop_length passes the prefix,
 * parse_pop_frame decodes the JSON, and into_claim decodes the signature. claim_before then calls
 * verify_claim, if a step is to run before admission, and admit_claim. Both are overloaded on the
 * type of the state, so the templates are written once for the two. Failures travel as ClaimError
 * texts, and nothing is kept here between calls.
 */
#include "host/sessions/signaling/pop_claim.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/crypto/base64.h"
#include "strict-json/de.h"
#include "strict-json/record.h"
#include "strict-json/value.h"

namespace strict_json::record {

template <>
struct Record<tavric_host::signaling::PopFrameJwk> {
  // A value of the wrong type is reported with this text: the body {"jwk":5,"sig":"AA"} fails with
  // a message that holds "struct PopFrameJwk".
  static constexpr std::string_view expected = "struct PopFrameJwk";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&tavric_host::signaling::PopFrameJwk::x>("x", Presence::required),
                      field<&tavric_host::signaling::PopFrameJwk::y>("y", Presence::required));
};

template <>
struct Record<tavric_host::signaling::PopFrame> {
  static constexpr std::string_view expected = "struct PopFrame";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&tavric_host::signaling::PopFrame::jwk>("jwk", Presence::required),
                      field<&tavric_host::signaling::PopFrame::sig>("sig", Presence::required));
};

}  // namespace strict_json::record

namespace tavric_host::signaling {

std::expected<authz::PopClaim, ClaimError> PopFrame::into_claim() && {
  // The decoder is strict: "=", "+", "/" and a non-canonical last symbol fail.
  auto sig_bytes = platform::crypto::base64url_decode(sig);
  if (!sig_bytes) return std::unexpected(ClaimError{std::string(kPopSigNotBase64url)});
  // Only the signature becomes bytes here; x and y go on as the text the viewer sent, not yet
  // checked as coordinates.
  return authz::PopClaim{std::move(jwk.x), std::move(jwk.y),
                         std::vector<std::uint8_t>(sig_bytes->begin(), sig_bytes->end())};
}

std::expected<void, ClaimError> check_pop_length(std::uint32_t length) {
  // read_pop_frame allocates the body from this number, so the check has to come first. The limit
  // itself passes: 65536 is read, 65537 is refused.
  if (length == 0 || length > kPopFrameMax) {
    return std::unexpected(ClaimError{"pop frame length " + std::to_string(length) + " out of range"});
  }
  return {};
}

std::expected<PopFrame, ClaimError> parse_pop_frame(std::string_view body) {
  auto fail = [](const strict_json::Error& e) {
    return std::unexpected(ClaimError{"pop frame parse: " + e.to_string()});
  };
  strict_json::Document doc(body);
  strict_json::de::Reader reader(body);
  auto root = reader.read_document(doc);
  if (!root) return fail(root.error());
  auto frame = strict_json::record::read_record<PopFrame>(*root);
  // read_record works on the decoded value and not on the text, so its error goes back through the
  // reader for its position before it is worded.
  if (!frame) return fail(reader.fix_position(std::move(frame.error())));
  // Only white space may follow the value.
  if (auto end = reader.finish(); !end) return fail(end.error());
  return std::move(*frame);
}

ClaimError rejected(const authz::AuthzError& error) { return ClaimError{"PoP claim rejected: " + error.debug()}; }
ClaimError rejected(const authz_state::AuthzError& error) { return ClaimError{"PoP claim rejected: " + error.debug()}; }

platform::runtime::Task<std::expected<authz::SessionHandle, ClaimError>> admit_claim(
    authz::AuthzState& authz, authz::QuarantineReservation& reservation, authz::PopClaim claim) {
  auto admit = authz.claim_and_admit(reservation, std::move(claim));
  auto admitted = co_await std::move(admit);
  if (!admitted) co_return std::unexpected(rejected(admitted.error()));
  co_return *admitted;
}

platform::runtime::Task<std::expected<authz::SessionHandle, ClaimError>> admit_claim(
    authz_state::AuthzState& authz, authz_state::QuarantineReservation& reservation, authz::PopClaim claim) {
  std::optional<authz_connect::PopClaim> pop;
  pop.emplace();
  pop->jwk.x = std::move(claim.x);
  pop->jwk.y = std::move(claim.y);
  pop->signature = std::move(claim.signature);
  auto admit = authz.claim_and_admit(reservation, std::move(pop));
  auto admitted = co_await std::move(admit);
  if (!admitted) co_return std::unexpected(rejected(admitted.error()));
  co_return *admitted;
}

std::expected<void, ClaimError> verify_claim(const authz::AuthzState& authz,
                                             const authz::QuarantineReservation& reservation,
                                             const authz::PopClaim& claim) {
  if (auto verified = authz.verify_proof(reservation, claim); !verified) {
    return std::unexpected(rejected(verified.error()));
  }
  return {};
}

std::expected<void, ClaimError> verify_claim(authz_state::AuthzState& authz,
                                             const authz_state::QuarantineReservation& reservation,
                                             const authz::PopClaim& claim) {
  // Copies the claim, since the caller still needs it whole: claim_before moves the same claim
  // into admit_claim afterwards.
  const authz_connect::PopClaim pop{.jwk = {.x = claim.x, .y = claim.y}, .signature = claim.signature};
  if (auto verified = authz.verify_proof(reservation, pop); !verified) {
    return std::unexpected(rejected(verified.error()));
  }
  return {};
}

platform::runtime::Instant pop_read_deadline(platform::runtime::Instant opened_at,
                                             platform::runtime::Instant overall_deadline) {
  // The sum is empty when it would overflow, and then the overall deadline stands alone. Opened at
  // 100 s, an overall deadline of 130 s gives 108 s, and one of 105 s gives 105 s.
  auto window_end = platform::runtime::checked_add(opened_at, kPopReadWindow);
  return window_end ? std::min(*window_end, overall_deadline) : overall_deadline;
}

}  // namespace tavric_host::signaling
