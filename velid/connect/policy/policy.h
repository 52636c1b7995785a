// The call policy loop: one unary call under its target's policy. It picks
// a node from the `Source`, admits the attempt through the node's breakers,
// connects, runs the attempt, classifies a failure, records the node's
// health, decides whether and where to try again, backs off with jitter and
// ends with the reply or one error.
//
//   auto reply = co_await policy::run(source, policy, "svc.A", deadline, false, true, report, step);
//
// What may be retried follows from whether the request reached a stream
// (the sent flag) and whether the call is idempotent:
//   - refusals before sending (a connection failure, status 14 not sent, a
//     "velid.not_dispatched" refusal) go to another node (or the same one
//     under same-node failover);
//   - statuses 8 and 14 after sending, and 10 (without counting against the
//     node), an exceeded deadline or a connection lost after sending are
//     retried for idempotent calls only;
//   - statuses 8 and 10 before sending are final.
// Back-off delays double from `backoff` up to `max_backoff` and are then
// scaled by 0.8 + 0.4 r, so a delay may exceed `max_backoff` by up to 20%;
// repeated not-holder refusals from one lease epoch wait at least 250 ms,
// 500 ms, 1 s ... (doubling 16 times at most), never above `max_backoff`.
// The loop spawns nothing: dropping the call releases the attempt's pass and
// in-flight count and records nothing for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"
#include "velid/config/connect/connect.h"
#include "velid/connect/peers/peers.h"
#include "velid/connect/report/report.h"
#include "velid/error/error.h"
#include "velid/rpc/client/client.h"

namespace velid::connect::policy {

using config::connect::CallPolicy;
using config::connect::Failover;
using error::Error;
using platform::runtime::Duration;
using platform::runtime::Task;
using rpc::client::Bytes;
using rpc::client::RpcConnection;
using Timeout = std::optional<Duration>;

struct Outcome {
  enum class Kind : std::uint8_t { Refused, DrainCut, Ambiguous, Retryable, NotHolder, Final };
  Kind kind = Kind::Final;
  bool connection = false;  // Refused, Ambiguous
  bool draining = false;    // Refused
  bool counts = false;      // Retryable
  bool dispatched = false;  // NotHolder

  static Outcome refused(bool connection, bool draining) { return {Kind::Refused, connection, draining, false, false}; }
  static Outcome drain_cut() { return {Kind::DrainCut, false, false, false, false}; }
  static Outcome ambiguous(bool connection) { return {Kind::Ambiguous, connection, false, false, false}; }
  static Outcome retryable(bool counts) { return {Kind::Retryable, false, false, counts, false}; }
  static Outcome not_holder(bool dispatched) { return {Kind::NotHolder, false, false, false, dispatched}; }
  static Outcome final_() { return {}; }

  // "Refused { connection: true, draining: false }", "DrainCut", ...
  std::string debug() const;
  // The report kind of an attempt that ended so.
  std::uint8_t report_kind() const;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// A lease a call is addressed under.
struct LeaseTag {
  std::shared_ptr<const std::string> resource;
  std::uint64_t epoch = 0;
  // ("velid.lease.resource", resource), ("velid.lease.epoch", epoch in decimal)
  std::vector<error::Detail> metadata() const;
};

struct Pick {
  std::shared_ptr<peers::Peer> node;
  std::optional<LeaseTag> lease;
};

// A chooser's answer: a target, or none with the chooser's error.
struct Choice {
  std::optional<Pick> pick;
  std::optional<Error> error;         // with no pick
  bool prefer_earlier_error = false;  // with no pick: end with the last attempt's error when there is one
};

// The targets of one call.
class Source {
 public:
  virtual ~Source() = default;
  virtual Task<std::expected<Choice, Error>> choose(Timeout left, const std::set<std::string>& tried) = 0;
  virtual void not_holder(const LeaseTag& lease) = 0;
  // A shared clone: an attempt holds the connection only while it runs.
  virtual Task<std::expected<std::shared_ptr<const RpcConnection>, Error>> connect(const Pick& pick, Timeout limit) = 0;
  virtual double random() = 0;
};

struct AttemptFailure {
  Error error;
  bool sent = false;
};
using AttemptResult = std::expected<Bytes, AttemptFailure>;
// One attempt on one connection: (connection, time limit, time left, lease tag, attempt number from 1).
using AttemptStep = std::function<Task<AttemptResult>(const RpcConnection&, Timeout, Timeout,
                                                      const std::optional<LeaseTag>&, std::uint32_t)>;

struct CallInputs {
  std::string_view service;
  Timeout deadline;
  bool session = false;
  bool idempotent = false;
  std::shared_ptr<report::CallReport> report;
};

Task<std::expected<Bytes, Error>> run(Source& source, const CallPolicy& policy, CallInputs inputs,
                                      const AttemptStep& step);

Outcome classify(const Error& e, bool sent);
Duration backoff(const CallPolicy& policy, std::uint32_t taken, double r);
Error ejected(std::string_view service, const peers::Peer& node);
Error selection_error(std::string_view value, std::string message);
Error deadline_error(std::string_view service);

// The 64-bit xorshift step and its value in [0, 1).
std::uint64_t xorshift(std::uint64_t s);
inline double unit(std::uint64_t s) { return static_cast<double>(s >> 11) / 9007199254740992.0; }

}  // namespace velid::connect::policy
