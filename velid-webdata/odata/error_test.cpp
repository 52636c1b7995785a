/*
 * Pins what a client and the server log see of an ODataError: the exact JSON body, status, code,
 * target and headers. The tests build errors through the named constructors and chained modifiers,
 * or convert them from catalog refusals, arena and plan build errors and policy errors, then read
 * the result back. Tests that reach internal errors swap the process-wide log receiver first and
 * reset it afterwards, so they depend on that shared global being restored. The last test covers
 * the lookup from a validation code to its vocabulary terms.
 */
#include "velid-webdata/odata/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/testing/error_shape.h"

namespace velid_webdata_odata::error {
namespace {

namespace refusal = velid_webdata_catalog::refusal;
namespace ir = velid_webdata_ir;
using velid_webdata_rewrite::policy::PolicyError;

// Bodies are compared byte for byte, so member order and escaping count too: code, message,
// target, then details, with an absent target or empty details leaving no member behind.
TEST(ODataError, BodiesAreByteExact) {
  struct Case {
    ODataError error;
    std::string_view body;
  };
  const Case cases[] = {
      {ODataError::not_found("no such set"), R"({"error":{"code":"NotFound","message":"no such set"}})"},
      {ODataError::invalid_query("$top is too large: `9223372036854775808`").with_target("$top"),
       R"({"error":{"code":"InvalidQuery","message":"$top is too large: `9223372036854775808`","target":"$top"}})"},
      {ODataError::invalid_query("say \"hi\"\nnow\x01/"),
       R"({"error":{"code":"InvalidQuery","message":"say \"hi\"\nnow\u0001/"}})"},
      {ODataError::validation_failed("the entity is not valid",
                                     {ErrorDetail::make("Type", "`Qty` must be a number", "Qty")
                                          .param("name", R"("Qty")")
                                          .param("type", R"("Edm.Int32")"),
                                      [] {
                                        // The lambda sets the two fields directly on the detail
                                        // and hands it over as a list element. Its detail has no
                                        // target and no params, so the expected object goes
                                        // straight from the message to the two annotations.
                                        auto d = ErrorDetail::make("Range", "too big");
                                        d.suggested_value = "5";
                                        d.stop_on_error = true;
                                        return d;
                                      }()}),
       R"({"error":{"code":"ValidationFailed","message":"the entity is not valid","details":[)"
       R"({"code":"Type","message":"`Qty` must be a number","target":"Qty","params":{"name":"Qty","type":"Edm.Int32"}},)"
       R"({"code":"Range","message":"too big","@VelidData.SuggestedValue":5,"@VelidData.StopOnError":true}]}})"},
      {ODataError::not_found("x").with_code("Gone").with_code("Missing"),
       R"({"error":{"code":"Missing","message":"x"}})"},
      {ODataError::internal("a").with_message_suffix(": b"), R"({"error":{"code":"InternalError","message":"a: b"}})"},
  };
  // The shape helper runs on the same bodies as the exact comparison, so a row here also shows
  // that the helper accepts that form.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_json(), c.body);
    EXPECT_TRUE(testing::has_error_shape(c.error.to_json()));
  }
}

// Each constructor ties a code to an HTTP status, and clients may branch on either. `make` is the
// open form, where the caller supplies both.
TEST(ODataError, ConstructorsFixCodeAndStatus) {
  struct Case {
    ODataError error;
    std::uint16_t status;
    std::string_view code;
  };
  const Case cases[] = {
      {ODataError::invalid_query("m"), 400, "InvalidQuery"},
      {ODataError::invalid_request("m"), 400, "InvalidRequest"},
      {ODataError::validation_failed("m", {}), 400, "ValidationFailed"},
      {ODataError::update_without_key("m"), 400, "UpdateWithoutKey"},
      {ODataError::not_found("m"), 404, "NotFound"},
      {ODataError::method_not_allowed({}, "m"), 405, "MethodNotAllowed"},
      {ODataError::precondition_failed("m", std::nullopt), 412, "PreconditionFailed"},
      {ODataError::unsupported_media_type("m"), 415, "UnsupportedMediaType"},
      {ODataError::query_blocked(30), 429, "QueryBlocked"},
      {ODataError::internal("m"), 500, "InternalError"},
      {ODataError::not_implemented("m"), 501, "NotImplemented"},
      {ODataError::pool_exhausted("m"), 503, "PoolExhausted"},
      {ODataError::connection_lost("m"), 503, "ConnectionLost"},
      {ODataError::make(400, "QueryTooExpensive", "m"), 400, "QueryTooExpensive"},
  };
  for (const Case& c : cases) {
    // The expected code is streamed as the row's label, since a bare status mismatch would not
    // tell which constructor failed.
    EXPECT_EQ(c.error.status(), c.status) << c.code;
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_TRUE(testing::has_error_shape(c.error.to_json()));
  }
  // Renaming the code leaves the status alone: a not-found error stays 404 whatever code it then
  // carries.
  EXPECT_EQ(ODataError::not_found("x").with_code("Other").status(), 404);
}

