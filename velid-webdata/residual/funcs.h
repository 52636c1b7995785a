// The IR's built-in functions over non-null argument values: the OData
// canonical functions on strings, collections, dates and times, numbers and
// enumerations. Lengths and positions count characters, not bytes. Argument
// kinds typing should have refused fail as evaluation errors naming the
// function and the argument types, never crash.
//
//   auto v = funcs::call(Func::Substring, {Value::string("héllo"), Value::int64(1), Value::int64(2)},
//                        nullptr, ctx.now());                         // 'él'
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/int128.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/collate.h"
#include "velid-webdata/residual/error.h"

namespace velid_webdata_residual::funcs {

namespace ir = velid_webdata_ir;

// `coll` is the call's collation (string search functions need one); `now`
// is the run's current time. Fewer arguments than the function reads is a
// broken plan (asserted).
std::expected<ir::value::Value, error::ExecError> call(ir::expr::Func f, const std::vector<ir::value::Value>& args,
                                                       const collate::Coll* coll, const ir::value::Value& now);

// "`{name}` is not defined for ({argument types})".
error::ExecError bad(ir::expr::Func f, const std::vector<ir::value::Value>& args);
// A substring position: a non-negative int64, else "substring with a negative
// {name}" or "substring {name} is {type}".
std::expected<std::size_t, error::ExecError> index_arg(const ir::value::Value& arg, std::string_view name);
std::expected<ir::value::Value, error::ExecError> collection(const ir::value::CollectionValue& source,
                                                             std::vector<ir::value::Value> items);
// Where `needle` first occurs as a run of consecutive elements; 0 for an empty one.
std::expected<std::optional<std::size_t>, error::ExecError> coll_index_of(const std::vector<ir::value::Value>& hay,
                                                                          const std::vector<ir::value::Value>& needle,
                                                                          const collate::Coll* coll);
// Element-wise equality over the length of the shorter list.
std::expected<bool, error::ExecError> run_eq(const ir::value::Value* a, const ir::value::Value* b, std::size_t n,
                                             const collate::Coll* coll);
// That many billionths, trailing zeros dropped; "decimal overflow" past 96 bits.
std::expected<ir::value::Value, error::ExecError> nanos_decimal(ir::int128::i128 count);

// The Unicode default mappings and property the functions use, one Unicode
// version with the case folding of collations.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
bool is_white_space(std::uint32_t cp);
std::string trim(std::string_view text);

}  // namespace velid_webdata_residual::funcs
