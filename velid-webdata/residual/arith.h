// The IR's arithmetic operators and negation over two (or one) non-null
// values, for the in-memory evaluator. Every result is exact or checked:
// overflow, division by zero and operand kinds without a rule are evaluation
// errors with fixed texts ("int64 overflow", "division by zero", ...). Nulls
// never get here: the evaluator answers null itself.
//
//   auto v = arith::arith(ArithOp::Div, Value::int64(-7), Value::int64(2));   // -3
#pragma once

#include <expected>
#include <string_view>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/int128.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/error.h"

namespace velid_webdata_residual::arith {

std::expected<velid_webdata_ir::value::Value, error::ExecError> arith(velid_webdata_ir::expr::ArithOp op,
                                                                      const velid_webdata_ir::value::Value& left,
                                                                      const velid_webdata_ir::value::Value& right);
std::expected<velid_webdata_ir::value::Value, error::ExecError> neg(const velid_webdata_ir::value::Value& v);

// A duration multiplied (Mul) or divided (Div, DivBy) by an int64, decimal or
// double, rounded to the nearest nanosecond with halves away from zero.
std::expected<velid_webdata_ir::value::Duration, error::ExecError> duration_by(
    velid_webdata_ir::expr::ArithOp op, const velid_webdata_ir::value::Duration& d,
    const velid_webdata_ir::value::Value& number);
// "duration out of range" beyond ±(2^63 - 1) milliseconds.
std::expected<velid_webdata_ir::value::Duration, error::ExecError> dur_from_nanos(velid_webdata_ir::int128::i128 count);

error::ExecError div_zero();
// "{kind} overflow": int64, uint128, decimal, double or duration.
error::ExecError overflow(std::string_view kind);
// "{op} is not defined for {left type} and {right type}".
error::ExecError bad(velid_webdata_ir::expr::ArithOp op, const velid_webdata_ir::value::Value& left,
                     const velid_webdata_ir::value::Value& right);

// The calendar the arithmetic keeps dates and date-times within: years
// -262143 to 262142, as days since 1970-01-01.
inline constexpr std::int32_t kMinDay = -96465293;  // -262143-01-01
inline constexpr std::int32_t kMaxDay = 95026236;   // 262142-12-31

}  // namespace velid_webdata_residual::arith
