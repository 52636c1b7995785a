#include "host/sessions/signaling/relayed_quarantine.h"

#include <string>

#include "platform/log/log.h"

namespace tavric_host::signaling::detail {

void log_claim_failed(const ClaimError& error, QuarantineKind kind) {
  if (kind == QuarantineKind::rwt) {
    TAVRIC_WARN(kQuarantineTarget, "/rwt quarantine: claim failed — tearing down", {"error", error.text});
  } else {
    TAVRIC_WARN(kQuarantineTarget, "webrtc quarantine: claim failed — tearing down", {"error", error.text});
  }
}

void log_admitted(const authz::SessionHandle& handle, QuarantineKind kind) {
  if (kind == QuarantineKind::rwt) {
    TAVRIC_INFO(kQuarantineTarget, "/rwt quarantine: admitted — session started", {"conn", handle.connection_id},
                {"generation", handle.generation});
  } else {
    TAVRIC_INFO(kQuarantineTarget, "webrtc quarantine: admitted — session started", {"conn", handle.connection_id},
                {"generation", handle.generation});
  }
}

void log_quarantine_end(const AdmittedRun& ran, QuarantineKind kind) {
  const bool rwt = kind == QuarantineKind::rwt;
  if (ran.custody.kind == SessionCustody::Kind::NotStarted) {
    if (rwt) {
      TAVRIC_INFO(kQuarantineTarget, "/rwt quarantine: host stopped before media start — no session was started");
    } else {
      TAVRIC_INFO(kQuarantineTarget, "webrtc quarantine: host stopped before media start — no session was started");
    }
    return;
  }
  const std::string_view reason = display(ran.end.value_or(SessionEnd::Ended));
  if (ran.custody.kind == SessionCustody::Kind::Stranded) {
    if (rwt) {
      TAVRIC_ERROR(kQuarantineTarget,
                   "/rwt quarantine: session did NOT end within its bound — authorization removed and streams "
                   "released, task retained in custody",
                   {"reason", reason});
    } else {
      TAVRIC_ERROR(kQuarantineTarget,
                   "webrtc quarantine: session did NOT end within its bound — authorization removed and streams "
                   "released, task retained in custody",
                   {"reason", reason});
    }
    return;
  }
  const std::string custody = ran.custody.debug();
  if (rwt) {
    TAVRIC_INFO(kQuarantineTarget, "/rwt quarantine: session ended", {"reason", reason}, {"custody", custody});
  } else {
    TAVRIC_INFO(kQuarantineTarget, "webrtc quarantine: session ended", {"reason", reason}, {"custody", custody});
  }
}

}  // namespace tavric_host::signaling::detail
