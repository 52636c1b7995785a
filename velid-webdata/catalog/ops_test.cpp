/*
 * Checks which operations a set offers, under which names and with which parameter and result
 * shapes. The helpers build small sets, put them in a catalog, resolve it and flatten the result
 * of `declared` into strings, so a test compares one list and thereby also fixes the order. Shapes
 * are checked on `binding_shape` directly, without a catalog.
 */
#include "velid-webdata/catalog/ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velid_webdata_catalog::ops {
namespace {

using binding::BindingKind;
using binding::DeclaredOp;
using binding::DeclaredReturn;
using entity_set::EdmType;
using entity_set::Property;

// The smallest set with a key: one required Int64 property that is also the key. Tests change one
// aspect of it at a time, so a difference in the offered list comes from that change.
EntitySet keyed(const char* name) {
  EntitySet s = EntitySet::make(name, velid_webdata_ir::source::BackendId{"b"});
  s.properties = {Property::required("Id", EdmType::int64())};
  s.key = {"Id"};
  return s;
}

OperationBinding custom(const char* name, bool action) {
  OperationBinding b;
  b.name = name;
  b.kind = BindingKind::custom(action);
  return b;
}

// Encodes the `entity` flag in the name: "/e" when it is set, "/c" when it is not. That is why
// Validate can stand in a list twice, once for each form.
std::vector<std::string> names(const std::vector<Op>& ops) {
  std::vector<std::string> out;
  out.reserve(ops.size());
  for (const auto& op : ops) out.push_back(op.name + (op.entity ? "/e" : "/c"));
  return out;
}

// Goes through `resolve` because `declared` gets the resolved catalog and a set inside it, not the
// loose `EntitySet` values. The order of `sets` is kept, which the naming test relies on.
std::vector<std::string> offered(std::vector<EntitySet> sets, const char* which) {
  service_catalog::ServiceCatalog c;
  for (auto& s : sets) c.add(std::move(s));
  auto resolved = std::move(c).resolve();
  return names(declared(*resolved, *resolved->set(which)));
}

TEST(SetOperations, AKeyedSetOffersTheBuiltInsAndChangeKeyOnlyWhenKeysMayChange) {
  const std::vector<std::string> all = {"Validate/c", "Validate/e", "DeletePreview/e", "changeKey/e"};
  EXPECT_EQ(offered({keyed("Items")}, "Items"), all);
  const std::vector<std::string> fixed = {"Validate/c", "Validate/e", "DeletePreview/e"};
  // Three separate ways to fix the key, each tried alone: a computed key property, a read-only set
  // and a refused Update. Each drops changeKey and leaves the other three entries.
  EntitySet computed = keyed("Items");
  computed.writes.computed = {"Id"};
  EXPECT_EQ(offered({computed}, "Items"), fixed);
  EntitySet read_only = keyed("Items");
  read_only.read_only = "a view";
  EXPECT_EQ(offered({read_only}, "Items"), fixed);
  EntitySet no_updates = keyed("Items");
  no_updates.refusals = {{refusal::WriteKind::Update, "no"}};
  EXPECT_EQ(offered({no_updates}, "Items"), fixed);

  // Without a key the built-ins go, and so does the custom action Tidy. Only the binding left at
  // its default kind remains, offered as "Recent/c".
  EntitySet keyless = keyed("Log");
  keyless.key.clear();
  OperationBinding fetch;
  fetch.name = "Recent";
  keyless.bindings = {fetch, custom("Tidy", true)};
  EXPECT_EQ(offered({keyless}, "Log"), std::vector<std::string>{"Recent/c"});
}

TEST(SetOperations, BindingNamesAreMadeUniqueAcrossTheService) {
  EntitySet a = keyed("A");
  // Validate collides with the built-in, so the two customs become Validate_custom and
  // Validate_custom_. The names 9lives and a-b are missing from the expected list, while the
  // non-ASCII Größe2 is kept.
  a.bindings = {custom("Validate", false), custom("Validate", false), custom("Run", true),
                custom("9lives", true),    custom("a-b", true),       custom("Größe2", true)};
  EntitySet b = keyed("B");
  b.bindings = {custom("Run", true), custom("Run", false)};
  const std::vector<std::string> base = {"Validate/c", "Validate/e", "DeletePreview/e", "changeKey/e"};
  std::vector<std::string> in_a = base;
  for (const char* n : {"Validate_custom/c", "Validate_custom_/c", "Run/c", "Größe2/c"}) in_a.emplace_back(n);
  EXPECT_EQ(offered({b, a}, "A"), in_a);
  // Run keeps its name on both sets while the flags agree; the function
  // of the later set is renamed, since a name's function flag is global.
  std::vector<std::string> in_b = base;
  for (const char* n : {"Run/c", "Run_custom/c"}) in_b.emplace_back(n);
  EXPECT_EQ(offered({b, a}, "B"), in_b);
}

TEST(SetOperations, ShapesFollowTheDeclarationOrTheKind) {
  OperationBinding declared_op;
  declared_op.name = "F";
  declared_op.declaration = DeclaredOp{};
  // Parameter `a` carries no value and comes out required. Parameter `b` carries the value 1 and
  // comes out optional, although the last field is false for both. The encoded type of `a` is
  // expected to show as Edm.String.
  declared_op.declaration->params = {
      {binding::DeclaredType::of(EdmType::encoded({})), std::nullopt, "a", false},
      {binding::DeclaredType::of(EdmType::int32()), velid_webdata_ir::value::Value::int64(1), "b", false}};
  declared_op.declaration->returns = DeclaredReturn::of_scalar(EdmType::int32());
  declared_op.declaration->function = true;
  const BindingShape s = binding_shape(declared_op);
  ASSERT_EQ(s.params.size(), 2U);
  EXPECT_EQ(s.params[0].ty.name, "Edm.String");
  EXPECT_FALSE(s.params[0].optional);
  EXPECT_TRUE(s.params[1].optional);
  EXPECT_EQ(s.ret->name, "Edm.Int32");
  EXPECT_TRUE(s.function);

  // With no declaration the shape comes from the kind alone: Update yields an entity-bound
  // operation whose first parameter is Record and which returns an entity.
  OperationBinding update;
  update.kind.kind = BindingKind::Kind::Update;
  const BindingShape u = binding_shape(update);
  EXPECT_TRUE(u.entity);
  EXPECT_EQ(u.params.at(0).name, "Record");
  EXPECT_EQ(u.ret->kind, Ty::Kind::Entity);

  EntitySet files = keyed("Files");
  files.file_source = facts::FileSourceSpec{};
  const auto ops = offered({files}, "Files");
  const std::vector<std::string> file_ops = {"saveFile/c",          "renameFile/c",       "removeFile/c",
                                             "removeFileVersion/c", "listFileVersions/c", "getFileVersion/c",
                                             "hasFileVersion/c"};
  // The first four entries are the built-ins of a keyed, writable set, so the file operations
  // start at index 4. The same count makes index 5 below renameFile.
  EXPECT_EQ(std::vector<std::string>(ops.begin() + 4, ops.end()), file_ops);
  service_catalog::ServiceCatalog c;
  c.add(files);
  auto r = std::move(c).resolve();
  const auto all = declared(*r, *r->set("Files"));
  EXPECT_EQ(all.at(5).params.size(), 2U);  // renameFile: File and NewName only
}

}  // namespace
}  // namespace velid_webdata_catalog::ops
