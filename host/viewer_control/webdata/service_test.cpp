/*
 * Runs the web-data service against a real engine and an in-memory cache, and checks the reply
 * frames byte for byte. Most service tests fill a cache through `ServiceFixture`, send request
 * targets and read the JSON that comes back; the paging and ordering tests compare it with rows
 * whose right order is known beforehand. Others call `decode_path`, `SourcesCatalog` and the frame
 * functions directly. The failure tests poison a cache by throwing while its lock is held.
 */
#include "host/viewer_control/webdata/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "host/viewer_control/control/actor_authority.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace tavric_host::webdata {
namespace {

namespace rt = platform::runtime;
using control::authority::webdata_bounded_reply;

// Ends at "$skip=", so a test appends the offset and then its own "&$top".
constexpr std::string_view kPageOf =
    "/CaptureSources?$select=kind,id,label,source_kind,can_resize&$orderby=kind,id&$skip=";

// Gives `windows` + 1 rows: window ids from `windows` down to 1, then one display with id 1. That
// id is shared with a window, so `id` alone does not identify a row; the pair (kind, id) does.
std::vector<CatalogRow> fake_rows(int windows) {
  std::vector<CatalogRow> rows;
  // Out of order on purpose: the engine orders by kind, then id.
  for (int i = windows; i > 0; --i) {
    rows.push_back(
        {"window", static_cast<std::uint64_t>(i), SourceKind::Window, true, "w" + std::to_string(i), "", 640, 480});
  }
  rows.push_back({"display", 1, SourceKind::Display, false, "Built-in", "2560x1600", 2560, 1600});
  return rows;
}

// Owns the cache it serves from, so a test can still reach the cache after the service is built,
// for instance to poison it. The members are initialized in order, and the constructor body fills
// the cache before it starts the service.
struct ServiceFixture {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  CacheHandle cache = new_cache(rt::Instant{});
  std::shared_ptr<WebDataService> service;

  explicit ServiceFixture(std::vector<CatalogRow> rows) {
    (*cache->lock())->update(std::move(rows), rt::Instant{});
    auto s = WebDataService::start(cache);
    EXPECT_TRUE(s) << s.error();
    service = *s;
  }
  // Runs the blocking call inside a task on the fixture's runtime. The task reads `target` and `a`
  // through the lambda's references, which stay valid because `block_on` finishes within the
  // expression that holds the lambda.
  QueryAnswer query(const std::string& target) {
    QueryAnswer a;
    runtime.block_on([&]() -> rt::Task<void> {
      a = service->query(target);
      co_return;
    }());
    return a;
  }
};

TEST(WebDataServiceTest, PagesOfThirtyTwoReturnEveryRowOnceInOrder) {
  // 99 windows and one display make 100 rows, so the four offsets 0, 32, 64 and 96 return 32, 32,
  // 32 and 4 of them.
  ServiceFixture x(fake_rows(99));
  std::vector<nlohmann::json> seen;
  for (int skip = 0; skip < 128; skip += 32) {
    const QueryAnswer a = x.query(std::string(kPageOf) + std::to_string(skip) + "&$top=32");
    ASSERT_EQ(a.status, 200) << a.body;
    const auto body = nlohmann::json::parse(a.body);
    ASSERT_LE(body["value"].size(), 32u);
    for (const auto& v : body["value"]) seen.push_back(v);
  }
  ASSERT_EQ(seen.size(), 100u);
  // "display" sorts before "window", so the one display comes first although it was cached last.
  EXPECT_EQ(seen[0]["kind"], "display");
  EXPECT_EQ(seen[0]["can_resize"], false);
  EXPECT_EQ(seen[0]["source_kind"], "display");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["kind"], "window");
    // With the display at index 0, window id 1 is at index 1 and so on, so index and id agree up
    // to 99. A row repeated or lost at a page border would shift them.
    EXPECT_EQ(seen[i]["id"], i);
    EXPECT_EQ(seen[i]["can_resize"], true);
  }
}

