// The OData text printer: an IR expression written back as OData expression
// text, the inverse of the parser for the shapes the IR builder produces.
// Read again by the parser, the text yields an expression of the same
// meaning and, but for a few shapes, the same tree. What cannot be printed
// so that it reads back with the same meaning is refused with a short
// description of the first such construct, never printed approximately.
//
//   auto text = print::to_odata(filter.arena, filter.root);
//   // "Price gt 5 and Name eq 'O''Neil 100%25'", or an error such as
//   // "a bare ordering comparison (the parser wraps it in istrue)"
//
// Texts that read back differently: an empty collection prints "[]" and a
// collection of nulls "[null,null]", which the parser takes as no
// collection literal; an offset that is not a whole number of minutes
// prints the instant in UTC; `x in (1, null)` prints with its extra null
// test, "x in (1, null) or x eq null".
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_odata_query::print {

// The text, or the refusal of the first construct met left to right.
std::expected<std::string, std::string> to_odata(const velid_webdata_ir::arena::ExprArena& arena,
                                                 velid_webdata_ir::id::ExprId root);

// One value as an OData literal, appended to `out`.
std::expected<void, std::string> literal(const velid_webdata_ir::value::Value& v, std::string& out);

// An OData type name ("Edm.Int32", "Collection(Edm.String)", "Ns.Color").
std::expected<void, std::string> type_name(const velid_webdata_ir::types::Type& t,
                                           std::optional<velid_webdata_ir::types::IntWidth> width, std::string& out);

}  // namespace velid_webdata_odata_query::print
