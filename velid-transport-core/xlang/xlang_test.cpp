// The framework's read limits as a peer's message meets them.
#include "velid-transport-core/xlang/xlang.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/serial/baseline/scalars.h"
#include "platform/serial/message.h"

namespace velid_transport_core::xlang {
namespace {

namespace ser = platform::serial;
using Bytes = std::vector<uint8_t>;

// An IntValue as a peer would send it whose only field is `type`, with the
// field's value written by `value`.
Bytes peer_message(const ser::FieldType& type, const Bytes& value) {
  ser::ByteWriter w;
  w.u8(0x01);
  w.u8(0xFF);
  w.var_u32(ser::tid::named_compatible_struct);
  w.var_u32(0);
  ser::write_def(w, ser::TypeDef{"velid", "IntValue", {ser::FieldInfo{"deep", -1, type}}});
  w.raw(value);
  return w.bytes();
}

// A value of `nested_lists(lists)`: one element per list, then the text.
Bytes nested_value(int lists) {
  ser::ByteWriter w;
  for (int i = 0; i < lists; ++i) {
    w.var_u32(1);
    w.u8(0x0C);  // the element header: its declared type
  }
  (void)w.text("x");
  return w.bytes();
}

// list<list<...<string>>> with `lists` lists.
ser::FieldType nested_lists(int lists) {
  ser::FieldType t{ser::tid::string, false, false, {}};
  for (int i = 0; i < lists; ++i) t = ser::FieldType{ser::tid::list, false, false, {t}};
  return t;
}

// Ten levels of generic arguments below a field's own type are read, eleven
// are not; values, the message's own struct counted, nest at most five deep.
TEST(FrameworkLimits, TypesNestTenDeepAndValuesFive) {
  ser::Registry r = new_xser();
  ASSERT_TRUE(ser::baseline::register_scalars(r).has_value());
  ser::ByteWriter empty;
  empty.var_u32(0);
  const struct {
    const char* what;
    int lists;
    Bytes value;
    std::string error;
  } cases[] = {
      {"a type ten deep, an empty list", 10, empty.bytes(), ""},
      {"a type eleven deep", 11, empty.bytes(), "field type nesting exceeds the maximum depth 10"},
      // The message's struct, three lists and the text: five levels.
      {"a value five deep", 3, nested_value(3), ""},
      {"a value six deep", 4, nested_value(4), "value nesting exceeds the maximum depth 5"},
  };
  for (const auto& c : cases) {
    auto v = ser::decode<ser::baseline::IntValue>(r, peer_message(nested_lists(c.lists), c.value));
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << c.what << ": " << v.error().message;
    } else {
      ASSERT_FALSE(v.has_value()) << c.what;
      EXPECT_EQ(v.error().kind, ser::ErrorKind::depth_exceeded) << c.what;
      EXPECT_EQ(v.error().message, c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace velid_transport_core::xlang
