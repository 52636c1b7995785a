// The frame writer and inflater against bytes written by python3 and
// restored by the zstd command: the wire is fixed, not just self-consistent.
#include "velid-transport-core/framing/framing.h"

#include <zstd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace velid_transport_core::framing {
namespace {

// Bytes above 127 may be negative as char; conversion to an unsigned byte is modulo 256, so they
// keep their bit pattern.
Bytes from_text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What python3 writes for the same payload length and flags.
Bytes python_frame(std::size_t payload_len, int payload_byte, int flags) {
  // '<IB' packs a little-endian 32-bit length and one byte without padding, giving a five-byte
  // header; n + 1 counts the flags byte.
  const std::string script = "import struct,sys; n=" + std::to_string(payload_len) +
                             "; sys.stdout.buffer.write(struct.pack('<IB', n + 1, " + std::to_string(flags) +
                             ") + bytes([" + std::to_string(payload_byte) + "]) * n)";
  auto r = test_support::run_command({"python3", "-c", script});
  // An ASSERT cannot be used in a function that returns a value, so a failed command is recorded
  // here and its output still goes to the caller's comparison.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return from_text(r.out);
}

TEST(FrameWriter, EmptyPayloadsAndTheirFlags) {
  struct Case {
    std::uint8_t flags;
    bool ok;
  };
  for (const Case c : {Case{FLAG_CANCEL, true}, Case{FLAG_TRAILER, true}, Case{FLAG_END_STREAM, true},
                       Case{FLAG_HEADER, false}, Case{0x00, false}}) {
    auto f = encode_frame({}, c.flags);
    // This has to stop the test on a mismatch, because the branches below read the value or the
    // error without checking again.
    ASSERT_EQ(f.has_value(), c.ok) << int(c.flags);
    if (c.ok) {
      EXPECT_EQ(*f, python_frame(0, 0, c.flags));
    } else {
      EXPECT_EQ(f.error().message(), "empty payload only allowed with TRAILER, CANCEL or END_STREAM flags");
    }
  }
  // Spelled out by hand so that one case does not depend on python: length 1 is the flags byte
  // alone.
  EXPECT_EQ(*encode_frame({}, FLAG_CANCEL), (Bytes{0x01, 0x00, 0x00, 0x00, 0x20}));
}

TEST(FrameWriter, LargestPayloadAndOneByteMore) {
  const Bytes largest(kMaxPayload, 0x5a);
  auto f = encode_frame(largest, 0);
  ASSERT_TRUE(f) << f.error().message();
  // 16,777,215 + 1 is 0x01000000, so only the last of the four bytes is set; a reversed byte order
  // would show at once.
  EXPECT_EQ((Bytes{(*f)[0], (*f)[1], (*f)[2], (*f)[3]}), (Bytes{0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(*f, python_frame(kMaxPayload, 0x5a, 0));
  const Bytes over(kMaxPayload + 1, 0x5a);
  auto g = encode_frame(over, 0);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "payload length 16777216 exceeds maximum frame payload 16777215");
}

TEST(FrameWriter, CompressionRule) {
  // At the threshold: plain, as python writes it.
  const Bytes at(kCompressThreshold, 'a');
  // Exactly 4,096 bytes is not above the threshold. Comparing the whole frame also proves that the
  // flags stay 0x40.
  EXPECT_EQ(*encode_payload_frame(at, FLAG_END_STREAM), python_frame(kCompressThreshold, 'a', FLAG_END_STREAM));

  // One byte over, repeated: compressed, 0x40 becomes 0x41, and the zstd
  // command restores the payload.
  const Bytes over(kCompressThreshold + 1, 'a');
  auto f = encode_payload_frame(over, FLAG_END_STREAM);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)[4], FLAG_END_STREAM | FLAG_COMPRESSED);
  EXPECT_LT(f->size(), over.size());
  // The top byte is widened to unsigned before its shift, since a value of 0x80 or more would not
  // fit a signed int there.
  const std::uint32_t len = (*f)[0] | ((*f)[1] << 8) | ((*f)[2] << 16) | (std::uint32_t((*f)[3]) << 24);
  // The length covers flags and payload but not its own four bytes.
  EXPECT_EQ(len, f->size() - 4);
  test_support::ScratchDir dir("velid-framing");
  // The five header bytes are left out, so the command gets a bare zstd stream.
  const std::string packed = dir.write("payload.zst", f->data() + 5, f->size() - 5);
  auto restored = test_support::run_command({"zstd", "-d", "-c", packed});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(from_text(restored.out), over);
  EXPECT_EQ(*payload_of(Bytes(f->begin() + 5, f->end()), (*f)[4]), over);

  // Random bytes do not shrink: plain, and a 0x01 passed in is cleared.
  std::mt19937 rng(7);
  // The fixed seed gives the same bytes on every run, and one byte above the threshold makes sure
  // compression is really tried before it is rejected.
  Bytes noise(kCompressThreshold + 1);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  auto n = encode_payload_frame(noise, FLAG_COMPRESSED);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[4], 0x00);
  EXPECT_EQ(Bytes(n->begin() + 5, n->end()), noise);
}

