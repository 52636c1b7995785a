// What the reactor hands to the RPC runtime for one call, what flows from a
// stream's frame reader to its dispatcher, and the events of the reactor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime/mpsc.h"
#include "velid-transport-core/connection/closed_info.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/reactor/response_channel.h"

namespace velid_transport_core::reactor {

struct WireFrame {
  std::optional<framing::FrameOverLimit> over_limit;
  Bytes payload;
  std::uint8_t flags = 0;
};
using RequestFrame = WireFrame;

// A call's request frame cap, as the runtime reads it from the header.
struct FrameLimit {
  enum class Kind : std::uint8_t { Invalid = 0, Default = 1, Limit = 2 };
  Kind kind = Kind::Default;
  std::uint32_t limit = 0;
};
using FrameLimitResolver = std::function<FrameLimit(std::span<const std::uint8_t> header)>;
using SharedResolver = std::shared_ptr<const FrameLimitResolver>;

struct IncomingCall {
  Bytes header;
  std::uint8_t header_flags = 0;
  Bytes first_payload;
  std::uint8_t first_flags = 0;
  std::optional<framing::FrameOverLimit> first_over_limit;
  std::string peer;
  CoreConnection conn;
  std::uint64_t conn_id = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t call_id = 0;
  ResponseSender responses;
  platform::runtime::mpsc::Receiver<RequestFrame> requests;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<CancelSignal> cancel;
};

struct ConnectionClosed {
  CoreClosedInfo info;
  std::string peer;
  std::uint64_t conn_id = 0;
};

using ReactorEvent = std::variant<IncomingCall, ConnectionClosed>;
using EventSender = platform::runtime::mpsc::Sender<ReactorEvent>;
using EventReceiver = platform::runtime::mpsc::Receiver<ReactorEvent>;

}  // namespace velid_transport_core::reactor
