/*
 * Checks the client's view of backend failures: status, JSON body and whether an event was logged.
 * The fixture installs a counting receiver as the global log, and two tables of cases run through
 * `backend_error` and `rule_error` while the difference in that count is compared for each row.
 * The other two tests cover a handler's target and code, and the timeout guard that `noted`
 * informs before it maps a failure.
 */
#include "velid-webdata/odata/exec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/testing/error_shape.h"

namespace velid_webdata_odata::exec {
namespace {

namespace ir = velid_webdata_ir;
namespace log = platform::log;
using ir::fragment::BackendError;
using DK = ir::failure::DbFailure::Kind;

// Counts the error events written.
class Counter final : public log::Receiver {
 public:
  // Counts whatever event arrives, without looking at its level or origin. Anything else that logs
  // during a test would shift the differences the tests compare.
  void on_event(const log::Event&) noexcept override {
    std::lock_guard lock(mutex_);
    ++events_;
  }
  int events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Mutable so that the const `events()` can lock it. The lock allows events to arrive on a thread
  // other than the one reading the count.
  mutable std::mutex mutex_;
  int events_ = 0;
};

// The log receiver is global state, so it is put in place before each test and reset after it;
// otherwise it would stay installed for later tests.
class BackendErrorTest : public ::testing::Test {
 protected:
  // The filter is set to the lowest level so that a count of zero means nothing was emitted, not
  // that something was filtered out.
  void SetUp() override { log::testing::replace_global(counter_, log::Filter(log::Level::trace)); }
  void TearDown() override { log::testing::reset_global(); }
  // GoogleTest builds a new fixture object for each test, so the count starts at zero every time.
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
};

// The message is the same for every kind and names an index, which gives the tests a word to
// search for in the response.
BackendError db(DK kind) {
  auto f = ir::failure::DbFailure::make(kind, "duplicate key value violates \"secret_idx\"");
  return BackendError::db(std::move(f));
}
// The message is constant so that a row can check that it reaches the client unchanged. `kind` is
// a plain number, which lets a row pass one that has no case, such as 9.
BackendError handler(std::uint8_t kind, std::string code = "", std::optional<std::string> target = std::nullopt) {
  return BackendError::handler({std::move(code), "the handler said no", std::move(target), kind});
}

TEST_F(BackendErrorTest, EveryCaseMapsToItsStatusCodeAndMessage) {
  // `logged` means exactly one event for the row, and false means none at all.
  struct Case {
    BackendError error;
    int status;
    std::string code;
    std::string message;
    bool logged;
  };
  const std::string internal = "the request failed; the server log has the details";
  const std::vector<Case> cases = {
      {BackendError::unsupported("no window here"), 501, "NotImplemented", "no window here", true},
      {BackendError::text(BackendError::Kind::Conflict, "taken"), 409, "Conflict", "taken", false},
      {BackendError::text(BackendError::Kind::QueryTooExpensive, "big"), 400, "QueryTooExpensive", "big", false},
      {BackendError::timeout(), 503, "Timeout", "the request timed out", true},
      {BackendError::pool_exhausted(4), 503, "PoolExhausted", "the database is busy; retry shortly", true},
      {BackendError::text(BackendError::Kind::Evaluation, "x"), 400, "EvaluationFailed", "evaluation error: x", false},
      {BackendError::internal("a bug"), 500, "InternalError", internal, true},
      {BackendError::other("a backend"), 500, "InternalError", internal, true},
      {BackendError::no_row(), 404, "NotFound", "no entity has the requested key", false},
      {db(DK::UniqueViolation), 409, "Conflict", "a record with this key or unique value already exists", true},
      {db(DK::ForeignKey), 409, "Conflict",
       "the request refers to a record that does not exist, or removes one that others refer to", true},
      {db(DK::NotNull), 409, "Conflict", "a required value is missing", true},
      {db(DK::Check), 409, "Conflict", "a value does not satisfy a check of the database", true},
      {db(DK::Integrity), 409, "Conflict", "the request conflicts with a constraint of the database", true},
      {db(DK::SerializationFailure), 409, "TransactionConflict",
       "the transaction conflicted with another one; try the request again", true},
      {db(DK::Deadlock), 409, "TransactionConflict",
       "the transaction conflicted with another one; try the request again", true},
      {db(DK::DataException), 400, "EvaluationFailed",
       "evaluation error: a value in the request is out of range, not valid for its type, or divides by zero", true},
      {db(DK::Cardinality), 400, "EvaluationFailed", "evaluation error: a sub-query returned more than one row", true},
      {db(DK::PermissionDenied), 403, "Forbidden", "the database denied permission for this operation", true},
      {db(DK::Other), 500, "InternalError", internal, true},
      {handler(0), 400, "ValidationFailed", "the handler said no", false},
      {handler(1), 403, "Forbidden", "the handler said no", false},
      {handler(2), 404, "NotFound", "the handler said no", false},
      {handler(3, "SeatTaken"), 409, "SeatTaken", "the handler said no", false},
      {handler(4), 412, "PreconditionFailed", "the handler said no", false},
      {handler(9), 500, "InternalError", "the handler said no", false},
  };
  // The count is never reset between rows. `before` moves forward after each one, so the logged
  // 501 in the first row does not weigh on the second, which must add nothing.
  int before = counter_->events();
  for (const Case& c : cases) {
    const error::ODataError e = backend_error(c.error);
    // The expected message is added to the output because it helps to tell which row of the table
    // failed.
    EXPECT_EQ(e.status(), c.status) << c.message;
    // Read by Python's json as well when the program ends.
    EXPECT_TRUE(testing::has_error_shape(e.to_json())) << c.message;
    const auto body = nlohmann::json::parse(e.to_json());
    EXPECT_EQ(body["error"]["code"], c.code) << c.message;
    EXPECT_EQ(body["error"]["message"], c.message);
    // The database's own words never reach the client.
    EXPECT_EQ(e.to_json().find("secret_idx"), std::string::npos);
    const int after = counter_->events();
    EXPECT_EQ(after - before, c.logged ? 1 : 0) << c.message;
    before = after;
  }
  // The table looks at status and body only, so the header of a pool failure is checked here. The
  // size is asserted first because the lines after it index into the list.
  const auto retry = backend_error(BackendError::pool_exhausted(4));
  ASSERT_EQ(retry.headers().size(), 1U);
  EXPECT_EQ(retry.headers()[0].first, "Retry-After");
  EXPECT_EQ(retry.headers()[0].second, "1");
}

// Calls `handler_failure` directly. The empty code must leave "ValidationFailed" from kind 0 in
// place, and the target must show both in the accessor and in the JSON.
TEST_F(BackendErrorTest, HandlerTargetAndCode) {
  const auto e = handler_failure({"", "bad seat", std::string("Seat"), 0});
  EXPECT_EQ(e.target(), std::optional<std::string_view>("Seat"));
  const auto body = nlohmann::json::parse(e.to_json());
  EXPECT_EQ(body["error"]["code"], "ValidationFailed");
  EXPECT_EQ(body["error"]["target"], "Seat");
}

// A constraint failure of a write that exactly one declared rule names is
// answered in the rule's words (and logged); anything else as the database
// kind says.
TEST_F(BackendErrorTest, AConstraintOneRuleNamesIsThatRulesValidationFailure) {
  using St = ir::failure::DbFailure::Statement;
  // `written` is the set the statement wrote to and `owner` the set the constraint belongs to; a
  // null pointer leaves that field unset. The message contains the constraint's name, which must
  // not appear in any answer.
  const auto failed = [](DK kind, std::optional<St> statement, const char* written, const char* owner) {
    auto f = ir::failure::DbFailure::make(kind, "duplicate key value violates \"lines_code_key\"");
    f.statement = statement;
    f.constraint = ir::shared_str::SharedStr("lines_code_key");
    if (written != nullptr) f.entity_set = ir::shared_str::SharedStr(written);
    if (owner != nullptr) f.constraint_source = ir::shared_str::SharedStr(owner);
    return BackendError::db(std::move(f));
  };
  using velid_webdata_rules::model::Rule;
  // The three rules share a name and a constraint and differ in the rest: `unique` has a target
  // but no message, `worded` a message but no target, and `elsewhere` belongs to another set.
  const Rule unique{"UniqueCode", "Lines", "lines_code_key", std::nullopt, "Code"};
  const Rule worded{"UniqueCode", "Lines", "lines_code_key", "each line needs its own code", std::nullopt};
  const Rule elsewhere{"UniqueCode", "Orders", "lines_code_key", std::nullopt, std::nullopt};
  // An empty `detail_target` requires a detail without a target in the 400 rows. The 409 rows
  // never compare it.
  struct Case {
    BackendError error;
    std::vector<Rule> rules;
    int status;
    std::string message;
    std::optional<std::string> detail_target;
  };
  const std::string conflict = "a record with this key or unique value already exists";
  // The second row passes two rules and still expects the rule's words: `elsewhere` drops out
  // because its set is Orders, so a single match remains.
  const std::vector<Case> cases = {
      {failed(DK::UniqueViolation, St::Insert, "Lines", "Lines"),
       {unique},
       400,
       "the record does not meet the rule `UniqueCode`",
       "Lines[0]/Code"},
      {failed(DK::Check, St::Upsert, "Lines", "Lines"), {elsewhere, worded}, 400, "each line needs its own code", {}},
      // Two rules over the constraint, none, or one of another source.
      {failed(DK::UniqueViolation, St::Insert, "Lines", "Lines"), {unique, worded}, 409, conflict, {}},
      {failed(DK::UniqueViolation, St::Insert, "Lines", "Lines"), {}, 409, conflict, {}},
      {failed(DK::UniqueViolation, St::Insert, "Lines", "Lines"), {elsewhere}, 409, conflict, {}},
      // Not a write's, not the written source's, or not a constraint.
      {failed(DK::UniqueViolation, St::Select, "Lines", "Lines"), {unique}, 409, conflict, {}},
      {failed(DK::UniqueViolation, std::nullopt, "Lines", "Lines"), {unique}, 409, conflict, {}},
      {failed(DK::UniqueViolation, St::Update, "Orders", "Lines"), {unique}, 409, conflict, {}},
      {failed(DK::UniqueViolation, St::Update, "Lines", nullptr), {unique}, 409, conflict, {}},
      {failed(DK::Deadlock, St::Update, "Lines", "Lines"),
       {unique},
       409,
       "the transaction conflicted with another one; try the request again",
       {}},
  };
  for (const Case& c : cases) {
    const int before = counter_->events();
    const error::ODataError e = rule_error(c.error, c.rules, "Lines[0]");
    EXPECT_EQ(e.status(), c.status) << c.message;
    EXPECT_TRUE(testing::has_error_shape(e.to_json())) << c.message;
    const auto body = nlohmann::json::parse(e.to_json());
    EXPECT_EQ(body["error"]["message"], c.message);
    // One event is expected in every row, because a database failure is logged on both paths. Two
    // would mean that the rule's path had also gone through `backend_error`.
    EXPECT_EQ(counter_->events() - before, 1) << c.message;
    EXPECT_EQ(e.to_json().find("lines_code_key"), std::string::npos);
    // The remaining checks concern the detail built from a rule, which the answers mapped by
    // database kind do not have.
    if (c.status != 400) continue;
    EXPECT_EQ(body["error"]["code"], "ValidationFailed");
    ASSERT_EQ(body["error"]["details"].size(), 1U);
    const auto& d = body["error"]["details"][0];
    EXPECT_EQ(d["code"], "UniqueCode");
    EXPECT_EQ(d["message"], c.message);
    // Without a target in the rule the key has to be absent, not present with an empty value.
    EXPECT_EQ(d.contains("target"), c.detail_target.has_value());
    if (c.detail_target) EXPECT_EQ(d["target"], *c.detail_target);
  }
}

// Compares the number of blocked shapes after a failure that is no timeout, after a timeout, and
// runs the mapping once more without a guard.
TEST_F(BackendErrorTest, ATimeoutIsShownToTheGuardFirst) {
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    auto block = std::make_shared<timeout_block::TimeoutBlock>(std::chrono::seconds(5));
    ir::plan::Plan plan;
    // A single scan is plan enough here, since the test needs a guard to talk to and never runs
    // the plan.
    const auto root = *plan.add(ir::plan::node::Scan{{"t", ir::source::BackendId{"mem"}}});
    const velid_webdata_planner::Planned planned;
    auto guard = block->guard(std::nullopt, plan, root, 3, planned, std::nullopt);
    EXPECT_TRUE(guard && *guard);
    // Both layers are tested: the call may have failed, or it may have given no guard.
    // GoogleTest's ASSERT macros contain a plain `return`, which a coroutine does not allow, hence
    // EXPECT followed by `co_return`.
    if (!guard || !*guard) co_return;
    // This failure reaches the guard too but must leave the count at zero. It shows that the
    // guard, not `noted`, decides what blocks.
    EXPECT_EQ(noted(BackendError::no_row(), (*guard)->get()).status(), 404);
    EXPECT_EQ(block->blocked(), 0U);
    EXPECT_EQ(noted(BackendError::timeout(), (*guard)->get()).status(), 503);
    EXPECT_EQ(block->blocked(), 1U);
    // A null guard must change nothing in the answer.
    EXPECT_EQ(noted(BackendError::timeout(), nullptr).status(), 503);
    co_return;
  }());
}

}  // namespace
}  // namespace velid_webdata_odata::exec
