/*
 * Converts between framework errors and call statuses; an Rpc error keeps its parts both ways,
 * while other errors come back as Rpc with the Internal code.
 */
#include "velid/rpc/status.h"

#include <algorithm>
#include <utility>

namespace velid::rpc::status {

RpcStatus status_from_error(const error::Error& e) {
  RpcStatus out;
  if (const auto* r = e.get<error::Rpc>()) {
    out.code = r->code;
    out.message = r->message;
    out.detail_keys.reserve(r->details.size());
    out.detail_values.reserve(r->details.size());
    // Parallel lists in the order of the details, so repeated keys survive.
    for (const auto& [k, v] : r->details) {
      out.detail_keys.push_back(k);
      out.detail_values.push_back(v);
    }
    return out;
  }
  out.code = static_cast<std::int32_t>(error::StatusCode::Internal);
  out.message = e.display();
  return out;
}

error::Error status_to_error(RpcStatus status) {
  // Three keys with two values give 2, and the third key is dropped.
  const std::size_t n = std::min(status.detail_keys.size(), status.detail_values.size());
  std::vector<error::Detail> details;
  details.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    details.emplace_back(std::move(status.detail_keys[i]), std::move(status.detail_values[i]));
  }
  return error::Error::rpc(status.code, std::move(status.message), std::move(details));
}

}  // namespace velid::rpc::status
