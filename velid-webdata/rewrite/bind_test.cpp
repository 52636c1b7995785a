/*
 * Builds writes against a fake schema and checks the resulting plans node by node. The fixture
 * owns the schema, the row visibility and the last builder; `frame_of` makes a builder from a
 * write and returns its frame, and the tests then walk the plan from the frame's node down. A test
 * that needs limited rows sets `seen_.answer` before building. Other tests cover the error texts,
 * the check that a parent row exists, and the rewriting of submitted cells into parameters.
 */
#include "velid-webdata/rewrite/bind.h"

#include <gtest/gtest.h>

#include "velid-webdata/rewrite/enforce.h"
#include "velid-webdata/rewrite/testing/fakes.h"

namespace velid_webdata_rewrite::bind {
namespace {

namespace node = ir::plan::node;
namespace ex = ir::expr;
using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using testing::set_ref;

// Gives the same answer whichever source is asked about; a test changes it through `answer`.
struct Visibility : model::RowRestrictions {
  model::RowVisibility answer;
  model::RowVisibility visible(const ir::source::SourceRef& /*source*/) const override { return answer; }
};

class BindTest : public ::testing::Test {
 protected:
  BindTest() {
    // `Books` has one usable key column and three column types, so joins and casts can both be
    // checked; `Log` has no key, for the cases where no key comparison can be built.
    ir::source::SourceInfo books;
    books.columns = {ColumnDecl::required("Id", Type::of(ScalarType::Kind::Int64)),
                     ColumnDecl::make("Title", Type::of(ScalarType::Kind::String)),
                     ColumnDecl::make("price", Type::of(ScalarType::Kind::Double))};
    books.keys = {"Id", "Ghost"};  // a key name that is not declared is passed over
    schema_.sets[set_ref("Books")] = books;
    ir::source::SourceInfo log;
    log.columns = {ColumnDecl::make("Line", Type::of(ScalarType::Kind::String))};
    schema_.sets[set_ref("Log")] = log;
  }

  // The builder is kept in `builder_` because the frame's node id has to be looked up in
  // `builder_->plan()`. A second successful call destroys the earlier builder, so plan references
  // and node pointers taken before it must not be used afterwards.
  Result<Frame> frame_of(model::Write w) {
    auto b = Builder::make(ir::arena::ExprArena{}, std::move(w), ir::exec::Principal{}, schema_, navs_, seen_);
    if (!b) return std::unexpected(b.error());
    builder_.emplace(std::move(*b));
    return builder_->base0();
  }

