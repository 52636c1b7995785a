// The store's SQLite connections and statements (platform/sqlite), their
// failures as this module's io errors. Internal to platform::blobs.
#pragma once

#include <string_view>

#include "platform/blobs/error.h"
#include "platform/sqlite/statement.h"
#include "platform/sqlite/typed_connection.h"

namespace platform::blobs::internal {

struct BlobDatabase {
  static constexpr ErrorCode code = ErrorCode::io;
  static constexpr std::string_view opening = "open the blob database";
};

using Connection = sqlite::TypedConnection<BlobDatabase>;
using Statement = sqlite::Statement;

}  // namespace platform::blobs::internal
