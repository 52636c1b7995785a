// The primary native path's reserved source work, as encode admission asks
// for it. The native policy installs the provider; with none installed there
// is no reserved work.
#pragma once

#include <functional>
#include <vector>

#include "host/native_source_work/work.h"

namespace tavric_host::native_policy {

using SourceWorkProvider = std::function<std::vector<native_source_work::Work>()>;

std::vector<native_source_work::Work> primary_source_work();

// Replaces the provider; an empty function removes it.
void install_primary_source_work(SourceWorkProvider provider);

}  // namespace tavric_host::native_policy
