/*
 * Derives a host's readable name from its key and builds the texts and bytes used in passkey
 * connection and proof. The results depend on exact word order, byte order and field order, so a
 * change to any of these gives different output for the same input.
 */
#include "tavric-saas-rpc/names.h"

#include "platform/crypto/blake3.h"

namespace tavric_saas_rpc {
namespace {

// Both lists as the edge has them, order included ("sage" is in both).
constexpr std::array<std::string_view, 48> kAdjectives = {
    "amber", "azure",  "bold",   "brave", "bright", "brisk",  "calm",    "clever", "coral",  "cosmic",
    "crisp", "dapper", "eager",  "fair",  "fleet",  "gentle", "golden",  "happy",  "ivory",  "jade",
    "jolly", "keen",   "lively", "lunar", "merry",  "mellow", "noble",   "olive",  "placid", "plucky",
    "proud", "quiet",  "rapid",  "royal", "ruby",   "sage",   "scarlet", "silver", "sunny",  "swift",
    "teal",  "tidy",   "vivid",  "warm",  "witty",  "zesty",  "cobalt",  "copper"};
constexpr std::array<std::string_view, 64> kNouns = {
    "harbor",  "falcon", "cedar", "river", "meadow", "summit", "canyon", "ember",  "comet",   "willow",  "otter",
    "heron",   "maple",  "delta", "fjord", "grove",  "lagoon", "marsh",  "pebble", "quartz",  "raven",   "spruce",
    "thistle", "vale",   "birch", "cove",  "dune",   "elm",    "fern",   "glade",  "isle",    "kelp",    "lark",
    "moss",    "oak",    "pine",  "reef",  "sage",   "tide",   "wren",   "aspen",  "brook",   "cliff",   "drift",
    "field",   "gust",   "hill",  "inlet", "knoll",  "ledge",  "mesa",   "nook",   "orchard", "prairie", "ridge",
    "shoal",   "trail",  "vista", "wisp",  "basin",  "creek",  "frost",  "haven",  "lotus"};

// An array given too few words fills its tail with empty strings, so checking the last word
// catches a dropped one at compile time.
static_assert(kAdjectives.back() == "copper" && kNouns.back() == "lotus", "a word list lost an entry");

// Most significant byte first: 300 in 4 bytes gives 00 00 01 2c.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length in front marks where the text ends, so bytes cannot shift between neighbouring parts
// and give the same result.
void put_part(std::vector<std::uint8_t>& out, std::string_view text) {
  put_be(out, static_cast<std::uint32_t>(text.size()), 4);
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::string friendly_name_from_hash(const std::array<std::uint8_t, 32>& hash) {
  // Two bytes, low one first: 0x34 and 0x12 make 4660, and 4660 % 48 is 4, "bright".
  const unsigned adjective = (hash[0] + 256U * hash[1]) % kAdjectives.size();
  std::string name(kAdjectives[adjective]);
  name += '-';
  // 64 divides 256 evenly, so one byte favours no noun. The two picks are independent and may
  // match: bytes 0 and 64 both give "harbor".
  name += kNouns[hash[2] % kNouns.size()];
  name += '-';
  name += kNouns[hash[4] % kNouns.size()];
  return name;
}

std::string friendly_name(const std::array<std::uint8_t, 32>& key) {
  return friendly_name_from_hash(platform::crypto::blake3(key));
}

// For "abc" at 1700000000 this gives "pk1.1700000000.abc". The random text comes last, so a dot
// inside it cannot be confused with the first two separators.
std::string passkey_connect_nonce(std::string_view random_text, std::uint64_t seconds) {
  std::string nonce = "pk1.";
  nonce += std::to_string(seconds);
  nonce += '.';
  nonce += random_text;
  return nonce;
}

std::vector<std::uint8_t> pop_transcript(std::string_view capability, const std::array<std::uint8_t, 32>& challenge,
                                         std::string_view host_node_id, std::uint64_t attempt_id) {
  std::vector<std::uint8_t> out;
  // Only saves regrowth. Besides the label, the fixed parts take 56 bytes: four 4-byte lengths,
  // the 32-byte challenge and the 8-byte attempt id.
  out.reserve(77 + capability.size() + host_node_id.size());
  put_part(out, kPopTranscriptLabel);
  put_part(out, capability);
  put_be(out, challenge.size(), 4);
  out.insert(out.end(), challenge.begin(), challenge.end());
  put_part(out, host_node_id);
  // Always 8 bytes wide, so it needs no length in front.
  put_be(out, attempt_id, 8);
  return out;
}

}  // namespace tavric_saas_rpc
