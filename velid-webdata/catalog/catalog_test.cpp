/*
 * Pins how catalogs are configured, resolved and read, down to the exact wording of errors and
 * panics. Most tests build small sets with set_of and nav_to, change a field or two, and chain
 * them into a ServiceCatalog with `with`; they then resolve it and read by slot, or read it by
 * name without resolving. The later tests check the lookups of SetReads, SetWrites and EntitySet
 * directly on values they fill in by hand. Each test builds its own values, so none depends on
 * another having run.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/runtime/panic.h"
#include "velid-webdata/catalog/config.h"
#include "velid-webdata/catalog/facts.h"
#include "velid-webdata/catalog/service_catalog.h"

namespace velid_webdata_catalog {
namespace {

using config::ServiceConfig;
using entity_set::EdmType;
using entity_set::EntitySet;
using entity_set::Navigation;
using entity_set::Property;
using service_catalog::ServiceCatalog;
namespace ir = velid_webdata_ir;

// The smallest set the tests build on: one required Int64 property, Id, which is also the key.
// Tests that count columns or properties count Id too, so a property added here would shift
// numbers such as the 3 columns expected of source. The path `db` has to be repeated by a source
// lookup for the set to be found.
EntitySet set_of(const char* name) {
  EntitySet s = EntitySet::make(name, {"db"});
  s.properties = {Property::required("Id", EdmType::int64())};
  s.key = {"Id"};
  return s;
}

// Sets only the name and the target. A test that needs a link table assigns link itself, and
// target stays a plain name until resolve looks it up.
Navigation nav_to(const char* name, const char* target) {
  Navigation n;
  n.name = name;
  n.target = target;
  return n;
}

TEST(ServiceConfigTest, RootLosesEveryTrailingSlash) {
  // Only slashes at the end go: `/a/b/` keeps its leading one, while `///` is nothing but trailing
  // slashes and ends up empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tavric", "tavric"}, {"tavric/", "tavric"}, {"tavric//", "tavric"}, {"///", ""}, {"", ""}, {"/a/b/", "/a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ServiceConfig::make(in).root, out) << in;
}

// Each default is written out as a literal, so changing one in the config has to be repeated here
// on purpose.
TEST(ServiceConfigTest, Defaults) {
  const ServiceConfig c = ServiceConfig::make("tavric");
  EXPECT_EQ(c.page_size, 1000U);
  EXPECT_EQ(c.max_orderby_items, 128U);
  EXPECT_EQ(c.max_lambda_depth, 4U);
  EXPECT_EQ(c.emit_limit, 8192U);
  // 64 * 1024 * 1024.
  EXPECT_EQ(c.size_limit, 67108864U);
  EXPECT_TRUE(c.select_keys);
  EXPECT_FALSE(c.short_control_names);
  EXPECT_TRUE(c.refuse_unbounded);
  EXPECT_TRUE(c.type_names.empty());
  EXPECT_TRUE(c.context.empty());
  EXPECT_FALSE(c.user_source);
  EXPECT_EQ(c.collation, ir::collation::Collation::codepoint());
  const ir::exec::CostLimits& l = c.limits;
  EXPECT_EQ(l.budget, ir::exec::TimeSpan::seconds(60));
  EXPECT_EQ(l.backend_timeout, ir::exec::TimeSpan::seconds(30));
  EXPECT_EQ(l.residual_rows, 50000U);
  EXPECT_TRUE(l.backend_timeouts.empty());
  EXPECT_EQ(l.max_traverse_nodes, 50000U);
  EXPECT_EQ(l.max_traverse_rows, 50000U);
  EXPECT_EQ(l.max_in_set, 10000U);
  EXPECT_EQ(l.batch_operations, 1000U);
  EXPECT_EQ(l.max_insert_rows, 10000U);
  EXPECT_EQ(l.max_traverse_depth, 64U);
  EXPECT_EQ(l.max_expression_depth, 64U);
  EXPECT_EQ(l.max_plan_depth, 256U);
  EXPECT_EQ(l.expand_nesting, 8U);
  EXPECT_EQ(l.dependency_chain, 16U);
}

TEST(ServiceConfigTest, ContextValueIsTheFirstOfThatExactName) {
  config::RequestContext ctx;
  // Two entries share a name but differ in type, so that the duplicate rule can be seen.
  ctx.values = {{"tenant", ir::types::ScalarType::of(ir::types::ScalarType::Kind::String), std::nullopt},
                {"tenant", ir::types::ScalarType::of(ir::types::ScalarType::Kind::Int64), std::nullopt}};
  ASSERT_NE(ctx.value("tenant"), nullptr);
  // Compares addresses, not contents: the lookup must hand back the stored entry itself, and the
  // earlier of the two.
  EXPECT_EQ(ctx.value("tenant"), &ctx.values[0]);
  // Names are matched with case, so `Tenant` finds nothing and the answer is null.
  EXPECT_EQ(ctx.value("Tenant"), nullptr);
}

TEST(CatalogTest, ResolveRefusesTheFirstBrokenDeclaration) {
  struct Case {
    const char* what;
    ServiceCatalog catalog;
    std::string_view message;
  };
  auto orders = set_of("Orders");
  orders.navigations = {nav_to("Customer", "Customers")};
  auto linked = set_of("Orders");
  // The navigation targets its own set, so the target is found and the absent link table is the
  // only thing left to refuse.
  auto via = nav_to("Tags", "Orders");
  via.link = entity_set::LinkVia{{}, {}, "OrderTags", entity_set::kUnresolved};
  linked.navigations = {via};
  auto all = set_of("All");
  // Orders is present in the catalog this set is tried with, so the message has to name the second
  // member, Gone, and not the first.
  all.union_of = entity_set::UnionSpec{{{"Orders", entity_set::kUnresolved}, {"Gone", entity_set::kUnresolved}}};
  auto keyset_missing = set_of("S");
  // Seq is named as the ordering but never declared as a property.
  keyset_missing.reads.keyset = "Seq";
  auto keyset_int32 = set_of("S");
  keyset_int32.properties.push_back(Property::required("Seq", EdmType::int32()));
  keyset_int32.reads.keyset = "Seq";
  auto keyset_decimal = set_of("S");
  // A type with parameters, to show that the message carries the precision and scale and not just
  // the type's name.
  keyset_decimal.properties.push_back(Property::required("Seq", EdmType::decimal(18, 2)));
  keyset_decimal.reads.keyset = "Seq";
  auto keyset_nullable = set_of("S");
  // Property::make declares a nullable property where Property::required does not. The type is a
  // plain Int64, so nullability alone causes the refusal.
  keyset_nullable.properties.push_back(Property::make("Seq", EdmType::int64()));
  keyset_nullable.reads.keyset = "Seq";
  // The first failing set in list order wins, whatever comes later.
  auto later = set_of("Later");
  // Broken as well, with a message of its own, so the first case would fail if the last error were
  // reported instead of the first.
  later.navigations = {nav_to("X", "Nowhere")};
  Case cases[] = {
      {"target", ServiceCatalog{}.with(orders).with(later),
       "`Orders`: the navigation `Customer` targets `Customers`, which is not an entity set of the catalog"},
      {"link table", ServiceCatalog{}.with(linked),
       "`Orders`: the navigation `Tags` goes through the link table `OrderTags`, which is not an entity set of the "
       "catalog"},
      {"union member", ServiceCatalog{}.with(set_of("Orders")).with(all),
       "`All`: the union member `Gone` is not an entity set of the catalog"},
      {"keyset missing", ServiceCatalog{}.with(keyset_missing),
       "`S`: the keyset ordering `Seq` is not a property of the set"},
      {"keyset int32", ServiceCatalog{}.with(keyset_int32),
       "`S`: the keyset ordering `Seq` is Int32, and a keyset cursor is an Int64"},
      {"keyset decimal", ServiceCatalog{}.with(keyset_decimal),
       "`S`: the keyset ordering `Seq` is Decimal { precision: Some(18), scale: Some(2) }, and a keyset cursor is an "
       "Int64"},
      {"keyset nullable", ServiceCatalog{}.with(keyset_nullable),
       "`S`: the keyset ordering `Seq` is nullable, and a keyset cursor needs a value in every row"},
  };
  for (Case& c : cases) {
    // resolve is called on an rvalue, so the table cannot be const and each catalog is given up
    // here; only `what` and `message` are read afterwards.
    auto r = std::move(c.catalog).resolve();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
  }
  // No catalog in the table yields an Operation error, so its wording is checked on one built
  // directly.
  EXPECT_EQ(catalog_error::CatalogError::operation("S", "Run", "the parameter `x` has no type").to_string(),
            "`S` operation `Run`: the parameter `x` has no type");
}

TEST(CatalogTest, ResolveNumbersSetsAndTurnsNamesIntoSlots) {
  auto orders = set_of("Orders");
  // Customers comes after Orders in the list below, so a navigation must be able to refer to a set
  // that is added later.
  orders.navigations = {nav_to("Customer", "Customers")};
  auto via = nav_to("Tags", "Tags");
  via.link = entity_set::LinkVia{{}, {}, "OrderTags", entity_set::kUnresolved};
  orders.navigations.push_back(via);
  auto all = set_of("All");
  all.union_of = entity_set::UnionSpec{{{"Customers", entity_set::kUnresolved}}};
  // 4294967295 is the largest 32-bit unsigned value; a set holds it as its slot until a catalog is
  // resolved.
  EXPECT_EQ(orders.slot, 4294967295U);
  // Slots follow the order of the list: Orders is 0, Customers 1, Tags 2, OrderTags 3 and All 4.
  // The checks on get(0) and get(4) rely on that order.
  auto r = ServiceCatalog{}
               .with(orders)
               .with(set_of("Customers"))
               .with(set_of("Tags"))
               .with(set_of("OrderTags"))
               .with(all)
               .resolve();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->resolved());
  EXPECT_EQ(r->get(0).name.view(), "Orders");
  EXPECT_EQ(r->get(4).id(), 4U);
  const auto& navs = r->get(0).navigations;
  // The four lookups below take the declaration itself, not a name: after resolve a navigation, a
  // link and a union member each lead to their set.
  EXPECT_EQ(r->target(navs[0]).name.view(), "Customers");
  EXPECT_EQ(r->target(navs[1]).name.view(), "Tags");
  EXPECT_EQ(r->link_table(*navs[1].link).name.view(), "OrderTags");
  EXPECT_EQ(r->member(r->get(4).union_of->members[0]).name.view(), "Customers");
  // Resolving again changes nothing; adding a set makes it unresolved.
  auto again = std::move(*r).resolve();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->resolved());
  // One more set could bring names nobody has looked up, so a grown catalog has to go through
  // resolve again before it is read by slot.
  auto grown = std::move(*again).with(set_of("More"));
  EXPECT_FALSE(grown.resolved());
}

TEST(CatalogTest, WithReplacesASameNamedSetAtTheEnd) {
  auto first = set_of("A");
  auto second = set_of("A");
  second.properties.push_back(Property::make("Extra", EdmType::string()));
  const ServiceCatalog c = ServiceCatalog{}.with(first).with(set_of("B")).with(second);
  // Adding A, B and then A again leaves B, A: the old A is dropped and the new one goes to the
  // end. Replacing a set therefore moves the others forward, and with them the slots a later
  // resolve hands out.
  ASSERT_EQ(c.sets().size(), 2U);
  EXPECT_EQ(c.sets()[0].name.view(), "B");
  // Id and Extra: the set that stayed is the second A, not the first.
  EXPECT_EQ(c.sets()[1].properties.size(), 2U);
  EXPECT_NE(c.set("A"), nullptr);  // by name works unresolved
}

// The panic text of `f`, or empty when it returns.
template <typename F>
std::string panic_of(F f) {
  // Must be alive while `f` runs, so it is declared before the try block. Only a Panic is turned
  // into text; an exception of another type passes through and fails the test.
  platform::runtime::internal::PanicCatchScope caught;
  try {
    f();
  } catch (const platform::runtime::Panic& p) {
    return p.text();
  }
  return {};
}

TEST(CatalogTest, ReadingBySlotBeforeResolveIsFatal) {
  const ServiceCatalog c = ServiceCatalog{}.with(set_of("A"));
  // The set does exist at position 0, but a read by slot is refused until resolve has run.
  EXPECT_EQ(panic_of([&] { (void)c.get(0); }), "the catalog is read by slot before ServiceCatalog::resolve");
  // A set that was never part of a resolved catalog has no slot to return, which is a separate
  // panic from the one above.
  EXPECT_EQ(panic_of([] { (void)set_of("A").id(); }), "EntitySet::id of a set outside a resolved catalog");
  auto r = ServiceCatalog{}.with(set_of("A")).resolve();
  ASSERT_TRUE(r);
  // One set means slot 0 is the only valid one, so 1 is the first slot past the end.
  EXPECT_EQ(panic_of([&] { (void)r->get(1); }), "the catalog has no set at slot 1");
  // The counterpart of the checks above: a valid read returns normally, which panic_of reports as
  // empty text.
  EXPECT_EQ(panic_of([&] { (void)r->get(0); }), "");
}

TEST(CatalogTest, SourceGivesColumnsKeysAndAStoredEtagLast) {
  auto a = set_of("A");
  a.properties.push_back(Property::make("Name", EdmType::string()));
  // A stored ETag is a column of the table in its own right, so it is added after the declared
  // ones: Id, Name, $etag, three in all.
  a.etag = entity_set::EtagSource{entity_set::EtagSource::Kind::Stored, {}, {}};
  auto b = set_of("B");
  // This kind is worked out from columns the set already has, so B keeps its single column, as
  // checked further down.
  b.etag = entity_set::EtagSource{entity_set::EtagSource::Kind::Columns, {"Id"}, {}};
  b.collations.entries = {{"Id", {"de", 0, 0}}};
  // The collation given here is the catalog's fallback for text columns that have no entry of
  // their own.
  const ServiceCatalog c = ServiceCatalog{}.with(a).with(b).with_collation(
      ir::collation::Collation::codepoint(ir::collation::CaseMode::Insensitive));
  const auto info = c.source({"A", {"db"}});
  ASSERT_TRUE(info);
  ASSERT_EQ(info->columns.size(), 3U);
  EXPECT_EQ(info->columns[2].name.view(), "$etag");
  EXPECT_TRUE(info->columns[2].nullable);
  EXPECT_FALSE(info->columns[0].collation);  // Int64: no collation
  // Name has no collation entry, so it takes the catalog's fallback, case mode included.
  EXPECT_EQ(info->columns[1].collation, ir::collation::Collation::codepoint(ir::collation::CaseMode::Insensitive));
  ASSERT_EQ(info->keys.size(), 1U);
  EXPECT_EQ(info->keys[0].view(), "Id");
  EXPECT_EQ(c.source({"B", {"db"}})->columns.size(), 1U);
  // The set name matches but the path does not, and a source is found only when both do.
  EXPECT_FALSE(c.source({"A", {"other"}}));
}

TEST(CatalogTest, AnOpenPolicyIsNoPolicy) {
  velid_webdata_rewrite::policy::EntityPolicy open;
  // Checked first because the lookups below prove nothing unless a default policy really is open.
  ASSERT_TRUE(open.is_open());
  const ServiceCatalog c = ServiceCatalog{}.with(set_of("A")).with_policy("A", open);
  // An open policy reads back just like an absent one, by set name and by table, so code that gets
  // null need not ask which of the two it was.
  EXPECT_EQ(c.policy_of("A"), nullptr);
  EXPECT_EQ(c.policy({"A", {"db"}}), nullptr);
  EXPECT_TRUE(c.viewable_of("A").empty());
}

TEST(FactsTest, HashHexMatchesPythonHashlib) {
  struct Case {
    std::string_view input;
    std::string_view algorithm;
    std::optional<std::string_view> hex;
  };
  // Algorithm names are matched exactly. `SHA`, `SHA1` and `SHA-1` all give the same digest, but
  // `sha-256`, `SHA256` and `md5` give no result at all rather than a near match. Digests are
  // lower-case hex, and empty input still has one.
  const Case cases[] = {
      {"abc", "MD5", "900150983cd24fb0d6963f7d28e17f72"},
      {"abc", "SHA", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abc", "SHA1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abc", "SHA-1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abc", "SHA-256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "SHA-256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "SHA-512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
       "0e2a9ac94fa54ca49f"},
      {"", "sha-256", std::nullopt},
      {"abc", "SHA256", std::nullopt},
      {"abc", "md5", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = facts::hash_hex(c.input, c.algorithm);
    // A refused name has to give an empty optional, which is not the same as an empty string.
    if (c.hex) {
      EXPECT_EQ(got, std::string(*c.hex)) << c.algorithm;
    } else {
      EXPECT_FALSE(got) << c.algorithm;
    }
  }
}

TEST(FactsTest, SetReadsLookups) {
  facts::SetReads r;
  // The list names exceptions, so with nothing in it even an undeclared property counts as
  // filterable.
  EXPECT_TRUE(r.is_filterable("Anything"));
  EXPECT_EQ(r.keyset_page, 1000U);
  r.not_filterable = {"Secret"};
  r.refused = {refusal::QueryOption::Skip};
  // The middle joiner is left out on purpose: the third must still be found in its own place.
  r.joiners = {{"Lines", {"a", std::nullopt, "c"}}};
  EXPECT_FALSE(r.is_filterable("Secret"));
  EXPECT_TRUE(r.is_filterable("Name"));
  EXPECT_EQ(r.joiners_of("Lines").third, "c");
  // A navigation without an entry gets the default Joiners, not an error.
  EXPECT_EQ(r.joiners_of("Other"), facts::Joiners{});
  // check gives a refusal for a listed option and nothing for the rest, so an empty result means
  // go on. The set name passed in is only used for the message.
  const auto refused = r.check("S", refusal::QueryOption::Skip);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "`S` does not take $skip (Capabilities.SkipSupported is false)");
  EXPECT_FALSE(r.check("S", refusal::QueryOption::Filter));
}

TEST(FactsTest, SetWritesLookups) {
  facts::SetWrites w;
  EXPECT_TRUE(w.default_of("Qty").is_null());  // the null value, not an absence
  w.defaults = {{"Qty", ir::value::Value::int64(1)}};
  EXPECT_EQ(w.default_of("Qty").as_int64(), 1);
  // Each entry is a text, a property and an optional rule. The entry without a rule comes first on
  // purpose, so that list order alone would give the wrong answer below.
  w.messages = {{"no rule", "Name", std::nullopt}, {"too long", "Name", "max"}, {"other", "Code", "max"}};
  const std::vector<std::string> rules = {"min", "max"};
  // The first rule has no message of its own; the second has.
  EXPECT_EQ(w.error_message_on("Name", rules), "too long");
  // With no rules to match, the entry without a rule answers for the property.
  EXPECT_EQ(w.error_message_on("Name", {}), "no rule");
  // Code has a message for `max` only, and there is no entry without a rule to fall back on.
  EXPECT_FALSE(w.error_message_on("Code", {}));
  EXPECT_EQ(w.file_too_large_message("a.png", 12, 10), "Size of 'a.png' (12) exceeded maximum allowed file size of 10");
  // Placeholders are replaced wherever they stand and as often as they occur. With a size of 12
  // and a limit of 10 this gives `10 < 12, and 10 again`, whatever the order of the arguments.
  w.file_too_large = "${maxFileSize} < ${uploadedFileSize}, and ${maxFileSize} again";
  EXPECT_EQ(w.file_too_large_message("a", 12, 10), "10 < 12, and 10 again");
  // A text without placeholders comes back unchanged.
  w.file_too_large = "plain";
  EXPECT_EQ(w.file_too_large_message("a", 12, 10), "plain");
  w.computed = {"Stamp"};
  w.max_lengths = {{"Name", 40}};
  w.hashes = {{"Secret", "SHA-256"}};
  EXPECT_TRUE(w.is_computed("Stamp"));
  EXPECT_FALSE(w.is_computed("Name"));
  EXPECT_EQ(w.max_length_of("Name"), 40U);
  // Stamp is listed as computed but has no length entry, and the two lists are independent.
  EXPECT_FALSE(w.max_length_of("Stamp"));
  EXPECT_EQ(w.hash_of("Secret"), "SHA-256");
}

TEST(EntitySetTest, TextCollationAndTokenColumns) {
  auto s = set_of("S");
  s.properties.push_back(Property::make("Name", EdmType::string()));
  s.properties.push_back(Property::make("Code", EdmType::string()));
  // Id gets an entry as well, although it is an Int64, to show that an entry does not turn a
  // number into text.
  s.collations.entries = {{"Name", {"de", 0, 0}}, {"Id", {"de", 0, 0}}};
  const auto fallback = ir::collation::Collation::codepoint(ir::collation::CaseMode::Insensitive);
  // The set's own entry wins over the fallback entirely: the result is case sensitive although the
  // fallback is not.
  EXPECT_EQ(s.text_collation("Name", fallback), ir::collation::named("de", ir::collation::CaseMode::Sensitive));
  EXPECT_EQ(s.text_collation("Code", fallback), fallback);
  // Neither a non-text property nor an undeclared one has a text collation, so the fallback is not
  // handed out for them.
  EXPECT_FALSE(s.text_collation("Id", fallback));
  EXPECT_FALSE(s.text_collation("Nope", fallback));
  EXPECT_FALSE(s.token_columns());
  // StoredWith keeps its token in the same `$etag` column, so callers see one token column whose
  // name does not depend on `v`.
  s.etag = entity_set::EtagSource{entity_set::EtagSource::Kind::StoredWith, {}, "v"};
  EXPECT_EQ(s.token_columns(), std::vector<std::string>{"$etag"});
  EXPECT_TRUE(s.is_key("Id"));
  EXPECT_FALSE(s.is_key("Name"));
}

// Labels, ETag properties and the write refusals a set's declarations give.
TEST(EntitySetTest, LabelsTokensAndWriteRefusals) {
  using refusal::Method;
  using refusal::WriteKind;
  auto s = set_of("S");
  s.properties.push_back(Property::make("Name", EdmType::string()));
  s.properties.back().label = "Full name";
  EXPECT_EQ(s.label("Name"), "Full name");
  // Id is declared without a label and Nope is not declared; both give an empty result.
  EXPECT_FALSE(s.label("Id"));
  EXPECT_FALSE(s.label("Nope"));

  EXPECT_FALSE(s.token_property("$etag"));
  s.etag = entity_set::EtagSource{entity_set::EtagSource::Kind::Columns, {"Name"}, {}};
  EXPECT_FALSE(s.token_property("$etag"));  // a list of columns has no "$etag"
  // An ETag made from columns is enough to demand If-Match; it need not be stored.
  EXPECT_TRUE(s.requires_if_match());
  s.etag = entity_set::EtagSource{entity_set::EtagSource::Kind::Stored, {}, {}};
  // With a stored ETag the property is made up on request: a nullable string that is not among the
  // declared properties.
  const auto tag = s.token_property("$etag");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->name.view(), "$etag");
  EXPECT_TRUE(tag->nullable);
  EXPECT_EQ(tag->ty, EdmType::string());
  // Any other name leads to the declared property, label included.
  EXPECT_EQ(s.token_property("Name")->label, "Full name");

  // With true the list covers the methods that change or remove an existing row, with false the
  // one that inserts; Get is in both.
  EXPECT_EQ(s.allowed_methods(true), (std::vector<Method>{Method::Get, Method::Patch, Method::Put, Method::Delete}));
  EXPECT_EQ(s.allowed_methods(false), (std::vector<Method>{Method::Get, Method::Post}));
  // Two texts for the same kind, to show that the first one is used.
  s.refusals = {{WriteKind::Update, "updates are the source's"}, {WriteKind::Update, "second"}};
  // One refused kind, Update, takes away both Patch and Put.
  EXPECT_EQ(s.allowed_methods(true), (std::vector<Method>{Method::Get, Method::Delete}));
  EXPECT_EQ(s.write_refusal(WriteKind::Update), "updates are the source's");
  EXPECT_EQ(s.check_write(WriteKind::Update), refusal::Refusal{refusal::Invalid{"updates are the source's"}});
  EXPECT_FALSE(s.check_write(WriteKind::Delete));
  // Updates are refused but deletes are still taken, so the precondition stays.
  EXPECT_TRUE(s.requires_if_match());
  s.refusals.emplace_back(WriteKind::Delete, "kept forever");
  EXPECT_FALSE(s.requires_if_match());  // an ETag, but neither updates nor deletes are taken
  // Updates and deletes are both refused by now, so Get is the only method left to name in the
  // answer.
  EXPECT_EQ(s.refused("no", true), (refusal::Refusal{refusal::NotAllowed{{Method::Get}, "no"}}));

  // A union refuses every write with its own text; its refusal list still answers.
  s.union_of = entity_set::UnionSpec{};
  EXPECT_EQ(s.read_only_reason(), "`S` is a union of other sets and is read-only");
  // No entry in the list mentions Insert; the text comes from the set being a union.
  EXPECT_EQ(s.write_refusal(WriteKind::Insert), "`S` is a union of other sets and is read-only");
  EXPECT_EQ(s.refuses(WriteKind::Delete), "kept forever");
  EXPECT_EQ(s.allowed_methods(false), std::vector<Method>{Method::Get});
  // Cleared first, so that `a view` below can only come from read_only.
  s.union_of.reset();
  s.read_only = "a view";
  EXPECT_EQ(s.allowed_methods(true), std::vector<Method>{Method::Get});
  EXPECT_EQ(s.write_refusal(WriteKind::Insert), "a view");
}

// An encoded property is published as Edm.String and stored as its codec's
// integer: its column is that integer, and it has no text collation.
TEST(EntitySetTest, EncodedTypesCarryTheirCodec) {
  const auto padded = EdmType::encoded(codec::Codec::padded(codec::Stored::Int64, 6));
  const auto wide = EdmType::encoded(codec::Codec::decimal(codec::Stored::UInt128));
  // The quote inside the tag is there to show that debug_name escapes it.
  const auto global = EdmType::encoded(codec::Codec::global_id(*codec::Tag::of("Or\"ders")));
  EXPECT_EQ(padded.name(), "Edm.String");
  EXPECT_EQ(padded.column_type(), ir::types::Type::of(ir::types::ScalarType::Kind::Int64));
  EXPECT_EQ(wide.column_type(), ir::types::Type::of(ir::types::ScalarType::Kind::UInt128));
  EXPECT_EQ(padded.debug_name(), "Encoded(Codec { stored: Int64, form: Padded(6) })");
  EXPECT_EQ(wide.debug_name(), "Encoded(Codec { stored: UInt128, form: Decimal })");
  EXPECT_EQ(global.debug_name(), R"(Encoded(Codec { stored: Int64, form: GlobalId("Or\"ders") }))");
  // The width is part of the type, so six and seven digits are two different types.
  EXPECT_NE(padded, EdmType::encoded(codec::Codec::padded(codec::Stored::Int64, 7)));

  auto s = set_of("S");
  // The set's second property, published as text but stored as an integer; the collation entry on
  // the next line must have no effect on it.
  s.properties.push_back(Property::required("Ref", padded));
  s.collations.entries = {{"Ref", {"de", 0, 0}}};
  EXPECT_FALSE(s.text_collation("Ref", ir::collation::Collation::codepoint(ir::collation::CaseMode::Sensitive)));
  const auto cols = ServiceCatalog{}.with(s).columns(s);
  ASSERT_EQ(cols.size(), 2U);
  // The column carries the codec's stored type, not the string that clients see.
  EXPECT_EQ(cols[1].type, ir::types::Type::of(ir::types::ScalarType::Kind::Int64));

  // A keyset cursor must be a plain Int64, not an encoded one.
  s.reads.keyset = "Ref";
  auto refused = ServiceCatalog{}.with(s).resolve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "`S`: the keyset ordering `Ref` is Encoded(Codec { stored: Int64, form: Padded(6) }), and a keyset cursor "
            "is an Int64");
}

}  // namespace
}  // namespace velid_webdata_catalog
