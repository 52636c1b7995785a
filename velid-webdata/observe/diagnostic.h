#pragma once
// The per-thread diagnostic context that error events and the virtual backend
// stamp their ids from: the current request id and operation id, and the
// current request id text. Each thread's cells are created empty on first
// read and go with the thread. Nothing in the engine enters a request scope
// yet, so every reader sees them empty.
//
//   auto [request, operation] = diagnostic::ids();   // "" and "" outside a scope
//   if (auto rid = request::current()) ...           // none outside a scope
#include <optional>
#include <string>

#include "velid-webdata/ir/shared_str.h"

namespace velid_webdata_observe {

namespace diagnostic {

struct Ids {
  // Lower-case hyphenated UUIDs; empty when not set.
  std::string request;
  std::string operation;
};

// The calling thread's request and operation ids.
Ids ids();

}  // namespace diagnostic

namespace request {

// The calling thread's current request id text, or none.
std::optional<velid_webdata_ir::shared_str::SharedStr> current();

}  // namespace request

}  // namespace velid_webdata_observe
