// Changes and their acknowledgement: authorise, validate, then under the
// change lock check the generation, audit, write, apply and report.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "velid/rpc/node_config/handle.h"
#include "velid/rpc/node_config/validate.h"

namespace velid::rpc::node_config {

namespace rt = platform::runtime;

using service::StoredRecord;

namespace {

constexpr std::string_view kAuditTarget = "velid::audit";

std::int64_t capped(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string audit_details(const std::string& node_id, const StoredRecord& r) {
  nlohmann::ordered_json d;
  d["node_id"] = node_id;
  d["change"] = service::change_text(r.change);
  d["generation"] = r.generation;
  d["principal"] = r.changed_by;
  d["time_ms"] = r.changed_at_ms;
  d["name"] = r.name;
  d["tags"] = r.tags;
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const auto& [name, value] : r.attributes) names.push_back(name);
  d["attributes"] = std::move(names);
  nlohmann::ordered_json sections = nlohmann::ordered_json::object();
  for (const auto& [name, json] : r.sections) sections[name] = nlohmann::ordered_json::parse(json);
  d["sections"] = std::move(sections);
  return d.dump();
}

// Completes once the applied generation is at least `generation`.
rt::Task<void> reached(rt::watch::Receiver<std::uint64_t> rx, std::uint64_t generation) {
  for (;;) {
    if (*rx.borrow_and_update() >= generation) co_return;
    auto changed = co_await rx.changed();
    if (!changed) co_return;
  }
}

}  // namespace

std::expected<std::string, error::Error> NodeConfigHandle::authorize(const context::CallContext& ctx) const {
  return node_config::authorize(enrollment_.get(), ctx);
}

std::expected<StoredRecord, error::Error> NodeConfigHandle::validate(const NodeConfigSetRequest& request) const {
  const ValidationInputs in{locks_, local_identity_, *connect_, local_expose_, record_.load()};
  return node_config::validate(in, request);
}

rt::Task<std::expected<NodeConfigAck, error::Error>> NodeConfigHandle::set(NodeConfigSetRequest request,
                                                                           context::CallContext ctx) {
  auto principal = authorize(ctx);
  if (!principal) co_return std::unexpected(principal.error());
  auto candidate = validate(request);
  if (!candidate) co_return std::unexpected(candidate.error());
  candidate->change = service::Change::set;
  candidate->changed_by = std::move(*principal);
  StoredRecord record = std::move(*candidate);
  co_return co_await change(std::move(record), request.expected_generation);
}

rt::Task<std::expected<NodeConfigAck, error::Error>> NodeConfigHandle::clear(std::int64_t expected_generation,
                                                                             context::CallContext ctx) {
  auto principal = authorize(ctx);
  if (!principal) co_return std::unexpected(principal.error());
  StoredRecord record;
  record.change = service::Change::clear;
  record.changed_by = std::move(*principal);
  co_return co_await change(std::move(record), expected_generation);
}

rt::Task<std::expected<NodeConfigAck, error::Error>> NodeConfigHandle::change(StoredRecord record,
                                                                              std::int64_t expected_generation) {
  auto guard = co_await change_lock_.lock();
  auto current = check_generation(expected_generation);
  if (!current) co_return std::unexpected(current.error());
  record.version = 1;
  record.generation = *current + 1;
  record.changed_at_ms = wall_clock_ms();
  co_return co_await commit(std::move(record));
}

std::expected<std::uint64_t, error::Error> NodeConfigHandle::check_generation(std::int64_t expected) const {
  const auto record = record_.load();
  const std::uint64_t current = record ? record->generation : 0;
  if (expected <= 0 || static_cast<std::uint64_t>(expected) == current) return current;
  return std::unexpected(
      error::Error::rpc(10, fmt::format("the record is at generation {}, not {}", current, expected)));
}

rt::Task<std::expected<NodeConfigAck, error::Error>> NodeConfigHandle::commit(StoredRecord record) {
  const std::string_view change = service::change_text(record.change);
  const std::string action = fmt::format("velid.node_config.{}", change);
  TAVRIC_INFO(kAuditTarget, change == "set" ? "node config set" : "node config clear", {"kind", action},
              {"node_id", node_id_}, {"principal", record.changed_by}, {"generation", record.generation});
  if (audit_) {
    std::string details = audit_details(node_id_, record);
    std::string what = action;
    auto accepted = co_await audit_->submit(std::move(what), std::move(details));
    if (!accepted) {
      co_return std::unexpected(error::Error::rpc(
          14, fmt::format("the audit outbox refused the change, so nothing changed: {}", accepted.error())));
    }
  }
  auto written = co_await store_.write(record);
  if (!written) co_return std::unexpected(written.error());
  const std::uint64_t generation = record.generation;
  apply(std::move(record));
  co_return co_await report(generation);
}

rt::Task<std::expected<NodeConfigAck, error::Error>> NodeConfigHandle::ack(std::uint64_t generation,
                                                                           std::chrono::nanoseconds wait) {
  {
    rt::Task<void> waiting = reached(generation_tx_.subscribe(), generation);
    (void)co_await rt::timeout(wait, std::move(waiting));
  }
  co_return co_await report(generation);
}

rt::Task<std::expected<NodeConfigAck, error::Error>> NodeConfigHandle::report(std::uint64_t generation) const {
  auto read = co_await store_.read();
  if (!read) co_return std::unexpected(read.error());
  const std::uint64_t stored = *read ? (*read)->generation : 0;
  const std::uint64_t applied = applied_generation();
  NodeConfigAck ack;
  if (stored < generation) {
    ack.outstanding.push_back(
        outstanding("record", "pending", fmt::format("generation {} is not stored (stored: {})", generation, stored)));
  } else if (stored > generation) {
    ack.outstanding.push_back(
        outstanding("record", "superseded", fmt::format("generation {} replaced {}", stored, generation)));
  }
  if (applied != stored) {
    ack.outstanding.push_back(
        outstanding("record", "not-applied", fmt::format("generation {} is stored, {} is in effect", stored, applied)));
  } else {
    for (auto& item : in_effect(*read ? &**read : nullptr)) ack.outstanding.push_back(std::move(item));
  }
  ack.generation = capped(stored);
  ack.applied_generation = capped(applied);
  ack.complete = ack.outstanding.empty();
  co_return ack;
}

std::chrono::nanoseconds ack_wait(const NodeConfigAckRequest& request, const context::CallContext* ctx) {
  using std::chrono::milliseconds;
  std::chrono::nanoseconds wait =
      request.timeout_ms <= 0
          ? std::chrono::nanoseconds(std::chrono::seconds(10))
          : std::chrono::nanoseconds(milliseconds(std::min<std::int64_t>(request.timeout_ms, 60'000)));
  if (ctx) {
    if (auto left = ctx->time_left()) {
      const std::chrono::nanoseconds limit =
          *left < milliseconds(250) ? std::chrono::nanoseconds(0) : *left - milliseconds(250);
      wait = std::min(wait, limit);
    }
  }
  return wait;
}

}  // namespace velid::rpc::node_config
