/*
 * Policies are built by hand and run through decide() with a caller and an operation, and the
 * outcome is checked either as a refusal text or as the parts of a Decision: row restrictions,
 * hidden fields, unwritable fields and permitted values. PolicyTest holds a schema with the one
 * set Orders and the helper run(); CatalogTest adds a fake catalog for the checks that look beyond
 * one policy, namely read gates and fields derived from other sets. GoogleTest builds a fresh
 * fixture per test, so a policy edited step by step inside a test affects only the checks after it
 * in that test.
 */
#include "velid-webdata/rewrite/policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "velid-webdata/rewrite/testing/fakes.h"

namespace velid_webdata_rewrite::policy {
namespace {

using ir::collation::CaseMode;
using ir::collation::Collation;
using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;
using testing::set_ref;

// A null subject leaves the principal without one, so caller(nullptr) stands for an anonymous
// caller.
ir::exec::Principal caller(const char* subject, std::set<SharedStr> roles = {}) {
  ir::exec::Principal p;
  if (subject != nullptr) p.subject = SharedStr(subject);
  p.roles = std::move(roles);
  return p;
}

struct PolicyTest : ::testing::Test {
  testing::FakeSchema schema;
  SourceRef orders = set_ref("Orders");
  void SetUp() override {
    // The column types matter to the tests: OwnerId and OwnerNo give an owner rule a string and an
    // integer column to compare with, while Issuer and ExactIssuer differ only in whether their
    // collation ignores case.
    schema.sets[orders] = {
        {ColumnDecl::make("Id", Type::of(ScalarType::Kind::Int64)),
         ColumnDecl::make("OwnerId", Type::of(ScalarType::Kind::String)),
         ColumnDecl::make("OwnerNo", Type::of(ScalarType::Kind::Int64)),
         ColumnDecl::with_collation(ColumnDecl::make("Issuer", Type::of(ScalarType::Kind::String)),
                                    Collation::codepoint(CaseMode::Insensitive)),
         ColumnDecl::with_collation(ColumnDecl::make("ExactIssuer", Type::of(ScalarType::Kind::String)),
                                    Collation::codepoint()),
         ColumnDecl::make("Cost", Type::of(ScalarType::Kind::Int64)),
         ColumnDecl::make("Note", Type::of(ScalarType::Kind::String))},
        {"Id"}};
  }
  Result<Decision> run(const EntityPolicy& p, Operation op, const Context& ctx) {
    return decide(p, orders, op, ctx, schema);
  }
};

TEST_F(PolicyTest, AccessRules) {
  EntityPolicy locked;
  locked.fetch.locked = true;
  locked.fetch.roles = {"admin"};
  // The caller holds the listed role and is still refused, so a lock outranks the roles beside it.
  const auto every_role = run(locked, Operation::Fetch, Context::make(caller("u", {"admin", "x", "y"})));
  ASSERT_FALSE(every_role);
  EXPECT_EQ(every_role.error().text(), "the caller may not read `Orders`");

  EntityPolicy roles;
  roles.add.roles = {"clerk"};
  // This principal has the right role but no subject. It is refused, while the same role on caller
  // "u" passes: a role rule also needs an identified caller.
  ir::exec::Principal anonymous_clerk;
  anonymous_clerk.roles = {"clerk"};
  const auto anon = run(roles, Operation::Add, Context::make(anonymous_clerk));
  ASSERT_FALSE(anon);
  EXPECT_EQ(anon.error().text(), "the caller may not insert into `Orders`");
  EXPECT_TRUE(run(roles, Operation::Add, Context::make(caller("u", {"clerk"}))));

  EXPECT_TRUE(EntityPolicy{}.is_open());
  EXPECT_FALSE(roles.is_open());
  // An open policy admits even an anonymous caller, and its decision carries nothing to enforce.
  EXPECT_TRUE(run(EntityPolicy{}, Operation::Remove, Context::make(caller(nullptr)))->empty());
}

TEST_F(PolicyTest, UndeclaredOperationIsRefusedAndLogged) {
  auto recorder = std::make_shared<platform::log::testing::RecordingReceiver>();
  // The receiver is global to the process, so reset_global() has to follow once the runs are done;
  // otherwise later tests would log into this recorder. The filter admits debug, the level at
  // which the refusal is logged.
  platform::log::testing::replace_global(recorder,
                                         platform::log::Filter::parse("velid_webdata_rewrite::policy=debug").value());
  EntityPolicy p;
  p.undeclared = {Operation::Update};
  // Update is undeclared for direct use, but this binding names it for the operation "approve",
  // with an empty Access that asks nothing of the caller.
  p.bindings.push_back({"approve", Operation::Update, Access{}, std::nullopt});
  const auto refused = run(p, Operation::Update, Context::make(caller("u")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PolicyError::Kind::Refused);
  EXPECT_EQ(refused.error().text(), "the caller may not update `Orders`");

  Context through = Context::make(caller("u"));
  // The target has to name the set and the operation being decided; here both match the binding,
  // so the update refused above now passes.
  through.named_op = NamedOp{SharedStr("approve"), NamedOp::Target{"Orders", Operation::Update}};
  EXPECT_TRUE(run(p, Operation::Update, through));
  platform::log::testing::reset_global();

  const auto events = recorder->events();
  // Two decisions ran and one event is expected: the refusal is logged, the admitted update
  // through "approve" is not.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, platform::log::Level::debug);
  EXPECT_EQ(events[0].target, "velid_webdata_rewrite::policy");
  EXPECT_EQ(events[0].payload,
            "refused: no rule declares who may run this operation set=\"Orders\" operation=\"update\"");
}

TEST_F(PolicyTest, WriteBypassEmptiesWritesOnly) {
  EntityPolicy p;
  p.fetch.locked = true;
  p.add.locked = true;
  p.update.locked = true;
  p.remove.locked = true;
  // An owner rule joins the locks so that the empty decisions below show both being lifted, not
  // just the locks.
  p.owners.push_back({"OwnerId", std::nullopt, {}, false, false});
  Context ctx = Context::make(caller("u"));
  ctx.facts.write_bypass = SharedStr("import");
  for (Operation op : {Operation::Add, Operation::Update, Operation::Remove}) {
    const auto d = run(p, op, ctx);
    ASSERT_TRUE(d) << name(op);
    EXPECT_TRUE(d->empty());
  }
  // The bypass covers the three writes only; the locked fetch is refused as before.
  EXPECT_FALSE(run(p, Operation::Fetch, ctx));
}

TEST_F(PolicyTest, OwnerValuesFollowTheColumnType) {
  EntityPolicy p;
  p.owners.push_back({"OwnerNo", std::nullopt, {}, false, false});
  struct Row {
    const char* subject;
    std::vector<Value> values;
  };
  // The subject is text and OwnerNo is an Int64, so it is trimmed and parsed. "abc" and "+" are no
  // numbers, and 9223372036854775808 is one above the largest Int64, so all three yield no value;
  // the same digits with a minus sign are exactly INT64_MIN and fit.
  const std::vector<Row> rows = {{" 42 ", {Value::int64(42)}},
                                 {"-7", {Value::int64(-7)}},
                                 {"abc", {}},
                                 {"+", {}},
                                 {"9223372036854775808", {}},
                                 {"-9223372036854775808", {Value::int64(INT64_MIN)}}};
  for (const Row& r : rows) {
    const auto d = run(p, Operation::Fetch, Context::make(caller(r.subject)));
    ASSERT_TRUE(d) << r.subject;
    // The restriction must remain even when no value could be parsed. With no values and or_null
    // false it becomes the literal false, which lets no row through; a dropped restriction would
    // leave the read unfiltered.
    ASSERT_EQ(d->restrictions.size(), 1U);
    EXPECT_EQ(d->restrictions[0].values, r.values) << r.subject;
    EXPECT_FALSE(d->restrictions[0].or_null);
  }
}

TEST_F(PolicyTest, IssuerRestrictionsFollowTheCollation) {
  EntityPolicy p;
  p.owners.push_back({"OwnerId", SharedStr("Issuer"), {}, false, false});
  ir::exec::Principal who = caller("u");
  who.issuer = SharedStr("https://idp");
  auto d = run(p, Operation::Fetch, Context::make(who));
  ASSERT_TRUE(d);
  // Issuer ignores case, so it is compared twice, once under its own collation and once by exact
  // code point, and the owner column makes three. As restrictions are joined by a conjunction, an
  // issuer differing only in case does not pass.
  ASSERT_EQ(d->restrictions.size(), 3U);
  EXPECT_EQ(d->restrictions[0].column.view(), "Issuer");
  EXPECT_EQ(d->restrictions[0].collation, Collation::codepoint(CaseMode::Insensitive));
  EXPECT_EQ(d->restrictions[1].column.view(), "Issuer");
  EXPECT_EQ(d->restrictions[1].collation, Collation::codepoint());
  EXPECT_EQ(d->restrictions[2].column.view(), "OwnerId");

  // This column already compares exactly, so one issuer comparison is enough: one for the issuer
  // and one for the owner.
  p.owners[0].issuer_property = SharedStr("ExactIssuer");
  d = run(p, Operation::Fetch, Context::make(who));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->restrictions.size(), 2U);

  // Id exists but is an Int64, whereas Nope does not exist at all; the two mistakes have their own
  // texts.
  p.owners[0].issuer_property = SharedStr("Id");
  EXPECT_EQ(run(p, Operation::Fetch, Context::make(who)).error().text(), "the issuer owner property must be a string");
  p.owners[0].issuer_property = SharedStr("Nope");
  EXPECT_EQ(run(p, Operation::Fetch, Context::make(who)).error().text(),
            "`Orders`: issuer owner property `Nope` is missing");
  // The whole rule is replaced, issuer property included, so the missing owner column alone causes
  // the error. Its kind is Unsupported, which keeps a faulty policy apart from a refused caller.
  p.owners[0] = Ownership{"Absent", std::nullopt, {}, false, false};
  const auto missing = run(p, Operation::Fetch, Context::make(who));
  EXPECT_EQ(missing.error().kind, PolicyError::Kind::Unsupported);
  EXPECT_EQ(missing.error().text(), "`Orders`: the owner field `Absent` is not a column of the set");
}

TEST_F(PolicyTest, OwnershipByOperation) {
  EntityPolicy p;
  p.owners.push_back({"OwnerId", std::nullopt, {"auditor"}, true, true});
  // An insert has no existing rows to restrict, and the owner column is not marked unwritable for
  // it either.
  const auto add = run(p, Operation::Add, Context::make(caller("u")));
  ASSERT_TRUE(add);
  EXPECT_TRUE(add->restrictions.empty());
  EXPECT_TRUE(add->unwritable.empty());

  const auto upd = run(p, Operation::Update, Context::make(caller("u", {"auditor"})));
  ASSERT_TRUE(upd);
  EXPECT_TRUE(upd->restrictions[0].or_null);
  EXPECT_EQ(upd->unwritable.at("OwnerId").view(), "it names the row's owner");
  // The owner column is listed as unwritable, yet the permitted values are exceptions to that: the
  // caller's own id, and null because unowned_writable is on.
  EXPECT_EQ(upd->permitted.at("OwnerId"), (std::vector<Value>{Value::string("u"), Value::null()}));

  // With this flag off, fetch still admits rows without an owner but remove does not, so reading
  // and writing unowned rows are controlled separately.
  p.owners[0].unowned_writable = false;
  const auto fetch = run(p, Operation::Fetch, Context::make(caller("u")));
  EXPECT_TRUE(fetch->restrictions[0].or_null);
  const auto remove = run(p, Operation::Remove, Context::make(caller("u")));
  EXPECT_FALSE(remove->restrictions[0].or_null);

  // exact_owner adds a second restriction for a caller with a subject; an anonymous caller keeps
  // just the one.
  p.exact_owner = true;
  EXPECT_EQ(run(p, Operation::Fetch, Context::make(caller("u")))->restrictions.size(), 2U);
  EXPECT_EQ(run(p, Operation::Fetch, Context::make(caller(nullptr)))->restrictions.size(), 1U);
}

TEST_F(PolicyTest, FieldsComeOutSortedWithTheirReasons) {
  EntityPolicy p;
  FieldPolicy hide;
  hide.read.roles = {"boss"};
  // Note goes in before Cost, while the decision is expected to list Cost first.
  p.fields["Note"] = hide;
  p.fields["Cost"] = hide;
  FieldPolicy locked;
  locked.update.locked = true;
  p.fields["Id"] = locked;
  FieldPolicy gated;
  // The gate wants the caller to be "other" and the caller is "u", so it fails. Its reason differs
  // from that of a lock. A is no column of the Orders fixture, but the decision lists it all the
  // same.
  gated.gates.update =
      Gate::compare(gate::Subject::of(gate::Subject::Kind::Caller), gate::Comparison::Eq, Value::string("other"));
  p.fields["A"] = gated;
  const auto d = run(p, Operation::Update, Context::make(caller("u")));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::vector<SharedStr>(d->hidden.begin(), d->hidden.end()), (std::vector<SharedStr>{"Cost", "Note"}));
  EXPECT_EQ(d->unwritable.at("Id").view(), "it is locked");
  EXPECT_EQ(d->unwritable.at("A").view(), "the caller lacks the access it requires");
  EXPECT_EQ(d->unwritable.begin()->first.view(), "A");

