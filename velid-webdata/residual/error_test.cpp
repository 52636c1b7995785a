/*
 * Pins down the texts and conversions of ExecError that users and callers see. Two tables run
 * errors through `to_string` and `into_backend`, and two further tests look at the payload of a
 * serialization failure and at copying. Changing a wording or a kind mapping in error.cpp means
 * changing the expected rows here.
 */
#include "velid-webdata/residual/error.h"

#include <gtest/gtest.h>

#include "velid-webdata/ir/failure.h"

namespace velid_webdata_residual::error {
namespace {

using BK = ir::fragment::BackendError::Kind;
using ir::shared_str::SharedStr;
using VK = velid_webdata_validate::validate::ValidationErrorKind;

// Prints as "A@mem". Every call builds a new value, so expectations don't depend on a source that
// a conversion has moved from.
ir::source::SourceRef source_a() { return {SharedStr("A"), ir::source::BackendId{SharedStr("mem")}}; }

TEST(ExecErrorTest, DisplayTexts) {
  struct Case {
    ExecError e;
    std::string text;
  };
  // The first two rows differ in the number of findings and so check that "; " stands between
  // findings but not after the last. In the "plan#9: plan#9 does not exist" part, the first id is
  // where the finding was made and the second belongs to its message.
  const Case cases[] = {
      {ExecError::invalid_plan(
           {{ir::id::PlanId{3}, VK::keyset_needs_sort()}, {ir::id::PlanId{9}, VK::missing_node(ir::id::PlanId{9})}}),
       "invalid plan: plan#3: keyset paging needs sorted input; plan#9: plan#9 does not exist"},
      {ExecError::invalid_plan({{ir::id::PlanId{3}, VK::keyset_needs_sort()}}),
       "invalid plan: plan#3: keyset paging needs sorted input"},
      {ExecError::eval("division by zero"), "evaluation error: division by zero"},
      {ExecError::unsupported(std::string("etags")), "unsupported: etags"},
      {ExecError::too_expensive("too many rows"), "query too expensive: too many rows"},
      {ExecError::deadline(), "request deadline exceeded"},
      {ExecError::precondition(source_a()), "precondition failed on A@mem"},
      {ExecError::conflict("duplicate key"), "conflict: duplicate key"},
      {ExecError::serialization(source_a()),
       "serialization failure: A@mem was changed by another transaction since this one began"},
      {ExecError::unbound(ir::id::ParamId{3}), "param#3 has no value bound"},
      {ExecError::internal(ir::id::PlanId{4}, "lost a row"), "internal error at plan#4: lost a row"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(ExecErrorTest, ConversionKeepsWhatCallersRecognise) {
  struct Case {
    ExecError e;
    BK kind;
    std::string text;
  };
  // Unbound, internal and invalid-plan errors have no backend kind of their own here, so their
  // whole text reappears behind the prefix of the kind they become. For eval, conflict and the
  // like the prefix must appear once. A wrapped backend error must come out unchanged.
  const Case cases[] = {
      {ExecError::unbound(ir::id::ParamId{3}), BK::Evaluation, "evaluation error: param#3 has no value bound"},
      {ExecError::internal(ir::id::PlanId{4}, "lost a row"), BK::Other,
       "backend error: internal error at plan#4: lost a row"},
      {ExecError::invalid_plan({{ir::id::PlanId{1}, VK::keyset_needs_sort()}}), BK::Other,
       "backend error: invalid plan: plan#1: keyset paging needs sorted input"},
      {ExecError::deadline(), BK::Timeout, "statement timed out"},
      {ExecError::eval("x"), BK::Evaluation, "evaluation error: x"},
      {ExecError::conflict("x"), BK::Conflict, "conflict: x"},
      {ExecError::too_expensive("x"), BK::QueryTooExpensive, "query too expensive: x"},
      {ExecError::unsupported("x"), BK::Unsupported, "unsupported: x"},
      {ExecError::precondition(source_a()), BK::PreconditionFailed, "precondition failed on A@mem"},
      {ExecError::from_backend(ir::fragment::BackendError::other(SharedStr("boom"))), BK::Other, "backend error: boom"},
  };
  for (const Case& c : cases) {
    // `into_backend` can be called only on an rvalue and empties its object, while the table is
    // const, so a copy is converted.
    const ir::fragment::BackendError b = ExecError(c.e).into_backend();
    EXPECT_EQ(b.kind(), c.kind) << c.text;
    EXPECT_EQ(b.to_string(), c.text);
  }
}

TEST(ExecErrorTest, SerializationBecomesADatabaseSerializationFailure) {
  ExecError e = ExecError::serialization(source_a());
  // Taken before the conversion, which moves out of `e`.
  const std::string shown = e.to_string();
  const ir::fragment::BackendError b = std::move(e).into_backend();
  // An ASSERT, since `std::get` on the next line would throw if the payload held another
  // alternative.
  ASSERT_EQ(b.kind(), BK::Db);
  const auto& f = std::get<ir::failure::DbFailure>(b.payload());
  EXPECT_EQ(f.kind, ir::failure::DbFailure::Kind::SerializationFailure);
  EXPECT_EQ(f.backend, source_a().backend);
  EXPECT_EQ(f.entity_set, SharedStr("A"));
  EXPECT_FALSE(f.constraint.has_value());
  EXPECT_FALSE(f.statement.has_value());
  // Holds because both texts are built from the same source name and the same shared constant.
  EXPECT_EQ(b.to_string(), shown);
}

TEST(ExecErrorTest, CopiesAreDeepAndCheckFailuresMove) {
  ir::fragment::CheckDetail d;
  d.rule = SharedStr("c1");
  ExecError a = ExecError::check_failed(ir::fragment::CheckFailure{{d}});
  const ExecError b = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is what is tested
  // Different addresses show that the copy owns its own failure instead of sharing the first
  // one's.
  EXPECT_NE(&a.check_failure(), &b.check_failure());
  const ir::fragment::BackendError converted = std::move(a).into_backend();
  EXPECT_EQ(converted.kind(), BK::CheckFailed);
  // `a` has been emptied by now, so `b` printing the full text also shows that the copy doesn't
  // depend on it.
  EXPECT_EQ(converted.to_string(), b.to_string());
}

}  // namespace
}  // namespace velid_webdata_residual::error
