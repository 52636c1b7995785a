#include "velid-webdata/ir/exec.h"

namespace velid_webdata_ir {

TimeSpan CostLimits::timeout_for(const BackendId& backend) const {
  const auto it = backend_timeouts.find(backend);
  return it != backend_timeouts.end() ? it->second : statement_timeout;
}

}  // namespace velid_webdata_ir
