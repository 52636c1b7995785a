// The foreign services of one server: the services described at run time
// whose handlers live behind a dispatch sink. The facade admits connections
// and sessions through the sink, turns each admitted call into an entry of
// its call table and a `CallStarted` event, and tells the sink when
// sessions and connections end.
//
//   auto f = Foreign::for_epoch(dynamic_services, sink, 0);
//   if (auto svc = f->service("acme.Echo", 1)) {
//     auto permit = f->admit_call(conn_id);           // or the 8 refusal, not dispatched
//     f->deliver(std::move(call), queue);             // every outcome shows on the wire
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-transport-core/reactor/call.h"
#include "velid/rpc/deadline.h"
#include "velid/rpc/dynamic.h"
#include "velid/rpc/foreign/service.h"
#include "velid/rpc/foreign/sink.h"
#include "velid/rpc/foreign/table.h"
#include "velid/rpc/observe.h"
#include "velid/rpc/sessions.h"

namespace velid::rpc::foreign {

using ServiceKey = std::pair<std::string, std::int32_t>;
using sessions::SessionFactory;

// One call to a foreign service, admitted by the dispatcher.
struct AdmittedCall {
  StreamHeader header;
  velid_transport_core::reactor::WireFrame first;
  std::shared_ptr<const ForeignService> service;
  std::uint32_t method_idx = 0;
  std::shared_ptr<ForeignSession> session;
  std::string peer;
  std::optional<std::string> forwarded_by;
  std::map<std::string, std::string> attributes;
  std::optional<velid_transport_core::CoreConnection> connection;
  std::optional<std::uint64_t> connection_id;
  bool peer_to_peer = false;
  std::shared_ptr<client::RpcConnection> client;
  std::shared_ptr<velid_transport_core::reactor::CancelSignal> cancel;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<velid_transport_core::hlc::Hlc> clock;
  std::optional<observe::CallObs> observation;
  ResponseSender responses;
  std::optional<platform::runtime::mpsc::Receiver<RequestFrame>> requests;
  std::optional<platform::runtime::Instant> deadline;
  DispatchPermit permit;
};

class Foreign {
 public:
  // `sink` null: a `NullSink` stands in and `has_sink` is false.
  static std::shared_ptr<Foreign> for_epoch(const std::vector<dynamic::DynamicService>& services,
                                            std::shared_ptr<DispatchSink> sink, std::int32_t epoch);

  std::shared_ptr<const ForeignService> service(const std::string& name, std::int32_t version) const;
  // Only session-scoped services have one.
  const SessionFactory* factory(const std::string& name, std::int32_t version) const;
  bool has_sink() const { return has_sink_; }
  const std::shared_ptr<DispatchSink>& sink() const { return sink_; }
  const std::shared_ptr<CallTable>& calls() const { return calls_; }

  // True without an identifier; asks the sink once per connection until one is admitted.
  bool ensure_connection_admitted(std::optional<std::uint64_t> connection_id);
  // The call's permit, or 8 "foreign dispatch admission limit reached", not dispatched.
  std::expected<DispatchPermit, RpcStatus> admit_call(std::optional<std::uint64_t> connection_id);
  // Ends the connection's calls, then tells the sink when it had admitted it.
  void connection_closed(std::uint64_t connection_id, std::string peer);
  // A connection of a protocol no handler of the server takes.
  void protocol_connection(Bytes alpn, velid_transport_core::CoreConnection connection);
  // Hands one admitted call to the sink.
  void deliver(AdmittedCall call, const deadline::DeadlineQueue& queue);

 private:
  Foreign(std::shared_ptr<DispatchSink> sink, bool has_sink);
  void arm(const std::shared_ptr<CallState>& state, AdmittedCall& call, std::uint8_t pattern,
           const deadline::DeadlineQueue& queue);

  std::map<ServiceKey, std::shared_ptr<const ForeignService>> services_;
  std::map<ServiceKey, SessionFactory> factories_;
  std::shared_ptr<DispatchSink> sink_;
  std::shared_ptr<CallTable> calls_;
  std::mutex connections_mu_;
  std::map<std::uint64_t, DispatchPermit> connections_;
  bool has_sink_;
};

// The request payload limit of a method: its maximum frame size less the
// flags byte, never above 16 MiB; 16 MiB when it declares none.
std::size_t payload_limit(const ForeignService& service, std::uint32_t method_idx);
// The event's deadline: milliseconds since the Unix epoch, never below 1.
std::uint64_t deadline_unix_ms(platform::runtime::Instant deadline, platform::runtime::Instant now,
                               std::chrono::system_clock::time_point wall_now);

}  // namespace velid::rpc::foreign
