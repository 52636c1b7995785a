// The last step of emission: each pushed fragment outputs only the columns its
// residual readers use, and their Input leaves declare only those. Nothing is
// trimmed that cannot be traced exactly.
#pragma once

#include <vector>

#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/planner/caps.h"

namespace velid_webdata_planner::emit::narrow {

void narrow(std::vector<velid_webdata_ir::fragment::Fragment>& fragments, velid_webdata_ir::fragment::FragmentId root,
            const caps::CapsCache& cache);

}  // namespace velid_webdata_planner::emit::narrow
