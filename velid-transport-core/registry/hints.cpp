/*
 * Draws sequence numbers for hints, signs and checks the hints, derives their topic and decides
 * whether a lease is still fresh. The sequence functions share one process-wide atomic counter, so
 * numbers from any of them rise together. Signing and checking build their bytes through the same
 * payload function and run the same checks, so a hint that breaks them is not handed out by the
 * signer either. Time arithmetic saturates, so extreme lease values clamp to the range limits
 * instead of wrapping round.
 */
#include "velid-transport-core/registry/hints.h"

#include <atomic>
#include <chrono>
#include <limits>

#include "platform/crypto/blake3.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hex.h"

namespace velid_transport_core::registry {
namespace {

std::atomic<std::int64_t> g_hint_seq{0};

// Addition overflows only when both operands have the same sign, so the sign of `b` alone tells
// which limit to return.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t sat_mul1000(std::int64_t v) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(v, std::int64_t{1000}, &out)) {
    return v > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Takes the larger of the counter plus one and `floor`. With the counter at 1000, a floor of 900
// gives 1001 and a floor of 5000 gives 5000.
std::int64_t bump_to(std::int64_t floor) {
  std::int64_t cur = g_hint_seq.load();
  for (;;) {
    const std::int64_t next = std::max(sat_add(cur, 1), floor);
    // A failed exchange reloads `cur`, so the next round computes from the value another thread
    // stored and two threads don't take the same step.
    if (g_hint_seq.compare_exchange_weak(cur, next)) return next;
  }
}

}  // namespace

std::int64_t now_epoch_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

std::int64_t next_hint_seq_at(std::int64_t now_ms) { return bump_to(std::max<std::int64_t>(now_ms, 1)); }
// The result passes `previous` even when that number came from elsewhere and is ahead of the
// clock: previous 7000, clock 5000 and counter 6000 give 7001.
std::int64_t next_hint_seq_after_at(std::int64_t previous, std::int64_t now_ms) {
  return bump_to(std::max(sat_add(previous, 1), now_ms));
}
std::int64_t next_hint_seq() { return next_hint_seq_at(now_epoch_ms()); }
std::int64_t next_hint_seq_after(std::int64_t previous) { return next_hint_seq_after_at(previous, now_epoch_ms()); }

std::array<std::uint8_t, 32> registry_hint_topic(std::string_view service) {
  std::string input;
  // The zero byte marks where the label ends and the service name begins in the hashed input.
  input.reserve(kHintTopicLabel.size() + 1 + service.size());
  input.append(kHintTopicLabel).push_back('\0');
  input.append(service);
  return platform::crypto::blake3(
      platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

// Signer and verifier must produce identical bytes here, so any change in the layout or in
// write_event's output invalidates signatures made before it.
platform::crypto::Bytes hint_payload(const GossipEvent& event, std::int64_t lease_seq) {
  std::string text;
  text.reserve(kHintSignatureLabel.size() + 256);
  text.append(kHintSignatureLabel).push_back('\0');
  text += '[';
  write_event(event, text);
  text += ',';
  text += std::to_string(lease_seq);
  text += ']';
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return platform::crypto::Bytes(p, p + text.size());
}

namespace {

// The checks of verify_hint after the signer's key was parsed.
std::expected<void, HintError> verify_signed_by(const SignedHint& hint, const platform::p2p::EndpointId& signer) {
  if (hint.lease_seq < 0)
    return std::unexpected(HintError{HintError::Kind::negative_sequence, "negative hint sequence"});
  // For these two event types the signer may speak only for its own endpoint. The ids are compared
  // as exact strings, so a difference in letter case is a mismatch.
  if (hint.event.type == 2 || hint.event.type == 3) {
    if (!hint.event.endpoint_id || *hint.event.endpoint_id != hint.signer) {
      return std::unexpected(HintError{HintError::Kind::signer_mismatch, "lease hint signer differs from endpoint"});
    }
  }
  auto sig = platform::crypto::hex_decode(hint.signature);
  if (!sig) return std::unexpected(HintError{HintError::Kind::decoding, sig.error().message});
  if (sig->size() != 64) {
    return std::unexpected(HintError{HintError::Kind::signature_length, "hint signature must be 64 bytes"});
  }
  // The payload is rebuilt from the hint's own fields, so a changed event or sequence number no
  // longer matches the signature.
  const platform::crypto::Bytes payload = hint_payload(hint.event, hint.lease_seq);
  if (auto ok = platform::crypto::ed25519_verify(signer.bytes(), payload, *sig); !ok) {
    return std::unexpected(HintError{HintError::Kind::signature, ok.error().message});
  }
  return {};
}

}  // namespace

// A negative sequence number, or a lease event naming an endpoint other than the key's own, comes
// back as an error from the check after signing.
std::expected<SignedHint, HintError> sign_hint(const GossipEvent& event, std::int64_t lease_seq,
                                               const platform::p2p::SecretKey& key) {
  const platform::crypto::Bytes payload = hint_payload(event, lease_seq);
  auto sig = key.signing_key().sign(payload);
  if (!sig) return std::unexpected(HintError{HintError::Kind::signature, sig.error().message});
  const platform::p2p::EndpointId signer = key.public_id();
  SignedHint hint{event, lease_seq, signer.to_string(), platform::crypto::hex_encode(*sig)};
  // The key's public half is a valid point already: the full check of the
  // hint as a receiver makes it, but without parsing our own id again.
  if (auto ok = verify_signed_by(hint, signer); !ok) return std::unexpected(std::move(ok.error()));
  return hint;
}

// The signer's id is parsed first, so an unreadable id is reported as `key` whatever else is wrong
// with the hint.
std::expected<void, HintError> verify_hint(const SignedHint& hint) {
  auto signer = platform::p2p::EndpointId::parse(hint.signer);
  if (!signer) return std::unexpected(HintError{HintError::Kind::key, signer.error().message});
  return verify_signed_by(hint, *signer);
}

bool is_fresh_at(const EndpointLease& lease, std::int32_t fallback_secs, std::int32_t leeway_secs,
                 std::int64_t now_ms) {
  std::int64_t expiry = 0;
  // Zero or a negative expiry means none was given. An update at 1,000,000 with a fallback of 30 s
  // then expires at 1,030,000.
  if (lease.lease_expires_epoch_ms <= 0) {
    expiry = sat_add(lease.updated_at_epoch_ms, sat_mul1000(fallback_secs));
  } else {
    // An expiry further ahead than 3,600,000 ms, one hour after the update, is cut back to that
    // hour.
    expiry = std::min(lease.lease_expires_epoch_ms, sat_add(lease.updated_at_epoch_ms, 3'600'000));
  }
  // A negative leeway counts as zero, so it can't shorten the lease.
  const std::int64_t leeway = sat_mul1000(std::max<std::int32_t>(leeway_secs, 0));
  // The last millisecond still counts as fresh: expiry 1,030,000 with 5 s of leeway holds up to
  // and including 1,035,000.
  return sat_add(expiry, leeway) >= now_ms;
}

bool is_fresh_with_leeway(const EndpointLease& lease, std::int32_t fallback_secs, std::int32_t leeway_secs) {
  return is_fresh_at(lease, fallback_secs, leeway_secs, now_epoch_ms());
}

}  // namespace velid_transport_core::registry
