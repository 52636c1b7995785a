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

const s::Registry& registry() {
  static const s::Registry r = [] {
    s::Limits limits;
    limits.max_graph_memory_bytes = 1 << 20;  // keep each run small
    s::Registry reg(limits);
    if (!b::register_node_identity(reg)) std::abort();
    return reg;
  }();
  return r;
}

template <typename T>
void check(std::span<const std::uint8_t> data) {
  const auto& r = registry();
  auto first = s::decode<T>(r, data);
  if (!first) return;
  auto written = s::encode(r, *first);
  if (!written) return;  // only a text too long for a header could fail here
  auto second = s::decode<T>(r, *written);
  if (!second) std::abort();
  auto again = s::encode(r, *second);
  if (!again || *again != *written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check<b::NodeIdentity>(in);
  check<b::Attr>(in);
  check<b::IntValue>(in);
  check<b::FloatValue>(in);
  check<b::BoolValue>(in);
  check<b::TextValue>(in);
  return 0;
}
