/*
 * Checks reading and validation against exact error texts, so a change of wording or of path
 * format in the binding code shows up here. Small builders assemble operation types and JSON, and
 * table-driven cases run them through read_at and validate_parameter. The nesting test holds
 * reading and validation to the same limit, and the last test follows a bad declaration through
 * catalog resolution.
 */
#include "velid-webdata/catalog/binding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "velid-webdata/catalog/service_catalog.h"
#include "velid-webdata/ir/decimal.h"

namespace velid_webdata_catalog::binding {
namespace {

using velid_webdata_ir::decimal::Decimal;
using velid_webdata_ir::operation::OperationField;
using SK = ScalarType::Kind;

// Sets no kind, so it depends on a fresh OperationType being a scalar.
OperationType scalar(ScalarType s) {
  OperationType t;
  t.scalar = std::move(s);
  return t;
}
// The field list sits behind a shared pointer to const, so copies of the type share it. That keeps
// nested() cheap although it copies the type at each level.
OperationType object(std::vector<OperationField> fields) {
  OperationType t;
  t.kind = OperationType::Kind::Object;
  t.fields = std::make_shared<const std::vector<OperationField>>(std::move(fields));
  return t;
}
OperationType list(OperationType element) {
  OperationType t;
  t.kind = OperationType::Kind::Collection;
  t.element = std::make_shared<const OperationType>(std::move(element));
  return t;
}
OperationField field(const char* name, OperationType ty, bool optional = false,
                     std::optional<Value> def = std::nullopt) {
  return {name, std::move(ty), optional, std::move(def)};
}
// The text must be well formed: the parse result is dereferenced without a check.
Json json(std::string_view text) { return *json_doc::parse(text); }
Value dec(std::string_view t) { return Value::decimal(*Decimal::from_str(t)); }

// An object type nesting `levels` objects, the innermost holding an int64 "v".
OperationType nested(int levels) {
  // The innermost object already counts as one level, so the loop starts at 1 and adds levels - 1
  // wrappers.
  OperationType t = object({field("v", scalar(ScalarType::of(SK::Int64)))});
  for (int i = 1; i < levels; ++i) t = object({field("n", t)});
  return t;
}
// Has to mirror nested(): for 2 levels it gives {"n":{"v":1}}, matching an object "n" around an
// object "v".
std::string nested_json(int levels) {
  std::string s;
  for (int i = 1; i < levels; ++i) s += R"({"n":)";
  s += R"({"v":1})";
  for (int i = 1; i < levels; ++i) s += "}";
  return s;
}

TEST(OperationValues, NestingStopsAtTheJsonLimit) {
  // The parameter itself is depth 0; "v" of 127 nested objects sits at 127.
  EXPECT_TRUE(read_at(nested(127), json(nested_json(127)), "P", 0).has_value());
  // One more object moves "v" to depth 128, the first depth refused.
  const auto deep = read_at(nested(128), json(nested_json(128)), "P", 0);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "the value exceeds the JSON nesting limit");
  // Validation must stop at the same level as reading; otherwise a declaration could be accepted
  // whose values can never be read.
  EXPECT_EQ(validate::walk(nested(127), 0), std::nullopt);
  EXPECT_EQ(validate::walk(nested(128), 0), "the declaration exceeds the JSON nesting limit");
}

TEST(OperationValues, ObjectsListsAndDecimalsReadWithTheirPaths) {
  // Price has a scale but no precision, so only the digits after the point are limited. Note is
  // the one optional field.
  const OperationType line = object({field("Qty", scalar(ScalarType::of(SK::Int64))),
                                     field("Price", scalar(ScalarType::decimal(std::nullopt, 2))),
                                     field("Note", scalar(ScalarType::of(SK::String)), true)});
  const OperationType order = object({field("Lines", list(line))});
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Each failing text breaks one rule, so the expected error does not depend on the order of the
  // checks. The first text also shows that the annotation on Qty is skipped and that Note may be
  // left out.
  const std::vector<Case> cases = {
      {R"({"Lines":[{"Qty":1,"Price":1.5,"Qty@odata.type":"x"}]})", ""},
      {R"({"Lines":[{"Qty":1,"Price":1.5,"Extra":0}]})", "O.Lines[0].Extra: an undeclared member is not allowed"},
      {R"({"Lines":[{"Qty":1,"Price":1.555}]})",
       "O.Lines[0].Price: decimal exceeds its declared precision or scale "
       "(Scale(2))"},
      {R"({"Lines":[{"Price":1}]})", "O.Lines[0].Qty: a required value is null or missing"},
      {R"({"Lines":[{"Qty":true,"Price":1}]})", "O.Lines[0].Qty: expected a value of type Edm.Int64"},
      {R"({"Lines":{}})", "O.Lines: expected a list"},
      {R"([])", "O: expected an object"},
  };
  for (const auto& c : cases) {
    const auto v = read_at(order, json(c.text), "O", 0);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
      // The order is a row whose only cell is Lines; that cell holds rows, and the first of them
      // has its cells in field order: Qty, Price, Note.
      const auto& row = v->as_row().at(0).as_rows().at(0);
      // The input was 1.5, so the second decimal shows that the value fitted to scale 2 is the one
      // returned.
      EXPECT_EQ(row[1].as_decimal().to_string(), "1.50");
      EXPECT_TRUE(row[2].is_null());
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error().to_string(), c.error);
    }
  }
  // Both inner lists read without error, so the refusal comes from the outer one and its path is L
  // with no index.
  const OperationType lists = list(list(scalar(ScalarType::of(SK::Int64))));
  const auto nested_lists = read_at(lists, json("[[1],[2]]"), "L", 0);
  ASSERT_FALSE(nested_lists.has_value());
  EXPECT_EQ(nested_lists.error().to_string(), "L: directly nested lists are not supported");
}

