#include "platform/crypto/blake3_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "platform/crypto/hex.h"

namespace platform::crypto {
namespace {

Bytes pattern_input(std::size_t len) {
  Bytes input(len);
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

// The leaves of `input` when cut into subtrees of `width_chunks` chunks.
std::vector<Blake3ChainingValue> leaves_of(ByteView input, std::size_t width_chunks) {
  const std::size_t width = width_chunks * kBlake3ChunkLen;
  std::vector<Blake3ChainingValue> leaves;
  for (std::size_t off = 0; off < input.size(); off += width) {
    leaves.push_back(
        blake3_subtree_cv(input.subspan(off, std::min(width, input.size() - off)), off / kBlake3ChunkLen, false));
  }
  return leaves;
}

// Every way of building the root agrees with the published hash of each
// vector: one subtree hashed as the root, and rows of leaves of several widths.
TEST(Blake3Tree, RootsFromEveryLeafWidthMatchPublishedVectors) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/blake3_test_vectors.json");
  const auto vectors = nlohmann::json::parse(in);
  for (const auto& c : vectors["cases"]) {
    const std::size_t len = c["input_len"];
    const std::string expected = std::string(c["hash"]).substr(0, 64);
    SCOPED_TRACE("input_len " + std::to_string(len));
    const Bytes input = pattern_input(len);

    EXPECT_EQ(hex_encode(blake3_subtree_cv(input, 0, true)), expected);
    for (const std::size_t width : {1, 2, 4, 16}) {
      SCOPED_TRACE("leaf width " + std::to_string(width));
      const auto leaves = leaves_of(input, width);
      if (leaves.size() < 2) continue;
      EXPECT_EQ(hex_encode(blake3_root_of_leaves(leaves)), expected);
    }
  }
}

// Two and three chunks built by hand from chunk and parent nodes: the shape
// (left subtree the largest power of two) and the flags of each node.
TEST(Blake3Tree, HandBuiltTreesMatchTheOneShotHash) {
  const Bytes input = pattern_input(2 * kBlake3ChunkLen + 5);
  const ByteView view(input);
  const auto c0 = blake3_chunk_cv(view.subspan(0, 1024), 0, false);
  const auto c1 = blake3_chunk_cv(view.subspan(1024, 1024), 1, false);
  const auto c2 = blake3_chunk_cv(view.subspan(2048), 2, false);

  EXPECT_EQ(blake3_parent_cv(c0, c1, true), blake3(view.subspan(0, 2048)));
  EXPECT_EQ(blake3_parent_cv(blake3_parent_cv(c0, c1, false), c2, true), blake3(view));
  // A lone chunk hashed as the root is the hash, including the empty one.
  EXPECT_EQ(blake3_chunk_cv(view.subspan(0, 700), 0, true), blake3(view.subspan(0, 700)));
  EXPECT_EQ(blake3_chunk_cv({}, 0, true), blake3({}));
  // The position of a chunk is part of its value.
  EXPECT_NE(blake3_chunk_cv(view.subspan(0, 1024), 1, false), c0);
}

// Random sizes around chunk and leaf edges, against the one-shot hash (which
// its own tests check against b3sum).
TEST(Blake3Tree, RandomSizesAgreeWithTheOneShotHash) {
  std::mt19937_64 rng(7);
  Bytes data(300 * 1024 + 3);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const ByteView all(data);
  for (const std::size_t len : {1ul, 1023ul, 16384ul, 16385ul, 65536ul + 1024, 200000ul, all.size()}) {
    SCOPED_TRACE("len " + std::to_string(len));
    const ByteView input = all.subspan(0, len);
    const Blake3Hash expected = blake3(input);
    EXPECT_EQ(blake3_subtree_cv(input, 0, true), expected);
    for (const std::size_t width : {1, 16, 64}) {
      const auto leaves = leaves_of(input, width);
      if (leaves.size() >= 2) {
        EXPECT_EQ(blake3_root_of_leaves(leaves), expected) << "width " << width;
      }
    }
  }
}

}  // namespace
}  // namespace platform::crypto
