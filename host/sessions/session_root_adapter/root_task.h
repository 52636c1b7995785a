// The session root: one task per admitted viewer session. It waits for the
// viewer's transport, activates the session, supervises its children, decides
// why the session ends and then tears it down within bounds, reporting the
// end to the actor once.
//
// `run_root` runs two tasks of its own: the body (transport, activation,
// supervision, ending and teardown) and the authorisation monitor, which gets
// 5 s after the body has finished before it is aborted as lost.
//
//   ProductionRoots roots(egress, owner, quality, [](RootInputs in) { return run_root(std::move(in)); });
//
// Every select here is biased: the roots-wide stop, then the session's stop
// signal, then the carrier's close, then the monitor, then the work.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "host/sessions/session_root_adapter/registration.h"
#include "platform/runtime/task.h"

namespace tavric_host::session_root_adapter {

// Why a root ends; its name is the ending event's `ending` field.
enum class Ending : std::uint8_t { Stop, Carrier, Control, Media, Monitor };
std::string_view name_of(Ending ending) noexcept;

// `TAVRIC_ACTOR_ROOT_DIAG` is exactly "1"; read on every call.
bool root_diag_on();

inline constexpr rt::Duration kRootChildBound = std::chrono::seconds(5);
inline constexpr rt::Duration kMonitorGrace = std::chrono::seconds(5);
inline constexpr rt::Duration kAnnounceBound = std::chrono::milliseconds(250);

// The root as a whole (the registration's `RootRunner`). When it returns,
// the quality slot is released and the body's completer fired.
rt::Task<void> run_root(RootInputs inputs);

}  // namespace tavric_host::session_root_adapter
