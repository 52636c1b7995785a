// A Connection whose failures come back in a module's own error, so a store
// hands them on as they are. `Database` names the module's code for a failed
// database and how opening one is said:
//
//   struct BlobDatabase {
//     static constexpr ErrorCode code = ErrorCode::io;
//     static constexpr std::string_view opening = "open the blob database";
//   };
//   using Connection = sqlite::TypedConnection<BlobDatabase>;
//
// The module's error is error::CodedError of that code's type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/error/coded_error.h"
#include "platform/sqlite/connection.h"

namespace platform::sqlite {

template <typename Database>
class TypedConnection : public Connection {
 public:
  using Error = error::CodedError<std::remove_cv_t<decltype(Database::code)>>;
  template <typename T>
  using Result = std::expected<T, Error>;

  static Result<TypedConnection> open(const std::string& path, int flags, std::uint64_t cache_size) {
    auto c = Connection::open(path, flags, cache_size, Database::opening);
    if (!c) return std::unexpected(typed(std::move(c.error())));
    return TypedConnection(std::move(*c));
  }
  TypedConnection() = default;

  Result<void> exec(const char* sql) {
    if (auto r = Connection::exec(sql); !r) return std::unexpected(typed(std::move(r.error())));
    return {};
  }
  Error error(std::string_view what) const { return typed(Connection::error(what)); }

 private:
  explicit TypedConnection(Connection&& c) : Connection(std::move(c)) {}
  static Error typed(sqlite::Error&& e) { return Error{Database::code, std::move(e.message)}; }
};

}  // namespace platform::sqlite
