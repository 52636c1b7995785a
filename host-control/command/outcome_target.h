// Where the answer to an accepted item goes: a wire reply slot or a commit
// receipt slot.
#pragma once

#include <variant>

#include "host-control/ids/ids.h"

namespace tavric_host_control::command {

using CommandOutcomeTarget = std::variant<ids::ReplyTarget, ids::ReceiptTarget>;

}  // namespace tavric_host_control::command
