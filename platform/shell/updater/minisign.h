// Readers and verification of minisign keys and signatures (Ed25519), the
// format updates are signed in. A public-key file is a comment line and a
// base64 line of "Ed" + key id (8 bytes) + key (32 bytes); a signature file is
// a comment, a base64 line of "ED" (BLAKE2b-512 prehashed) or "Ed" (the
// message itself) + key id + signature, a "trusted comment: " line, and a
// base64 global signature over the signature and that comment.
//
//   auto key = parse_public_key_base64(config.pubkey);        // the config's form
//   auto sig = parse_signature(signature_file_text);
//   if (auto ok = verify(*key, *sig, package_bytes); !ok) refuse(ok.error());
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::shell::updater {

struct VerifyError {
  std::string message;  // a whole sentence
};

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": the signature covers the message's BLAKE2b-512
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file, or just its key line.
std::expected<PublicKey, VerifyError> parse_public_key(std::string_view text);
// The base64 encoding of a public-key file's text.
std::expected<PublicKey, VerifyError> parse_public_key_base64(std::string_view text);
std::expected<Signature, VerifyError> parse_signature(std::string_view text);
// The base64 encoding of a signature file's text (as a manifest carries it).
std::expected<Signature, VerifyError> parse_signature_base64(std::string_view text);
std::expected<void, VerifyError> verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace platform::shell::updater
