// The body of the web login request: {"password": "..."}.
//
// Read straight from the text, member by member, without building a tree:
// members with other names are skipped (any depth, no UTF-8 check), only the
// body's own bracket counts towards the nesting limit. An empty object or
// array gives the empty password.
#pragma once

#include <string>
#include <string_view>

#include "strict-json/de.h"
#include "strict-json/error.h"

namespace strict_json::login {

struct Req {
  std::string password;
};

Result<Req> read_login_body(de::Reader& reader);

}  // namespace strict_json::login

namespace strict_json::de {

template <>
struct Deserialize<login::Req> {
  static Result<login::Req> read(Reader& reader) { return login::read_login_body(reader); }
};

}  // namespace strict_json::de
