/*
 * Checks the events that the factories build and that emit logs. The fixture installs a recording
 * receiver as the global logger before each test and resets it afterwards, so emit runs for real
 * and the tests read back what the receiver saw. The from_backend and from_plan tests need no
 * logger, as they only look at the returned event. Because the logger is global, events logged
 * elsewhere in the process during a fixture test could end up in its recorder.
 */
#include "velid-webdata/observe/errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/receiver.h"

namespace velid_webdata_observe::errors {
namespace {

namespace log = platform::log;
namespace ir = velid_webdata_ir;

// Keeps each event's level, target and fields with their kinds.
class FieldRecorder final : public log::Receiver {
 public:
  // keys, texts and kinds run in parallel: index i is the same field in all three.
  struct Seen {
    log::Level level;
    std::string target;
    std::vector<std::string> keys;
    std::vector<std::string> texts;  // text of each field; numbers printed
    std::vector<log::Value::Kind> kinds;
  };
  // Being noexcept, an exception thrown while copying, such as running out of memory, would end
  // the process.
  void on_event(const log::Event& event) noexcept override {
    Seen s{event.level, std::string(event.target), {}, {}, {}};
    for (const log::Field& f : event.fields) {
      s.keys.emplace_back(f.key);
      s.kinds.push_back(f.value.kind());
      switch (f.value.kind()) {
        case log::Value::Kind::text: s.texts.emplace_back(f.value.as_text()); break;
        case log::Value::Kind::signed_int: s.texts.push_back(std::to_string(f.value.as_signed())); break;
        case log::Value::Kind::unsigned_int: s.texts.push_back(std::to_string(f.value.as_unsigned())); break;
        // Other kinds show up as "?" in the text, while their real kind is still recorded.
        default: s.texts.emplace_back("?"); break;
      }
    }
    // The copy is finished before locking, so the mutex covers only the push.
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so later events do not change what a test is looking at.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Mutable so that the const seen can lock it.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

class ErrorEventTest : public ::testing::Test {
 protected:
  // The trace level lets events of every level reach the recorder.
  void SetUp() override { log::testing::replace_global(recorder_, log::Filter(log::Level::trace)); }
  void TearDown() override { log::testing::reset_global(); }
  FieldRecorder::Seen only() const {
    const auto seen = recorder_->seen();
    // EXPECT does not end the test, so the empty case needs its own result; front on an empty
    // vector is undefined.
    EXPECT_EQ(seen.size(), 1U);
    return seen.empty() ? FieldRecorder::Seen{} : seen.front();
  }
  std::string field(const FieldRecorder::Seen& s, std::string_view key) const {
    for (std::size_t i = 0; i < s.keys.size(); ++i) {
      if (s.keys[i] == key) return s.texts[i];
    }
    // A missing key is reported, since the empty text returned next would look like a field that
    // is merely empty.
    ADD_FAILURE() << "no field " << key;
    return {};
  }
  // GoogleTest builds a new fixture object for each test, so each one starts with an empty
  // recorder.
  std::shared_ptr<FieldRecorder> recorder_ = std::make_shared<FieldRecorder>();
};

TEST_F(ErrorEventTest, CarriesTheTwentyTwoFieldsInOrderWithDefaults) {
  ErrorEvent::make("bug").emit();
  const auto s = only();
  // The loop below indexes s.keys by the length of kFieldNames, so a shorter list has to stop the
  // test here.
  ASSERT_EQ(s.keys.size(), kFieldNames.size());
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) EXPECT_EQ(s.keys[i], kFieldNames[i]) << i;
  EXPECT_EQ(s.keys.front(), "message");
  EXPECT_EQ(s.keys.back(), "detail");
  EXPECT_EQ(field(s, "message"), "a request failed");
  EXPECT_EQ(field(s, "row"), "-1");
  // Outside any request or diagnostic scope the three ids are empty.
  EXPECT_EQ(field(s, "request_id"), "");
  EXPECT_EQ(field(s, "operation_id"), "");
  EXPECT_EQ(field(s, "cause_id"), "");
  EXPECT_EQ(field(s, "error_kind"), "bug");
  // 5 and 14 are the positions of status and row in kFieldNames; reordering the fields means
  // changing them. The kinds matter because row must be able to hold -1.
  EXPECT_EQ(s.kinds[5], log::Value::Kind::unsigned_int);  // status
  EXPECT_EQ(s.kinds[14], log::Value::Kind::signed_int);   // row
  EXPECT_EQ(s.target, kErrorTarget);
}

TEST_F(ErrorEventTest, LevelFollowsTheStatus) {
  struct Case {
    std::uint16_t status;
    log::Level level;
  };
  // Covers both sides of each border: 0 and 1, 499 and 500, 500 and 501, 503 and 504.
  const Case cases[] = {{404, log::Level::warn}, {1, log::Level::warn},    {499, log::Level::warn},
                        {501, log::Level::warn}, {504, log::Level::warn},  {500, log::Level::error},
                        {0, log::Level::error},  {502, log::Level::error}, {503, log::Level::error}};
  for (const Case& c : cases) {
    ErrorEvent e = ErrorEvent::make("x");
    e.status = c.status;
    e.emit();
    // The same table checks is_warning directly and, further down, the level that emit used, so
    // the two cannot drift apart unnoticed.
    EXPECT_EQ(is_warning(c.status), c.level == log::Level::warn) << c.status;
  }
  const auto seen = recorder_->seen();
  // Events are matched to cases by index, which needs one event per case in the order they were
  // emitted.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].level, cases[i].level) << cases[i].status;
}

TEST_F(ErrorEventTest, HandlerFlagSelectsTheHandlerTargetAndFieldsAreKept) {
  ErrorEvent e = ErrorEvent::make("handler");
  e.handler_failure = true;
  e.message = "the source failed";
  // Set on the event itself, this id is logged although the thread has no request scope.
  e.request_id = "r-1";
  e.row = 3;
  e.status = 500;
  e.handler = "virtual_source";
  e.detail = "boom";
  e.emit();
  const auto s = only();
  EXPECT_EQ(s.target, kHandlerTarget);
  EXPECT_EQ(s.level, log::Level::error);
  EXPECT_EQ(field(s, "message"), "the source failed");
  EXPECT_EQ(field(s, "request_id"), "r-1");
  EXPECT_EQ(field(s, "row"), "3");
  EXPECT_EQ(field(s, "status"), "500");
  EXPECT_EQ(field(s, "handler"), "virtual_source");
  EXPECT_EQ(field(s, "detail"), "boom");
}

TEST_F(ErrorEventTest, FilteredOutTargetLogsNothing) {
  // Replaces the filter from SetUp. The event has status 0 and is therefore an error, which the
  // general "error" rule would let through; the rule for its target is what drops it.
  log::testing::replace_global(recorder_, log::Filter::parse("error,velid_webdata::error=off").value());
  ErrorEvent::make("bug").emit();
  EXPECT_TRUE(recorder_->seen().empty());
}

TEST(ErrorEventFromBackend, MapsKindsAndDatabaseContext) {
  using K = ir::fragment::BackendError::Kind;
  struct Case {
    ir::fragment::BackendError error;
    std::string_view kind;
  };
  const Case cases[] = {
      {ir::fragment::BackendError::timeout(), "timeout"},
      {ir::fragment::BackendError::no_row(), "no_row"},
      {ir::fragment::BackendError::pool_exhausted(4), "pool_exhausted"},
      {ir::fragment::BackendError::unsupported("x"), "unsupported"},
      {ir::fragment::BackendError::text(K::QueryTooExpensive, "x"), "query_too_expensive"},
      {ir::fragment::BackendError::text(K::Evaluation, "x"), "evaluation"},
      {ir::fragment::BackendError::other("x"), "other"},
      {ir::fragment::BackendError::internal("x"), "internal"},
      {ir::fragment::BackendError::db(ir::failure::DbFailure::make(ir::failure::DbFailure::Kind::Deadlock, "d")),
       "db_deadlock"},
  };
  // The detail is compared with the error's own text, so a change in its wording does not break
  // this test.
  for (const Case& c : cases) {
    const ErrorEvent e = ErrorEvent::from_backend(c.error);
    EXPECT_EQ(e.error_kind, c.kind);
    EXPECT_EQ(e.message, "a backend statement failed");
    EXPECT_EQ(e.detail, c.error.to_string());
    // A backend error sets no status; the caller has to fill it in before emit, or the event is
    // logged as an error.
    EXPECT_EQ(e.status, 0);
  }

  auto db = ir::failure::DbFailure::make(ir::failure::DbFailure::Kind::UniqueViolation, "duplicate key");
  db.backend = ir::source::BackendId{"main"};
  db.entity_set = ir::shared_str::SharedStr("Orders");
  db.constraint = ir::shared_str::SharedStr("orders_pkey");
  // The statement is given as an enum value and comes back as the text "insert".
  db.statement = ir::failure::DbFailure::Statement::Insert;
  const ErrorEvent e = ErrorEvent::from_backend(ir::fragment::BackendError::db(db));
  EXPECT_EQ(e.error_kind, "db_unique_violation");
  EXPECT_EQ(e.statement, "insert");
  EXPECT_EQ(e.backend, "main");
  EXPECT_EQ(e.entity_set, "Orders");
  EXPECT_EQ(e.constraint, "orders_pkey");
}

TEST(ErrorEventFromPlan, NamesTheRefusalAndBothBackends) {
  namespace pe = velid_webdata_planner::error;
  // A plain refusal fills neither the backends nor the entity sets.
  const auto refused = pe::PlanError::refused("no plan", ir::id::PlanId{3});
  const ErrorEvent e = ErrorEvent::from_plan(refused);
  EXPECT_EQ(e.error_kind, "plan_refused");
  EXPECT_EQ(e.message, "the planner refused the plan");
  EXPECT_EQ(e.detail, refused.to_string());
  EXPECT_EQ(e.backends, "");
  EXPECT_EQ(e.entity_sets, "");

  // The two set lists come first and the backends after them, in matching order: Orders and Lines
  // belong to sql, Users to virtual.
  const auto two = pe::PlanError::multiple_backends({"Orders", "Lines"}, {"Users"}, ir::source::BackendId{"sql"},
                                                    ir::source::BackendId{"virtual"});
  const ErrorEvent m = ErrorEvent::from_plan(two);
  EXPECT_EQ(m.error_kind, "plan_multiple_backends");
  EXPECT_EQ(m.message, "the planner refused the plan");
  EXPECT_EQ(m.detail,
            "the plan uses backends sql (sets Orders, Lines) and virtual (sets Users); v0 plans a single backend");
  EXPECT_EQ(m.backends, "sql,virtual");
  EXPECT_EQ(m.entity_sets, "Orders,Lines,Users");
  EXPECT_EQ(m.status, 0);
}

}  // namespace
}  // namespace velid_webdata_observe::errors
