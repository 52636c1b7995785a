#include "host/sessions/signaling/relayed_quarantine.h"

#include <string>

#include "platform/log/log.h"

namespace tavric_host::signaling::detail {

void log_quarantine_end(const AdmittedRun& ran) {
  if (ran.custody.kind == SessionCustody::Kind::NotStarted) {
    TAVRIC_INFO(kQuarantineTarget, "webrtc quarantine: host stopped before media start — no session was started");
    return;
  }
  const std::string_view reason = display(ran.end.value_or(SessionEnd::Ended));
  if (ran.custody.kind == SessionCustody::Kind::Stranded) {
    TAVRIC_ERROR(kQuarantineTarget,
                 "webrtc quarantine: session did NOT end within its bound — authorization removed and streams "
                 "released, task retained in custody",
                 {"reason", reason});
    return;
  }
  const std::string custody = ran.custody.debug();
  TAVRIC_INFO(kQuarantineTarget, "webrtc quarantine: session ended", {"reason", reason}, {"custody", custody});
}

}  // namespace tavric_host::signaling::detail
