#include "host-control/model/host/host.h"

#include <cstring>

#include "host-control/fault/fault.h"

namespace tavric_host_control::model::host {

bool workspace_switch_enabled(const char* value) noexcept { return value != nullptr && std::strcmp(value, "1") == 0; }

HostState::HostState(const BootFacts& boot)
    : workspace_enabled(boot.workspace_enabled), command_rate(boot.command_rate) {
  // With no boot selection the primary starts on display 0, chosen by the host.
  stream::SourceClaim desired =
      boot.initial_source ? stream::SourceClaim::of(*boot.initial_source, false) : stream::SourceClaim::unspecified();
  stream::StreamRecord primary_row{
      std::nullopt,
      boot.initial_source.value_or(stream::SourceSel::display(0)),
      stream::StreamPhase(stream::phase::PrimaryDetached{desired, std::nullopt, false}),
      boot.primary_label,
      ids::kPrimaryStream,
      ids::Generation{0},
  };
  streams.emplace(ids::kPrimaryStream, std::move(primary_row));
  secondary_capacity = boot.advertised_max_streams > 0 ? boot.advertised_max_streams - 1 : 0;
}

HostState::~HostState() { release_native_startups(); }

void HostState::release_native_startups() noexcept {
  for (const auto& owned : native_startups) owned.lease.release();
  native_startups.clear();
}

const stream::StreamRecord& HostState::primary() const {
  auto row = streams.find(ids::kPrimaryStream);
  if (row == streams.end()) fault::fatal("sid 0 exists from boot (D-06)");
  return row->second;
}

stream::StreamRecord& HostState::primary() {
  auto row = streams.find(ids::kPrimaryStream);
  if (row == streams.end()) fault::fatal("sid 0 exists from boot (D-06)");
  return row->second;
}

void HostState::remove_stream_row(ids::StreamId sid) {
  if (sid == ids::kPrimaryStream) fault::fatal("sid 0 is never removed (D-06)");
  streams.erase(sid);
  for (auto& [id, session] : sessions) {
    session.hidden_streams.erase(sid);
    if (session.focus == sid) session.focus.reset();
  }
}

}  // namespace tavric_host_control::model::host
