/*
 * Moves the caller's strings into a HandlerFailure, with `detail` landing in its `target` field,
 * and wraps it so the runner can pass it on like any backend error.
 */
#include "velid-webdata/exec/handler_error.h"

#include <utility>

namespace velid_webdata_exec::handler_error {

ir::fragment::BackendError encode(std::uint8_t kind, std::string code, std::optional<std::string> detail,
                                  std::string message) {
  ir::failure::HandlerFailure f;
  f.code = std::move(code);
  f.message = std::move(message);
  if (detail && !detail->empty()) f.target = std::move(detail);
  f.kind = kind;
  return ir::fragment::BackendError::handler(std::move(f));
}

}  // namespace velid_webdata_exec::handler_error