  testing::FakeSchema schema_;
  model::Navigations navs_;
  Visibility seen_;
  std::optional<Builder> builder_;
};

model::Write write_of(std::uint8_t op, std::vector<model::WrittenRow> rows, const char* set = "Books") {
  model::Write w;
  w.rows = std::move(rows);
  w.source = set_ref(set);
  w.operation = op;
  return w;
}

TEST_F(BindTest, FrameColumnsFollowTheOperation) {
  struct Case {
    const char* name;
    std::uint8_t op;
    bool supplied;
    std::vector<std::string> tail;  // after "__row", "__user", "__operation" and the s./w./d. triples
  };
  const Case cases[] = {
      {"insert", model::Write::Insert, false, {}},
      {"update", model::Write::Update, false, {"k.Id", "st.Id", "st.Title", "st.price"}},
      {"delete, stored supplied", model::Write::Delete, true, {}},
  };
  for (const Case& c : cases) {
    model::Write w = write_of(c.op, {model::WrittenRow{{{"Id", Value::int64(3)}}, {{"price", Value::dbl(2.5)}}, {}}});
    w.stored_supplied = c.supplied;
    auto frame = frame_of(std::move(w));
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
    std::vector<std::string> want = {"__row", "__user", "__operation"};
    for (const char* col : {"Id", "Title", "price"}) {
      for (const char* p : {"s.", "w.", "d."}) want.push_back(std::string(p) + col);
      // For an insert the stored columns sit inside each column's group, giving `s.Id`, `w.Id`,
      // `d.Id`, `st.Id`, `s.Title` and so on; for an update they follow all the groups, after the
      // key.
      if (c.op == model::Write::Insert) want.push_back(std::string("st.") + col);
    }
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(frame->columns, want) << c.name;
    EXPECT_EQ(frame->row_key, std::vector<std::string>{"__row"});
    const auto& plan = builder_->plan();
    // Only the update case has a tail: its stored rows come from a join, and a Project on top
    // names the result. The other two cases read no stored rows, so their frame's node is not a
    // Project.
    const bool joined = !c.tail.empty();
    EXPECT_EQ(plan.node(frame->node).get<node::Project>() != nullptr, joined) << c.name;
  }
}

TEST_F(BindTest, BadWrittenDataFailsWithItsText) {
  // The row carries no keys at all. The message names `Id` and not `Ghost`, since an undeclared
  // key name asks for no value.
  auto missing_key = frame_of(write_of(model::Write::Update, {model::WrittenRow{}}));
  ASSERT_FALSE(missing_key);
  EXPECT_EQ(missing_key.error().message(), "a written value: row 0 has no key value for `Id`");

  auto bad_cast =
      frame_of(write_of(model::Write::Insert, {model::WrittenRow{{}, {{"price", Value::string("cheap")}}, {}}}));
  ASSERT_FALSE(bad_cast);
  EXPECT_EQ(bad_cast.error().message(), "a written value: `price` is string, not a double");

  // No row is needed to fail here: the set is looked up in `make`, before a frame is asked for.
  auto unknown = Builder::make(ir::arena::ExprArena{}, write_of(model::Write::Insert, {}, "Nope"),
                               ir::exec::Principal{}, schema_, navs_, seen_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "`Nope@db` is not in the catalog");
}

TEST_F(BindTest, ParentExistsJoinsTheVisibleParentRows) {
  // With no parent row visible the plan must still be built; this shows up as a false filter, not
  // as an error.
  seen_.answer.kind = model::RowVisibility::Kind::Nothing;
  auto check = parent_exists(set_ref("Books"), {{"Id", Value::string("7")}}, "parentExists", "NotFound",
                             ir::plan::CheckKind::Invalid, schema_, seen_);
  ASSERT_TRUE(check) << check.error().message();
  const auto& [plan, id] = *check;
  const auto* c = plan.node(id).get<node::Check>();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->rules.size(), 1U);
  EXPECT_EQ(c->rules[0].name.view(), "parentExists");
  EXPECT_EQ(c->rules[0].code.view(), "NotFound");
  // The condition holds when `st.Id` is not null. The left join below keeps a submitted key that
  // has no visible parent and fills its `st.` columns with null, so null there means that no
  // parent was found.
  const auto* found = plan.arena().get(c->rules[0].when).get<ex::Not>();
  ASSERT_NE(found, nullptr);
  const auto* test = plan.arena().get(found->operand).get<ex::IsNull>();
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(plan.arena().get(test->operand).get<ex::Field>()->path[0].view(), "st.Id");
  // The frame joins an always-false filter over the parent's scan.
  const auto* project = plan.node(c->input).get<node::Project>();
  ASSERT_NE(project, nullptr);
  const auto* join = plan.node(project->input).get<node::Join>();
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->kind, ir::plan::JoinKind::Left);
  const auto* never = plan.node(join->right).get<node::Filter>();
  ASSERT_NE(never, nullptr);
  EXPECT_EQ(plan.arena().get(never->predicate).get<ex::Literal>()->value, Value::boolean(false));
  // The text key was cast to the key column's type.
  const auto* values = plan.node(join->left).get<node::Values>();
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(plan.arena().get(values->rows[0].back()).get<ex::Literal>()->value, Value::int64(7));

