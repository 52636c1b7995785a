#include "platform/crypto/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/crypto/internal/blake3_compress.h"

namespace platform::crypto {

namespace b3 = internal::blake3;

namespace {

// Widest subtree hashed in one go; bounds the scratch space on the stack.
constexpr std::size_t kMaxSubtreeChunks = 128;

std::array<std::uint32_t, 8> words_of(const std::uint8_t bytes[32]) {
  std::array<std::uint32_t, 8> words{};
  for (int i = 0; i < 8; ++i) words[i] = b3::load32(bytes + 4 * i);
  return words;
}

std::array<std::uint32_t, 8> iv_words() {
  std::array<std::uint32_t, 8> words{};
  std::copy(std::begin(b3::kIv), std::end(b3::kIv), words.begin());
  return words;
}

}  // namespace

// What a node will hash to once we know whether it is the root.
struct Blake3Hasher::Output {
  std::array<std::uint32_t, 8> input_cv;
  std::array<std::uint8_t, 64> block;
  std::uint64_t counter;
  std::uint8_t block_len;
  std::uint8_t flags;

  void chaining_value(std::uint8_t out[32]) const {
    std::uint32_t cv[8];
    std::memcpy(cv, input_cv.data(), sizeof cv);
    b3::compress_in_place(cv, block.data(), block_len, counter, flags);
    for (int i = 0; i < 8; ++i) b3::store32(out + 4 * i, cv[i]);
  }

  void root_bytes(std::span<std::uint8_t> out, std::uint64_t seek) const {
    std::uint64_t block_counter = seek / 64;
    std::size_t skip = static_cast<std::size_t>(seek % 64);
    std::uint8_t buf[64];
    while (!out.empty()) {
      b3::compress_xof(input_cv.data(), block.data(), block_len, block_counter, flags | b3::kRoot, buf);
      const std::size_t n = std::min<std::size_t>(64 - skip, out.size());
      std::copy_n(buf + skip, n, out.begin());
      out = out.subspan(n);
      skip = 0;
      ++block_counter;
    }
  }

  static Output parent(const std::uint8_t left[32], const std::uint8_t right[32],
                       const std::array<std::uint32_t, 8>& key, std::uint8_t flags) {
    Output o{};
    o.input_cv = key;
    std::memcpy(o.block.data(), left, 32);
    std::memcpy(o.block.data() + 32, right, 32);
    o.counter = 0;
    o.block_len = 64;
    o.flags = flags | b3::kParent;
    return o;
  }
};

namespace {

// Chunk-state helpers, kept out of the header.
struct Chunk {
  static std::size_t len(const auto& c) { return std::size_t{c.blocks_compressed} * 64 + c.buf_len; }

  static std::uint8_t start_flag(const auto& c) { return c.blocks_compressed == 0 ? b3::kChunkStart : 0; }

  static void reset(auto& c, const std::array<std::uint32_t, 8>& key, std::uint64_t counter) {
    c.cv = key;
    c.chunk_counter = counter;
    c.buf.fill(0);
    c.buf_len = 0;
    c.blocks_compressed = 0;
  }

  static void update(auto& c, const std::uint8_t* input, std::size_t len) {
    if (c.buf_len > 0) {
      const std::size_t take = std::min<std::size_t>(64 - c.buf_len, len);
      std::memcpy(c.buf.data() + c.buf_len, input, take);
      c.buf_len = static_cast<std::uint8_t>(c.buf_len + take);
      input += take;
      len -= take;
      if (len == 0) return;
      // The buffer is full and more input follows, so this block is not the last.
      b3::compress_in_place(c.cv.data(), c.buf.data(), 64, c.chunk_counter, c.flags | start_flag(c));
      ++c.blocks_compressed;
      c.buf_len = 0;
      c.buf.fill(0);
    }
    while (len > 64) {
      b3::compress_in_place(c.cv.data(), input, 64, c.chunk_counter, c.flags | start_flag(c));
      ++c.blocks_compressed;
      input += 64;
      len -= 64;
    }
    std::memcpy(c.buf.data(), input, len);
    c.buf_len = static_cast<std::uint8_t>(len);
  }
};

// Hashes `chunks` whole chunks (a power of two, at least two) that form one
// aligned subtree, and writes the chaining values of its two children.
void hash_subtree_children(const std::uint8_t* input, std::size_t chunks, const std::uint32_t key[8],
                           std::uint64_t chunk_counter, std::uint8_t flags, std::uint8_t out[64]) {
  std::uint8_t cvs_a[kMaxSubtreeChunks * 32];
  std::uint8_t cvs_b[kMaxSubtreeChunks * 32];
  const std::uint8_t* inputs[kMaxSubtreeChunks] = {};

  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = input + i * b3::kChunkLen;
  b3::hash_many(inputs, chunks, b3::kChunkLen / b3::kBlockLen, key, chunk_counter, true, flags, b3::kChunkStart,
                b3::kChunkEnd, cvs_a);

  std::uint8_t* current = cvs_a;
  std::uint8_t* next = cvs_b;
  std::size_t n = chunks;
  while (n > 2) {
    // Adjacent pairs of chaining values are exactly the parent blocks.
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = current + i * 64;
    b3::hash_many(inputs, n / 2, 1, key, 0, false, flags | b3::kParent, 0, 0, next);
    std::swap(current, next);
    n /= 2;
  }
  std::memcpy(out, current, 64);
}

}  // namespace

Blake3Hasher::Blake3Hasher() : Blake3Hasher(iv_words(), 0) {}

Blake3Hasher::Blake3Hasher(const std::array<std::uint32_t, 8>& key, std::uint8_t flags) : key_(key) {
  chunk_.flags = flags;
  Chunk::reset(chunk_, key_, 0);
}

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key) { return Blake3Hasher(words_of(key.data()), b3::kKeyedHash); }

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher context_hasher(iv_words(), b3::kDeriveKeyContext);
  context_hasher.update(as_bytes(context));
  std::uint8_t context_key[32];
  context_hasher.final_output().root_bytes({context_key, 32}, 0);
  return Blake3Hasher(words_of(context_key), b3::kDeriveKeyMaterial);
}