// Covers the three ways to have no value: absent with a default, null with a default, and null on
// an optional parameter.
TEST(OperationValues, ParametersTakeDefaultsOnlyWhenAbsent) {
  const DeclaredParam p{DeclaredType::of(EdmType::int32()), Value::int64(7), "N", false};
  EXPECT_EQ(*parameter(p, nullptr, "N"), Value::int64(7));
  const Json null = Json::null();
  // The default of 7 is present, yet a null does not select it and N is not optional, so this is
  // an error.
  EXPECT_EQ(parameter(p, &null, "N").error().to_string(), "N: a required value is null or missing");
  // One above 255, the largest Edm.Byte. Being optional does not excuse a value that is present
  // but out of range.
  const Json big = Json::number("256");
  const DeclaredParam byte{DeclaredType::of(EdmType::of(EdmType::Kind::Byte)), std::nullopt, "B", true};
  EXPECT_EQ(parameter(byte, &big, "B").error().to_string(), "B: 256 is out of the range of Edm.Byte");
  EXPECT_TRUE(parameter(byte, &null, "B")->is_null());
}

TEST(OperationDeclarations, ValidationRefusesWhatCannotBeRead) {
  const auto int64 = scalar(ScalarType::of(SK::Int64));
  struct Case {
    DeclaredParam param;
    std::optional<std::string> error;
  };
  // The cases cover type errors, such as a repeated field, and defaults that do not fit. The Byte
  // default of 300 matches as an int64 and fails only when read again as Edm.Byte; 1.234 has three
  // decimals against a scale of 2. The last case is valid, since a null default is allowed on an
  // optional parameter.
  const std::vector<Case> cases = {
      {{DeclaredType::of(object({field("a", int64), field("a", int64)})), std::nullopt, "P", false},
       "a is declared twice"},
      {{DeclaredType::of(int64), std::nullopt, "P", false},
       "use an explicit primitive declaration for a scalar operation value"},
      {{DeclaredType::of(object({field("u", scalar(ScalarType::of(SK::UInt128)))})), std::nullopt, "P", false},
       "uint128 is not a supported operation primitive"},
      {{DeclaredType::of(list(scalar(ScalarType::decimal(10, 2)))), std::nullopt, "P", false},
       "precision and scale on a top-level primitive list cannot be published"},
      {{DeclaredType::of(object({field("a", int64), field("b", int64)})), Value::row({Value::int64(1)}), "P", false},
       "a default does not fit its supplied operation type"},
      {{DeclaredType::of(list(object({field("a", int64), field("b", int64)}))),
        Value::rows({{Value::int64(1), Value::int64(2)}, {Value::int64(1)}}), "P", false},
       "an object-list default has the wrong number of cells"},
      {{DeclaredType::of(object({field("a", int64, false, Value::null())})), std::nullopt, "P", false},
       "a: a null default requires optional"},
      {{DeclaredType::of(EdmType::of(EdmType::Kind::Byte)), Value::int64(300), "P", false},
       "300 is out of the range of Edm.Byte"},
      {{DeclaredType::of(EdmType::string()), Value::int64(1), "P", false}, "expected string, got int64"},
      {{DeclaredType::of(EdmType::decimal(5, 2)), dec("1.234"), "P", false},
       "a decimal exceeds its declared precision or scale (Scale(2))"},
      {{DeclaredType::of(EdmType::string()), Value::null(), "P", true}, std::nullopt},
  };
  // The shape is printed on failure because the cases have no names and mostly share the parameter
  // name P.
  for (const auto& c : cases) EXPECT_EQ(validate_parameter(c.param), c.error) << c.param.ty.shape().debug_string();
}

TEST(OperationDeclarations, CatalogResolutionNamesTheSetAndOperation) {
  auto set = entity_set::EntitySet::make("Items", velid_webdata_ir::source::BackendId{"b"});
  set.properties = {entity_set::Property::required("Id", EdmType::int64())};
  set.key = {"Id"};
  OperationBinding b;
  b.name = "F";
  b.declaration = DeclaredOp{};
  // A null default without optional is what validate_parameter refuses. Its message is expected
  // unchanged after the names of the set and the operation.
  b.declaration->params = {{DeclaredType::of(EdmType::string()), Value::null(), "p", false}};
  set.bindings.push_back(b);
  auto resolved = service_catalog::ServiceCatalog{}.with(set).resolve();
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().to_string(), "`Items` operation `F`: p: a null default requires optional");
}

}  // namespace
}  // namespace velid_webdata_catalog::binding