TEST(FrameInflater, PlainPayloadsAreNeverInflated) {
  // A valid zstd stream without FLAG_COMPRESSED comes back as it was given.
  const Bytes text(10000, 'z');
  Bytes packed(ZSTD_compressBound(text.size()));
  packed.resize(ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3));
  // Taken before the move, as `packed` gives up its buffer in the call; the same address
  // afterwards shows that the buffer itself was handed through.
  const std::uint8_t* before = packed.data();
  auto out = payload_of(std::move(packed), 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data(), before);  // moved, not copied
}

TEST(FrameInflater, LimitIsExact) {
  const std::size_t limit = 100'000;
  auto zstd_of = [](std::size_t n) {
    const Bytes text(n, 'q');
    Bytes packed(ZSTD_compressBound(n));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3));
    return packed;
  };
  auto exact = decompress_with_limit(zstd_of(limit), limit);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), limit);
  // One byte beyond the limit still fits the inflater's cap, so this stream is decoded in full and
  // refused purely on its size.
  auto over = decompress_with_limit(zstd_of(limit + 1), limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "decompressed payload exceeds limit of 100000 bytes");

  // A bomb inflating far past the limit stops at limit + 1 and fails the same way.
  auto bomb = decompress_with_limit(zstd_of(std::size_t{64} << 20), 1000);
  // 64 MiB against a limit of 1000: decoding is abandoned midway, yet the text must name the limit
  // and not truncation.
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message(), "decompressed payload exceeds limit of 1000 bytes");
}

TEST(FrameInflater, CorruptAndTruncatedStreams) {
  const Bytes text(5000, 'r');
  Bytes z(ZSTD_compressBound(text.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), text.data(), text.size(), 3));
  // Three ways to fail: no input at all, bytes that do not begin a zstd frame, and the first half
  // of a valid stream.
  for (const Bytes& bad : {Bytes{}, Bytes{1, 2, 3, 4, 5, 6, 7, 8},
                           Bytes(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2))}) {
    auto r = decompress_with_limit(bad, 1 << 20);
    ASSERT_FALSE(r);
    // Only the prefix is compared, because the rest is either this library's own text or zstd's.
    EXPECT_EQ(r.error().message().rfind("zstd decompress failed: ", 0), 0U) << r.error().message();
  }
}

TEST(FrameOverLimitText, NamesLengthThenLimit) {
  // Two different numbers are used so that swapping the fields would change the text.
  EXPECT_EQ(to_string(FrameOverLimit{70000, 65535}),
            "request frame payload of 70000 bytes exceeds limit of 65535 bytes");
}

}  // namespace
}  // namespace velid_transport_core::framing
