// Why a connection ended, as the framework records it: the kind, the peer's
// application code and reason bytes when the peer's application closed it,
// otherwise the QUIC error's text as the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/p2p/endpoint.h"

namespace velid_transport_core {

enum class CoreClosedKind : std::uint8_t {
  TimedOut = 0,
  LocallyClosed = 1,
  ApplicationClosed = 2,
  Other = 3,
};

struct CoreClosedInfo {
  std::optional<std::uint64_t> code;  // the peer's application code only
  std::string message;                // the debugging rendering of the close
  std::vector<std::uint8_t> reason;   // the peer's reason bytes, or the close's text
  CoreClosedKind kind = CoreClosedKind::Other;
};

CoreClosedInfo closed_info(const platform::p2p::CloseInfo& close);

}  // namespace velid_transport_core
