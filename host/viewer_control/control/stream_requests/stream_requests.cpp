#include "host/viewer_control/control/stream_requests/stream_requests.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "host/viewer_control/control/actor_authority.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::control {

namespace {

namespace sm = stream_mgr;
namespace rt = platform::runtime;

constexpr std::string_view kTarget = "tavric_host::control";

sm::StreamError refused(std::string text) {
  return sm::StreamError{.kind = sm::StreamError::Kind::BackendRefused, .text = std::move(text)};
}

// The kind as a quoted string, quotes and backslashes escaped: "scr\"een".
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string_view reason_of(sm::StreamError::Kind kind) {
  using K = sm::StreamError::Kind;
  switch (kind) {
    case K::Busy: return "busy";
    case K::AlreadyOpen: return "already_open";
    case K::Exhausted: return "over_budget";
    case K::SecureDesktop: return "secure_desktop";
    case K::StoppedByHost: return "stopped_by_host";
    case K::SessionGone: return "session_gone";
    case K::BackendRefused:
    case K::NoSuchStream:
    case K::NotOwned: return "capture_failed";
  }
  return "capture_failed";
}

std::optional<sm::SourceSel::Kind> kind_of(std::string_view kind) {
  if (kind == "display") return sm::SourceSel::Kind::Display;
  if (kind == "window") return sm::SourceSel::Kind::Window;
  return std::nullopt;
}

// The source checked against the catalog as it is now, with the stop epoch
// sampled before the catalog was read.
struct Checked {
  ValidSource source;
  std::uint64_t ticket = 0;
};

std::expected<Checked, sm::StreamError> check(const StreamRequestPorts& ports, std::string_view kind,
                                              std::uint64_t id) {
  // An unknown kind is refused before the catalog is read.
  if (!kind_of(kind)) return std::unexpected(refused("unknown source kind " + quoted(kind)));
  const std::uint64_t ticket = sm::stop_state();
  const std::vector<sm::CatalogEntry> catalog =
      ports.catalog ? ports.catalog->current_catalog() : std::vector<sm::CatalogEntry>{};
  auto source = validate_source(kind, id, catalog);
  if (!source) return std::unexpected(std::move(source.error()));
  return Checked{.source = std::move(*source), .ticket = ticket};
}

bool secure(const StreamRequestPorts& ports) { return ports.secure_desktop && ports.secure_desktop(); }

std::string id_list(const std::vector<sm::StreamId>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i].display();
  }
  return out + "]";
}

}  // namespace

std::expected<ValidSource, sm::StreamError> validate_source(std::string_view kind, std::uint64_t id,
                                                            const std::vector<sm::CatalogEntry>& catalog) {
  const auto sel_kind = kind_of(kind);
  if (!sel_kind) return std::unexpected(refused("unknown source kind " + quoted(kind)));
  if (id > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(refused("source id " + std::to_string(id) + " exceeds this platform's 32-bit id space"));
  }
  const sm::SourceSel sel{*sel_kind, id};
  const bool offered =
      std::any_of(catalog.begin(), catalog.end(), [&](const sm::CatalogEntry& e) { return e.sel == sel; });
  if (!offered) return std::unexpected(refused(sel.debug() + " is not in the current source catalog"));
  return ValidSource{.sel = sel, .label = sm::primary_label(sel, catalog)};
}

FrameBuf stream_add_refusal(std::string_view op, const sm::StreamError& error) {
  std::vector<std::uint32_t> sids;
  if (error.kind == sm::StreamError::Kind::AlreadyOpen) sids.push_back(error.sid.value());
  return authority::stream_ack(op, false, sids, reason_of(error.kind));
}

