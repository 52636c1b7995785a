/*
 * Checks skip tokens at two levels: first the encoding functions alone, down to exact token text,
 * then whole requests against an engine over small in-memory tables. The engine tests follow next
 * links as a client would, feeding the target of each response into the next request, and decode
 * the tokens on the way. The refusal tests alter a token or its request and expect status 400,
 * while pages that cannot supply their keyset value must give 500. Expected hashes come from
 * hash_hex over a key written out by hand, so a change to how request_key builds keys shows up
 * here.
 */
#include "velid-webdata/odata/paging.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::paging {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using engine::Engine;
using engine::Request;
using engine::Response;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using platform::runtime::Runtime;
using platform::runtime::Task;

TEST(Paging, PagingPartsAndRequestKeys) {
  struct Case {
    std::string_view part;
    bool pages;
  };
  // The near misses fix the edges of the rule: only one "$" is dropped, so "$$top" stays "$top";
  // "%ZZtop" does not decode and is compared as written; "=1" has an empty name.
  for (const Case& c : std::vector<Case>{{"$skip=1", true},
                                         {"SkipToken=x", true},
                                         {"%24top=3", true},
                                         {"%24TOP=3", true},
                                         {"top", true},
                                         {"$$top=1", false},
                                         {"$topx=1", false},
                                         {"=1", false},
                                         {"%ZZtop=1", false},
                                         {"$select=Id", false}}) {
    EXPECT_EQ(pages(c.part), c.pages) << c.part;
  }
  // Two paging parts, one in the middle and one at the end, check that dropping them leaves
  // neither a doubled nor a trailing "&".
  const std::vector<std::string> parts = {"$filter=A", "%24Top=3", "$select=B", "skiptoken=x"};
  EXPECT_EQ(request_key("//Items/", parts), "Items?$filter=A&$select=B");
  // With no bytes the loop does not run, so the start value itself is printed.
  EXPECT_EQ(hash_hex(""), "cbf29ce484222325");
  EXPECT_EQ(hash_hex("a"), "af63dc4c8601ec8c");
}

TEST(Paging, Base64urlIsStrict) {
  // The lengths leave zero, one and two bytes over after groups of three. The last input is not
  // UTF-8, which this layer accepts because only token_text checks for it.
  for (const std::string_view bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"}) {
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), std::string(bytes)) << bytes;
  }
  // These bytes give the sextets 62, 63 and 60, covering both characters in which base64url
  // differs from plain base64.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // Four of these fail on length alone, having five characters or one; "Zm+v" and "Zm/v" have a
  // valid length and fail on the character.
  for (const std::string_view bad : {"Zm9v=", "Zm9vY", "Zm 9v", "Zm+v", "Zm/v", "Z"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(Paging, TokensRoundTripAndAreBoundToTheirRequest) {
  const std::string key = "Items?$select=Id";
  // TopSkip lists the top first, so this is 15 rows still wanted after 10 skipped.
  const std::string offset = encode({15, 10}, key);
  EXPECT_EQ(base64url_decode(offset), "1.10.15." + hash_hex(key));
  auto back = decode_resume(offset, key);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Offset>(*back).skip, 10U);
  EXPECT_EQ(std::get<Offset>(*back).top, 15U);
  auto untopped = decode_resume(encode({std::nullopt, 3}, key), key);
  ASSERT_TRUE(untopped);
  EXPECT_FALSE(std::get<Offset>(*untopped).top);

  // The string holds a quote, a colon, a space and a dot, the characters that would break the
  // token if values were split at delimiters instead of read by length.
  const std::vector<ir::value::Value> values = {ir::value::Value::string("it's: a.b"), ir::value::Value::int64(-4),
                                                ir::value::Value::null()};
  auto cursor = encode_cursor(7, values, key);
  ASSERT_TRUE(cursor);
  auto resumed = decode_resume(*cursor, key);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(std::get<Cursor>(*resumed).top, 7U);
  EXPECT_EQ(std::get<Cursor>(*resumed).values, values);

  auto keyset = decode_keyset(encode_keyset(-9, std::nullopt, key), key);
  ASSERT_TRUE(keyset);
  EXPECT_EQ(keyset->position, -9);
  EXPECT_FALSE(keyset->top);
  // The token is well formed but its hash belongs to another key.
  EXPECT_FALSE(decode_keyset(encode_keyset(1, 2, key), "Items?"));
  // An offset token also has four fields and the right hash, so only its leading "1" tells it
  // apart.
  EXPECT_FALSE(decode_keyset(offset, key));

  const std::string h = hash_hex(key);
  // Each text breaks one rule. For offsets: a fifth field, an empty hash, a plus sign, a top that
  // is no number, a negative skip, another request's hash. For cursors: no value, a length of 9
  // with three bytes left, a leftover space with no colon, a value that is no literal, and no dot
  // after the hash. Last come an unknown form and a skip of 2^64, one more than 64 bits hold.
  for (const std::string& text : std::vector<std::string>{
           "1.10.15." + h + ".", "1.10.15.", "1.+1.15." + h, "1.1.x." + h, "1.-1.2." + h, "1.1.2." + hash_hex("other"),
           "3.-." + h + ".", "3.-." + h + ".9:'a'", "3.-." + h + ".3:'a' ", "3.-." + h + ".1:x", "3.-." + h,
           "4.1.2." + h, "1.18446744073709551616.1." + h}) {
    auto refused = decode_resume(base64url_encode(text), key);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().status(), 400);
    EXPECT_EQ(refused.error().message(), "$skiptoken is not valid for this request") << text;
    EXPECT_EQ(refused.error().target(), "$skiptoken");
  }
  // The 24 bytes of text encode to 32 characters, so the added "=" makes 33 and the length check
  // refuses it.
  EXPECT_FALSE(decode_resume(offset + "=", key));
  // The base64url is valid here, but the byte 0xFF is not UTF-8, so token_text stops it before any
  // field is read.
  EXPECT_FALSE(decode_resume(base64url_encode("1.1.\xff." + h), key));
}

