/*
 * Turns frames into bytes and back, cuts a turn into frames, and computes the digests by which
 * ranges are compared. Encoding visits a frame's variant and appends to one buffer; decoding runs
 * a bounds-checked Reader over a body and stops at the first thing out of form, with an
 * invalid_input error. A stream reader passes the four length bytes to frame_length first, then
 * the body to decode_frame_body. The writers, the readers and part_size each spell out the same
 * layout, so a change to one has to be made in all three.
 */
#include "platform/docs/sync/protocol.h"

#include <algorithm>

#include "platform/crypto/blake3.h"
#include "platform/docs/entry.h"

namespace platform::docs::sync {

namespace {

// These values are the bytes on the wire: renumbering one breaks the exchange with peers already
// running.
enum class FrameKind : std::uint8_t { open = 1, parts = 2, abort = 3 };
enum class PartTag : std::uint8_t { fingerprint = 1, items = 2, want = 3, entry = 4 };

// Slot, timestamp and hash: 72 bytes. read_items relies on this being exactly what it reads for
// one summary.
constexpr std::size_t kSummaryLen = 32 + 8 + 32;

void put_u32(crypto::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(crypto::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put(crypto::Bytes& out, crypto::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void put_bound(crypto::Bytes& out, const Bound& b) {
  out.push_back(static_cast<std::uint8_t>(b.kind));
  if (b.kind != Bound::Kind::point) return;
  put(out, b.author.view());
  put_u32(out, static_cast<std::uint32_t>(b.key.size()));
  put(out, b.key);
}

// Appends a part's tag and body to a buffer it does not own. Counts are written as they are, so
// callers keep lists within kMaxItemsPerPart; the peer's read_count refuses longer ones.
struct PartWriter {
  crypto::Bytes& out;
  void operator()(const FingerprintPart& p) const {
    out.push_back(static_cast<std::uint8_t>(PartTag::fingerprint));
    put_bound(out, p.lo);
    put_bound(out, p.hi);
    put(out, p.fingerprint);
  }
  void operator()(const ItemsPart& p) const {
    out.push_back(static_cast<std::uint8_t>(PartTag::items));
    put_bound(out, p.lo);
    put_bound(out, p.hi);
    put_u32(out, static_cast<std::uint32_t>(p.items.size()));
    for (const Summary& s : p.items) {
      put(out, s.slot);
      put_u64(out, s.timestamp);
      put(out, s.hash.view());
    }
  }
  void operator()(const WantPart& p) const {
    out.push_back(static_cast<std::uint8_t>(PartTag::want));
    put_u32(out, static_cast<std::uint32_t>(p.slots.size()));
    for (const Digest& d : p.slots) put(out, d);
  }
  void operator()(const EntryPart& p) const {
    out.push_back(static_cast<std::uint8_t>(PartTag::entry));
    put_u32(out, static_cast<std::uint32_t>(p.wire.size()));
    put(out, p.wire);
  }
};

struct FrameWriter {
  crypto::Bytes& out;
  void operator()(const OpenFrame& f) const {
    out.push_back(static_cast<std::uint8_t>(FrameKind::open));
    out.push_back(f.version);
    put(out, f.namespace_id.view());
  }
  void operator()(const PartsFrame& f) const {
    out.push_back(static_cast<std::uint8_t>(FrameKind::parts));
    out.push_back(f.last ? 1 : 0);
    put_u32(out, static_cast<std::uint32_t>(f.parts.size()));
    for (const Part& p : f.parts) std::visit(PartWriter{out}, p);
  }
  // The reason carries no length of its own and runs to the frame's end, so nothing can be
  // appended after it.
  void operator()(const AbortFrame& f) const {
    out.push_back(static_cast<std::uint8_t>(FrameKind::abort));
    put(out, crypto::as_bytes(f.reason));
  }
};

// An unexpected<Error> converts to a Result of any type, so every reader below can return this
// directly.
std::unexpected<Error> bad_frame(std::string_view why) {
  return fail(ErrorCode::invalid_input, "The peer sent a malformed sync frame: " + std::string(why) + ".");
}

// Reads the body front to back; every read checks what is left.
class Reader {
 public:
  // Holds a view, so the body must outlive the reader. at_ never passes the view's size, which
  // keeps left() from wrapping below zero.
  explicit Reader(crypto::ByteView b) : b_(b) {}
  bool done() const { return at_ == b_.size(); }
  std::size_t left() const { return b_.size() - at_; }
  std::optional<std::uint8_t> u8() {
    if (left() < 1) return std::nullopt;
    return b_[at_++];
  }
  // Big-endian, and all or nothing: a read that comes up short leaves the position where it was. n
  // may be at most 8, or the leading bytes would be shifted out.
  std::optional<std::uint64_t> uint(std::size_t n) {
    if (left() < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b_[at_++];
    return v;
  }
  std::optional<crypto::ByteView> take(std::size_t n) {
    if (left() < n) return std::nullopt;
    auto v = b_.subspan(at_, n);
    at_ += n;
    return v;
  }
  template <std::size_t N>
  bool fill(std::array<std::uint8_t, N>& out) {
    auto v = take(N);
    if (!v) return false;
    std::copy(v->begin(), v->end(), out.begin());
    return true;
  }

 private:
  crypto::ByteView b_;
  std::size_t at_ = 0;
};

Result<Bound> read_bound(Reader& r) {
  auto kind = r.u8();
  if (!kind) return bad_frame("a bound is cut short");
  if (*kind == static_cast<std::uint8_t>(Bound::Kind::start)) return Bound::start();
  if (*kind == static_cast<std::uint8_t>(Bound::Kind::end)) return Bound::end();
  if (*kind != static_cast<std::uint8_t>(Bound::Kind::point)) return bad_frame("a bound's kind is unknown");
  Bound b{Bound::Kind::point, {}, {}};
  if (!r.fill(b.author.bytes)) return bad_frame("a bound is cut short");
  auto len = r.uint(4);
  if (!len) return bad_frame("a bound is cut short");
  if (*len > kMaxKeyLen) return bad_frame("a bound's key is longer than any entry's");
  auto key = r.take(*len);
  if (!key) return bad_frame("a bound is cut short");
  b.key.assign(key->begin(), key->end());
  return b;
}

Result<std::pair<Bound, Bound>> read_range(Reader& r) {
  auto lo = read_bound(r);
  if (!lo) return std::unexpected(lo.error());
  auto hi = read_bound(r);
  if (!hi) return std::unexpected(hi.error());
  // Strict, so an empty range such as start to start is refused as well.
  if (!(*lo < *hi)) return bad_frame("a range ends before it begins");
  return std::pair{std::move(*lo), std::move(*hi)};
}

// `each` is the wire size of one item. The cap comes first, so the product stays small (4096 × 72
// = 294,912) and the caller may resize to the count: 3 summaries need 216 bytes left. The message
// spells out 4096, so it has to change along with kMaxItemsPerPart.
Result<std::size_t> read_count(Reader& r, std::size_t each) {
  auto n = r.uint(4);
  if (!n) return bad_frame("a count is cut short");
  if (*n > kMaxItemsPerPart) return bad_frame("a part lists more than 4096 items");
  if (*n * each > r.left()) return bad_frame("a part is cut short");
  return static_cast<std::size_t>(*n);
}

Result<Part> read_items(Reader& r) {
  auto range = read_range(r);
  if (!range) return std::unexpected(range.error());
  auto n = read_count(r, kSummaryLen);
  if (!n) return std::unexpected(n.error());
  ItemsPart p{std::move(range->first), std::move(range->second), {}};
  p.items.resize(*n);
  // read_count has shown that n × 72 bytes are left, so none of these reads can fail and their
  // results go unchecked.
  for (Summary& s : p.items) {
    r.fill(s.slot);
    s.timestamp = *r.uint(8);
    r.fill(s.hash.bytes);
  }
  return p;
}

Result<Part> read_part(Reader& r) {
  auto tag = r.u8();
  if (!tag) return bad_frame("a part is cut short");
  // The enum has a fixed underlying type, so casting an unknown byte is well defined; it matches
  // no case and reaches the error after the switch.
  switch (static_cast<PartTag>(*tag)) {
    case PartTag::fingerprint: {
      auto range = read_range(r);
      if (!range) return std::unexpected(range.error());
      FingerprintPart p{std::move(range->first), std::move(range->second), {}};
      if (!r.fill(p.fingerprint)) return bad_frame("a fingerprint is cut short");
      return p;
    }
    case PartTag::items: return read_items(r);
    case PartTag::want: {
      auto n = read_count(r, 32);
      if (!n) return std::unexpected(n.error());
      WantPart p;
      p.slots.resize(*n);
      for (Digest& d : p.slots) r.fill(d);
      return p;
    }
    case PartTag::entry: {
      // No cap of its own: the length is bounded by what is left of the body. The entry's bytes
      // are copied unread, so its form and signatures are for the caller to check.
      auto len = r.uint(4);
      if (!len) return bad_frame("an entry is cut short");
      auto wire = r.take(*len);
      if (!wire) return bad_frame("an entry is cut short");
      return EntryPart{crypto::Bytes(wire->begin(), wire->end())};
    }
  }
  return bad_frame("a part's tag is unknown");
}

Result<Frame> read_parts(Reader& r) {
  auto flags = r.u8();
  auto count = r.uint(4);
  if (!flags || !count) return bad_frame("it is cut short");
  if (*flags > 1) return bad_frame("its flags are unknown");
  if (*count > kMaxPartsPerFrame) return bad_frame("it holds more than 65536 parts");
  // Every part takes at least two bytes: a count past that is a lie.
  if (*count > r.left() / 2) return bad_frame("it is cut short");
  PartsFrame f{*flags == 1, {}};
  f.parts.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto part = read_part(r);
    if (!part) return std::unexpected(part.error());
    f.parts.push_back(std::move(*part));
  }
  return f;
}

std::size_t bound_size(const Bound& b) { return b.kind == Bound::Kind::point ? 1 + 32 + 4 + b.key.size() : 1; }

// The size PartWriter would produce, found without encoding. Sixteen items over the whole order
// take 1 + 1 + 1 + 4 + 16 × 72 = 1159 bytes.
std::size_t part_size(const Part& p) {
  struct Size {
    std::size_t operator()(const FingerprintPart& f) const { return 1 + bound_size(f.lo) + bound_size(f.hi) + 32; }
    std::size_t operator()(const ItemsPart& f) const {
      return 1 + bound_size(f.lo) + bound_size(f.hi) + 4 + f.items.size() * kSummaryLen;
    }
    std::size_t operator()(const WantPart& f) const { return 1 + 4 + f.slots.size() * 32; }
    std::size_t operator()(const EntryPart& f) const { return 1 + 4 + f.wire.size(); }
  };
  return std::visit(Size{}, p);
}

}  // namespace

// Comparing kinds first works because start, point and end are numbered 0, 1 and 2. Two starts or
// two ends are equal whatever their other fields hold. Keys compare bytewise, so "k1" sorts before
// "k10".
std::strong_ordering operator<=>(const Bound& a, const Bound& b) {
  if (a.kind != b.kind) return a.kind <=> b.kind;
  if (a.kind != Bound::Kind::point) return std::strong_ordering::equal;
  if (auto c = a.author <=> b.author; std::is_neq(c)) return c;
  return std::lexicographical_compare_three_way(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
}

crypto::Bytes encode_frame(const Frame& frame) {
  // Four bytes are held for the length, which is known only once the body is written. An abort
  // with the reason "no" has a body of 3 bytes and becomes 00 00 00 03 03 6e 6f.
  crypto::Bytes out(4, 0);
  std::visit(FrameWriter{out}, frame);
  const auto len = static_cast<std::uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  return out;
}

Result<std::size_t> frame_length(crypto::ByteView header) {
  if (header.size() != 4) return bad_frame("its length is cut short");
  std::size_t len = 0;
  for (std::uint8_t b : header) len = (len << 8) | b;
  if (len == 0) return bad_frame("it is empty");
  if (len > kMaxFrame) {
    return bad_frame("it announces " + std::to_string(len) + " bytes, more than the limit of " +
                     std::to_string(kMaxFrame));
  }
  return len;
}

Result<Frame> decode_frame_body(crypto::ByteView body) {
  if (body.size() > kMaxFrame) return bad_frame("it is longer than the limit");
  Reader r(body);
  auto kind = r.u8();
  if (!kind) return bad_frame("it is empty");
  Result<Frame> frame = bad_frame("its kind is unknown");
  switch (static_cast<FrameKind>(*kind)) {
    case FrameKind::open: {
      OpenFrame f;
      // The version is passed on as read; comparing it with kProtocolVersion is left to the
      // caller.
      auto version = r.u8();
      if (!version || !r.fill(f.namespace_id.bytes)) return bad_frame("it is cut short");
      f.version = *version;
      frame = f;
      break;
    }
    case FrameKind::parts: frame = read_parts(r); break;
    case FrameKind::abort: {
      auto rest = *r.take(r.left());
      frame = AbortFrame{std::string(rest.begin(), rest.end())};
      break;
    }
  }
  // An error from a reader is passed on as it is; this check is for a frame that decoded well but
  // stopped early.
  if (frame && !r.done()) return bad_frame("bytes follow its end");
  return frame;
}

std::vector<PartsFrame> split_turn(std::vector<Part> parts) {
  std::vector<PartsFrame> frames(1, PartsFrame{false, {}});
  std::size_t size = 0;
  for (Part& p : parts) {
    const std::size_t n = part_size(p);
    // A part is never cut, so one above the target gets a frame to itself. Parts of 200 KiB and
    // 100 KiB go into two frames, as 300 KiB passes 256 KiB. The test for an empty frame keeps a
    // large first part from leaving an empty frame ahead of it.
    if (!frames.back().parts.empty() && (size + n > kFrameTarget || frames.back().parts.size() == kMaxPartsPerFrame)) {
      frames.push_back(PartsFrame{false, {}});
      size = 0;
    }
    size += n;
    frames.back().parts.push_back(std::move(p));
  }
  frames.back().last = true;
  return frames;
}

// Entries need no answer. An empty turn gives false too, which lets a sync between equal replicas
// end.
bool asks_reply(const std::vector<Part>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const Part& p) { return !std::holds_alternative<EntryPart>(p); });
}

Digest item_digest(const AuthorId& author, crypto::ByteView key, std::uint64_t timestamp, const ContentHash& hash,
                   std::uint64_t len) {
  // The context is derived once and copied for each call. Its text is part of the protocol:
  // replicas with different strings would never agree on a fingerprint.
  static const crypto::Blake3Hasher base = crypto::Blake3Hasher::derive_key("tavric-docs-sync item v1");
  crypto::Blake3Hasher h = base;
  crypto::Bytes fixed;
  fixed.reserve(32 + 4 + 8 + 32 + 8);
  put(fixed, author.view());
  // The key's length goes in ahead of the key, so bytes cannot shift between the key and the
  // fields after it and give the same digest.
  put_u32(fixed, static_cast<std::uint32_t>(key.size()));
  h.update(fixed).update(key);
  fixed.clear();
  put_u64(fixed, timestamp);
  put(fixed, hash.view());
  put_u64(fixed, len);
  return h.update(fixed).finalize();
}

// Names an entry's place, not its content: an older and a newer version under one author and key
// share a slot. No length is needed, as the author is always 32 bytes and the key comes last.
Digest slot_digest(const AuthorId& author, crypto::ByteView key) {
  static const crypto::Blake3Hasher base = crypto::Blake3Hasher::derive_key("tavric-docs-sync slot v1");
  crypto::Blake3Hasher h = base;
  return h.update(author.view()).update(key).finalize();
}

void DigestSum::add(const Digest& d) {
  unsigned carry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < 8; ++j) v |= static_cast<std::uint64_t>(d[i * 8 + j]) << (8 * j);
    const std::uint64_t s = limbs[i] + v;
    // An unsigned sum is smaller than its operand exactly when it wrapped. At most one of c1 and
    // c2 is set, since a wrapped sum is at most 2^64 - 2 and has room for the carry. The carry out
    // of the last limb is dropped, which gives the mod 2^256.
    const unsigned c1 = s < v ? 1 : 0;
    const std::uint64_t t = s + carry;
    const unsigned c2 = t < s ? 1 : 0;
    limbs[i] = t;
    carry = c1 | c2;
  }
}

DigestSum DigestSum::minus(const DigestSum& other) const {
  DigestSum out;
  unsigned borrow = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t a = limbs[i];
    const std::uint64_t b = other.limbs[i];
    const std::uint64_t d = a - b - borrow;
    // With equal limbs a borrow from below still has to be passed on. For {0, 1, 0, 0} minus {1,
    // 0, 0, 0}, limb 0 wraps to 2^64 - 1 and borrows, and limb 1 becomes 1 - 0 - 1 = 0.
    borrow = (a < b || (a == b && borrow)) ? 1 : 0;
    out.limbs[i] = d;
  }
  return out;
}

Digest fingerprint_of(const DigestSum& sum, std::uint64_t count) {
  static const crypto::Blake3Hasher base = crypto::Blake3Hasher::derive_key("tavric-docs-sync fingerprint v1");
  crypto::Blake3Hasher h = base;
  crypto::Bytes b;
  b.reserve(40);
  // The sum goes in little-endian and the count big-endian, 32 + 8 = 40 bytes. Both sides must
  // hash this exact order, or equal ranges would look different.
  for (std::uint64_t limb : sum.limbs) {
    for (int j = 0; j < 8; ++j) b.push_back(static_cast<std::uint8_t>(limb >> (8 * j)));
  }
  put_u64(b, count);
  return h.update(b).finalize();
}

}  // namespace platform::docs::sync
