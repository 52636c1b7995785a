// Three small functions the host and the edge compute alike: the friendly
// name derived from a node's public key, the sign-in nonce that carries the
// passkey window, and the bytes a viewer's proof-of-possession key signs to
// claim a connection capability. None keeps state or fails.
//
//   friendly_name(node_key)               // "gentle-harbor-otter"
//   passkey_connect_nonce("ab12…", 300)   // "pk1.300.ab12…"
//   pop_transcript(cap_id, challenge, host_node_id, attempt_id)
//   // u32 21 "tavric-connect-pop-v1" | u32 n cap | u32 32 challenge | u32 m host | u64 attempt
//   // (lengths big-endian): 77 + n + m bytes
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavric_saas_rpc {

inline constexpr std::string_view kPopTranscriptLabel = "tavric-connect-pop-v1";

// h = BLAKE3(key): adjective (h[0] + 256 h[1]) mod 48, nouns h[2] and h[4]
// mod 64; h[3] is not used.
std::string friendly_name(const std::array<std::uint8_t, 32>& key);
// The same choice from the hash itself.
std::string friendly_name_from_hash(const std::array<std::uint8_t, 32>& hash);

std::string passkey_connect_nonce(std::string_view random_text, std::uint64_t seconds);

std::vector<std::uint8_t> pop_transcript(std::string_view capability, const std::array<std::uint8_t, 32>& challenge,
                                         std::string_view host_node_id, std::uint64_t attempt_id);

}  // namespace tavric_saas_rpc