  auto bad = parent_exists(set_ref("Books"), {{"Id", Value::string("x")}}, "parentExists", "NotFound",
                           ir::plan::CheckKind::Invalid, schema_, seen_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "a written value: `Id` is string, not a int64");
  auto unknown = parent_exists(set_ref("Nope"), {}, "p", "c", ir::plan::CheckKind::Invalid, schema_, seen_);
  EXPECT_EQ(unknown.error().message(), "`Nope@db` is not in the catalog");
  // An absent key value fails for a set that has a key, while `Log`, with no key columns, fails
  // with its own text: there is nothing to look a parent up by.
  auto no_key = parent_exists(set_ref("Books"), {}, "p", "c", ir::plan::CheckKind::Invalid, schema_, seen_);
  EXPECT_EQ(no_key.error().message(), "a written value: row 0 has no key value for `Id`");
  auto keyless = parent_exists(set_ref("Log"), {}, "p", "c", ir::plan::CheckKind::Invalid, schema_, seen_);
  EXPECT_EQ(keyless.error().message(), "a written value: an empty key");
}

TEST_F(BindTest, StoredRowsAreReadAsTheCallerMaySeeThem) {
  seen_.answer.kind = model::RowVisibility::Kind::Restricted;
  seen_.answer.restrictions = {secure::RowRestriction{std::nullopt, {Value::string("u1")}, "Title", false}};
  auto frame = frame_of(write_of(model::Write::Delete, {model::WrittenRow{{{"Id", Value::int64(1)}}, {}, {}}}));
  ASSERT_TRUE(frame) << frame.error().message();
  const auto& plan = builder_->plan();
  const auto* join = plan.node(plan.node(frame->node).get<node::Project>()->input).get<node::Join>();
  ASSERT_NE(join, nullptr);
  EXPECT_NE(plan.node(join->right).get<node::Filter>(), nullptr);  // the scan, restricted under its own id
  const auto* on = plan.arena().get(join->on).get<ex::Compare>();
  ASSERT_NE(on, nullptr);  // one key column: the comparison itself, not an And
  EXPECT_EQ(plan.arena().get(on->lhs).get<ex::Field>()->path[1].view(), "k.Id");
  EXPECT_FALSE(on->collation);  // int64 keys compare without a collation

  // A set without key columns joins on the empty conjunction.
  seen_.answer = {};
  // Unlike in `parent_exists`, having no key columns is accepted here, and the written row needs
  // no key values.
  auto keyless = frame_of(write_of(model::Write::Update, {model::WrittenRow{}}, "Log"));
  ASSERT_TRUE(keyless) << keyless.error().message();
  const auto& p2 = builder_->plan();
  const auto* j2 = p2.node(p2.node(keyless->node).get<node::Project>()->input).get<node::Join>();
  EXPECT_EQ(p2.arena().get(j2->on).get<ex::Literal>()->value, Value::boolean(true));
  EXPECT_NE(p2.node(j2->right).get<node::Scan>(), nullptr);
}

TEST_F(BindTest, SubmittedValuesBecomeParameters) {
  auto frame = frame_of(write_of(model::Write::Insert, {model::WrittenRow{{}, {{"price", Value::dbl(1.0)}}, {}},
                                                        model::WrittenRow{{}, {{"price", Value::dbl(2.0)}}, {}}}));
  ASSERT_TRUE(frame) << frame.error().message();
  ir::plan::Plan& plan = builder_->plan();
  const Type dbl = Type::of(ScalarType::Kind::Double);
  // No column is called `s.cost`, so nothing is bound; the count is 0 and that is not an error.
  auto none = enforce::bind_submitted_param(plan, "cost", 0x1000000, dbl);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0U);
  auto bound = enforce::bind_submitted_param(plan, "price", 0x1000000, dbl);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(*bound, 2U);
  // Looked up after the binding, since `bind_submitted_param` replaces the Values node under the
  // same id: the frame's id still leads to it, but a pointer fetched earlier should not be relied
  // on.
  const auto* values = plan.node(frame->node).get<node::Values>();
  std::size_t at = 0;
  while (values->columns[at].name.view() != "s.price") ++at;
  for (const auto& row : values->rows) {
    const auto* p = plan.arena().get(row[at]).get<ex::Param>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id.value, 0x1000000U);
  }
}

}  // namespace
}  // namespace velid_webdata_rewrite::bind
