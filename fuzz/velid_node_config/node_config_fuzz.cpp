// The node configuration's readers of outside bytes: the set, clear and ack
// requests a caller sends, and the stored record read back at start. What
// decodes must encode and read back to the same value; a record that reads
// must write, read back equal, and write to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/serial/message.h"
#include "velid/rpc/node_config/messages.h"
#include "velid/rpc/node_config/record.h"

namespace {

namespace s = platform::serial;
namespace nc = velid::rpc::node_config;

const s::Registry& registry_of(const velid::rpc::contract::PayloadType& type) {
  auto* r = new s::Registry([&] {
    velid::rpc::contract::PayloadRegistry p;
    p.register_payload(type);
    return std::move(p).into_xser();
  }());
  return *r;  // one per process, never freed
}

template <typename T>
void round_trip(const s::Registry& r, std::span<const std::uint8_t> data) {
  auto first = s::decode<T>(r, data);
  if (!first) return;
  auto written = s::encode(r, *first);
  if (!written) return;
  auto second = s::decode<T>(r, *written);
  if (!second || !(*second == *first)) std::abort();
}

void record_round_trip(std::string_view text) {
  auto first = nc::service::read_record(text);
  if (!first) return;
  const std::string written = nc::service::write_record(*first);
  auto second = nc::service::read_record(written);
  if (!second || !(*second == *first) || nc::service::write_record(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const s::Registry& set = registry_of(nc::set_request_type());
  static const s::Registry& clear = registry_of(nc::clear_request_type());
  static const s::Registry& ack = registry_of(nc::ack_request_type());
  const std::span<const std::uint8_t> in(data, size);
  round_trip<nc::NodeConfigSetRequest>(set, in);
  round_trip<nc::NodeConfigClearRequest>(clear, in);
  round_trip<nc::NodeConfigAckRequest>(ack, in);
  record_round_trip(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
