#include "velid-transport-core/connection/closed_info.h"

#include <fmt/format.h>

namespace velid_transport_core {
namespace {

std::string_view kind_name(platform::p2p::CloseKind k) {
  switch (k) {
    case platform::p2p::CloseKind::TimedOut: return "TimedOut";
    case platform::p2p::CloseKind::LocallyClosed: return "LocallyClosed";
    case platform::p2p::CloseKind::ApplicationClosed: return "ApplicationClosed";
    case platform::p2p::CloseKind::Other: break;
  }
  return "Other";
}

// The text a person reads for a close that is not the peer application's.
std::string display(const platform::p2p::CloseInfo& c) {
  switch (c.kind) {
    case platform::p2p::CloseKind::TimedOut: return "timed out";
    case platform::p2p::CloseKind::LocallyClosed: return "closed";
    default: break;
  }
  if (c.reason.empty()) return c.code ? fmt::format("transport error {}", *c.code) : std::string("connection lost");
  return c.reason;
}

}  // namespace

CoreClosedInfo closed_info(const platform::p2p::CloseInfo& c) {
  CoreClosedInfo info;
  info.kind = static_cast<CoreClosedKind>(c.kind);
  info.message = c.code ? fmt::format("{} {{ code: {}, reason: \"{}\" }}", kind_name(c.kind), *c.code, c.reason)
                        : fmt::format("{} {{ reason: \"{}\" }}", kind_name(c.kind), c.reason);
  if (c.kind == platform::p2p::CloseKind::ApplicationClosed) {
    info.code = c.code;
    info.reason.assign(c.reason.begin(), c.reason.end());
  } else {
    const std::string text = display(c);
    info.reason.assign(text.begin(), text.end());
  }
  return info;
}

}  // namespace velid_transport_core
