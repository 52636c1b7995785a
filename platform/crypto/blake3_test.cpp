#include "platform/crypto/blake3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/crypto/hex.h"
#include "platform/crypto/internal/blake3_compress.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::crypto {
namespace {

namespace b3 = internal::blake3;
using test_support::run_command;
using test_support::ScratchDir;

// The published vectors fill their input with 0, 1, ..., 250, 0, 1, ...
Bytes vector_input(std::size_t len) {
  Bytes input(len);
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

std::string xof_hex(const Blake3Hasher& hasher, std::size_t len, std::uint64_t seek = 0) {
  Bytes out(len);
  hasher.finalize_xof(out, seek);
  return hex_encode(out);
}

nlohmann::json load_vectors() {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/blake3_test_vectors.json");
  return nlohmann::json::parse(in);
}

// Runs a test body once per available compression backend.
class Blake3Backends : public ::testing::TestWithParam<b3::Backend> {
 protected:
  void SetUp() override {
    previous_ = b3::active_backend();
    if (!b3::set_backend(GetParam())) GTEST_SKIP() << "backend not available on this processor";
  }
  void TearDown() override { b3::set_backend(previous_); }

 private:
  b3::Backend previous_{};
};

TEST_P(Blake3Backends, PublishedVectorsInAllModes) {
  const auto vectors = load_vectors();
  const std::string key_text = vectors["key"];
  Blake3Key key{};
  ASSERT_EQ(key_text.size(), key.size());
  std::copy(key_text.begin(), key_text.end(), key.begin());
  const std::string context = vectors["context_string"];

  for (const auto& c : vectors["cases"]) {
    const std::size_t len = c["input_len"];
    SCOPED_TRACE("input_len " + std::to_string(len));
    const Bytes input = vector_input(len);
    const std::string hash = c["hash"], keyed = c["keyed_hash"], derived = c["derive_key"];

    Blake3Hasher plain;
    plain.update(input);
    EXPECT_EQ(xof_hex(plain, hash.size() / 2), hash);
    EXPECT_EQ(hex_encode(plain.finalize()), hash.substr(0, 64));
    // Output from an offset is the tail of the full output stream.
    EXPECT_EQ(xof_hex(plain, hash.size() / 2 - 37, 37), hash.substr(74));

    Blake3Hasher mac = Blake3Hasher::keyed(key);
    mac.update(input);
    EXPECT_EQ(xof_hex(mac, keyed.size() / 2), keyed);

    Blake3Hasher kdf = Blake3Hasher::derive_key(context);
    kdf.update(input);
    EXPECT_EQ(xof_hex(kdf, derived.size() / 2), derived);

    EXPECT_EQ(hex_encode(blake3(input)), hash.substr(0, 64));
    EXPECT_EQ(hex_encode(blake3_keyed(key, input)), keyed.substr(0, 64));
    EXPECT_EQ(hex_encode(blake3_derive_key(context, input)), derived.substr(0, 64));
  }
}

// Feeding the same input in pieces of any size gives the same hash; the
// piece sizes hit partial blocks, chunk edges and unaligned subtrees.
TEST_P(Blake3Backends, IncrementalUpdatesMatchOneShot) {
  const Bytes input = vector_input(300 * 1024 + 17);
  const Blake3Hash expected = blake3(input);
  for (std::size_t piece : {1u, 63u, 64u, 65u, 1000u, 1024u, 1025u, 4096u, 8191u, 65536u, 131073u}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    Blake3Hasher hasher;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      hasher.update(ByteView(input).subspan(at, std::min(piece, input.size() - at)));
    }
    EXPECT_EQ(hasher.finalize(), expected);
  }
}

TEST_P(Blake3Backends, FinalizeLeavesHasherUsableAndResetStartsOver) {
  const Bytes input = vector_input(5000);
  Blake3Hasher hasher;
  hasher.update(ByteView(input).first(2048));
  EXPECT_EQ(hasher.finalize(), blake3(ByteView(input).first(2048)));
  hasher.update(ByteView(input).subspan(2048));
  EXPECT_EQ(hasher.finalize(), blake3(input));
  hasher.reset();
  EXPECT_EQ(hasher.finalize(), blake3({}));
}

INSTANTIATE_TEST_SUITE_P(, Blake3Backends,
                         ::testing::Values(b3::Backend::portable, b3::Backend::avx2, b3::Backend::avx512),
                         [](const auto& info) {
                           switch (info.param) {
                             case b3::Backend::portable: return "portable";
                             case b3::Backend::avx2: return "avx2";
                             case b3::Backend::avx512: return "avx512";
                           }
                           return "unknown";
                         });

// Feeds `input` to `hasher` in pieces whose sizes cycle through `pieces`.
Blake3Hash hash_in_pieces(Blake3Hasher hasher, ByteView input, const std::vector<std::size_t>& pieces) {
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], input.size() - at);
    hasher.update(input.subspan(at, n));
    at += n;
  }
  return hasher.finalize();
}

