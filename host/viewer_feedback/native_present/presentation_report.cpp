#include "host/viewer_feedback/native_present/presentation_report.h"

namespace tavric_host::native_present {

PresentationReport PresentationReport::clone() const {
  PresentationReport copy;
  copy.binding.assign(binding);
  copy.id.assign(id);
  copy.rtp_ts = rtp_ts;
  if (episode) copy.episode.emplace(*episode);
  copy.unavailable = unavailable;
  return copy;
}

}  // namespace tavric_host::native_present
