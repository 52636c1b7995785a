/*
 * Builds two exact layouts for connecting: a nonce that carries its time in the text, and the
 * proof-of-possession transcript, where a length goes before each variable part.
 */
#include "host/web/authz/connect_transcript.h"

namespace tavric_host::authz {
namespace {

// Most significant byte first: 258 in 4 bytes gives 00 00 01 02.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_part(std::vector<std::uint8_t>& out, std::string_view text) {
  put_be(out, static_cast<std::uint32_t>(text.size()), 4);
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::string passkey_connect_nonce(std::string_view random_text, std::uint64_t seconds) {
  // Seconds 120 and text ab give pk1.120.ab.
  std::string nonce = "pk1.";
  nonce += std::to_string(seconds);
  nonce += '.';
  nonce += random_text;
  return nonce;
}

std::vector<std::uint8_t> pop_transcript(std::string_view capability, const std::array<std::uint8_t, 32>& challenge,
                                         std::string_view host_node_id, std::uint64_t attempt_id) {
  std::vector<std::uint8_t> out;
  // Of the 77, 56 cover four 4-byte lengths, the challenge and the attempt id; the rest is room
  // for the label.
  out.reserve(77 + capability.size() + host_node_id.size());
  put_part(out, kPopTranscriptLabel);
  put_part(out, capability);
  put_be(out, challenge.size(), 4);
  out.insert(out.end(), challenge.begin(), challenge.end());
  put_part(out, host_node_id);
  put_be(out, attempt_id, 8);
  return out;
}

}  // namespace tavric_host::authz
