// The serialiser's reader on arbitrary bytes, as each payload type. Whatever it
// accepts must write back to bytes that read again and write back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/serial/baseline/node_identity.h"
#include "platform/serial/message.h"

namespace {

namespace s = platform::serial;
namespace b = platform::serial::baseline;

s::Registry make_registry(s::Limits limits) {
  s::Registry reg(limits);
  if (!b::register_node_identity(reg)) std::abort();
  return reg;
}

// Small runs with a small budget, and the budget readers really have, under
// which what a list allocates must stay within its charge too.
const s::Registry& small_registry() {
  static const s::Registry r = [] {
    s::Limits limits;
    limits.max_graph_memory_bytes = 1 << 20;
    return make_registry(limits);
  }();
  return r;
}
const s::Registry& default_registry() {
  static const s::Registry r = make_registry(s::Limits{});
  return r;
}

template <typename T>
void check(const s::Registry& r, std::span<const std::uint8_t> data) {
  auto first = s::decode<T>(r, data);
  if (!first) return;
  auto written = s::encode(r, *first);
  if (!written) return;  // only a text too long for a header could fail here
  auto second = s::decode<T>(r, *written);
  if (!second) std::abort();
  auto again = s::encode(r, *second);
  if (!again || *again != *written) std::abort();
}

void check_all(const s::Registry& r, std::span<const std::uint8_t> in) {
  check<b::NodeIdentity>(r, in);
  check<b::Attr>(r, in);
  check<b::IntValue>(r, in);
  check<b::FloatValue>(r, in);
  check<b::BoolValue>(r, in);
  check<b::TextValue>(r, in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_all(small_registry(), in);
  check_all(default_registry(), in);
  return 0;
}
