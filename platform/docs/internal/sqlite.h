// The store's SQLite connections and statements (platform/sqlite), their
// failures as this module's io errors. Internal to platform::docs.
#pragma once

#include <string_view>

#include "platform/docs/error.h"
#include "platform/sqlite/statement.h"
#include "platform/sqlite/typed_connection.h"

namespace platform::docs::internal {

struct DocumentDatabase {
  static constexpr ErrorCode code = ErrorCode::io;
  static constexpr std::string_view opening = "open the document database";
};

using Connection = sqlite::TypedConnection<DocumentDatabase>;
using Statement = sqlite::Statement;

}  // namespace platform::docs::internal