// Puts the compression backend back when a test ends.
class BackendRestorer {
 public:
  BackendRestorer() : previous_(b3::active_backend()) {}
  ~BackendRestorer() { b3::set_backend(previous_); }
  BackendRestorer(const BackendRestorer&) = delete;
  BackendRestorer& operator=(const BackendRestorer&) = delete;

 private:
  b3::Backend previous_;
};

// The wide backends hash groups of chunks and parents side by side, and the
// hasher carries partial chunks and subtrees across update calls; both must
// give the portable backend's bytes exactly. Lengths sit on and beside every
// edge where the tree changes shape (block, chunk, the 8- and 16-wide groups,
// the widest subtree), inputs start at odd addresses, and the pieces split
// chunks and subtrees in many ways. The modes take turns, since their flags
// ride through every compression.
TEST(Blake3WideBackends, MatchPortableOverLengthsAndSplits) {
  const BackendRestorer restore;
  std::vector<b3::Backend> wide;
  for (b3::Backend backend : {b3::Backend::avx2, b3::Backend::avx512}) {
    if (b3::set_backend(backend)) wide.push_back(backend);
  }
  if (wide.empty()) GTEST_SKIP() << "no wide backend on this processor";

  constexpr std::size_t kKiB = 1024;
  std::vector<std::size_t> lengths = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3 * kKiB + 5};
  for (std::size_t chunks : {8, 9, 16, 17, 64, 128, 129, 256}) {
    for (std::size_t len : {chunks * kKiB - 1, chunks * kKiB, chunks * kKiB + 1}) lengths.push_back(len);
  }
  std::mt19937_64 rng(41);
  for (int i = 0; i < 6; ++i) lengths.push_back(rng() % (700 * kKiB));

  const std::size_t longest = *std::max_element(lengths.begin(), lengths.end());
  Bytes storage(longest + 32);
  for (auto& b : storage) b = static_cast<std::uint8_t>(rng());
  Blake3Key key{};
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());

  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::size_t len = lengths[i];
    const ByteView input = ByteView(storage).subspan(i % 32, len);
    auto fresh = [&] {
      switch (i % 3) {
        case 0: return Blake3Hasher();
        case 1: return Blake3Hasher::keyed(key);
        default: return Blake3Hasher::derive_key("tavric blake3 backend check");
      }
    };
    std::vector<std::size_t> random_pieces;
    random_pieces.reserve(16);
    for (int k = 0; k < 16; ++k) random_pieces.push_back(1 + rng() % (20 * kKiB));
    std::vector<std::vector<std::size_t>> patterns = {
        {std::max<std::size_t>(len, 1)}, {1000}, {1024}, {64, 1, 8191}, {7 * kKiB + 3, 8 * kKiB}, random_pieces};
    if (len <= 2 * kKiB + 1) patterns.push_back({1});

    b3::set_backend(b3::Backend::portable);
    const Blake3Hash expected = hash_in_pieces(fresh(), input, {std::max<std::size_t>(len, 1)});
    for (b3::Backend backend : wide) {
      b3::set_backend(backend);
      for (std::size_t p = 0; p < patterns.size(); ++p) {
        SCOPED_TRACE("length " + std::to_string(len) + ", mode " + std::to_string(i % 3) + ", backend " +
                     std::to_string(static_cast<int>(backend)) + ", pattern " + std::to_string(p));
        EXPECT_EQ(hash_in_pieces(fresh(), input, patterns[p]), expected);
      }
    }
  }
}

// b3sum, from Debian, is the oracle for random inputs in all three modes.
TEST(Blake3CrossCheck, RandomInputsMatchB3sum) {
  if (!test_support::tool_available("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  ScratchDir dir;
  std::mt19937_64 rng(20261216);
  const std::string context = "qorvath ledger-scopes realm k3";
  Blake3Key key{};
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  const std::string key_file = dir.write("key", key.data(), key.size());

  std::vector<std::size_t> sizes = {0, 1, 64, 1023, 1024, 1025, 4097, 65536, 1 << 20};
  for (int i = 0; i < 12; ++i) sizes.push_back(rng() % (1 << 20));

  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    Bytes input(size);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    const std::string file = dir.write("input", input.data(), input.size());

    auto hash_of = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"b3sum", "--no-names", "--num-threads", "1"});
      args.push_back(file);
      auto r = run_command(args);
      EXPECT_EQ(r.exit_code, 0) << r.out;
      while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
      return r.out;
    };
    EXPECT_EQ(hex_encode(blake3(input)), hash_of({}));
    // b3sum --keyed reads the key from standard input; pass it through a shell redirect.
    auto keyed = run_command({"sh", "-c", "b3sum --no-names --num-threads 1 --keyed \"$1\" < \"$0\"", key_file, file});
    ASSERT_EQ(keyed.exit_code, 0) << keyed.out;
    EXPECT_EQ(hex_encode(blake3_keyed(key, input)) + "\n", keyed.out);
    EXPECT_EQ(hex_encode(blake3_derive_key(context, input)), hash_of({"--derive-key", context}));

    Bytes long_out(131);
    Blake3Hasher().update(input).finalize_xof(long_out);
    EXPECT_EQ(hex_encode(long_out), hash_of({"--length", "131"}));
  }
}

}  // namespace
}  // namespace platform::crypto
