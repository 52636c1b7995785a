// What a "wt" session and a data-channel session start with alike: their
// connection id, their services' host context and inputs from the host
// context and the session's options, and the owner's direct admission.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/wt_session/internal/session_carrier.h"
#include "host/assembly/host_control_facade/wt_session/internal/wt_services.h"
#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/web/auth/auth.h"
#include "platform/runtime/task.h"

namespace tavric_host::host_control_facade::wt_session::internal {

// A fresh connection id, also the session's authorisation incarnation.
std::uint64_t next_connection_id();

// The host context a session of `options` is served with: the custody's,
// with the options' game mode where they give one.
HostContext session_context(HostContext custody, const WtSessionOptions& options);
// The inputs of the session `id` over `carrier`, beside its host context.
SessionInputs session_inputs(const WtSessionOptions& options, SessionCarrier carrier, std::uint64_t id);

// The session's claim on its media path in the options' table (none when
// the options carry no table), or the refusal's text while the other path
// runs.
std::expected<std::optional<media_exclusivity::MediaClaim>, std::string> claim_media_path(
    const WtSessionOptions& options, media_exclusivity::MediaKind kind);
// The same claim for a session of `viewer`: where only that viewer's own
// sessions of the other kind are in the way and none of them has been heard
// for a short listen (its page reloaded or its connection died), they are
// ended and the claim waits, briefly, for them to give it back; a session
// still heard, or another viewer's, is refused as before.
rt::Task<std::expected<std::optional<media_exclusivity::MediaClaim>, std::string>> claim_media_path_for(
    std::shared_ptr<media_exclusivity::MediaExclusivity> table, media_exclusivity::MediaKind kind, std::string viewer);
// The viewer of a remote session: the same for every session of the browser
// that holds one proof-of-possession key (a page reloaded, a connection that
// died), so its new session can replace its old one as a LAN sign-in's can.
// The LAN rule's one-way digest, over the key's thumbprint; empty without one.
std::string remote_viewer(std::string_view pop_key_thumbprint);
// Before a remote viewer's claim is admitted while the host's remote
// sessions are all taken (`full`): when that viewer's own sessions hold
// claims in `table` and none of them is heard for a short listen, they are
// ended and the call waits, briefly, until `full` answers false. Otherwise
// it returns at once, and the admission that follows refuses as before.
rt::Task<void> make_room_for_remote(std::shared_ptr<media_exclusivity::MediaExclusivity> table,
                                    std::function<bool()> full, std::string viewer);
// The signed-in owner's direct admission as the session `id`.
std::shared_ptr<OwnerAdmission> owner_admission(const HostContext& custody, const auth::LanOwner& owner,
                                                std::uint64_t id);

}  // namespace tavric_host::host_control_facade::wt_session::internal
