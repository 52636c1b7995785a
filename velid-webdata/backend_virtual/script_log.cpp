/*
 * Keeps running counts of accepted and dropped records and hands them out when the run ends, with
 * a warning if the dropped count is not zero.
 */
#include "velid-webdata/backend_virtual/script_log.h"

#include "platform/log/log.h"
#include "velid-webdata/observe/diagnostic.h"

namespace velid_webdata_user::script_log {

void LogSink::record() {
  // seq stops at the bound: with records = 2, a third call leaves seq at 2 and makes dropped 1.
  if (counters_.seq >= limits_.records) {
    ++counters_.dropped;
    return;
  }
  ++counters_.seq;
}

std::pair<std::string, std::string> current_ids() { return {}; }

Counters LogSink::finish() && {
  const Counters c = counters_;
  if (c.dropped != 0) {
    const auto [trace_id, span_id] = current_ids();
    const std::string_view rid = origin_.request_id ? origin_.request_id->view() : std::string_view();
    const velid_webdata_observe::diagnostic::Ids scope = velid_webdata_observe::diagnostic::ids();
    TAVRIC_WARN("velid_webdata::handler", "script log records were dropped",
                {"message", "script log records were dropped"}, {"handler", origin_.handler.view()},
                {"kind", metrics::name(origin_.kind)}, {"request_id", rid}, {"operation_id", scope.operation},
                {"cause_id", scope.request}, {"trace_id", trace_id}, {"span_id", span_id}, {"seq", c.seq},
                {"dropped", c.dropped});
  }
  // Cleared only after the warning, because rid is a view of the request id held in origin_.
  origin_ = Origin{};
  return c;
}

}  // namespace velid_webdata_user::script_log
