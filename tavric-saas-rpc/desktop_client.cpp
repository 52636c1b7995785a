/*
 * Carries typed calls to the desktop service over one connection. Both public calls hand a method
 * name and two serialiser positions to a shared coroutine, which encodes the request, sends it
 * through the channel and decodes the reply, turning each failure into an Error value.
 * DialedClient joins such a client to the connection it runs on, and closes that connection when
 * it is destroyed or assigned over.
 */
#include "tavric-saas-rpc/desktop_client.h"

#include <string>
#include <utility>

#include "platform/serial/message.h"

namespace tavric_saas_rpc {
namespace {

namespace serial = platform::serial;
using velid::error::InvalidArgument;

// Positions matter: first_launch uses 0 and 1, startup 2 and 3. Reordering this list without
// changing those numbers would still compile, and each call would then use the wrong type's
// registry.
std::shared_ptr<const DesktopSerializers> build_desktop_serializers() {
  return std::make_shared<const DesktopSerializers>(DesktopSerializers{{
      payload::registry_of<FirstLaunchReq>(),
      payload::registry_of<FirstLaunchResp>(),
      payload::registry_of<StartupReq>(),
      payload::registry_of<StartupResp>(),
  }});
}

}  // namespace

// Callers get the same object each time, so clients can be compared by pointer, as the test does.
std::shared_ptr<const DesktopSerializers> desktop_serializers() {
  // Initialised once under the language's guard; a concurrent first caller waits.
  static const std::shared_ptr<const DesktopSerializers> kList = build_desktop_serializers();
  return kList;
}

TavricDesktopClient::TavricDesktopClient(velid::connect::channel::Channel channel,
                                         velid::connect::channel::CallOptions options,
                                         std::shared_ptr<const DesktopSerializers> serializers)
    : channel_(std::move(channel)), options_(std::move(options)), serializers_(std::move(serializers)) {}

// Static, with self held by value: the coroutine's frame then owns a share of the client, which
// keeps the channel, options and serialisers alive across the wait even if the caller lets go of
// its own pointer.
template <class Req, class Resp>
TavricDesktopClient::Call<Resp> TavricDesktopClient::call(std::shared_ptr<const TavricDesktopClient> self,
                                                          std::string method, Req req, std::size_t request_at,
                                                          std::size_t reply_at) {
  auto request = serial::encode(self->serializers_->at[request_at], req);
  // A request that cannot be encoded ends here, before anything is sent.
  if (!request) co_return std::unexpected(Error(InvalidArgument{"request encode: " + request.error().message}));
  velid::rpc::client::StreamHeader header;
  header.service = std::string(kDesktopService);
  header.method = std::move(method);
  header.version = 1;  // call id, session id and deadline 0; serialisation mode 0 ("xlang")
  auto reply = co_await self->channel_.unary_marked(header, std::move(*request), self->options_, 0);
  // Channel errors and statuses sent by the edge pass through untouched. The "response decode: "
  // prefix below thus marks a reply that arrived but could not be read.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto decoded = serial::decode<Resp>(self->serializers_->at[reply_at], *reply);
  if (!decoded) co_return std::unexpected(Error(InvalidArgument{"response decode: " + decoded.error().message}));
  co_return std::move(*decoded);
}

TavricDesktopClient::Call<FirstLaunchResp> TavricDesktopClient::first_launch(
    std::shared_ptr<const TavricDesktopClient> self, FirstLaunchReq req) {
  return call<FirstLaunchReq, FirstLaunchResp>(std::move(self), "first_launch", std::move(req), 0, 1);
}

TavricDesktopClient::Call<StartupResp> TavricDesktopClient::startup(std::shared_ptr<const TavricDesktopClient> self,
                                                                    StartupReq req) {
  return call<StartupReq, StartupResp>(std::move(self), "startup", std::move(req), 2, 3);
}

TavricDesktopClient::DialedClient::DialedClient(std::shared_ptr<const TavricDesktopClient> client,
                                                velid::rpc::client::RpcConnection conn)
    : client_(std::move(client)), conn_(std::move(conn)) {}

TavricDesktopClient::DialedClient TavricDesktopClient::DialedClient::make(velid::rpc::client::RpcConnection conn) {
  // The channel is made from conn first, because the last line moves conn into the result.
  auto channel = velid::connect::channel::Channel::from(conn);
  auto client = std::make_shared<const TavricDesktopClient>(std::move(channel), velid::connect::channel::CallOptions{},
                                                            desktop_serializers());
  return DialedClient(std::move(client), std::move(conn));
}

TavricDesktopClient::DialedClient::DialedClient(DialedClient&& other) noexcept
    : client_(std::move(other.client_)), conn_(std::move(other.conn_)) {
  // Moving from an optional leaves it holding a moved-from value. Without the reset the old
  // object's destructor would still see a connection and try to close it.
  other.conn_.reset();
}

TavricDesktopClient::DialedClient& TavricDesktopClient::DialedClient::operator=(DialedClient&& other) noexcept {
  if (this != &other) {
    // Closes the connection held so far before taking the new one. The self check above keeps an
    // object assigned to itself from closing its own connection.
    drop();
    client_ = std::move(other.client_);
    conn_ = std::move(other.conn_);
    other.conn_.reset();
  }
  return *this;
}

TavricDesktopClient::DialedClient::~DialedClient() { drop(); }

void TavricDesktopClient::DialedClient::drop() {
  // Empty after a move or an earlier drop, so calling this again does nothing.
  if (!conn_) return;
  // A connection that is already gone refuses the close; nothing to do then.
  (void)conn_->conn().close(0, std::vector<std::uint8_t>(kDropReason.begin(), kDropReason.end()));
  conn_.reset();
  // Releases this object's share only. A caller that kept a copy of client() still has the object,
  // but its connection has been closed.
  client_.reset();
}

}  // namespace tavric_saas_rpc
