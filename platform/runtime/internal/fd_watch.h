// The old home of FdWatch, kept until callers move to fd_watch.h.
#pragma once

#include "platform/runtime/fd_watch.h"

namespace platform::runtime::detail {
using FdWatch = ::platform::runtime::FdWatch;  // kept until callers move
}  // namespace platform::runtime::detail