// The cold block holds the parts that few errors have, headers among them. It is a null pointer
// until something needs it, so code reading `cold()` must expect null.
TEST(ODataError, HeadersAndTheColdBlock) {
  EXPECT_EQ(ODataError::not_found("x").cold(), nullptr);
  // Setting an empty list of details must not create the block; the same goes for a validation
  // error built without details.
  EXPECT_EQ(ODataError::not_found("x").with_details({}).cold(), nullptr);
  EXPECT_EQ(ODataError::validation_failed("x", {}).cold(), nullptr);

  const Method get[] = {Method::Get};
  const Method get_patch[] = {Method::Get, Method::Patch};
  // OPTIONS is appended to whatever methods are given, so even an empty list yields a value. The
  // 405 constructor differs: with no methods it sends no Allow header at all.
  EXPECT_EQ(allow_header({}), "OPTIONS");
  EXPECT_EQ(allow_header(get), "GET, OPTIONS");
  EXPECT_EQ(allow_header(get_patch), "GET, PATCH, OPTIONS");
  EXPECT_EQ(ODataError::method_not_allowed({}, "m").header("Allow"), std::nullopt);
  // Header lookup ignores case, as HTTP field names do: `allow` finds the header stored for Allow.
  EXPECT_EQ(ODataError::method_not_allowed(get, "m").header("allow"), "GET, OPTIONS");

  EXPECT_EQ(ODataError::query_blocked(30).header("Retry-After"), "30");
  // The two 503 errors carry a fixed retry delay of 1, whereas a blocked query passes on the
  // number it was given.
  EXPECT_EQ(ODataError::pool_exhausted("m").header("Retry-After"), "1");
  EXPECT_EQ(ODataError::connection_lost("m").header("Retry-After"), "1");
  EXPECT_EQ(ODataError::precondition_failed("m", "W/\"1\"").header("ETag"), "W/\"1\"");
  EXPECT_EQ(ODataError::precondition_failed("m", std::nullopt).header("ETag"), std::nullopt);

  // Starts with an ETag header, adds X-A, then removes the ETag by its lower-case name. One header
  // is left, which shows that removal ignores case as well.
  const auto e = ODataError::precondition_failed("m", "\"e\"").with_header("X-A", "1").without_header("etag");
  ASSERT_EQ(e.headers().size(), 1U);
  EXPECT_EQ(e.headers()[0].first, "X-A");
  // Headers never reach the body.
  EXPECT_EQ(ODataError::query_blocked(30).to_json().find("Retry"), std::string::npos);

  ODataError copy = ODataError::not_found("other");
  // The target of the assignment had no cold block, so it must get one of its own. Equality
  // compares contents, while the pointers must differ; a shared block would let a change to one
  // error show up in the other.
  copy = e;
  EXPECT_EQ(copy, e);
  EXPECT_NE(copy.cold(), e.cold());
  // A second target replaces the first instead of adding to it.
  EXPECT_EQ(ODataError::not_found("x").with_target("a").with_target("b").target(), "b");
}

// A bug report is split in two: the detail goes to the log and the client gets a fixed sentence.
// Both halves are checked, since a detail in the body would expose engine internals.
TEST(ODataError, BugLogsTheDetailAndShowsTheGenericMessage) {
  auto recorder = std::make_shared<platform::log::testing::RecordingReceiver>();
  // The trace level lets events of every severity through, so the later count of one event also
  // rules out extra low-level ones.
  platform::log::testing::replace_global(recorder, platform::log::Filter(platform::log::Level::trace));
  const ODataError e = ODataError::bug("slot 3 is empty");
  // Restored before the first check, because a failing ASSERT returns from the test at once and
  // would leave the recorder installed for the tests after it.
  platform::log::testing::reset_global();

  EXPECT_EQ(e.to_json(),
            R"({"error":{"code":"InternalError","message":"the request failed; the server log has the details"}})");
  EXPECT_EQ(e.status(), 500);
  const auto events = recorder->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, platform::log::Level::error);
  EXPECT_EQ(events[0].target, "velid_webdata::error");
  EXPECT_NE(events[0].payload.find("error_kind=\"bug\""), std::string::npos) << events[0].payload;
  EXPECT_NE(events[0].payload.find("message=\"an invariant of the engine did not hold\""), std::string::npos);
  // The logged detail is followed by a source position, and that position names this test file: it
  // is the caller's place, not the one inside `bug`.
  EXPECT_NE(events[0].payload.find("slot 3 is empty (at "), std::string::npos);
  EXPECT_NE(events[0].payload.find("error_test.cpp:"), std::string::npos);
}

