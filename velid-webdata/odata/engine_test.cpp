/*
 * Sends OData requests through the engine and compares status, headers and body text with
 * literals. The fixture builds an engine over the shared test catalog and runs its coroutine
 * handler to completion on a virtual-time runtime, so a request reads like a plain function call.
 * Many tests are a table of cases and one loop, so a new behaviour is often just a new row.
 * Expected bodies depend on the five rows of Items and their order, so a change to that test data
 * reaches across many tests. Tests outside the fixture build an engine with their own catalog,
 * observer or backend, or call the error, version and media type helpers directly.
 */
#include "velid-webdata/odata/engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "velid-webdata/observe/report.h"
#include "velid-webdata/odata/testing/engine_catalog.h"
#include "velid-webdata/odata/testing/error_shape.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using cat::EdmType;
using cat::EntitySet;
using cat::Property;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;

using engine_test::kBackend;
using engine_test::test_catalog;
using engine_test::test_source;

// SetUp gives a test an engine with the default configuration. A test that needs other settings
// calls build again, which replaces that engine, and then uses the same handle and get helpers.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { build(ServiceConfig::make("tavric")); }

  // The backend is registered under the id the test catalog's sources name and gets its own copy
  // of the test data from test_source. A failed ASSERT here returns from build alone, so a test
  // that calls build a second time would go on with the engine that SetUp made.
  void build(ServiceConfig config) {
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{kBackend}, test_source(test_catalog()));
    auto e = Engine::try_new(std::move(config), test_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  // Runs the coroutine to its end and hands the response out through a captured reference. The
  // lambda is a temporary that lives until the block_on statement ends, and its captures live in
  // it rather than in the coroutine frame, so the task must not outlast that statement.
  Response handle(const Request& r) {
    Response out;
    rt_.block_on([&]() -> Task<void> {
      out = engine_->handle(r);
      co_return;
    }());
    return out;
  }
  Response get(std::string_view target) { return handle(Request::get(target)); }

  // Declared before the engine, so it is destroyed after it.
  Runtime rt_ = Runtime::virtual_time();
  std::shared_ptr<const Engine> engine_;
};

// The Content-Type of a JSON answer when the request names no format: minimal metadata is the
// default and is spelled out in the header.
constexpr std::string_view kJson = "application/json;odata.metadata=minimal";

// Pins the rows that the other tests count on, in byte order of Code: the uppercase O of O'Neil
// sorts before a. Null properties are written as explicit nulls, one in Title (c) and one in Qty
// (d), which later filters, counts and 204 answers rely on.
TEST_F(EngineTest, ACollectionIsAnsweredWhole) {
  const Response r = get("/Items");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"j({"@odata.context":"tavric/$metadata#Items","value":[{"Code":"O'Neil","Title":"Name","Qty":5},)j"
                    R"j({"Code":"a","Title":"Apple","Qty":3},{"Code":"b","Title":"Box \"big\"","Qty":1},)j"
                    R"j({"Code":"c","Title":null,"Qty":7},{"Code":"d","Title":"Dish","Qty":null}]})j");
  // The exact count catches a stray header on a plain read. Content-Type comes first, and the
  // lookup by lowercase name shows that header() ignores case.
  ASSERT_EQ(r.headers.size(), 2U);
  EXPECT_EQ(r.headers[0].first, "Content-Type");
  EXPECT_EQ(r.headers[0].second, kJson);
  EXPECT_EQ(r.header("odata-version"), "4.01");
}

