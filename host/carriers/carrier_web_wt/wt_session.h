// What the WebTransport carrier and its frame-stream lanes use of one
// WebTransport session, as a small port: the real one wraps
// `platform::quic::Session`; tests script a fake whose streams are
// acknowledged, stopped or failed on demand.
//
//   std::shared_ptr<WtSession> s = wt_session(session);
//   auto stream = co_await s->open_uni();          // waits for stream credit
//   co_await (*stream)->write(header);
//   (*stream)->finish();
//   bool acked = co_await (*stream)->wait_acknowledged();
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/quic/server.h"
#include "platform/runtime/task.h"

namespace tavric_host::carrier_web_wt {

// A send stream of the session. Errors carry the QUIC layer's text.
class WtSendStream {
 public:
  virtual ~WtSendStream() = default;
  virtual platform::runtime::Task<std::expected<void, std::string>> write(std::span<const std::uint8_t> bytes) = 0;
  virtual platform::runtime::Task<std::expected<void, std::string>> flush() = 0;
  // FIN after the queued data.
  virtual std::expected<void, std::string> finish() = 0;
  virtual void reset(std::uint64_t code) = 0;
  virtual bool set_priority(std::int32_t priority) = 0;
  virtual std::optional<std::int32_t> priority() const = 0;
  // True once every byte and the FIN were acknowledged; false when that can
  // no longer happen (stopped, reset, connection gone). No time limit.
  virtual platform::runtime::Task<bool> wait_acknowledged() = 0;
  virtual std::int64_t id() const = 0;
};

class WtRecvStream {
 public:
  virtual ~WtRecvStream() = default;
  // The next chunk, nothing at the end, an error after a reset.
  virtual platform::runtime::Task<std::expected<std::optional<std::string>, std::string>> read() = 0;
};

struct BiEnded {};
struct BiNestedRequest {};
struct BiStreams {
  std::shared_ptr<WtSendStream> send;
  std::shared_ptr<WtRecvStream> recv;
};
struct BiError {
  std::string debug;
};
using BiAccepted = std::variant<BiEnded, BiNestedRequest, BiStreams, BiError>;

class WtSession {
 public:
  virtual ~WtSession() = default;
  virtual platform::runtime::Task<BiAccepted> accept_bi() = 0;
  virtual platform::runtime::Task<std::expected<std::shared_ptr<WtSendStream>, std::string>> open_uni() = 0;
  virtual bool send_datagram(std::span<const std::uint8_t> payload) = 0;
  // A datagram's payload (session prefix removed), or nothing once the
  // session ended.
  virtual platform::runtime::Task<std::optional<std::string>> receive_datagram() = 0;
  virtual std::string debug_id() const = 0;
  // Ends the session with an application code and reason.
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
  // True once the session or its connection has ended, from either side.
  virtual bool ended() const { return false; }
};

std::shared_ptr<WtSession> wt_session(platform::quic::Session session);

// The close code of a session the host refused after its upgrade (busy, the
// other media path live, access paused, a failed proof): the close's reason
// says why, in words the viewer's page shows.
inline constexpr std::uint32_t kRefusedCloseCode = 1;
// The longest close reason a session close carries.
inline constexpr std::size_t kCloseReasonMax = 1024;

// A refusal's text as its close reason: at most `kCloseReasonMax` bytes, cut
// before a character that would not fit whole, so the page reads valid text.
std::string refusal_reason(std::string_view text);

}  // namespace tavric_host::carrier_web_wt
