// A call's trailer as a client receives it: the status decoder, the clock
// stamp taken out, the status turned into an error. Nothing crashes; a
// decoded status loses every stamp and keeps its other pairs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velid-transport-core/envelope/envelope.h"
#include "velid/rpc/hlc.h"
#include "velid/rpc/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto status = velid_transport_core::envelope::decode_rpc_status(std::span<const std::uint8_t>(data, size));
  if (!status) return 0;
  const auto before = status->detail_keys.size();
  (void)velid::rpc::hlc::take_status(*status);
  const auto& keys = status->detail_keys;
  if (std::find(keys.begin(), keys.end(), velid::rpc::hlc::kKey) != keys.end()) std::abort();
  if (keys.size() != status->detail_values.size() || keys.size() > before) std::abort();
  const auto e = velid::rpc::status::status_to_error(*status);
  if (e.get<velid::error::Rpc>()->details.size() != keys.size()) std::abort();
  (void)e.rpc_code();
  (void)e.is_not_dispatched();
  return 0;
}