std::expected<sm::SourceSel, sm::StreamError> apply_set_source(const StreamRequestPorts& ports, std::string_view kind,
                                                               std::uint64_t id) {
  auto checked = check(ports, kind, id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // A host stop under way, or one that began or ran since the sample.
  if ((checked->ticket & 1) != 0 || sm::stop_state() != checked->ticket) {
    return std::unexpected(sm::StreamError{.kind = sm::StreamError::Kind::StoppedByHost});
  }
  std::uint32_t orphan_gen = 0;
  auto done = ports.manager->retarget_inner(sm::StreamId::PRIMARY, checked->source.sel, checked->source.label,
                                            /*claim=*/false, /*session=*/0, checked->ticket, secure(ports), orphan_gen);
  if (!done) return std::unexpected(std::move(done.error()));
  return done->source;
}

std::expected<sm::StreamId, sm::StreamError> apply_stream_add(const StreamRequestPorts& ports, std::string_view kind,
                                                              std::uint64_t id, std::uint64_t owner) {
  // The owner's liveness entry stays while the opening runs.
  const sm::SessionOpGuard in_flight = sm::SessionOpGuard::enter(owner);
  auto checked = check(ports, kind, id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return ports.manager->open_stream_ticketed(checked->source.sel, std::move(checked->source.label), kExtraStreamBitrate,
                                             sm::StreamOwner{owner, 1}, checked->ticket, secure(ports));
}

std::expected<std::pair<std::uint32_t, std::uint64_t>, sm::StreamError> apply_stream_swap(
    const StreamRequestPorts& ports, sm::StreamId sid, std::string_view kind, std::uint64_t id, std::uint64_t session) {
  const sm::SessionOpGuard in_flight = sm::SessionOpGuard::enter(session);
  auto checked = check(ports, kind, id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return ports.manager->retarget_swap_ticketed(sid, checked->source.sel, std::move(checked->source.label), session,
                                               checked->ticket, secure(ports));
}

std::uint64_t publish_subs(std::mutex& lock, std::uint64_t& generation,
                           platform::runtime::watch::Sender<stream_supervisor::DesiredSubs>& subs,
                           std::vector<std::uint32_t> sids) {
  std::lock_guard held(lock);
  generation += 1;
  // Nobody watching is not an error: the publication is simply dropped.
  (void)subs.send(stream_supervisor::DesiredSubs{.sids = std::move(sids), .revision = generation});
  return generation;
}

rt::Task<void> confirm_swap(BaseUnits units, sm::StreamId sid, std::uint32_t confirm_gen, std::uint64_t src_gen,
                            std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace) {
  const rt::Instant deadline = rt::now() + kSwapConfirmBound;
  for (;;) {
    auto wait = rt::timeout_at(deadline, units.recv());
    auto next = co_await wait;
    if (!next) break;
    if (!*next) {
      // A lagging receiver reads on; a closed chain confirms nothing.
      if ((*next).error().kind == rt::broadcast::RecvError::Kind::closed) co_return;
      continue;
    }
    const video_au::BaseAu& unit = **next;
    if (!unit.is_key() || (src_gen != 0 && unit.src_gen != src_gen)) continue;
    if (sm::mark_active_if_confirm_gen(sid, confirm_gen) && workspace) workspace->publish();
    co_return;
  }
  if (sm::mark_failed_if_confirm_gen(sid, confirm_gen, "swap produced no keyframe within the confirm bound")) {
    TAVRIC_WARN(kTarget, "swap confirm timed out — row marked Failed", {"sid", sid.value()},
                {"confirm_gen", confirm_gen});
    if (workspace) workspace->publish();
  }
}

void confirm_swap_ready(const StreamRequestPorts& ports, sm::StreamId sid, std::uint32_t confirm_gen,
                        std::uint64_t src_gen) {
  std::optional<BaseUnits> units = ports.subscribe_base ? ports.subscribe_base(sid) : std::nullopt;
  if (!units) return;
  rt::spawn(confirm_swap(std::move(*units), sid, confirm_gen, src_gen, ports.workspace)).detach();
}

std::vector<sm::StreamId> release_owned_streams(const StreamRequestPorts& ports, std::uint64_t session) {
  sm::session_departed(session);
  std::vector<sm::StreamId> removed = ports.manager->remove_owned_by(session);
  const std::size_t orphaned = ports.custody ? ports.custody->departed(session) : 0;
  if (orphaned > 0) {
    TAVRIC_INFO(kTarget, "last capable session left — stopped extra streams", {"session", session},
                {"orphaned", orphaned});
  }
  if (!removed.empty()) {
    TAVRIC_INFO(kTarget, "session ended — removed its owned streams", {"removed", id_list(removed)},
                {"session", session});
    if (ports.workspace) ports.workspace->publish();
  }
  return removed;
}

}  // namespace tavric_host::control
