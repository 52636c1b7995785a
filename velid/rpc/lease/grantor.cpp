/*
 * Turns a resource name into an encoded query, sends it over the supplied channel and turns the
 * reply into a snapshot. Failures stay apart by kind: a query that cannot be encoded is an invalid
 * argument, the channel's own error passes through, and an unusable decision is a transport error.
 */
#include "velid/rpc/lease/grantor.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "platform/serial/message.h"

namespace velid::rpc::lease {

using error::Error;

client::StreamHeader GrantorSerializer::header(std::string_view method) {
  client::StreamHeader h;
  h.service = std::string(kGrantorService);
  h.method = std::string(method);
  h.version = 1;
  return h;
}

LeaseSnapshot snapshot_from_decision(const LeaseDecision& decision) {
  LeaseSnapshot s;
  s.resource = decision.resource;
  // An empty holder leaves the field unset, even if `held` is true.
  if (!decision.holder.empty()) s.holder = decision.holder;
  // A negative figure leaves `remaining` unset, while 0 is a present zero.
  if (decision.remaining_ms >= 0) {
    // A grantor's figure beyond what nanoseconds hold (about 292 years) is read as the longest there is.
    constexpr std::int64_t kMaxMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()).count();
    // Compared before converting, since the step to nanoseconds multiplies by 1,000,000 and would
    // overflow: 9223372036854 ms still fits, 9223372036855 does not.
    s.remaining = decision.remaining_ms > kMaxMs
                      ? std::chrono::nanoseconds::max()
                      : std::chrono::nanoseconds(std::chrono::milliseconds(decision.remaining_ms));
  }
  s.epoch = decision.epoch;
  s.held = decision.held;
  return s;
}

std::expected<LeaseSnapshot, Error> read_inspect_reply(const LeaseXsers& serializers,
                                                       std::span<const std::uint8_t> body) {
  auto decision = platform::serial::decode<LeaseDecision>(serializers.decision, body);
  if (!decision) return std::unexpected(Error::transport("bad LeaseDecision: " + decision.error().message));
  if (decision->outcome != kInspectOutcome)
    return std::unexpected(Error::transport(fmt::format("unexpected inspect outcome {}", decision->outcome)));
  return snapshot_from_decision(*decision);
}

platform::runtime::Task<std::expected<LeaseSnapshot, Error>> GrantorSerializer::inspect(std::string resource) const {
  LeaseQuery query;
  query.resource = std::move(resource);
  auto request = platform::serial::encode(serializers_->query, query);
  if (!request) co_return std::unexpected(Error(error::InvalidArgument{"encode: " + request.error().message}));
  client::CallOptions options;
  options.timeout = std::chrono::seconds(5);
  // The channel and the serializer set are used through `this` across the suspension, so the
  // grantor and that set must outlive the task.
  auto reply = co_await channel_(header("inspect"), std::move(*request), options, 1);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return read_inspect_reply(*serializers_, *reply);
}

}  // namespace velid::rpc::lease