void Blake3Hasher::reset() {
  Chunk::reset(chunk_, key_, 0);
  cv_stack_len_ = 0;
}

void Blake3Hasher::merge_cv_stack(std::uint64_t total_chunks) {
  // Keep one stack entry per set bit of the chunk count: completed subtrees are
  // merged only once later input proves they are not the root.
  const auto post_merge_len = static_cast<std::size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > post_merge_len) {
    std::uint8_t* left = cv_stack_.data() + (cv_stack_len_ - 2) * 32;
    const Output parent = Output::parent(left, left + 32, key_, chunk_.flags);
    parent.chaining_value(left);
    --cv_stack_len_;
  }
}

void Blake3Hasher::push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter) {
  merge_cv_stack(chunk_counter);
  std::memcpy(cv_stack_.data() + cv_stack_len_ * 32, cv, 32);
  ++cv_stack_len_;
}

Blake3Hasher& Blake3Hasher::update(ByteView in) {
  const std::uint8_t* input = in.data();
  std::size_t len = in.size();
  if (len == 0) return *this;

  // Finish a partly filled chunk first.
  if (Chunk::len(chunk_) > 0) {
    const std::size_t take = std::min(b3::kChunkLen - Chunk::len(chunk_), len);
    Chunk::update(chunk_, input, take);
    input += take;
    len -= take;
    if (len == 0) return *this;
    // The chunk is full and more input follows, so it is not the root.
    const Output out{chunk_.cv, chunk_.buf, chunk_.chunk_counter, chunk_.buf_len,
                     static_cast<std::uint8_t>(chunk_.flags | Chunk::start_flag(chunk_) | b3::kChunkEnd)};
    std::uint8_t cv[32];
    out.chaining_value(cv);
    push_cv(cv, chunk_.chunk_counter);
    Chunk::reset(chunk_, key_, chunk_.chunk_counter + 1);
  }

  // Whole subtrees straight from the input, as wide as alignment allows. At
  // least one byte always stays for the chunk state unless a subtree of two
  // or more chunks takes everything, in which case both its children are on
  // the stack and finalize() joins them.
  while (len > b3::kChunkLen) {
    std::size_t subtree_len = std::bit_floor(std::min(len, kMaxSubtreeChunks * b3::kChunkLen));
    const std::uint64_t so_far = chunk_.chunk_counter * b3::kChunkLen;
    while ((so_far & (subtree_len - 1)) != 0) subtree_len /= 2;
    const std::size_t subtree_chunks = subtree_len / b3::kChunkLen;

    if (subtree_chunks <= 1) {
      std::uint8_t cv[32];
      const std::uint8_t* one[1] = {input};
      b3::hash_many(one, 1, b3::kChunkLen / b3::kBlockLen, key_.data(), chunk_.chunk_counter, false, chunk_.flags,
                    b3::kChunkStart, b3::kChunkEnd, cv);
      push_cv(cv, chunk_.chunk_counter);
    } else {
      std::uint8_t children[64];
      hash_subtree_children(input, subtree_chunks, key_.data(), chunk_.chunk_counter, chunk_.flags, children);
      push_cv(children, chunk_.chunk_counter);
      push_cv(children + 32, chunk_.chunk_counter + subtree_chunks / 2);
    }
    chunk_.chunk_counter += subtree_chunks;
    input += subtree_len;
    len -= subtree_len;
  }

  if (len > 0) {
    Chunk::update(chunk_, input, len);
    merge_cv_stack(chunk_.chunk_counter);
  }
  return *this;
}

Blake3Hasher::Output Blake3Hasher::final_output() const {
  const Output chunk_output{chunk_.cv, chunk_.buf, chunk_.chunk_counter, chunk_.buf_len,
                            static_cast<std::uint8_t>(chunk_.flags | Chunk::start_flag(chunk_) | b3::kChunkEnd)};
  if (cv_stack_len_ == 0) return chunk_output;

  Output output{};
  std::size_t remaining;
  if (Chunk::len(chunk_) > 0) {
    output = chunk_output;
    remaining = cv_stack_len_;
  } else {
    const std::uint8_t* top = cv_stack_.data() + (cv_stack_len_ - 2) * 32;
    output = Output::parent(top, top + 32, key_, chunk_.flags);
    remaining = cv_stack_len_ - 2;
  }
  while (remaining > 0) {
    --remaining;
    std::uint8_t right[32];
    output.chaining_value(right);
    output = Output::parent(cv_stack_.data() + remaining * 32, right, key_, chunk_.flags);
  }
  return output;
}

Blake3Hash Blake3Hasher::finalize() const {
  Blake3Hash out{};
  final_output().root_bytes(out, 0);
  return out;
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  final_output().root_bytes(out, seek);
}

Blake3Hash blake3(ByteView input) { return Blake3Hasher().update(input).finalize(); }

Blake3Hash blake3_keyed(const Blake3Key& key, ByteView input) {
  return Blake3Hasher::keyed(key).update(input).finalize();
}

Blake3Hash blake3_derive_key(std::string_view context, ByteView key_material) {
  return Blake3Hasher::derive_key(context).update(key_material).finalize();
}

}  // namespace platform::crypto
