// The client of the edge's desktop service "TavricDesktop": `first_launch`
// once, to have a friendly name and an access domain allocated, and
// `startup` at every start, to learn the edge roster namespace to join.
//
//   auto dialed = TavricDesktopClient::DialedClient::make(std::move(rpc_connection));
//   StartupReq req;
//   req.version = "0.2.4732";
//   req.os = "macos";
//   auto reply = co_await TavricDesktopClient::startup(dialed.client(), std::move(req));
//   // reply: StartupResp, or the framework's Error ("invalid argument: response decode: ...",
//   // "rpc error [7]: ..." for a status the edge sent)
//
// The client sets no time limit of its own; the caller bounds each call.
// Dropping the dialed client closes its connection with code 0 and the
// reason "rpc client dropped".
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>

#include "platform/runtime/task.h"
#include "platform/serial/serial.h"
#include "tavric-saas-rpc/desktop_messages.h"
#include "velid/connect/channel/channel.h"

namespace tavric_saas_rpc {

inline constexpr std::string_view kDesktopService = "TavricDesktop";
inline constexpr std::string_view kDropReason = "rpc client dropped";

// One serialiser instance per payload type, each from a registry holding
// that type alone: 0 FirstLaunchReq, 1 FirstLaunchResp, 2 StartupReq,
// 3 StartupResp. Built once per process and shared read-only.
struct DesktopSerializers {
  std::array<platform::serial::Registry, 4> at;
};
std::shared_ptr<const DesktopSerializers> desktop_serializers();

class TavricDesktopClient {
 public:
  using Error = velid::error::Error;
  template <class T>
  using Call = platform::runtime::Task<std::expected<T, Error>>;

  TavricDesktopClient(velid::connect::channel::Channel channel, velid::connect::channel::CallOptions options,
                      std::shared_ptr<const DesktopSerializers> serializers);

  static Call<FirstLaunchResp> first_launch(std::shared_ptr<const TavricDesktopClient> self, FirstLaunchReq req);
  static Call<StartupResp> startup(std::shared_ptr<const TavricDesktopClient> self, StartupReq req);

  const std::shared_ptr<const DesktopSerializers>& serializers() const { return serializers_; }

  class DialedClient;

 private:
  template <class Req, class Resp>
  static Call<Resp> call(std::shared_ptr<const TavricDesktopClient> self, std::string method, Req req,
                         std::size_t request_at, std::size_t reply_at);

  velid::connect::channel::Channel channel_;
  velid::connect::channel::CallOptions options_;
  std::shared_ptr<const DesktopSerializers> serializers_;
};

// The client bound to one dialed connection, which it owns.
class TavricDesktopClient::DialedClient {
 public:
  // A channel pinned to the connection, default call options and the
  // process-wide serialisers. Touches no network and never fails.
  static DialedClient make(velid::rpc::client::RpcConnection conn);

  // The moved-from client owns nothing and closes nothing.
  DialedClient(DialedClient&& other) noexcept;
  DialedClient& operator=(DialedClient&& other) noexcept;
  DialedClient(const DialedClient&) = delete;
  DialedClient& operator=(const DialedClient&) = delete;
  ~DialedClient();

  const std::shared_ptr<const TavricDesktopClient>& client() const { return client_; }

 private:
  DialedClient(std::shared_ptr<const TavricDesktopClient> client, velid::rpc::client::RpcConnection conn);
  void drop();

  std::shared_ptr<const TavricDesktopClient> client_;
  std::optional<velid::rpc::client::RpcConnection> conn_;
};

}  // namespace tavric_saas_rpc
