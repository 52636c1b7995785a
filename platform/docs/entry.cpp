/*
 * Turns entries into bytes and back, and makes and checks their two signatures. One record writer
 * feeds both the signed message and the wire form, so the two differ only in the label in front
 * and the signatures behind. Signing builds that message once and has the namespace and the author
 * each sign it; verifying rebuilds it from the entry's fields. Decoding checks only the shape, so
 * a decoded entry still has to go through verification.
 */
#include "platform/docs/entry.h"

#include <algorithm>
#include <string_view>

namespace platform::docs {

namespace {

constexpr std::string_view kEntryLabel = "tavric-docs-entry-v1";
constexpr std::uint8_t kEntryVersion = 1;
// Everything in the wire form except the key: 245 bytes, so an entry with a 10-byte key encodes to
// 255.
constexpr std::size_t kFixedLen = 1 + 32 + 32 + 4 + 32 + 8 + 8 + 64 + 64;

void put_u64(crypto::Bytes& out, std::uint64_t v) {
  // High byte first: 258 becomes six zero bytes, then 1, then 2.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Field order here must match the reads in decode_signed_entry, and any change to it also changes
// what the signatures cover.
void put_record(crypto::Bytes& out, const Entry& e) {
  out.push_back(kEntryVersion);
  out.insert(out.end(), e.namespace_id.bytes.begin(), e.namespace_id.bytes.end());
  out.insert(out.end(), e.author.bytes.begin(), e.author.bytes.end());
  const auto key_len = static_cast<std::uint32_t>(e.key.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(key_len >> shift));
  out.insert(out.end(), e.key.begin(), e.key.end());
  out.insert(out.end(), e.hash.bytes.begin(), e.hash.bytes.end());
  put_u64(out, e.len);
  put_u64(out, e.timestamp);
}

// A cursor over borrowed bytes. at_ never passes the end, so size minus at_ cannot wrap, and a
// read that fails leaves the cursor where it was.
class Reader {
 public:
  explicit Reader(crypto::ByteView in) : in_(in) {}
  bool take(std::span<std::uint8_t> out) {
    if (in_.size() - at_ < out.size()) return false;
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(at_), out.size(), out.begin());
    at_ += out.size();
    return true;
  }
  bool uint(std::uint64_t& v, int bytes) {
    if (in_.size() - at_ < static_cast<std::size_t>(bytes)) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | in_[at_++];
    return true;
  }
  std::size_t left() const { return in_.size() - at_; }

 private:
  crypto::ByteView in_;
  std::size_t at_ = 0;
};

}  // namespace

crypto::Bytes entry_signing_bytes(const Entry& entry) {
  crypto::Bytes out(kEntryLabel.begin(), kEntryLabel.end());
  out.reserve(kEntryLabel.size() + kFixedLen + entry.key.size());
  put_record(out, entry);
  return out;
}

Result<SignedEntry> sign_entry(const Entry& entry, const NamespaceSecret& ns, const Author& author) {
  // Both ids are compared before any signing, since a signature by another key would fail
  // verification against the id the entry carries.
  if (entry.namespace_id != ns.id()) return fail(ErrorCode::invalid_input, "The entry names another namespace.");
  if (entry.author != author.id()) return fail(ErrorCode::invalid_input, "The entry names another author.");
  const crypto::Bytes message = entry_signing_bytes(entry);
  auto ns_sig = ns.sign(message);
  if (!ns_sig) return std::unexpected(ns_sig.error());
  auto author_sig = author.sign(message);
  if (!author_sig) return std::unexpected(author_sig.error());
  return SignedEntry{entry, *ns_sig, *author_sig};
}

Result<void> verify_entry(const SignedEntry& e) {
  // Refuses a mismatch either way: length 0 with some other hash, or length 5 with the empty hash.
  if (e.entry.empty() != (e.entry.hash == empty_content_hash())) {
    return fail(ErrorCode::refused, "The entry's length does not match its content hash.");
  }
  if (e.entry.key.size() > kMaxKeyLen) return fail(ErrorCode::refused, "The entry's key is too long.");
  const crypto::Bytes message = entry_signing_bytes(e.entry);
  if (!crypto::ed25519_verify(e.entry.namespace_id.bytes, message, e.namespace_signature)) {
    return fail(ErrorCode::refused, "The entry's namespace signature does not verify.");
  }
  if (!crypto::ed25519_verify(e.entry.author.bytes, message, e.author_signature)) {
    return fail(ErrorCode::refused, "The entry's author signature does not verify.");
  }
  return {};
}

crypto::Bytes encode_signed_entry(const SignedEntry& e) {
  crypto::Bytes out;
  out.reserve(kFixedLen + e.entry.key.size());
  put_record(out, e.entry);
  out.insert(out.end(), e.namespace_signature.begin(), e.namespace_signature.end());
  out.insert(out.end(), e.author_signature.begin(), e.author_signature.end());
  return out;
}

Result<SignedEntry> decode_signed_entry(crypto::ByteView wire) {
  const auto truncated = [] { return fail(ErrorCode::invalid_input, "The entry is truncated."); };
  Reader r(wire);
  std::uint64_t version = 0;
  if (!r.uint(version, 1)) return truncated();
  if (version != kEntryVersion) return fail(ErrorCode::invalid_input, "The entry has an unknown version.");
  SignedEntry e;
  std::uint64_t key_len = 0;
  if (!r.take(e.entry.namespace_id.bytes) || !r.take(e.entry.author.bytes) || !r.uint(key_len, 4)) return truncated();
  // The claimed length is held to the limit and to the bytes actually left before resize, so a
  // short input cannot cause a large allocation.
  if (key_len > kMaxKeyLen) return fail(ErrorCode::invalid_input, "The entry's key is too long.");
  if (r.left() < key_len) return truncated();
  e.entry.key.resize(key_len);
  // The || chain reads left to right in wire order and stops at the first short field.
  if (!r.take(e.entry.key) || !r.take(e.entry.hash.bytes) || !r.uint(e.entry.len, 8) || !r.uint(e.entry.timestamp, 8) ||
      !r.take(e.namespace_signature) || !r.take(e.author_signature)) {
    return truncated();
  }
  if (r.left() != 0) return fail(ErrorCode::invalid_input, "The entry has bytes after its end.");
  return e;
}

}  // namespace platform::docs