TEST(WebDataServiceTest, NextLinksGoBackAsTheyCame) {
  ServiceFixture x(fake_rows(99));
  // No $top and no $skip, so the cut into pages comes from the service's own page size.
  std::string target = "/CaptureSources?$select=id&$orderby=kind,id";
  std::size_t rows = 0;
  // Four pages are enough for 100 rows; the bound of ten ends the loop if next links keep coming.
  for (int page = 0; page < 10; ++page) {
    const QueryAnswer a = x.query(target);
    ASSERT_EQ(a.status, 200) << target << " " << a.body;
    const auto body = nlohmann::json::parse(a.body);
    rows += body["value"].size();
    if (!body.contains("@odata.nextLink")) break;
    // The link is used unedited as the next request, which is what makes `query` take off the
    // service root.
    target = body["@odata.nextLink"].get<std::string>();
    ASSERT_TRUE(target.starts_with("tavric/CaptureSources?")) << target;
  }
  EXPECT_EQ(rows, 100u);
}

TEST(WebDataServiceTest, OrdersAndPagesAgreeWithTheRowsSorted) {
  // Scrambled rows with repeated labels, sizes and kinds: the source orders
  // and pages them, the engine checks the rest.
  std::vector<CatalogRow> rows;
  for (std::uint64_t i = 0; i < 100; ++i) {
    // 37 shares no factor with 100, so each id from 1 to 100 comes up once, in scrambled order: 1,
    // 38, 75, 12 and so on.
    const std::uint64_t id = (i * 37) % 100 + 1;
    // Ids divisible by 3 are displays: 33 of them, against 67 windows.
    const bool window = id % 3 != 0;
    rows.push_back({window ? "window" : "display", id, window ? SourceKind::Window : SourceKind::Display, window,
                    id % 4 == 0 ? "Zoë" : (id % 4 == 1 ? "alpha" : "Mail"), "",
                    static_cast<std::uint32_t>(600 + id % 5 * 50), 480});
  }
  ServiceFixture x(rows);
  using Less = std::function<bool(const CatalogRow&, const CatalogRow&)>;
  // Compares kind first and id second, as the engine is asked to by "$orderby=kind,id".
  const Less by_kind_id = [](const CatalogRow& a, const CatalogRow& b) {
    return std::tie(a.kind, a.id) < std::tie(b.kind, b.id);
  };
  // `query` is the engine's side of a case; `less`, `keep`, `skip` and `top` state the same
  // request for the reference computation. The two halves are written by hand and must be changed
  // together.
  struct Case {
    std::string query;
    Less less;
    std::function<bool(const CatalogRow&)> keep;
    std::size_t skip;
    std::size_t top;
  };
  const auto all = [](const CatalogRow&) { return true; };
  const Case cases[] = {
      {"$orderby=kind,id&$skip=32&$top=32", by_kind_id, all, 32, 32},
      {"$orderby=kind,id&$skip=96&$top=32", by_kind_id, all, 96, 32},
      {"$orderby=label desc,id&$skip=5&$top=7",
       [](const CatalogRow& a, const CatalogRow& b) { return a.label != b.label ? a.label > b.label : a.id < b.id; },
       all, 5, 7},
      {"$orderby=width,kind desc,id&$top=10",
       [](const CatalogRow& a, const CatalogRow& b) {
         // Width 600 belongs to the ids divisible by 5, twenty rows of which 14 are windows. With
         // kind descending the windows lead, so the ten rows wanted are 5, 10, 20, 25, 35, 40, 50,
         // 55, 65 and 70.
         if (a.width != b.width) return a.width < b.width;
         return a.kind != b.kind ? a.kind > b.kind : a.id < b.id;
       },
       all, 0, 10},
      {"$orderby=can_resize desc,id&$skip=60&$top=32",
       [](const CatalogRow& a, const CatalogRow& b) {
         // True sorts first when descending, so the 67 windows lead. Skipping 60 leaves 7 of them,
         // and the page goes on with 25 displays, crossing the border between the two groups.
         return a.can_resize != b.can_resize ? a.can_resize : a.id < b.id;
       },
       all, 60, 32},
      // A filter the source does not take: the page is cut after it.
      {"$filter=width gt 700&$orderby=id&$skip=3&$top=5",
       [](const CatalogRow& a, const CatalogRow& b) { return a.id < b.id; },
       [](const CatalogRow& r) { return r.width > 700; }, 3, 5},
  };
  for (const Case& c : cases) {
    std::vector<CatalogRow> want;
    // Filter, sort, skip, top: the order matters. For "width gt 700" the ids kept start 3, 4, 8,
    // 9, 13, so skipping 3 and taking 5 gives 9, 13, 14, 18 and 19; cutting before the filter
    // would give other rows.
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(want), c.keep);
    std::stable_sort(want.begin(), want.end(), c.less);
    // The skip is capped at the number of rows, as erasing past the end would be undefined.
    want.erase(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(c.skip, want.size())));
    // Shortens only: with skip 96 of 100 rows four are left, and resizing up to 32 would add empty
    // rows to the expected list.
    if (want.size() > c.top) want.resize(c.top);
    const QueryAnswer a = x.query("/CaptureSources?$select=kind,id&" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
    std::vector<std::pair<std::string, std::uint64_t>> got;
    const auto body = nlohmann::json::parse(a.body);
    for (const auto& v : body["value"]) {
      got.emplace_back(v["kind"].get<std::string>(), v["id"].get<std::uint64_t>());
    }
    std::vector<std::pair<std::string, std::uint64_t>> expected;
    expected.reserve(want.size());
    for (const CatalogRow& r : want) expected.emplace_back(r.kind, r.id);
    // Compares both the rows and their order. Each order ends in id, which is unique here, so
    // there is just one right answer.
    EXPECT_EQ(got, expected) << c.query;
  }
}

