// The node's hybrid logical clock on the RPC wire. A request carries the
// clock's last value as the header metadata "velid-hlc"; a final status
// carries it as a detail of the same key. The receiver takes the stamp out
// before using the header or status and merges it:
//
//   hlc::inject_request(header, clock);                  // "velid-hlc" = "1735689600000000"
//   if (auto t = hlc::take_status(status)) hlc::observe(clock, *t, conn.remote_id());
//
// A refused remote timestamp never fails a call: it is logged at most once a
// minute per sender and otherwise ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/hlc/hlc.h"

namespace velid::rpc::hlc {

using velid_transport_core::envelope::RpcStatus;
using velid_transport_core::envelope::StreamHeader;
using velid_transport_core::hlc::Hlc;

inline constexpr std::string_view kKey = "velid-hlc";

// Replaces the value of the first "velid-hlc" key, or appends key and value.
void inject_request(StreamHeader& header, const Hlc& clock);
void set_detail(RpcStatus& status, std::string value);

// The status itself without a clock; with one, a stamped copy, held in `copy`.
const RpcStatus& stamp_status(const RpcStatus& status, const Hlc* clock, std::optional<RpcStatus>& copy);
RpcStatus stamped(RpcStatus status, const Hlc* clock);

// Removes every stamp pair and gives the first value that parses as an
// unsigned decimal (an optional leading '+'); details are paired up to the
// shorter list once a stamp is found.
std::optional<std::uint64_t> take_status(RpcStatus& status);
// The same rule on two parallel lists (a header's metadata).
std::optional<std::uint64_t> take_pairs(std::vector<std::string>& keys, std::vector<std::string>& values);
// "+42" -> 42; "", "+", "-1", "4 2" and values above 2^64 - 1 give none.
std::optional<std::uint64_t> parse_stamp(std::string_view text);

// Merges `remote`; a refusal is logged (target "velid::rpc::hlc") when the
// limiter allows a warning about `sender`, and otherwise ignored.
void observe(
    Hlc& clock, std::uint64_t remote, std::string_view sender,
    velid_transport_core::hlc::SenderWarnLimiter& limiter = velid_transport_core::hlc::SenderWarnLimiter::global());

}  // namespace velid::rpc::hlc
