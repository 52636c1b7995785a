// Why key frames were forced on the zero-copy path, kept for a short while so
// that the key a lane hands to the wire can be attributed to its cause.
//
// `ForcedKeyRing::note` records a request text against an optional chain
// (none matches every chain); `take` attributes the oldest unattributed
// request of the last 5 s to a handed key. The ring keeps 10 s and at most
// 128 entries; texts outside the reason table are kept without a reason.
// Whoever forces keys notes them in the ring its owner hands it; a lane
// that hands a key to the wire asks `key_reason_taker`'s function for the
// byte its delivered-key record keeps.
//
//   tier_select::ForcedKeyRing ring;
//   ring.note("base-lag", 0, now_us);
//   auto reason = ring.take(0, handed_us);   // KeyReason::BaseLag
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tavric_host::tier_select {

enum class KeyReason : std::uint8_t { Recovery = 0, BaseLag = 1, ClientRequest = 2, BandCrossing = 3, Resize = 4 };
std::string_view name_of(KeyReason reason) noexcept;
// The reason of a request text; none for a text outside the table.
std::optional<KeyReason> key_reason_of(std::string_view text) noexcept;
// Keys forced by loss, lag or the viewer.
bool is_loop_key(KeyReason reason) noexcept;

struct ForcedKey {
  std::optional<std::uint32_t> chain;
  std::uint64_t at_us = 0;
  bool taken = false;
  std::optional<KeyReason> reason;
  bool operator==(const ForcedKey&) const = default;
};

inline constexpr std::uint64_t kForcedKeyWindowUs = 10'000'000;
inline constexpr std::size_t kForcedKeyCap = 128;
inline constexpr std::uint64_t kKeyAttributionUs = 5'000'000;

class ForcedKeyRing {
 public:
  void note(std::string_view text, std::optional<std::uint32_t> chain, std::uint64_t now_us);
  std::optional<KeyReason> take(std::uint32_t chain, std::uint64_t handed_us);
  std::vector<ForcedKey> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ForcedKey> keys_;
};

// The byte a delivered key's record keeps for `reason`: the reason's value,
// or kNoKeyReasonByte for none.
inline constexpr std::uint8_t kNoKeyReasonByte = 255;
std::uint8_t reason_byte(std::optional<KeyReason> reason) noexcept;

// What a lane asks as it hands a key of `chain` to the wire: the reason
// `ring` attributes to it at the wall clock's now, as its record's byte.
// Empty without a ring (the lane then records no reason).
using KeyReasonTaker = std::function<std::uint8_t(std::uint32_t chain)>;
KeyReasonTaker key_reason_taker(std::shared_ptr<ForcedKeyRing> ring);

}  // namespace tavric_host::tier_select