// The grouping takes four rows down to two, one for each kind, with the count as `n` and the
// joined labels as `labels`. The spaces in the $apply text are sent as "%20", and `query` passes
// them to the engine still encoded.
TEST(WebDataServiceTest, AnApplyGroupsTheSourcesAsTheEngineReadsThem) {
  ServiceFixture x(fake_rows(3));
  const QueryAnswer a = x.query(
      "/CaptureSources?$apply=groupby((kind),aggregate($count%20as%20n,label%20with%20VelidData.concat%20as%20labels))"
      "&$orderby=kind");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto body = nlohmann::json::parse(a.body);
  ASSERT_EQ(body["value"].size(), 2U) << a.body;
  EXPECT_EQ(body["value"][0]["kind"], "display");
  // A grouped row is no entity of the set: its id is null.
  ASSERT_TRUE(body["value"][0].contains("@odata.id")) << a.body;
  EXPECT_TRUE(body["value"][0]["@odata.id"].is_null()) << a.body;
  EXPECT_EQ(body["value"][0]["n"], 1);
  EXPECT_EQ(body["value"][0]["labels"], "Built-in");
  EXPECT_EQ(body["value"][1]["kind"], "window");
  EXPECT_EQ(body["value"][1]["n"], 3);
  // The windows were cached as w3, w2, w1, so the joined text does not follow the order of the
  // cache.
  EXPECT_EQ(body["value"][1]["labels"], "w1, w2, w3");
}

TEST(WebDataServiceTest, EngineErrorsPassThroughUnchanged) {
  ServiceFixture x(fake_rows(3));
  const QueryAnswer bad = x.query("/CaptureSources?$top=x");
  // A $top that is no number is refused by the engine; `query` hands on its status and does not
  // turn it into a 500.
  EXPECT_EQ(bad.status, 400) << bad.body;
  const QueryAnswer missing = x.query("/Nope");
  EXPECT_EQ(missing.status, 404) << missing.body;
  // An encoded path decodes; its query text is handed on as received.
  const QueryAnswer encoded = x.query("/Capture%53ources?$select=id&$filter=kind%20eq%20'display'");
  ASSERT_EQ(encoded.status, 200) << encoded.body;
  // The filter matches the one display among the four rows.
  EXPECT_EQ(nlohmann::json::parse(encoded.body)["value"].size(), 1u);
}

