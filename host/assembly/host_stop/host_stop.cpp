#include "host/assembly/host_stop/host_stop.h"

#include <utility>

#include "platform/log/log.h"

namespace tavric_host::host_stop {
namespace {

constexpr const char* kTarget = "tavric_host::host_stop";

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

const StreamRow* find_row(const std::vector<StreamRow>& rows, std::uint32_t id) {
  for (const auto& row : rows) {
    if (row.stream_id == id) return &row;
  }
  return nullptr;
}

std::string_view reason_text(PauseReason reason) {
  switch (reason) {
    case PauseReason::CapturePaused: return "capture-paused";
    case PauseReason::Minimized: return "minimized";
    case PauseReason::NotVisible: return "not-visible";
    case PauseReason::SecureDesktop: return "secure-desktop";
  }
  return "capture-paused";
}

std::string row_label(const StreamRow& row) {
  switch (row.state) {
    case StreamState::Starting: return row.label + " (starting)";
    case StreamState::Running: return row.label;
    case StreamState::Paused: return row.label + " (paused: " + std::string(reason_text(row.reason)) + ")";
    case StreamState::NotResponding: return row.label + " (not responding)";
    case StreamState::Stopping: return row.label + " (stopping)";
  }
  return row.label;
}

}  // namespace

StopOutcome actor_stop(const std::vector<StreamRow>& before, std::uint64_t stopped,
                       const std::vector<std::uint32_t>& remaining, const std::vector<StreamRow>& after) {
  StopOutcome outcome;
  outcome.stopped = stopped;
  for (std::uint32_t id : remaining) {
    if (id == 0) continue;
    const StreamRow* row = find_row(after, id);
    if (!row) row = find_row(before, id);
    outcome.remaining.push_back(row ? row->label : "stream " + std::to_string(id));
  }
  outcome.ok = outcome.remaining.empty();
  if (!outcome.ok) {
    const std::string left = debug_list(outcome.remaining);
    TAVRIC_WARN(kTarget, "actor Stop could not close every extra stream", {"remaining", left}, {"stopped", stopped});
  }
  return outcome;
}

std::vector<std::string> actor_labels(const std::vector<StreamRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (row.stream_id != 0) out.push_back(row_label(row));
  }
  return out;
}

bool HostStop::install(std::shared_ptr<ActorStopPort> capability) {
  std::lock_guard lock(mutex_);
  if (capability_ || !capability) return false;
  capability_ = std::move(capability);
  return true;
}

std::shared_ptr<ActorStopPort> HostStop::capability() const {
  std::lock_guard lock(mutex_);
  return capability_;
}

StopOutcome HostStop::stop_extra_streams() {
  StopOutcome outcome;
  if (!options_.actor_mode) {
    if (options_.reference.stop_extra_streams) outcome = options_.reference.stop_extra_streams();
  } else if (auto actor = capability()) {
    const auto before = actor->rows();
    auto reply = actor->request_stop();
    std::vector<std::uint32_t> left;
    if (!reply) {
      for (const auto& row : before) left.push_back(row.stream_id);
    }
    outcome = actor_stop(before, reply ? reply->stopped : 0, reply ? reply->remaining : left, actor->rows());
  } else {
    // Nothing can be asked of an actor that is not there yet: not a success.
    outcome.ok = false;
  }
  const std::string left = debug_list(outcome.remaining);
  TAVRIC_INFO(kTarget, "host Stop", {"ok", outcome.ok}, {"stopped", outcome.stopped}, {"remaining", left});
  return outcome;
}

std::vector<std::string> HostStop::extra_stream_labels() {
  if (!options_.actor_mode) {
    return options_.reference.extra_stream_labels ? options_.reference.extra_stream_labels()
                                                  : std::vector<std::string>{};
  }
  auto actor = capability();
  if (!actor) return {};
  return actor_labels(actor->rows());
}

}  // namespace tavric_host::host_stop