  // The error names the first refused field in the order of the write: Note is hidden but
  // writable, so it is passed over, and Id is reported although A sorts before it.
  const auto failing = check_write(orders, *d, {"Note", "Id", "A"}, false);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "the field `Id` of `Orders` may not be written: it is locked");
  // With true as the last argument the refused fields are returned in the order given, instead of
  // failing the write.
  EXPECT_EQ(*check_write(orders, *d, {"Id", "A"}, true), (std::vector<SharedStr>{"Id", "A"}));

  // Value equality is supplied by the one asking, and refusal() uses it to compare the written
  // value with the permitted ones.
  const auto equal = [](const Value& a, const Value& b) { return a == b; };
  Decision owner;
  owner.unwritable["OwnerId"] = "it names the row's owner";
  owner.permitted["OwnerId"] = {Value::string("u")};
  // Writing the permitted "u" gives no refusal, "v" gives the stored reason, and Note, which has
  // no entry, accepts any value.
  EXPECT_FALSE(owner.refusal("OwnerId", Value::string("u"), equal));
  EXPECT_EQ(owner.refusal("OwnerId", Value::string("v"), equal), SharedStr("it names the row's owner"));
  EXPECT_FALSE(owner.refusal("Note", Value::string("v"), equal));
}

TEST_F(PolicyTest, GatesAndBindings) {
  // Both gates compare the caller with a fixed string; for caller "u" the first fails and the
  // second holds.
  auto no = Gate::compare(gate::Subject::of(gate::Subject::Kind::Caller), gate::Comparison::Eq, Value::string("x"));
  auto yes = Gate::compare(gate::Subject::of(gate::Subject::Kind::Caller), gate::Comparison::Eq, Value::string("u"));
  EntityPolicy p;
  p.gates = {{Operation::Fetch, yes}, {Operation::Fetch, no}};
  EXPECT_TRUE(run(p, Operation::Fetch, Context::make(caller("u"))));  // only the first entry counts
  p.gates = {{Operation::Update, no}};
  EXPECT_FALSE(run(p, Operation::Update, Context::make(caller("u"))));
  p.bindings.push_back({"approve", Operation::Update, Access{}, std::nullopt});
  // The update just refused by the failing gate passes when it comes through "approve", because
  // the binding's entry takes the place of the policy's own gates.
  Context through = Context::make(caller("u"));
  through.named_op = NamedOp{SharedStr("approve"), NamedOp::Target{"Orders", Operation::Update}};
  EXPECT_TRUE(run(p, Operation::Update, through));  // a binding entry without gate has no gate
}