TEST(WebDataServiceTest, ABodyPastTheLimitIsReplaced) {
  // One row whose label pads the body to the size wanted.
  auto body_with = [](std::size_t label) {
    // An "a" needs no escape in JSON, so each letter of the label adds exactly one byte to the
    // body.
    ServiceFixture x({{"display", 1, SourceKind::Display, false, std::string(label, 'a'), "", 1, 1}});
    return x.query("/CaptureSources?$select=label");
  };
  // With an empty label the body is just the JSON around it. Measuring that keeps the test free of
  // the envelope's exact text.
  const std::size_t overhead = body_with(0).body.size();
  const QueryAnswer fits = body_with(kBodyLimit - overhead);
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body.size(), kBodyLimit);
  // One byte past the limit is enough: the comparison in `query` is a strict "greater than".
  const QueryAnswer over = body_with(kBodyLimit - overhead + 1);
  EXPECT_EQ(over.status, 500);
  EXPECT_EQ(over.body, R"({"error":{"message":"reply too large"}})");
  EXPECT_EQ(over.body.size(), 39u);
}

// Covers a full decode, "%" followed by no hex digits, escapes cut short at the end, both letter
// cases, and results that are and are not UTF-8. "%C3%A9" is two escapes for one character, which
// is why validity is judged on the finished text.
TEST(DecodePathTest, PercentTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"/CaptureSources%28%27x%27%29", "/CaptureSources('x')"},
      {"/a%zz", "/a%zz"},
      {"/a%4", "/a%4"},
      {"/a%", "/a%"},
      {"/%2f%2F", "///"},
      {"/%ff", "/%ff"},  // not UTF-8 once decoded: used undecoded
      {"/%C3%A9", "/\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_path(c.in), c.out) << c.in;
}

