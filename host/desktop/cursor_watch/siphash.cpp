#include "host/desktop/cursor_watch/siphash.h"

#include <bit>
#include <vector>

namespace tavric_host::cursor_watch {

namespace {

struct State {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{p[i]} << (8 * i);
  return out;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> data) {
  State s;  // the key is zero, so the initial words stand as they are
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i, 8));
  const std::uint64_t last =
      load_le(data.data() + whole, data.size() - whole) | (std::uint64_t{data.size() & 0xFF} << 56);
  s.compress(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t image_key(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> input;
  input.reserve(8 + bytes.size());
  const std::uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  input.insert(input.end(), bytes.begin(), bytes.end());
  return siphash13(input);
}

}  // namespace tavric_host::cursor_watch