// SetUp registers only Orders in the schema; Lines and Secret are bare references used as sources
// of derived fields.
struct CatalogTest : PolicyTest {
  testing::FakeCatalog catalog;
  SourceRef lines = set_ref("Lines");
  SourceRef secret = set_ref("Secret");
};

TEST_F(CatalogTest, ReadGatesByBinding) {
  auto plain = std::make_shared<testing::FakeRequestCondition>();
  auto bound = std::make_shared<testing::FakeRequestCondition>();
  // This gate would refuse, but it is bound to "export", so a read outside that operation must not
  // even call it.
  bound->admitted = false;
  catalog.gates[orders] = {{"plain", plain, std::nullopt}, {"bound", bound, SharedStr("export")}};
  Context ctx = Context::make(caller("u"));
  EXPECT_TRUE(check_read_gates(catalog, orders, ctx));
  EXPECT_EQ(plain->calls, 1);
  EXPECT_EQ(bound->calls, 0);
  ctx.named_op = NamedOp{SharedStr("export"), NamedOp::Target{"Orders", Operation::Fetch}};
  const auto r = check_read_gates(catalog, orders, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the caller may not read `Orders`");
  // The unbound gate stands first in the list and its count is still 1, so under "export" it was
  // skipped, not merely outvoted.
  EXPECT_EQ(plain->calls, 1);
  // read_denied() reports a refusal as the value true; an error is kept for a condition that could
  // not be evaluated, as below.
  EXPECT_TRUE(*read_denied(catalog, schema, orders, ctx));

  bound->error = PolicyError::internal("condition broke");
  EXPECT_EQ(read_denied(catalog, schema, orders, ctx).error().text(), "condition broke");
}

TEST_F(CatalogTest, DerivedFieldsAreHiddenWhenASourceIsDenied) {
  EntityPolicy closed;
  closed.fetch.locked = true;
  catalog.policies[secret] = closed;
  // Total draws on Lines and Secret, Count on Lines alone. Secret is locked, and one denied source
  // is enough to hide a field, so Total is hidden and Count is not.
  catalog.derives[orders] = {{"Total", {lines, secret}}, {"Count", {lines}}};
  const auto d = decide_read(catalog, orders, Context::make(caller("u")), schema);
  ASSERT_TRUE(d);
  // Orders has no policy of its own at this point; the hidden derived field alone brings about a
  // decision. Lines has neither, and yields an empty optional.
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->hidden, (std::set<SharedStr>{"Total"}));
  EXPECT_FALSE(*decide_read(catalog, lines, Context::make(caller("u")), schema));

  EntityPolicy p;
  FieldPolicy hide;
  hide.read.authenticated = true;
  p.fields["Total"] = hide;
  catalog.policies[orders] = p;
  catalog.viewables[orders] = {{"Total", "", nullptr}, {"Note", "", nullptr}};
  // Total is restrictive by policy, viewable and derived from a guarded set at once: listed once.
  EXPECT_EQ(hideable(catalog, orders), (std::vector<SharedStr>{"Total", "Note"}));
  // Sum comes from Lines, which has no policy, so it never needs hiding; Guarded comes from the
  // locked Secret and is added after the names already listed.
  catalog.derives[orders].push_back({"Sum", {lines}});
  catalog.derives[orders].push_back({"Guarded", {secret}});
  EXPECT_EQ(hideable(catalog, orders), (std::vector<SharedStr>{"Total", "Note", "Guarded"}));
  EXPECT_TRUE(p.restricts_reads());
  EXPECT_EQ(hidden_flag("Cost").view(), "$hidden.Cost");
}

}  // namespace
}  // namespace velid_webdata_rewrite::policy