TEST(SourcesCatalogTest, APoisonedCacheFailsTheFetch) {
  CacheHandle cache = new_cache(rt::Instant{});
  try {
    // The holder fails while it holds the lock.
    auto held = cache->lock();
    // The throw unwinds through `held`, so the lock is given up during an exception; that is what
    // marks the cache poisoned for the next `lock`.
    if (held) throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The source is called directly, without an engine, so the error can be checked before it is
  // turned into a status.
  SourcesCatalog source(cache);
  velid_webdata_user::metrics::ScriptMetrics metrics;
  velid_webdata_user::source::Cx cx(velid_webdata_user::script_log::LogSink({}, metrics, {}), rt::Instant{},
                                    std::chrono::seconds(1));
  auto r = source.fetch({}, cx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "Internal");
  EXPECT_EQ(r.error().message, "catalog cache poisoned");
}

// A source that fails answers the reader 500 and leaves one error event for
// the operator, on the handler target.
TEST(WebDataServiceTest, AFailingSourceIsLoggedAsAHandlerErrorEvent) {
  // The fixture comes before the poisoning, because its constructor takes the same lock to store
  // the rows.
  ServiceFixture x(fake_rows(3));
  try {
    auto held = x.cache->lock();
    if (held) throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto recorder = std::make_shared<platform::log::testing::RecordingReceiver>();
  // Installed after the cache is poisoned and just before the query, so that the recorder covers
  // the query itself.
  platform::log::testing::replace_global(recorder, platform::log::Filter(platform::log::Level::warn));
  const QueryAnswer a = x.query("/CaptureSources?$select=id");
  // The receiver is global to the process. It is put back before the checks, so a failing check
  // cannot leave the recorder in place for later tests.
  platform::log::testing::reset_global();
  EXPECT_EQ(a.status, 500) << a.body;
  std::vector<std::string> seen;
  // Joins target and payload into one line, so a single search can require both the handler target
  // at its start and the message somewhere after it.
  for (const auto& e : recorder->events()) seen.push_back(std::string(e.target) + " " + e.payload);
  const auto handler = std::find_if(seen.begin(), seen.end(), [](const std::string& line) {
    return line.starts_with("velid_webdata::handler ") && line.find("catalog cache poisoned") != std::string::npos;
  });
  EXPECT_NE(handler, seen.end()) << ::testing::PrintToString(seen);
}

// `SourcesCatalog` overrides none of the write methods, so these answers come from its base class.
// The two capability queries must agree with them and report no writes.
TEST(SourcesCatalogTest, WritesAreUnsupported) {
  SourcesCatalog source(new_cache(rt::Instant{}));
  velid_webdata_user::metrics::ScriptMetrics metrics;
  velid_webdata_user::source::Cx cx(velid_webdata_user::script_log::LogSink({}, metrics, {}), rt::Instant{},
                                    std::chrono::seconds(1));
  EXPECT_EQ(velid_webdata_user::error::to_string(source.remove({}, cx).error()),
            "Unsupported (unsupported): remove is not supported");
  EXPECT_EQ(source.add({}, cx).error().message, "add is not supported");
  EXPECT_EQ(source.update_if({}, {}, {}, cx).error().message, "update_if is not supported");
  EXPECT_FALSE(source.writes().any());
  EXPECT_FALSE(source.conditional_writes());
}

// Drops the four bytes in front of the JSON. The frame must hold at least four, as the subtraction
// would wrap around below that.
std::string frame_json(const std::vector<std::uint8_t>& f) {
  return std::string(reinterpret_cast<const char*>(f.data()) + 4, f.size() - 4);
}

TEST(WebDataFramesTest, BoundAtThirtyTwoKilobytesAndInvalidUtf8Replaced) {
  // The size of the whole frame around an empty body, the four leading bytes included, so the
  // bound tested is on the frame and not on the body alone.
  const std::size_t overhead = webdata_bounded_reply(7, 200, "").size();
  const auto fits = webdata_bounded_reply(7, 200, std::string(32768 - overhead, 'a'));
  EXPECT_EQ(fits.size(), 32768u);
  const auto over = webdata_bounded_reply(7, 200, std::string(32768 - overhead + 1, 'a'));
  // An oversized body is replaced and its status becomes 413; the id is kept, so the requester can
  // still match the reply.
  EXPECT_EQ(frame_json(over), R"({"body":"{\"error\":\"reply too large\"}","id":7,"status":413,"t":"wd_reply"})");

  // The literal is split because a hex escape takes in every hex digit that follows: "\xFFb" would
  // be read as one escape. The bytes are a lone 0xFF, a three-byte sequence cut after two, and a
  // valid two-byte character.
  const auto f = webdata_bounded_reply(9, 200,
                                       "a\xFF"
                                       "b\xE2\x82"
                                       "c\xC3\xA9");
  const auto j = nlohmann::json::parse(frame_json(f));
  // Each broken sequence becomes one U+FFFD, also the one that was two bytes long, and the valid
  // character is left as it was.
  EXPECT_EQ(j["body"],
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xC3\xA9");
  // `rfind` with position 0 can match only at the start, so this checks that "body" is the first
  // key.
  EXPECT_EQ(frame_json(f).rfind(R"({"body":)", 0), 0u);
}

TEST(WebDataFramesTest, RefusalForFrame) {
  const auto refused = refusal_for_frame(webdata_bounded_reply(12, 200, "{}"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(frame_json(*refused),
            R"({"body":"{\"error\":\"catalog permission required\"}","id":12,"status":403,"t":"wd_reply"})");
  // 4294967298 is 2^32 + 2, so the refusal carries the id 2.
  const auto big = refusal_for_frame(control::authority::framed_json(R"({"t":"wd_reply","id":4294967298})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(nlohmann::json::parse(frame_json(*big))["id"], 2);
  // In turn: another type of frame, a negative id, no id, a fractional id, text that does not
  // parse, and JSON that is no object.
  for (const char* other : {R"({"t":"sources","id":1})", R"({"t":"wd_reply","id":-1})", R"({"t":"wd_reply"})",
                            R"({"t":"wd_reply","id":1.5})", "not json", "[1]"}) {
    EXPECT_FALSE(refusal_for_frame(control::authority::framed_json(other))) << other;
  }
  // Two bytes are too few even for the part before the JSON.
  EXPECT_FALSE(refusal_for_frame({0, 0}));
}

}  // namespace
}  // namespace tavric_host::webdata
