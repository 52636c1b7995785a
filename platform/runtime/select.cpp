/*
 * Panics for a select that finds no enabled branch left to poll.
 */
#include "platform/runtime/select.h"

#include "platform/runtime/panic.h"

namespace platform::runtime::internal {

void all_branches_disabled() { panic("all branches are disabled and there is no else branch"); }

}  // namespace platform::runtime::internal
