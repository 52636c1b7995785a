// Reading a remote scalar field into a local scalar of another declaration:
// only exact conversions succeed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/serial/error.h"
#include "platform/serial/serial.h"

namespace platform::serial {

using Scalar = std::variant<bool, int64_t, double, std::string>;

// Reads the remote value (its null flag first when nullable) and converts it to
// the local kind: bool, varint32, varint64, float64 or string. A null gives the
// local default.
Result<Scalar> read_converted_scalar(ReadContext& ctx, const FieldType& remote, uint32_t local_kind);

// The exact decimal text of a finite binary64 value ("2.0", "-0.0", "0.5"),
// refused when it has more digits or characters than a numeric text may.
Result<std::string> float_to_text(double v);

}  // namespace platform::serial
