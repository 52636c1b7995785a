// The client of the lease grantor "velid.lease.Grantor": one `inspect` call
// (a `LeaseQuery` out, a `LeaseDecision` back) that tells who holds a
// resource lease now. The call goes through the caller's channel, given as
// its unary call, marked idempotent and limited to 5 s; it is not retried
// here (the channel's loop does that).
//
//   GrantorSerializer grantor(unary_of(channel), "grantor", client_xsers());
//   auto who = co_await grantor.inspect("job-1");   // LeaseSnapshot, or the call's error
//
// A reply that does not decode is "bad LeaseDecision: …"; a decision whose
// outcome is not 6 is "unexpected inspect outcome {outcome}".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"
#include "velid-transport-core/lease/lease.h"
#include "velid/error/error.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/lease/messages.h"

namespace velid::rpc::lease {

using velid_transport_core::lease::LeaseSnapshot;

inline constexpr std::string_view kGrantorService = "velid.lease.Grantor";
inline constexpr std::int32_t kInspectOutcome = 6;

// A channel's unary call: header, request bytes, options, idempotency mark.
using UnaryCall = std::function<platform::runtime::Task<std::expected<client::Bytes, error::Error>>(
    const client::StreamHeader&, client::Bytes, const client::CallOptions&, std::uint8_t)>;

class GrantorSerializer {
 public:
  GrantorSerializer(UnaryCall channel, std::string name, const LeaseXsers& serializers)
      : channel_(std::move(channel)), name_(std::move(name)), serializers_(&serializers) {}

  // Service "velid.lease.Grantor", the method, version 1, every other number 0.
  static client::StreamHeader header(std::string_view method);
  platform::runtime::Task<std::expected<LeaseSnapshot, error::Error>> inspect(std::string resource) const;
  const std::string& name() const { return name_; }

 private:
  UnaryCall channel_;
  std::string name_;
  const LeaseXsers* serializers_;
};

// What `inspect` does with the reply bytes: decode, check the outcome, snapshot.
std::expected<LeaseSnapshot, error::Error> read_inspect_reply(const LeaseXsers& serializers,
                                                              std::span<const std::uint8_t> body);
LeaseSnapshot snapshot_from_decision(const LeaseDecision& decision);

}  // namespace velid::rpc::lease
