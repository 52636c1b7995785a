// Signatures of the built-in functions and of the database operations: how
// many arguments each takes, which argument types it accepts and the type of
// its result, once every argument has typed.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/typing/typing_error.h"

namespace velid_webdata_typing::typing {

// The name labels and messages use: "contains", "db.round".
std::string function_name(ir::expr::Func f);
std::string database_name(ir::expr::DbOp op);
// The accepted argument counts as messages write them: "2", "1 or 2".
std::string database_arg_count_text(ir::expr::DbOp op);

struct CallTyping {
  ir::types::Type type;
  // False exactly for the six string-matching functions over two strings or
  // two collections of strings: only those take a string collation.
  bool not_strings = true;
};

// ArgumentCount when the count is not accepted, else FunctionNotDefined with
// every argument type when no signature row matches.
std::variant<CallTyping, TypeErrorKind> call(ir::expr::Func f, const std::vector<ir::types::Type>& args);
std::variant<ir::types::Type, TypeErrorKind> database(ir::expr::DbOp op, const std::vector<ir::types::Type>& args);

}  // namespace velid_webdata_typing::typing
