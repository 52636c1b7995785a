/*
 * Reads minisign keys and signatures from text into fixed-size arrays and checks a message against
 * them with libsodium. The base64 entry points peel off one outer encoding and pass the file text
 * to the plain parsers, which split it into lines and check lengths and algorithm letters before
 * copying any bytes. Verification takes the parsed values and needs both signatures to hold: the
 * one over the message and the one over the trusted comment.
 */
#include "platform/shell/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace platform::shell::updater {

namespace {

std::unexpected<VerifyError> refuse(std::string message) { return std::unexpected(VerifyError{std::move(message)}); }

// Strict decoding: the decoder reports where it stopped, and anything short of the end of the text
// is refused. The buffer is sized a little generously: a 56-character key line gets 56 / 4 * 3 + 3
// = 45 bytes, and is then cut to the 42 decoded.
std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  // libsodium returns 1 when it is already initialised, so only a negative value is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(size);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Drops blank lines but returns the others untrimmed, because the trusted comment's exact bytes
// are signed. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!trim(line).empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<PublicKey, VerifyError> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // The comment line is optional, which lets a bare key line through; whatever remains must be
  // exactly one line.
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return refuse("The update key is not a minisign public key.");
  auto bytes = base64(trim(lines.front()));
  // 2 algorithm letters + 8 key id bytes + 32 key bytes = 42. The copies below rely on this
  // length.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return refuse("The update key is not a minisign public key.");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<PublicKey, VerifyError> parse_public_key_base64(std::string_view text) {
  auto file = base64(trim(text));
  if (!file) return refuse("The update key is not base64 text.");
  // The decoded bytes are themselves a key file, whose key line is base64 again. The view is only
  // needed during the call, since the result holds copies.
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<Signature, VerifyError> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  // Without the leading comment the order is fixed: signature line, trusted comment, global
  // signature.
  if (lines.size() != 3 || !lines[1].starts_with(kTrusted))
    return refuse("The update's signature is not a minisign signature.");
  auto sig = base64(trim(lines[0]));
  // 2 letters + 8 key id bytes + 64 signature bytes = 74. The second letter's case selects the
  // mode: 'D' for a hashed message, 'd' for the message itself.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd'))
    return refuse("The update's signature is not a minisign signature.");
  auto global = base64(trim(lines[2]));
  if (!global || global->size() != 64) return refuse("The update's signature is not a minisign signature.");
  Signature out;
  out.prehashed = (*sig)[1] == 'D';
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  std::string_view comment = lines[1].substr(kTrusted.size());
  // Only the carriage return of a CRLF line end goes. Trimming other white space would change the
  // signed bytes and make the global signature fail.
  if (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
  out.trusted_comment = comment;
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

std::expected<Signature, VerifyError> parse_signature_base64(std::string_view text) {
  auto file = base64(trim(text));
  if (!file) return refuse("The update's signature is not base64 text.");
  return parse_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<void, VerifyError> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  if (sodium_init() < 0) return refuse("The signature check could not start.");
  // Comparing ids gives a clearer message for a wrong key; it proves nothing by itself, and the
  // signature checks below decide.
  if (key.key_id != signature.key_id) return refuse("The update was signed with another key.");
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  int ok = -1;
  if (signature.prehashed) {
    // The digest is the full 64 bytes, BLAKE2b-512, computed without a key. A shorter length would
    // give a different hash, not a prefix of this one.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data, message.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(signature.signature.data(), data, message.size(), key.key.data());
  }
  if (ok != 0) return refuse("The update's signature does not match its contents.");
  // The trusted comment is signed together with the signature.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  // The signed bytes are the 64 signature bytes followed directly by the comment without its
  // prefix, so a 10-character comment makes 74 bytes.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return refuse("The update signature's trusted comment does not match.");
  return {};
}

}  // namespace platform::shell::updater
