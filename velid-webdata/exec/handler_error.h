// A source handler's failure as a backend error, so that it travels through
// the runner like any other backend's and keeps its code, detail and kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velid-webdata/ir/fragment.h"

namespace velid_webdata_exec::handler_error {

namespace ir = velid_webdata_ir;

// kind: 0 validation, 1 forbidden, 2 not found, 3 conflict, 4 precondition
// failed, else internal. An empty detail is stored as none. Displays as `message`.
ir::fragment::BackendError encode(std::uint8_t kind, std::string code, std::optional<std::string> detail,
                                  std::string message);

}  // namespace velid_webdata_exec::handler_error