TEST(Paging, NextPageOfACursorNeedsTheLastRow) {
  NextPage plan;
  // The columns are in reverse of the row, so the expected token has 'b' before 1 and shows that
  // the plan's order counts.
  plan.columns = {1, 0};
  plan.request_key = "Items?";
  plan.prefix = "tavric/Items?$skiptoken=";
  // Neither a finished link nor a last row is there, which is an internal fault and not the
  // client's, hence 500.
  EXPECT_EQ(plan.link(std::nullopt).error().status(), 500);
  const std::vector<ir::value::Value> row = {ir::value::Value::int64(1), ir::value::Value::string("b")};
  // The row has positions 0 and 1, so 2 is the first one outside it.
  EXPECT_FALSE(NextPage::cursor_of(row, std::vector<std::size_t>{2}));
  auto link = plan.link(NextPage::cursor_of(row, plan.columns));
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "tavric/Items?$skiptoken=" + base64url_encode("3.-." + hash_hex("Items?") + ".3:'b'1:1"));
}

// Items: Id 1..100 with a Name; Seqs: a keyset-paged set ordered by Seq.
class PagingEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    cat::EntitySet items = cat::EntitySet::make("Items", {"mem"});
    items.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                        cat::Property::make("Name", cat::EdmType::string())};
    items.key = {"Id"};
    cat::EntitySet seqs = cat::EntitySet::make("Seqs", {"mem"});
    seqs.properties = {cat::Property::required("Seq", cat::EdmType::int64())};
    seqs.key = {"Seq"};
    seqs.reads.keyset = "Seq";
    seqs.reads.keyset_page = 4;
    ServiceCatalog catalog = ServiceCatalog{}.with(std::move(items)).with(std::move(seqs));
    std::vector<store::Row> rows;
    std::vector<store::Row> seq_rows;
    // Rows are stored from 100 down to 1, so ascending results must come from $orderby and not
    // from storage order.
    for (std::int64_t i = 100; i >= 1; --i) {
      rows.push_back({ir::value::Value::int64(i), ir::value::Value::string("n" + std::to_string(i))});
    }
    for (std::int64_t i = 1; i <= 10; ++i) seq_rows.push_back({ir::value::Value::int64(i)});
    const ir::source::SourceRef items_ref{"Items", {"mem"}};
    const ir::source::SourceRef seqs_ref{"Seqs", {"mem"}};
    // The tables take their source from the catalog, so it has to be complete before this and can
    // be moved away only afterwards.
    store::Snapshot snapshot =
        store::Snapshot()
            .with_table(items_ref, store::Table::make(*catalog.source(items_ref)).with_rows(std::move(rows)))
            .with_table(seqs_ref, store::Table::make(*catalog.source(seqs_ref)).with_rows(std::move(seq_rows)));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snapshot))));
    ServiceConfig config = ServiceConfig::make("tavric");
    // With 100 items this makes ten full pages.
    config.page_size = 10;
    auto e = Engine::try_new(std::move(config), std::move(catalog), std::move(backends));
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test meets a
    // null engine_.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  Response get(std::string_view target) {
    Response out;
    // The coroutine reaches `out` and `target` through the lambda's captures. The lambda is a
    // temporary that lives to the end of this statement, so block_on must finish the task before
    // returning, as `out` is read right after.
    rt_.block_on([&]() -> Task<void> {
      out = engine_->handle(Request::get(target));
      co_return;
    }());
    return out;
  }
  // The target of a next link, without the service root.
  static std::string target_of(const nlohmann::json& body) {
    // Turns "tavric/Items?..." into "/Items?...", the form get() takes. The link must start with
    // the service root, as the prefix is cut by length without a check.
    return "/" + body["@odata.nextLink"].get<std::string>().substr(std::string_view("tavric/").size());
  }
  // Takes everything up to the end of the target, so $skiptoken has to be its last part.
  static std::string token_of(const std::string& target) {
    return target.substr(target.find("$skiptoken=") + std::string_view("$skiptoken=").size());
  }

  Runtime rt_ = Runtime::virtual_time();
  std::shared_ptr<const Engine> engine_;
};