// Errors from lower layers turn into client errors when the request caused them, and into a 500
// when the engine did.
TEST(ODataError, ConvertsRefusalsAndBuildErrors) {
  const auto option = from_refusal(refusal::refuse_option("S", refusal::QueryOption::Skip));
  EXPECT_EQ(
      option.to_json(),
      R"j({"error":{"code":"InvalidQuery","message":"`S` does not take $skip (Capabilities.SkipSupported is false)","target":"$skip"}})j");
  EXPECT_EQ(from_refusal(refusal::Invalid{"bad"}).code(), "InvalidRequest");
  const auto na = from_refusal(refusal::NotAllowed{{refusal::Method::Get}, "read only"});
  EXPECT_EQ(na.status(), 405);
  EXPECT_EQ(na.header("Allow"), "GET, OPTIONS");
  // A refusal that lists no methods ends up without an Allow header, the same as the constructor
  // given an empty list.
  EXPECT_EQ(from_refusal(refusal::NotAllowed{{}, "no"}).header("Allow"), std::nullopt);

  // Exceeding a depth limit is the query's doing, so it maps to 400 with the limit in the message.
  // The plan variant differs only in its wording.
  const auto deep = from_build_error(ir::arena::BuildError::depth_exceeded(64));
  EXPECT_EQ(deep.status(), 400);
  EXPECT_EQ(deep.code(), "QueryTooExpensive");
  EXPECT_EQ(deep.message(), "expression nesting depth exceeds the limit of 64");
  const auto plan_deep = from_plan_build_error(ir::plan::PlanBuildError::depth_exceeded(32));
  EXPECT_EQ(plan_deep.code(), "QueryTooExpensive");
  EXPECT_EQ(plan_deep.message(), "plan nesting depth exceeds the limit of 32");

  platform::log::testing::replace_global(std::make_shared<platform::log::testing::RecordingReceiver>(),
                                         platform::log::Filter(platform::log::Level::off));
  // A full arena is not reported as a query that is too expensive but as an internal error; the
  // log is off here to keep that quiet.
  EXPECT_EQ(from_build_error(ir::arena::BuildError::of(ir::arena::BuildError::Kind::Full)).status(), 500);
  // A plan error of kind Expr only wraps an expression error. The conversion must look inside: the
  // nested depth error decides the code, not the wrapper.
  ir::plan::PlanBuildError wrapped;
  wrapped.kind = ir::plan::PlanBuildError::Kind::Expr;
  wrapped.build = ir::arena::BuildError::depth_exceeded(8);
  EXPECT_EQ(from_plan_build_error(wrapped).code(), "QueryTooExpensive");
  platform::log::testing::reset_global();
}

// Access denials become 403 with the column as target; the message is the policy error's own text,
// compared with `text()` so that its wording is not repeated here.
TEST(ODataError, PolicyErrors) {
  using velid_webdata_odata::engine::policy_error;
  using velid_webdata_rewrite::policy::SharedStr;
  const auto read =
      policy_error(PolicyError::not_readable(SharedStr("Orders"), SharedStr("Cost"), SharedStr("$filter")));
  EXPECT_EQ(read.status(), 403);
  EXPECT_EQ(read.code(), "Forbidden");
  EXPECT_EQ(read.target(), "Cost");
  EXPECT_EQ(read.message(),
            PolicyError::not_readable(SharedStr("Orders"), SharedStr("Cost"), SharedStr("$filter")).text());
  // The argument order differs from `not_readable`: here the reason comes first, then the set,
  // then the column, which is the target.
  const auto write =
      policy_error(PolicyError::not_writable(SharedStr("it is computed"), SharedStr("Orders"), SharedStr("Total")));
  EXPECT_EQ(write.target(), "Total");
  EXPECT_EQ(policy_error(PolicyError::refused("the caller may not read `Orders`")).to_json(),
            R"({"error":{"code":"Forbidden","message":"the caller may not read `Orders`"}})");
  EXPECT_EQ(policy_error(PolicyError::unsupported("rule")).status(), 501);

  platform::log::testing::replace_global(std::make_shared<platform::log::testing::RecordingReceiver>(),
                                         platform::log::Filter(platform::log::Level::off));
  const auto internal = policy_error(PolicyError::internal("lost a node"));
  platform::log::testing::reset_global();
  // An internal policy failure shows the same generic sentence as `bug`, and the check below makes
  // sure that its detail does not slip through.
  EXPECT_EQ(internal.message(), "the request failed; the server log has the details");
  EXPECT_EQ(internal.message().find("lost a node"), std::string::npos);
}

TEST(ODataError, ValidatorTerms) {
  using Terms = std::vector<std::string_view>;
  // An empty list and nullopt mean different things: `Required` is a known code that has no term,
  // while `range` is unknown, since the lookup is case-sensitive.
  EXPECT_EQ(codes::validator_terms("Required"), Terms{});
  EXPECT_EQ(codes::validator_terms("Type"), Terms{});
  EXPECT_EQ(codes::validator_terms("Range"), (Terms{"Validation.Minimum", "Validation.Maximum"}));
  EXPECT_EQ(codes::validator_terms("Pattern"), Terms{"Validation.Pattern"});
  EXPECT_EQ(codes::validator_terms("TooLong"), Terms{"VelidData.MaxLength"});
  EXPECT_EQ(codes::validator_terms("TooShort"), Terms{"VelidData.MinLength"});
  EXPECT_EQ(codes::validator_terms("NotAllowed"), Terms{"Validation.AllowedValues"});
  EXPECT_EQ(codes::validator_terms("range"), std::nullopt);
}

}  // namespace
}  // namespace velid_webdata_odata::error
