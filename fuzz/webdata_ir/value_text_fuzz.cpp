// Value texts arrive from outside (the cursor values of OData resume tokens):
// every reader must reject what it does not accept without crashing, and what
// it accepts must write back to a text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/value_text.h"

using namespace velid_webdata_ir;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the reader; the rest is the text.
  const std::uint8_t selector = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto d = decimal::Decimal::from_str(text)) check(decimal::Decimal::from_str(d->to_string()) == d);

  static constexpr types::ScalarType::Kind kKinds[] = {
      types::ScalarType::Kind::Boolean,   types::ScalarType::Kind::Int64,
      types::ScalarType::Kind::UInt128,   types::ScalarType::Kind::Decimal,
      types::ScalarType::Kind::Double,    types::ScalarType::Kind::Date,
      types::ScalarType::Kind::TimeOfDay, types::ScalarType::Kind::DateTimeOffset,
      types::ScalarType::Kind::Duration,  types::ScalarType::Kind::Guid,
      types::ScalarType::Kind::Json};
  const types::ScalarType target = types::ScalarType::of(kKinds[selector % std::size(kKinds)]);
  if (auto v = value::parse_canonical(text, target)) {
    const auto again = value::canonical_string(*v);
    check(again.has_value());
    const auto back = value::parse_canonical(*again, target);
    check(back.has_value() && *back == *v);
  }

  static constexpr std::string_view kPrefixes[] = {"date",    "guid",     "json",      "enum",          "binary",
                                                   "uint128", "duration", "timeofday", "datetimeoffset"};
  const std::string_view prefix = kPrefixes[(selector >> 4) % std::size(kPrefixes)];
  if (auto v = value::parse_prefixed(prefix, text)) {
    // The typed-literal text quotes the body; reading the body back gives the same value.
    const std::string literal = to_string(*v);
    const auto quote = literal.find('\'');
    check(quote != std::string::npos && literal.back() == '\'');
    std::string body;
    for (std::size_t i = quote + 1; i + 1 < literal.size(); ++i) {
      body += literal[i];
      if (literal[i] == '\'') ++i;  // a doubled quote stands for one
    }
    const auto back = value::parse_prefixed(prefix, body);
    check(back.has_value() && *back == *v);
  }
  return 0;
}