TEST_F(PagingEngine, AClientsTopIsSpentAcrossPages) {
  const Response first = get("/Items?$top=25&$orderby=Id");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto body = nlohmann::json::parse(first.body);
  EXPECT_EQ(body["value"].size(), 10U);
  const std::string second = target_of(body);
  // Of 25 rows wanted, 10 were sent, leaving 15 after a skip of 10. The hashed key has no $top, so
  // it is the same on every page.
  EXPECT_EQ(base64url_decode(token_of(second)), "1.10.15." + hash_hex("Items?$orderby=Id"));
  const auto page2 = nlohmann::json::parse(get(second).body);
  EXPECT_EQ(page2["value"][0]["Id"], 11);
  const std::string third = target_of(page2);
  EXPECT_EQ(base64url_decode(token_of(third)), "1.20.5." + hash_hex("Items?$orderby=Id"));
  const auto page3 = nlohmann::json::parse(get(third).body);
  // The last five rows use up the top, so there is no further link although the set holds 75 more
  // rows.
  EXPECT_EQ(page3["value"].size(), 5U);
  EXPECT_FALSE(page3.contains("@odata.nextLink"));
}

TEST_F(PagingEngine, NextLinksWalkEveryRowOnceInOrder) {
  std::string target = "/Items?$orderby=Id&$select=Id";
  std::vector<std::int64_t> seen;
  // Ten pages are expected; the cap of 20 makes a link that leads nowhere new fail the count below
  // instead of looping forever.
  for (int pages = 0; pages < 20; ++pages) {
    const Response r = get(target);
    ASSERT_EQ(r.status, 200) << target << " " << r.body;
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& row : body["value"]) seen.push_back(row["Id"].get<std::int64_t>());
    if (!body.contains("@odata.nextLink")) break;
    target = target_of(body);
  }
  ASSERT_EQ(seen.size(), 100U);
  // Together with the count of 100, this rules out gaps, repeats and wrong order.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<std::int64_t>(i + 1));
}