// Targets here have no leading slash, which the engine accepts like the form with one. The key
// property Code is added after the selected ones when $select leaves it out, both in the context
// and in the rows, so $select=Title yields (Title,Code).
TEST_F(EngineTest, FilterOrderTopSkipAndSelect) {
  struct Case {
    std::string_view target;
    std::string_view body;
  };
  // A null never satisfies a comparison: Qty gt 2 keeps O'Neil (5), a (3) and c (7) and drops d,
  // whose Qty is null, so $top=2 returns O'Neil and a. Likewise Qty lt 5 keeps a (3) and b (1)
  // only. $count ignores $top, hence 5 beside a single row, and $skip=3 passes over O'Neil, a and
  // b to reach c.
  const Case cases[] = {
      {"Items?$filter=Qty%20gt%202&$top=2&$select=Title",
       R"j({"@odata.context":"tavric/$metadata#Items(Title,Code)","value":[{"Title":"Name","Code":"O'Neil"},)j"
       R"j({"Title":"Apple","Code":"a"}]})j"},
      {"Items?$filter=Qty+gt+2&$orderby=Qty+desc&$select=Qty",
       R"j({"@odata.context":"tavric/$metadata#Items(Qty,Code)","value":[{"Qty":7,"Code":"c"},{"Qty":5,"Code":"O'Neil"},)j"
       R"j({"Qty":3,"Code":"a"}]})j"},
      {"Items?$filter=Title%20eq%20null&$select=Code",
       R"j({"@odata.context":"tavric/$metadata#Items(Code)","value":[{"Code":"c"}]})j"},
      {"Items?$skip=3&$top=1&$select=Code",
       R"j({"@odata.context":"tavric/$metadata#Items(Code)","value":[{"Code":"c"}]})j"},
      {"Items?$filter=startswith(Title,'D')&$select=Code#frag",
       R"j({"@odata.context":"tavric/$metadata#Items(Code)","value":[{"Code":"d"}]})j"},
      {"Items?$filter=Qty%20gt%20100", R"j({"@odata.context":"tavric/$metadata#Items","value":[]})j"},
      // A streamed body learns the count after the rows.
      {"Items?$count=true&$top=1&$select=Code",
       R"j({"@odata.context":"tavric/$metadata#Items(Code)","value":[{"Code":"O'Neil"}],"@odata.count":5})j"},
      // Asked for before the rows, it is: the body is then produced whole.
      {"Items?$count=true&$top=1&$select=Code&$format=application/json;odata.streaming=true",
       R"j({"@odata.context":"tavric/$metadata#Items(Code)","@odata.count":5,"value":[{"Code":"O'Neil"}]})j"},
      {"Items?$filter=Qty%20lt%205&$format=application/json;odata.metadata=none&$select=Code",
       R"j({"value":[{"Code":"a"},{"Code":"b"}]})j"},
  };
  for (const Case& c : cases) {
    // No Accept header is set, so a format other than the default can come only from $format in
    // the target.
    const Response r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target << " " << r.body;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// The front's routing and whether a read body streams: a count, one entity
// and a count asked before the rows are produced whole, each with its note;
// $all in each of its spellings is read whole by its own branch, and only as a
// GET (otherwise the read pipeline finds no such set); a fragment is cut first.
TEST_F(EngineTest, TheFrontRoutesAndSaysWhyABodyIsWhole) {
  // The trailing fields have defaults, so a row names just what differs from a plain GET answered
  // with 200.
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    std::string_view target;
    std::optional<std::string_view> note;  // none: the body streams
    std::optional<std::string> accept = std::nullopt;
    std::optional<std::string> prefer = std::nullopt;
    request::Method method = request::Method::Get;
    std::uint16_t status = 200;
  };
  constexpr std::string_view kAll = "$all concatenates the reads of every set";
  // The second and third rows share a target and differ only in Accept: asking for streaming=true
  // puts the count first, which needs the whole result before the body starts. A page size
  // preference does not change the note of a count.
  const Case cases[] = {
      {"/Items", std::nullopt},
      {"/Items?$count=true", std::nullopt},
      {"/Items?$count=true", "odata.streaming=true puts $count before the rows",
       "application/json;odata.streaming=true"},
      {"/Items/$count", "a count"},
      {"/Items/$count", "a count", std::nullopt, "odata.maxpagesize=2"},
      {"/Items('a')", "a single entity"},
      {"/Items('a')#x", "a single entity"},
      {"/Items('a')/Title", "a single entity"},
      {"/$all", kAll},
      {"%24all", kAll},
      {"/$all/", kAll},
      {"/$all?$top=1#x", kAll},
      {"/$all", std::nullopt, std::nullopt, std::nullopt, request::Method::Post, 404},
      {"/Nope/NS.f()", std::nullopt, std::nullopt, std::nullopt, request::Method::Get, 404},
  };
  for (const Case& c : cases) {
    Request r = Request::get(c.target);
    r.accept = c.accept;
    r.prefer = c.prefer;
    r.method = c.method;
    // Stays empty both for a streamed body and for a refused request, so the status in each row
    // tells the two apart.
    std::optional<std::string_view> note;
    Response answered;
    rt_.block_on([&]() -> Task<void> {
      // Calls serve instead of handle because the note belongs to the served result and is not
      // part of the finished Response. A refusal is turned into a response by hand, so that its
      // status can be checked in the same way.
      auto served = engine_->serve(r);
      if (!served) {
        answered = error_response(r, served.error());
        co_return;
      }
      // Read before the next line moves the served result away to build the response.
      note = served->note;
      answered = std::move(*served).into_response(r);
      co_return;
    }());
    EXPECT_EQ(answered.status, c.status) << c.target << " " << answered.body;
    EXPECT_EQ(note, c.note) << c.target;
  }
}

// The first acceptable media range wins (q=0 rejects one, q-values do not
// reorder), its parameters set the format or refuse with 406, and Prefer's
// page size is a positive decimal, the last valid one counting.
TEST_F(EngineTest, NegotiationReadsTheFirstAcceptableRangeAndThePageSize) {
  using M = json::Metadata;
  // One row holds the three inputs of a negotiation and then either the refusal text or the
  // expected outcome. Omitted outcomes stand for minimal metadata, both flags off and no page
  // size.
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    std::optional<std::string> accept;
    std::optional<std::string> format;
    std::optional<std::string> prefer;
    std::string refusal;  // empty: negotiated
    M metadata = M::Minimal;
    bool ieee754 = false;
    bool streaming = false;
    std::optional<std::uint64_t> page = std::nullopt;
  };
  // In the first row text/html is no match and q=0 rejects application/json, so the wildcard
  // decides and the defaults hold. A repeated parameter keeps its first value (none before minimal
  // gives none), while a repeated page size keeps the last valid one: 5, 7, 0 gives 7, because 0
  // is not positive. An invalid page size is ignored, not refused. A range after the accepted one
  // is not examined, so its unknown foo parameter does no harm.
  const Case cases[] = {
      {"text/html, application/json;q=0, */*", {}, {}, ""},
      {"application/json;odata.metadata=full;IEEE754Compatible=TRUE", {}, {}, "", M::Full, true},
      {"application/json;metadata=none;odata.streaming=true;exponentialdecimals=true",
       {},
       {},
       "",
       M::None,
       false,
       true},
      {"application/json;odata.metadata=none;odata.metadata=minimal", {}, {}, "", M::None},
      {"application/json, application/json;foo=1", {}, {}, ""},
      {"application/json;q=0.0", {}, {}, "this service produces application/json, not `application/json;q=0.0`"},
      {"application/json;charset=latin1", {}, {}, "the format parameter `charset` is not supported"},
      {"application/json;odata.metadata=Verbose", {}, {}, "unknown odata.metadata value `verbose`"},
      {"text/html", {}, {}, "this service produces application/json, not `text/html`"},
      {"text/html", "JSON", {}, ""},
      {{}, "application/json;odata.metadata=full", {}, "", M::Full},
      {{}, {}, "odata.maxpagesize=0", ""},
      {{}, {}, "maxpagesize=ten, odata.maxpagesize=+", ""},
      {{}, {}, "maxpagesize=+25", "", M::Minimal, false, false, 25},
      {{}, {}, "odata.maxpagesize=5, maxpagesize=7, maxpagesize=0", "", M::Minimal, false, false, 7},
  };
  for (const Case& c : cases) {
    Request r = Request::get("/Items");
    r.accept = c.accept;
    r.prefer = c.prefer;
    // The format is passed as its own argument, apart from the request, and outranks Accept when
    // both are given: text/html with a format of JSON succeeds although text/html alone is
    // refused.
    const auto n = engine_->negotiate(r, c.format);
    const std::string label = c.accept.value_or("") + " | " + c.format.value_or("") + " | " + c.prefer.value_or("");
    // Refusals are 406, and the message quotes what was asked for. A metadata value is lowercased
    // before it is quoted, so Verbose comes back as verbose.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(n) << label;
      EXPECT_EQ(n.error().status(), 406) << label;
      EXPECT_EQ(n.error().message(), c.refusal) << label;
      continue;
    }
    ASSERT_TRUE(n) << label << ": " << n.error().message();
    EXPECT_EQ(n->metadata, c.metadata) << label;
    EXPECT_EQ(n->ieee754_compatible, c.ieee754) << label;
    EXPECT_EQ(n->streaming, c.streaming) << label;
    EXPECT_EQ(n->max_page_size, c.page) << label;
  }
}

// Covers the two ways of writing a key and the plain text answer of a count. A single entity has
// the context suffix /$entity and carries its properties at the top level, without a value array.
TEST_F(EngineTest, EntitiesAndCounts) {
  const Response one = get("/Items('b')");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body,
            R"j({"@odata.context":"tavric/$metadata#Items/$entity","Code":"b","Title":"Box \"big\"","Qty":1})j");
  // A key written as a segment.
  EXPECT_EQ(get("/Items/O'Neil").body,
            R"j({"@odata.context":"tavric/$metadata#Items/$entity","Code":"O'Neil","Title":"Name","Qty":5})j");
  // Inside parentheses the key is a quoted literal, so its apostrophe is doubled. As a path
  // segment, checked just above, the same key is written as it is.
  const Response quoted = get("/Items('O''Neil')");
  EXPECT_EQ(quoted.status, 200) << quoted.body;
  // Named key parts may come in any order. The answer still lists OrderId before LineNo, whatever
  // order the request used.
  const Response composite = get("/Lines(LineNo=2,OrderId=7)");
  EXPECT_EQ(composite.body, R"j({"@odata.context":"tavric/$metadata#Lines/$entity","OrderId":7,"LineNo":2})j");
  // The filter applies before counting: 5, 3 and 7 are at least 3, 1 is not, and the null of d
  // does not match, which leaves 3.
  const Response count = get("/Items/$count?$filter=Qty%20ge%203");
  ASSERT_EQ(count.status, 200) << count.body;
  EXPECT_EQ(count.body, "3");
  EXPECT_EQ(count.header("Content-Type"), "text/plain");
}

// One property as JSON or as its raw text, and entity references: the
// context names the entity and the property, a null is no content, and a
// reference is the entity's id alone.
TEST_F(EngineTest, PropertiesRawValuesAndReferences) {
  // An empty content_type means that the header must be missing, as in the 204 rows, not that its
  // value is an empty string.
  struct Case {
    std::string_view target;
    std::optional<std::string_view> accept;
    std::uint16_t status;
    std::string_view content_type;
    std::string_view body;
  };
  // The key in the context and in each id is written back in its canonical form, so the apostrophe
  // of O'Neil stays doubled there. Metadata none removes the context but keeps the value wrapper.
  // A $value read answers with bare text: no JSON quoting, and the quotes in b's title are not
  // escaped.
  const Case cases[] = {
      {"/Items('a')/Title",
       {},
       200,
       kJson,
       R"j({"@odata.context":"tavric/$metadata#Items('a')/Title","value":"Apple"})j"},
      {"/Items('b')/Title",
       {},
       200,
       kJson,
       R"j({"@odata.context":"tavric/$metadata#Items('b')/Title","value":"Box \"big\""})j"},
      {"/Items('O''Neil')/Qty",
       {},
       200,
       kJson,
       R"j({"@odata.context":"tavric/$metadata#Items('O''Neil')/Qty","value":5})j"},
      {"/Lines(OrderId=7,LineNo=2)/LineNo",
       {},
       200,
       kJson,
       R"j({"@odata.context":"tavric/$metadata#Lines(OrderId=7,LineNo=2)/LineNo","value":2})j"},
      {"/Items('a')/Title?$format=application/json;odata.metadata=none",
       {},
       200,
       "application/json;odata.metadata=none",
       R"j({"value":"Apple"})j"},
      {"/Items('a')/Title/$value", {}, 200, "text/plain;charset=utf-8", "Apple"},
      {"/Items('a')/Title/$value", "text/plain;q=0, */*", 200, "text/plain;charset=utf-8", "Apple"},
      {"/Items('b')/Title/$value", {}, 200, "text/plain;charset=utf-8", "Box \"big\""},
      {"/Items('a')/Qty/$value", {}, 200, "text/plain;charset=utf-8", "3"},
      // A null is no content, as JSON and as a raw value.
      {"/Items('c')/Title", {}, 204, "", ""},
      {"/Items('d')/Qty/$value", {}, 204, "", ""},
      {"/Items/$ref?$top=2",
       {},
       200,
       kJson,
       R"j({"@odata.context":"tavric/$metadata#Collection($ref)","value":[{"@odata.id":"tavric/Items('O''Neil')"},)j"
       R"j({"@odata.id":"tavric/Items('a')"}]})j"},
      {"/Items('a')/$ref",
       {},
       200,
       kJson,
       R"j({"@odata.context":"tavric/$metadata#$ref","@odata.id":"tavric/Items('a')"})j"},
      {"/Lines(OrderId=7,LineNo=1)/$ref",
       {},
       200,
       kJson,
       R"j({"@odata.context":"tavric/$metadata#$ref","@odata.id":"tavric/Lines(OrderId=7,LineNo=1)"})j"},
  };
  for (const Case& c : cases) {
    Request request = Request::get(c.target);
    if (c.accept) request.accept = std::string(*c.accept);
    const Response r = handle(request);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (c.content_type.empty()) {
      EXPECT_FALSE(r.header("Content-Type")) << c.target;
    } else {
      EXPECT_EQ(r.header("Content-Type"), c.content_type) << c.target;
    }
  }
  // The property of an entity that is not there is not found.
  const Response missing = get("/Items('zz')/Title");
  // Separates a missing entity from a null property: zz does not exist and gives 404, while c
  // exists with a null Title and gives 204.
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_TRUE(testing::has_error_shape(missing.body));
}

// The next link of an offset-paged read: the request's other parts and a
// token of the skip and the rows still wanted, bound to those parts.
std::string offset_link(std::string_view path, const std::vector<std::string>& parts, paging::TopSkip state) {
  // The parts must be given in the order and encoding of the request, since they are copied into
  // the link as they are. $top is left out of them because the token carries it: parts
  // {$select=Code} with state {1, 2} means one row still wanted after skipping two, and a nullopt
  // first field means no limit from the client.
  std::string link = "tavric/" + std::string(path) + "?";
  for (const std::string& p : parts) link += p + "&";
  return link + "$skiptoken=" + paging::encode(state, paging::request_key(path, parts));
}

TEST_F(EngineTest, ServerPagingLinksTheNextPage) {
  // The root ends in a slash here, while SetUp passes one without it. Contexts and links come out
  // the same, with a single slash after tavric.
  ServiceConfig config = ServiceConfig::make("tavric/");
  config.page_size = 2;
  build(std::move(config));
  const Response first = get("/Items?$select=Code&$filter=Qty%20ne%20null");
  ASSERT_EQ(first.status, 200) << first.body;
  // The state {nullopt, 2} says that the client set no limit and two rows were sent. The filter
  // has to be among the parts, because the next page must skip within the same filtered rows.
  const std::string link = offset_link("Items", {"$select=Code", "$filter=Qty%20ne%20null"}, {std::nullopt, 2});
  EXPECT_EQ(first.body,
            R"j({"@odata.context":"tavric/$metadata#Items(Code)","value":[{"Code":"O'Neil"},{"Code":"a"}],)j"
            R"j("@odata.nextLink":")j" +
                link + "\"}");
  // Follows the link as a client would, after removing the service root. Four rows have a non-null
  // Qty, so the second page holds the last two, b and c. It is a full page, yet it has no next
  // link because nothing follows it.
  const Response second = get("/" + link.substr(std::string_view("tavric/").size()));
  EXPECT_EQ(second.body, R"j({"@odata.context":"tavric/$metadata#Items(Code)","value":[{"Code":"b"},{"Code":"c"}]})j");
  // With $count every row is read for the count, only the page is written.
  EXPECT_EQ(get("/Items?$select=Code&$count=true").body,
            R"j({"@odata.context":"tavric/$metadata#Items(Code)","value":[{"Code":"O'Neil"},{"Code":"a"}],)j"
            R"j("@odata.count":5,"@odata.nextLink":")j" +
                offset_link("Items", {"$select=Code", "$count=true"}, {std::nullopt, 2}) + "\"}");
  // A client's $top is carried into the token, less what was sent.
  const Response topped = get("/Items?$top=3&$select=Code");
  // Three rows were asked for and the page holds two, so the token carries one row still wanted
  // and a skip of two.
  EXPECT_NE(topped.body.find(offset_link("Items", {"$select=Code"}, {1, 2})), std::string::npos) << topped.body;
  // A smaller page asked for in Prefer wins and is reported as applied.
  Request r = Request::get("/Items?$select=Code");
  // The configured page size is 2 and the client asks for 1, so the smaller value sets both the
  // rows written and the skip in the token.
  r.prefer = "odata.maxpagesize=1";
  const Response one = handle(r);
  EXPECT_EQ(one.header("Preference-Applied"), "odata.maxpagesize=1");
  EXPECT_NE(one.body.find(R"j("value":[{"Code":"O'Neil"}],"@odata.nextLink":")j" +
                          offset_link("Items", {"$select=Code"}, {std::nullopt, 1})),
            std::string::npos)
      << one.body;
}

// Prefer: the service's own preferences are read (a malformed one refused
// at "Prefer"), and an include-annotations that asks for every annotation
// the service writes is reported applied, after the page size.
TEST_F(EngineTest, PreferencesAreReadAndReportedApplied) {
  // The applied field has two roles: the expected Preference-Applied value for a 200, where none
  // means that no such header is sent, and the error message for a 400.
  struct Case {
    std::string_view target;
    std::string_view prefer;
    std::uint16_t status;
    std::optional<std::string_view> applied;  // for a 400: the message
  };
  // Preference names are matched without regard to case and quoted back in lowercase. An offset
  // may be written +0530, but +5:30 lacks a digit of the hour and is refused. Excluding
  // VelidData.Hidden asks for less than everything, so that row reports nothing as applied. A
  // count has no pages, so its page size goes unreported while the annotations preference is still
  // reported.
  const Case cases[] = {
      {"/Items", "VELID.TIMEZONE=utc", 400,
       "velid.timezone=utc: expected an IANA time zone name such as Europe/London, UTC, or an offset such as +02:00"},
      {"/Items", "velid.timezone=+5:30", 400,
       "velid.timezone=+5:30: expected an IANA time zone name such as Europe/London, UTC, or an offset such as +02:00"},
      {"/Items('a')", "velid.max-affected=-1", 400, "velid.max-affected=-1: expected a whole number of rows"},
      {"/Items", "velid.timezone=+0530", 200, {}},
      {"/Items", "velid.timezone=\"Etc/GMT+2\", velid.cacheSyncStrategy=REFETCH", 200, {}},
      {"/Items", "odata.include-annotations=\"*,-VelidData.Hidden\"", 200, {}},
      {"/Items", "odata.include-annotations=\"-*,VelidData.*\"", 200, "odata.include-annotations=\"-*,VelidData.*\""},
      {"/Items('a')", "odata.include-annotations=*", 200, "odata.include-annotations=\"*\""},
      {"/Items/$count", "odata.maxpagesize=2,odata.include-annotations=*", 200, "odata.include-annotations=\"*\""},
      {"/Items?$select=Code", "odata.maxpagesize=2, odata.include-annotations=*", 200,
       "odata.maxpagesize=2, odata.include-annotations=\"*\""},
      {"/Items?$select=Code&$format=application/json;odata.streaming=true&$count=true",
       "odata.maxpagesize=2, odata.include-annotations=*", 200, "odata.maxpagesize=2, odata.include-annotations=\"*\""},
  };
  for (const Case& c : cases) {
    Request r = Request::get(c.target);
    r.prefer = std::string(c.prefer);
    const Response out = handle(r);
    EXPECT_EQ(out.status, c.status) << c.prefer << ": " << out.body;
    if (c.status != 200) {
      // Stops the test here if the body is not an error, because looking up a missing key in the
      // const JSON object below is undefined behaviour.
      ASSERT_TRUE(testing::has_error_shape(out.body)) << out.body;
      const auto body = nlohmann::json::parse(out.body);
      EXPECT_EQ(body["error"]["code"], "InvalidRequest");
      EXPECT_EQ(body["error"]["message"], *c.applied) << c.prefer;
      EXPECT_EQ(body["error"]["target"], "Prefer");
      continue;
    }
    const auto applied = out.header("Preference-Applied");
    EXPECT_EQ(applied.has_value(), c.applied.has_value()) << c.target << " " << c.prefer;
    if (applied && c.applied) EXPECT_EQ(*applied, *c.applied) << c.target;
    // Two applied preferences share one header, joined by a comma. Counting the raw list catches a
    // second header that the lookup by name would not reveal.
    const auto count = std::count_if(out.headers.begin(), out.headers.end(),
                                     [](const auto& h) { return h.first == std::string_view("Preference-Applied"); });
    EXPECT_LE(count, 1) << c.target;
  }
}

// Posting the options to $query must give the same bytes as a GET with those options in its URL.
TEST_F(EngineTest, AQueryInABodyIsReadAsItsGet) {
  auto post = [&](std::string_view target, std::optional<std::string> type, std::string body) {
    Request r = Request::get(target);
    r.method = request::Method::Post;
    r.content_type = std::move(type);
    r.body = std::move(body);
    return handle(r);
  };
  const Response get_body = get("/Items?$select=Code&$top=2");
  // The options may be split between the URL and the body: $select comes from one and $top from
  // the other, and both take effect.
  const Response posted = post("/Items/$query?$select=Code", "text/plain", "$top=2");
  EXPECT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.body, get_body.body);
  // The path segment may be percent-encoded, and the media type is compared without its case,
  // surrounding spaces or parameters.
  EXPECT_EQ(post("/Items/%24query", " Text/Plain ;charset=utf-8", "$select=Code&$top=2").body, get_body.body);
  struct Case {
    std::string target;
    std::optional<std::string> type;
    std::string body;
    std::uint16_t status;
    std::string message;
  };
  // The type is checked with 415, and a missing Content-Type is reported as an empty one. The body
  // is then held to URL encoding: the raw spaces in Qty eq 1 are refused, and a bad escape is
  // reported with the one option that contains it. The messages are matched as substrings, since
  // the response wraps them in the JSON error object.
  for (const Case& c : std::vector<Case>{
           {"/Items/$query", std::nullopt, "$top=2", 415,
            "Content-Type `` is not supported: $query takes the query options as text/plain"},
           {"/Items/$query", "application/json", "$top=2", 415,
            "Content-Type `application/json` is not supported: $query takes the query options as text/plain"},
           {"/Items/$query", "text/plain", "$top=2&$filter=Qty eq 1", 400,
            "the $query body is percent-encoded like a URL query: it has no whitespace"},
           {"/Items/$query", "text/plain", "$top=2&$filter=%ZZ", 400, "`$filter=%ZZ` is not percent-encoded correctly"},
       }) {
    const Response r = post(c.target, c.type, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  const Response got = get("/Items/$query");
  EXPECT_EQ(got.status, 405);
  // The error's Allow lists OPTIONS beside the method, as every 405 of the engine does.
  EXPECT_EQ(got.header("Allow"), "POST, OPTIONS");
  // Another spelling is not a $query request.
  EXPECT_NE(post("/Items/$Query", "text/plain", "$top=2").status, 200);
}

// Bodies are compared as whole text, so the order of members, the wording and the presence of
// target are all part of the contract. A missing entity carries no target, while an unknown set
// names itself.
TEST_F(EngineTest, RefusalsAnswerTheODataErrorBody) {
  struct Case {
    std::string_view target;
    std::uint16_t status;
    std::string_view body;
  };
  // The context value may also arrive as a query option, but errors about it target the
  // Velid-Context name. Dictionary keys are lowercase, so in eyJ9 the key ends before the capital
  // J, which gives offset 2. The second context case is well formed and fails later, on an
  // undeclared name.
  const Case cases[] = {
      {"/Nope", 404,
       R"j({"error":{"code":"NotFound","message":"the resource `Nope` does not exist","target":"Nope"}})j"},
      {"/Items?$top=x", 400,
       R"j({"error":{"code":"InvalidQuery","message":"$top must be a non-negative integer, found `x`","target":"$top"}})j"},
      {"/Items('zz')", 404,
       R"j({"error":{"code":"NotFound","message":"no entity of `Items` has the requested key"}})j"},
      {"/Lines(7)", 400,
       R"j({"error":{"code":"InvalidRequest","message":"`Lines` has a composite key; name each key property","target":"Lines"}})j"},
      {"/Items?$select=Nope", 400,
       R"j({"error":{"code":"InvalidQuery","message":"$select: `Nope` is not a property of `Items`","target":"Nope"}})j"},
      {"/NoSkip?$skip=1", 400,
       R"j({"error":{"code":"InvalidQuery","message":"`NoSkip` does not take $skip (Capabilities.SkipSupported is false)","target":"$skip"}})j"},
      {"/Items?$format=xml", 406,
       R"j({"error":{"code":"NotAcceptable","message":"this service produces application/json, not `xml`"}})j"},
      {"/Items?$expand=Nope", 400,
       R"j({"error":{"code":"InvalidQuery","message":"$expand: `Nope` is not a navigation property of `Items`","target":"Nope"}})j"},
      {"/$all?$orderby=Code", 501,
       R"j({"error":{"code":"NotImplemented","message":"$orderby on $all is not supported: only $top, $skip and $count are","target":"$orderby"}})j"},
      {"/$metadata", 501,
       R"j({"error":{"code":"NotImplemented","message":"the service document and $metadata are not part of the read slice"}})j"},
      {"/Items?velid-context=eyJ9", 400,
       R"j({"error":{"code":"InvalidRequest","message":"Velid-Context is not a Structured Fields dictionary: `,` expected at offset 2","target":"Velid-Context"}})j"},
      {"/Items?velid-context=tenant%3Da", 400,
       R"j({"error":{"code":"InvalidRequest","message":"`tenant` is not a context value this service declares","target":"Velid-Context"}})j"},
  };
  for (const Case& c : cases) {
    const Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_TRUE(testing::has_error_shape(r.body)) << c.target;
    // Content-Type stays the first header of an error too, and an error body is JSON even when the
    // request asked for a format that the service refuses.
    EXPECT_EQ(r.headers[0], (std::pair<std::string_view, std::string>("Content-Type", std::string(kJson))));
    EXPECT_EQ(r.header("Content-Language"), "en") << c.target;
  }
}

// What a target does not take is refused before anything is lowered: the
// first option a single entity, a property or a $ref does not take, a set's
// own restrictions ($count first for a count), a raw value's media type.
TEST_F(EngineTest, OptionsATargetDoesNotTakeAreRefused) {
  // An empty target_member demands that the error has no target at all.
  struct Case {
    std::string_view target;
    std::optional<std::string_view> accept;
    std::uint16_t status;
    std::string_view message;
    std::optional<std::string_view> target_member;
  };
  // When several options are wrong, the one reported follows a fixed order and not the order of
  // the URL: $top=1 before $filter still reports $filter. An option is refused for being present,
  // so $count=false fails as well. $search gives 400 on a set that declares itself not searchable
  // and 501 on Items, where the service itself does not support it. The names $id and id are one
  // option, so giving both is a repeat.
  const Case cases[] = {
      {"/Items('a')?$top=1", {}, 400, "$top does not apply to a single entity", "$top"},
      {"/Items('a')?$top=1&$filter=Qty%20gt%201", {}, 400, "$filter does not apply to a single entity", "$filter"},
      {"/Items/a?$count=false", {}, 400, "$count does not apply to a single entity", "$count"},
      {"/Items('a')/Children('b')?$orderby=Qty", {}, 400, "$orderby does not apply to a single entity", "$orderby"},
      {"/Items('a')/Title?$top=1", {}, 400, "$top does not apply to a property", "$top"},
      {"/Items('a')/Title?$select=Code&$top=1", {}, 400, "$select does not apply to a property", "$select"},
      {"/Items/$ref?$select=Code", {}, 400, "$select does not apply to $ref", "$select"},
      {"/Items('a')/$ref?$skip=1", {}, 400, "$skip does not apply to $ref", "$skip"},
      {"/NoSkip/$count?$skip=1",
       {},
       400,
       "`NoSkip` does not take $count (Capabilities.CountRestrictions: Countable is false)",
       "$count"},
      {"/NoSkip?$count=true",
       {},
       400,
       "`NoSkip` does not take $count (Capabilities.CountRestrictions: Countable is false)",
       "$count"},
      {"/NoSkip?$search=x",
       {},
       400,
       "`NoSkip` does not take $search (Capabilities.SearchRestrictions: Searchable is false)",
       "$search"},
      {"/Items?$search=x", {}, 501, "the system query option $search is not supported", "$search"},
      {"/Items/$filter(Qty%20gt%201)/$each", {}, 405, "`$each` is written with PATCH or DELETE, not read", {}},
      {"/Items('a')/Title/$value", "application/json", 406, "a raw value is text/plain, not `application/json`",
       "Accept"},
      {"/$entity", {}, 400, "$entity needs $id, the entity's id", "$id"},
      {"/$entity?$id=Items('a')&id=Items('b')", {}, 400, "$id is given more than once", "$id"},
      {"/$entity?$id=https://elsewhere/Items('a')",
       {},
       404,
       "`https://elsewhere/Items('a')` is not an entity of this service",
       "$id"},
      {"/$entity?$id=Items('a')%3F$top=1", {}, 400, "$id names an entity, not a query", "$id"},
      {"/%24entity?$id=$entity", {}, 400, "$id names an entity, not a query", "$id"},
  };
  for (const Case& c : cases) {
    Request request = Request::get(c.target);
    if (c.accept) request.accept = std::string(*c.accept);
    const Response r = handle(request);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    ASSERT_TRUE(testing::has_error_shape(r.body)) << c.target;
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["error"]["message"], c.message) << c.target;
    if (c.target_member) {
      // The lookup with a default turns a missing target into an empty string, so the case fails
      // as a comparison and does not throw.
      EXPECT_EQ(body["error"].value("target", ""), *c.target_member) << c.target;
    } else {
      EXPECT_FALSE(body["error"].contains("target")) << c.target << " " << r.body;
    }
  }
  EXPECT_EQ(get("/Items/$filter(Qty%20gt%201)/$each").header("Allow"), "PATCH, DELETE, OPTIONS");
}

// A key value is one literal: text that would widen the key into a filter
// ("'zz' or Code eq 'a'" used to read entity a) is a malformed key, also as
// the start of a path through a navigation.
TEST_F(EngineTest, AKeyIsOneLiteralPerKeyProperty) {
  // The rows cover single and composite keys, a comparison appended to a literal, a property name
  // in place of a literal, and a key that is followed by a navigation.
  const std::string_view widened[] = {"/Items('zz'%20or%20Code%20eq%20'a')", "/Items('a'%20or%20true)",
                                      "/Lines(LineNo=2%20or%20true,OrderId=7)", "/Lines(LineNo=2,OrderId=LineNo)",
                                      "/Items('zz'%20or%20Code%20eq%20'a')/Children"};
  for (std::string_view t : widened) {
    const Response r = get(t);
    EXPECT_EQ(r.status, 400) << t << " " << r.body;
    // The set name is cut from the target itself: in /Lines(LineNo=... the parenthesis is at index
    // 6, so substr(1, 5) gives Lines.
    EXPECT_EQ(r.body, R"j({"error":{"code":"InvalidRequest","message":"malformed key of `)j" +
                          std::string(t.substr(1, t.find('(') - 1)) + R"j(`"}})j")
        << t;
  }
  // A sign belongs to the literal, so -2 is a well-formed key that matches no row. The 404 shows
  // that the check for a single literal does not reject negative numbers.
  EXPECT_EQ(get("/Lines(LineNo=-2,OrderId=7)").status, 404);
  EXPECT_EQ(get("/Items/zz'%20or%20Code%20eq%20'a").status, 404);  // a segment key is one quoted text
}

// `$entity?$id=` reads the entity the id names, with the other options kept.
TEST_F(EngineTest, AnEntityIsReadByItsId) {
  const Response direct = get("/Items('a')?$select=Title");
  ASSERT_EQ(direct.status, 200) << direct.body;
  // The id may be relative, start with the service root or start with a slash, and its quotes may
  // be percent-encoded. The options can stand on either side of it. Comparing with the direct read
  // shows that the context is also the same.
  for (std::string_view t : {"/$entity?$id=Items('a')&$select=Title", "/$entity?$select=Title&id=tavric/Items('a')",
                             "/%24entity/?$id=/Items(%27a%27)&$select=Title"}) {
    const Response r = get(t);
    EXPECT_EQ(r.status, 200) << t << " " << r.body;
    EXPECT_EQ(r.body, direct.body) << t;
  }
  // A "+" in the query reads as a space, in the id as elsewhere.
  EXPECT_EQ(get("/$entity?$id=Items('O''Neil')&$select=Title+").status, 200);
}

TEST_F(EngineTest, FilterRefusalsNameTheOption) {
  // Each target fails for a different reason: a filter cut short, an unknown property in $filter,
  // a number compared with text, a filter that is not a condition, an unknown property in $orderby
  // and an escape that cannot be decoded.
  const std::string_view targets[] = {
      "/Items?$filter=Qty%20gt", "/Items?$filter=Nope%20eq%201", "/Items?$filter=Qty%20eq%20'a'",
      "/Items?$filter=Title",    "/Items?$orderby=Nope",         "/Items?$filter=Qty%20eq%20%ZZ",
  };
  for (std::string_view t : targets) {
    const Response r = get(t);
    EXPECT_EQ(r.status, 400) << t << " " << r.body;
    EXPECT_TRUE(testing::has_error_shape(r.body)) << t;
    // A typing error names the option first in its message and targets the spanned text.
    EXPECT_TRUE(r.body.find(R"j("target":"$)j") != std::string::npos ||
                r.body.find(R"j("message":"$)j") != std::string::npos)
        << t << " " << r.body;
  }
}

TEST_F(EngineTest, HostileRequestsAreRefusedQuickly) {
  // The nesting is 100000 parentheses deep, enough to exhaust the stack of a parser that recursed
  // without a limit. The refusal has to come from a bound on the query, not from the parser
  // reaching the end.
  const std::string deep = "/Items?$filter=" + std::string(100000, '(') + "Qty" + std::string(100000, ')');
  // Builds a flat list of 20000 numbers, which tests a limit on size where the previous string
  // tests a limit on depth.
  const std::string wide = [] {
    std::string t = "/Items?$filter=Qty%20in%20(";
    for (int i = 0; i < 20000; ++i) t += (i > 0 ? "," : "") + std::to_string(i);
    return t + ")";
  }();
  // The first Qty and 200 more make 201 sort terms.
  const std::string many_orders = [] {
    std::string t = "/Items?$orderby=Qty";
    for (int i = 0; i < 200; ++i) t += ",Qty";
    return t;
  }();
  struct Case {
    // The views in the table point into the three strings above, so those strings must stay alive
    // until the loop is done.
    std::string_view target;
    std::uint16_t status;
    std::string_view code;
  };
  // The $top value has 23 digits and does not fit in 64 bits; it must be refused like any
  // malformed number and not wrap round to a small one. The encoded NUL must remain part of the
  // name: if the name were cut there, the request would read Items and answer 200.
  const Case cases[] = {
      {deep, 400, "QueryTooExpensive"},        {wide, 400, "QueryTooExpensive"},
      {many_orders, 400, "QueryTooExpensive"}, {"/Items?$top=99999999999999999999999", 400, "InvalidQuery"},
      {"/Items%00", 404, "NotFound"},
  };
  for (const Case& c : cases) {
    const Response r = get(c.target);
    // Targets and bodies are shortened in the failure output, because one of these requests is
    // over 200000 characters long.
    EXPECT_EQ(r.status, c.status) << c.target.substr(0, 60) << " " << r.body.substr(0, 300);
    EXPECT_NE(r.body.find(c.code), std::string::npos) << r.body.substr(0, 300);
    EXPECT_TRUE(testing::has_error_shape(r.body));
  }
}

// A POST to a set gets an answer about its missing entity, which shows that it reached the write
// path and was not treated as a read. The version limit is trimmed and honoured on an error
// response as well.
TEST_F(EngineTest, WritesGoToTheWritePath) {
  Request r = Request::get("/Items");
  r.method = request::Method::Post;
  r.max_version = " 4.0 ";
  const Response out = handle(r);
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body, R"j({"error":{"code":"InvalidRequest","message":"a POST needs an entity in its body"}})j");
  EXPECT_EQ(out.header("OData-Version"), "4.0");
}

TEST(EngineBuild, TheHostsCatalogResolvesAndABrokenOneDoesNot) {
  ServiceConfig config = ServiceConfig::make("tavric");
  config.page_size = 32;
  config.refuse_unbounded = false;
  EntitySet sources = EntitySet::make("CaptureSources", {"host"});
  sources.properties = {Property::required("id", EdmType::string()), Property::required("kind", EdmType::string()),
                        Property::required("name", EdmType::string()), Property::make("width", EdmType::int64()),
                        Property::make("height", EdmType::int64())};
  sources.key = {"id"};
  sources.read_only = "capture sources are reported by the host";
  // The backend map is empty although the set names the source host: building resolves the catalog
  // and does not ask for a backend. The set is passed as a named object because it is changed and
  // used again below.
  auto built = Engine::try_new(config, ServiceCatalog{}.with(sources), {});
  ASSERT_TRUE(built);
  EXPECT_TRUE((*built)->catalog().resolved());
  // Ids follow the position in the catalog, so the only set gets 0.
  EXPECT_EQ((*built)->catalog().get(0).id(), 0U);
  EXPECT_EQ((*built)->catalog().collation(), config.collation);

  // The target Users is in no set of the catalog. Resolving must fail while the engine is built,
  // with both the navigation and its target named, and not at the first request that follows the
  // navigation.
  cat::Navigation broken;
  broken.name = "Owner";
  broken.target = "Users";
  sources.navigations = {broken};
  auto refused = Engine::try_new(config, ServiceCatalog{}.with(sources), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "`CaptureSources`: the navigation `Owner` targets `Users`, which is not an entity set of the catalog");
}

// The host's read: page size 32, unbounded residual work allowed, ordered by kind then id.
// An installed pushdown observer sees where every planned read runs, and
// nothing of a read refused before planning.
TEST(EngineBuild, APushdownObserverSeesEveryPlannedRead) {
  // The observer captures this vector by reference. It is declared before the engine that holds
  // the observer, so it is destroyed after it.
  std::vector<velid_webdata_planner::summary::PushdownSummary> seen;
  Installed installed;
  installed.pushdown_observer = std::make_shared<const PushdownObserver>(
      [&](const velid_webdata_planner::summary::PushdownSummary& summary) { seen.push_back(summary); });
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{kBackend}, test_source(test_catalog()));
  auto engine =
      Engine::try_new(ServiceConfig::make("tavric"), test_catalog(), std::move(backends), std::move(installed));
  ASSERT_TRUE(engine) << engine.error().to_string();
  Runtime rt = Runtime::virtual_time();
  const auto get = [&](std::string_view target) {
    Response out;
    rt.block_on([&]() -> Task<void> {
      out = (*engine)->get(target);
      co_return;
    }());
    return out;
  };
  ASSERT_EQ(get("/Items?$filter=Qty%20gt%202").status, 200);
  ASSERT_EQ(get("/Items('a')").status, 200);
  EXPECT_EQ(get("/Items?$top=x").status, 400);
  // Three requests were sent, but $top=x fails while the options are read and never reaches the
  // planner, so two summaries remain, one for the collection and one for the entity.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_FALSE(seen.front().placements.empty());
}

TEST(EngineBuild, TheHostsCaptureSourcesReadIsServed) {
  ServiceConfig config = ServiceConfig::make("tavric");
  config.page_size = 32;
  config.refuse_unbounded = false;
  EntitySet sources = EntitySet::make("CaptureSources", {"host"});
  sources.properties = {Property::required("id", EdmType::string()), Property::required("kind", EdmType::string()),
                        Property::required("name", EdmType::string()), Property::make("width", EdmType::int64()),
                        Property::make("height", EdmType::int64())};
  sources.key = {"id"};
  const ServiceCatalog catalog = ServiceCatalog{}.with(sources);
  // The name and path must equal those of the entity set above, since the same reference is used
  // to look up the table's definition in the catalog and to file its rows in the snapshot.
  const ir::source::SourceRef ref{"CaptureSources", {"host"}};
  store::Rows rows;
  // Ids run from w00 to w39, padded so that text order equals number order; without the zero, w10
  // would sort before w2. Every fourth row is a display, which gives 10 displays and 30 windows.
  for (int i = 0; i < 40; ++i) {
    const std::string id = (i < 10 ? "w0" : "w") + std::to_string(i);
    // Values are positional and follow the order in which the properties were declared: id, kind,
    // name, width, height.
    rows.push_back({Value::string(id), Value::string(i % 4 == 0 ? "display" : "window"), Value::string("n"),
                    Value::int64(640), Value::null()});
  }
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"host"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                           ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows))))));
  auto engine = Engine::try_new(config, catalog, std::move(backends));
  ASSERT_TRUE(engine);
  Runtime rt = Runtime::virtual_time();
  Response r;
  rt.block_on([&]() -> Task<void> {
    // The displays are w00, w04, w08 and so on, so $top=3 ends at w08. The limit is below the page
    // size and is met in full, so the answer has no next link.
    r = (*engine)->get("/CaptureSources?$select=id,kind&$orderby=kind,id&$filter=kind%20eq%20'display'&$top=3");
    co_return;
  }());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"j({"@odata.context":"tavric/$metadata#CaptureSources(id,kind)","value":[{"id":"w00","kind":"display"},)j"
            R"j({"id":"w04","kind":"display"},{"id":"w08","kind":"display"}]})j");
  rt.block_on([&]() -> Task<void> {
    // Without $top the 40 rows exceed the page of 32, so a next link with a skip of 32 is due. The
    // sort uses kind although only id is selected.
    r = (*engine)->get("/CaptureSources?$select=id&$orderby=kind,id");
    co_return;
  }());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"j("@odata.nextLink":")j" +
                        offset_link("CaptureSources", {"$select=id", "$orderby=kind,id"}, {std::nullopt, 32})),
            std::string::npos)
      << r.body;
}

TEST(ErrorResponse, CarriesTheErrorsHeadersAndOneContentLanguage) {
  const Request r = Request::get("/x");
  const Response blocked = error_response(r, error::ODataError::query_blocked(30));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.header("Retry-After"), "30");
  EXPECT_EQ(blocked.header("content-language"), "en");
  const Response own = error_response(r, error::ODataError::not_found("x").with_header("content-LANGUAGE", "de"));
  // Counts the language headers by putting each one alone in a Response and asking for it by name.
  // That way the lookup's own rule, which ignores case, decides what counts as Content-Language,
  // and content-LANGUAGE is found too.
  int languages = 0;
  for (const auto& [name, value] : own.headers) {
    Response single;
    single.headers.emplace_back(name, value);
    if (single.header("Content-Language")) ++languages;
  }
  // A language set by the error replaces the default en; adding the default beside it would leave
  // two headers.
  EXPECT_EQ(languages, 1);
  EXPECT_EQ(own.header("Content-Language"), "de");
}

TEST(Negotiation, VersionAndMediaType) {
  // The version is read as a number with a decimal part: 4.00 equals 4.0, but a bare 4 is not
  // taken as 4.0 and falls back to 4.01. The same fallback serves a missing limit and a limit
  // above what the service speaks, such as 5.0.
  const std::pair<std::optional<std::string>, std::string_view> versions[] = {
      {std::nullopt, "4.01"}, {"4.0", "4.0"}, {" 4.0 ", "4.0"}, {"4.01", "4.01"},
      {"4.00", "4.0"},        {"4", "4.01"},  {"5.0", "4.01"},
  };
  for (const auto& [given, want] : versions) {
    Request r = Request::get("/");
    r.max_version = given;
    EXPECT_EQ(version_for(r), want) << given.value_or("none");
  }
  // The IEEE754Compatible parameter is written only when it is on, while the metadata level is
  // named even when it is the default.
  EXPECT_EQ(json_type(false, json::Metadata::Minimal), "application/json;odata.metadata=minimal");
  EXPECT_EQ(json_type(true, json::Metadata::Full), "application/json;odata.metadata=full;IEEE754Compatible=true");
}

}  // namespace
}  // namespace velid_webdata_odata::engine