// What a client outside this code base reads: Python's base64 and json
// modules decode the tokens and walk the pages by their next links.
TEST_F(PagingEngine, PythonReadsTheTokensAndWalksThePages) {
  if (!test_support::tool_available("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string reader = std::string(TAVRIC_TEST_DATA_DIR) + "/page_reader.py";
  const auto python = [&](const std::string& mode, const std::string& arg) {
    auto r = test_support::run_command({"python3", reader, mode, arg});
    // EXPECT and not ASSERT, because a fatal assertion returns void and this lambda returns the
    // output.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  const Response first = get("/Items?$top=25&$orderby=Id");
  const std::string second = target_of(nlohmann::json::parse(first.body));
  EXPECT_EQ(python("token", token_of(second)), "1.10.15." + hash_hex("Items?$orderby=Id") + "\n");
  const std::string third = target_of(nlohmann::json::parse(get(second).body));
  EXPECT_EQ(python("token", token_of(third)), "1.20.5." + hash_hex("Items?$orderby=Id") + "\n");

  test_support::ScratchDir dir("tavric-paging");
  std::string target = "/Items?$orderby=Id";
  std::string ids;
  for (int page = 0; page < 20 && !target.empty(); ++page) {
    const Response r = get(target);
    ASSERT_EQ(r.status, 200) << target << " " << r.body;
    const std::string out = python("page", dir.write("page.json", r.body));
    // The reader's first line holds the page's ids and its second the next link, empty on the last
    // page.
    const std::size_t cut = out.find('\n');
    ASSERT_NE(cut, std::string::npos) << out;
    ids += (ids.empty() ? "" : " ") + out.substr(0, cut);
    // Leaves out the final newline: in "1 2\nL\n" the cut is at 3 and the size 6, so one character
    // from position 4 is taken.
    const std::string link = out.substr(cut + 1, out.size() - cut - 2);
    target = link.empty() ? "" : "/" + link.substr(std::string_view("tavric/").size());
  }
  // An empty target shows that the walk ended at a page without a link and not at the cap of 20.
  EXPECT_TRUE(target.empty()) << "still paging at " << target;
  std::string want;
  for (int id = 1; id <= 100; ++id) want += (id == 1 ? "" : " ") + std::to_string(id);
  EXPECT_EQ(ids, want);
}

TEST_F(PagingEngine, TokensOfAnotherRequestAreRefused) {
  const std::string next = target_of(nlohmann::json::parse(get("/Items?$orderby=Id").body));
  struct Case {
    std::string target;
    std::string message;
  };
  // An added $select or a changed $orderby alters the request key, so the hash no longer fits. An
  // added $top or $skip does not alter it, since request_key leaves those out, so they need a
  // refusal and message of their own.
  for (const Case& c : std::vector<Case>{
           {next + "&$select=Name", "$skiptoken is not valid for this request"},
           {next + "=", "$skiptoken is not valid for this request"},
           {"/Items?$orderby=Name&$skiptoken=" + token_of(next), "$skiptoken is not valid for this request"},
           {next + "&$top=3", "$skiptoken must not be combined with $skip or $top"},
           {next + "&$skip=3", "$skiptoken must not be combined with $skip or $top"},
       }) {
    const Response r = get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.target << " " << r.body;
    EXPECT_NE(r.body.find(R"("target":"$skiptoken")"), std::string::npos) << r.body;
  }
  // $skip, $top and $skiptoken in any spelling leave the token valid.
  const Response same = get("/Items?$orderby=Id&%24SkipToken=" + token_of(next));
  EXPECT_EQ(same.status, 200) << same.body;
}

TEST_F(PagingEngine, AKeysetSetContinuesAfterItsPosition) {
  // Must match the items below part for part, in order and with the %20 kept, or the token's hash
  // would not fit.
  const std::string key = "Seqs?$orderby=Seq%20desc&$filter=Seq%20ne%203";
  query::ParsedQuery q;
  // The "x" in the items only has to be dropped from the key; it is no valid token, so the one
  // that counts is in q.query.skiptoken.
  q.items = {"$orderby=Seq%20desc", "$filter=Seq%20ne%203", "$skiptoken=x"};
  q.query.orderby = "Seq%20desc";
  q.query.filter = "Seq%20ne%203";
  q.query.skiptoken = encode_keyset(7, 2, key);
  const auto* seqs = engine_->catalog().set("Seqs");
  ASSERT_NE(seqs, nullptr);
  ASSERT_TRUE(engine_->resume_page("/Seqs", *seqs, q));
  // Descending order continues below the position, hence "lt". The parentheses keep the client's
  // filter whole, so an "or" inside it could not escape the added condition.
  EXPECT_EQ(q.query.filter, "(Seq%20ne%203) and Seq lt 7");
  EXPECT_EQ(q.query.top, 2U);
  EXPECT_EQ(q.query.skip, 0U);
  EXPECT_FALSE(q.query.skiptoken);

  // After position 7 in descending order come 6 and 5, and the token's top of 2 ends the page
  // there.
  const Response r = get("/Seqs?$orderby=Seq%20desc&$filter=Seq%20ne%203&$skiptoken=" + encode_keyset(7, 2, key));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(R"("value":[{"Seq":6},{"Seq":5}])") != std::string::npos, true) << r.body;
  // The hash fits this request, so the refusal is about the token's form alone.
  const Response offset = get("/Seqs?$skiptoken=" + encode({std::nullopt, 1}, "Seqs?"));
  EXPECT_EQ(offset.status, 400);
  EXPECT_NE(offset.body.find("this set requires a keyset $skiptoken"), std::string::npos) << offset.body;
}

// A keyset-paged set whose page lacks the keyset column, or whose last row
// holds no value of it, cannot continue after that row: the page is refused
// as an engine fault rather than linked by an offset the set refuses.
// "Logs" groups into more rows than a page; "Gaps" holds no Seq values;
// "Reals" holds doubles where its Int64 Seq values should be.
TEST(KeysetPage, APageWithoutItsCursorIsAnEngineFault) {
  ServiceCatalog catalog;
  store::Snapshot snapshot;
  for (const char* name : {"Logs", "Gaps", "Reals"}) {
    cat::EntitySet s = cat::EntitySet::make(name, {"mem"});
    s.properties = {cat::Property::required("Seq", cat::EdmType::int64()),
                    cat::Property::make("Kind", cat::EdmType::string())};
    s.key = {"Kind"};
    s.reads.keyset = "Seq";
    // The set has to be in the catalog before Table::make below looks up its source.
    catalog = std::move(catalog).with(std::move(s));
    std::vector<store::Row> rows;
    for (std::int64_t i = 1; i <= 5; ++i) {
      const std::string_view set(name);
      // Seq is declared a required Int64, but only "Logs" keeps to that: "Gaps" stores nulls and
      // "Reals" stores 1.5 to 5.5.
      rows.push_back({set == "Logs"   ? ir::value::Value::int64(i)
                      : set == "Gaps" ? ir::value::Value::null()
                                      : ir::value::Value::dbl(static_cast<double>(i) + 0.5),
                      ir::value::Value::string("k" + std::to_string(i))});
    }
    const ir::source::SourceRef ref{name, {"mem"}};
    snapshot = std::move(snapshot).with_table(ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows)));
  }
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snapshot))));
  ServiceConfig config = ServiceConfig::make("tavric");
  // Five rows at two per page mean that a first page always has more after it and needs a link.
  config.page_size = 2;
  auto engine = Engine::try_new(std::move(config), std::move(catalog), std::move(backends));
  ASSERT_TRUE(engine) << engine.error().to_string();

  Runtime rt = Runtime::virtual_time();
  const auto get = [&](std::string_view target) {
    Response out;
    rt.block_on([&]() -> Task<void> {
      out = (*engine)->handle(Request::get(target));
      co_return;
    }());
    return out;
  };
  // A page that holds its cursor links on by keyset.
  const Response linked = get("/Logs");
  ASSERT_EQ(linked.status, 200) << linked.body;
  const std::string link = nlohmann::json::parse(linked.body)["@odata.nextLink"];
  // The 11 is the length of "$skiptoken=". An undecodable token becomes an empty string, which
  // fails the comparison instead of throwing.
  EXPECT_EQ(base64url_decode(link.substr(link.find("$skiptoken=") + 11)).value_or("").substr(0, 2), "2.") << link;

  struct Case {
    std::string_view target;
    std::string_view detail;
  };
  // Grouping by Kind gives five groups without a Seq column, so the column itself is missing; in
  // the other two sets the column is there but its value is unfit.
  for (const Case& c : {Case{"/Logs?$apply=groupby((Kind))", "missing keyset cursor column"},
                        Case{"/Gaps", "the keyset cursor value is missing or null"},
                        Case{"/Reals", "the keyset cursor value is missing or null"}}) {
    // A new recorder for each case keeps events of an earlier request from satisfying this one.
    // The detail is looked for in the log, while the response is checked only for its status and
    // for having no link.
    auto recorder = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(recorder, platform::log::Filter(platform::log::Level::trace));
    const Response r = get(c.target);
    // Restored before the checks, so the global receiver is back in place whatever they find.
    platform::log::testing::reset_global();
    EXPECT_EQ(r.status, 500) << c.target << " " << r.body;
    EXPECT_EQ(r.body.find("nextLink"), std::string::npos) << r.body;
    const auto events = recorder->events();
    // Recording at trace level may catch unrelated events as well, so one matching payload is
    // enough.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& e) {
      return e.payload.find(c.detail) != std::string::npos;
    })) << c.target;
  }
}

}  // namespace
}  // namespace velid_webdata_odata::paging
