/*
 * Checks how a handler's result becomes a response or an error, and how inner reads gather rows
 * across pages. Both tests get their engines from items_engine, which serves one in-memory set of
 * numbered rows in pages of two. FixedHandler plays the installed handler and returns a result
 * chosen in advance, so a given result kind can be pushed straight through run_handler. The calls
 * go directly to Engine methods, inside in_runtime.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/testing/in_runtime.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using ir::value::Value;

// Answers every binding it is asked about with the result it was given.
class FixedHandler final : public ops::OperationHandler {
 public:
  explicit FixedHandler(ops::OperationResult result) : result_(std::move(result)) {}
  std::expected<ops::OperationResult, error::ODataError> call(const ops::OperationCall& call) const override {
    calls_ += 1;
    // Copied into a string of its own, so the recorded text does not depend on the caller's query
    // staying alive.
    last_query_ = std::string(call.query);
    return result_;
  }
  bool handles(const cat::EntitySet& /*set*/, const ops::OperationBinding& b) const override {
    // Declining a binding named Other lets run_handler take its not-implemented path even with a
    // handler installed.
    return b.name.view() != "Other";
  }
  // Mutable because the interface declares call as const, yet it records what it was asked.
  mutable int calls_ = 0;
  mutable std::string last_query_;

 private:
  ops::OperationResult result_;
};

// Items: key Id, Name; rows 1..`rows`.
std::shared_ptr<const Engine> items_engine(std::size_t rows, std::shared_ptr<const ops::OperationHandler> handler,
                                           std::uint64_t residual_rows = 50000) {
  cat::EntitySet items = cat::EntitySet::make("Items", {"mem"});
  items.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                      cat::Property::make("Name", cat::EdmType::string())};
  items.key = {"Id"};
  ops::OperationBinding tidy;
  tidy.name = "Tidy";
  tidy.kind = velid_webdata_catalog::binding::BindingKind::custom(true);
  // The only binding, which is why the tests can reach it as bindings[0].
  items.bindings = {tidy};
  ServiceCatalog catalog = ServiceCatalog{}.with(std::move(items));
  // Name and backend must match the set above, since the catalog is asked for the table's shape by
  // this reference and the store files the rows under it.
  const ir::source::SourceRef ref{"Items", {"mem"}};
  std::vector<store::Row> data;
  for (std::size_t i = 1; i <= rows; ++i) {
    // Values follow the order of the declared properties, Id and then Name, so row 3 holds 3 and
    // "n3".
    data.push_back({Value::int64(static_cast<std::int64_t>(i)), Value::string("n" + std::to_string(i))});
  }
  velid_webdata_exec::BackendMap backends;
  // The table's shape is read from the catalog, so the store has to be built before the catalog is
  // moved into the engine.
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                           ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(data))))));
  ServiceConfig config = ServiceConfig::make("tavric");
  // Small enough that five rows need three pages, of two, two and one.
  config.page_size = 2;
  config.limits.residual_rows = residual_rows;
  Installed installed;
  installed.handler = std::move(handler);
  auto e = Engine::try_new(std::move(config), std::move(catalog), std::move(backends), std::move(installed));
  // EXPECT is used because googletest's ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_TRUE(e) << e.error().to_string();
  return *e;
}

TEST(OperationHandlerCalls, ResultsAreShapedAndAMissingHandlerIsNotImplemented) {
  testing::in_runtime([] {
    const auto bare = items_engine(1, nullptr);
    // This reference points into the first engine's catalog and is reused with the engines below,
    // so that engine must live to the end of the test. The others are built with an equal set,
    // which they look up by name.
    const auto& set = *bare->catalog().set("Items");
    const Request request = Request::get("/Items/Tidy");
    const auto none = bare->run_handler(set, set.bindings[0], std::nullopt, std::nullopt, nullptr, "", request);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status(), 501);
    EXPECT_EQ(none.error().message(),
              "`Tidy` of `Items` is defined by the server's own configuration, and no handler for it is installed");
    EXPECT_EQ(none.error().target(), "Tidy");

    // The query a=1 goes to the handler only; the response has no body and a single header.
    const auto nothing = items_engine(1, std::make_shared<FixedHandler>(ops::OperationResult::nothing()));
    const auto done = nothing->run_handler(set, set.bindings[0], std::nullopt, std::nullopt, nullptr, "a=1", request);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 204);
    ASSERT_EQ(done->headers.size(), 1U);
    EXPECT_EQ(done->headers[0].first, "OData-Version");
    EXPECT_TRUE(done->body.empty());

    // The number 1.50 and the escaped quote show that the value is written back faithfully: a trip
    // through a double would drop the trailing zero.
    auto json = velid_webdata_catalog::json_doc::parse(R"({"n":1.50,"s":"a\"b"})");
    const auto untyped = items_engine(1, std::make_shared<FixedHandler>(ops::OperationResult::of_json(*json)));
    const auto answered = untyped->run_handler(set, set.bindings[0], std::nullopt, std::nullopt, nullptr, "", request);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->headers.at(0).second, "application/json;odata.metadata=minimal");
    EXPECT_EQ(answered->body, R"({"@odata.context":"tavric/$metadata#Edm.Untyped","value":{"n":1.50,"s":"a\"b"}})");

    // A typed value is a valid handler result, but run_handler has nothing to shape it by and
    // answers with an internal error.
    const auto typed = items_engine(1, std::make_shared<FixedHandler>(ops::OperationResult::of_value(Value::int64(1))));
    const auto refused = typed->run_handler(set, set.bindings[0], std::nullopt, std::nullopt, nullptr, "", request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 500);
    EXPECT_EQ(refused.error().message(), "`Tidy` returned a typed result, but is not a declared operation");
  });
}

TEST(RawFetch, PagesAreFollowedUntilTheRowLimit) {
  testing::in_runtime([] {
    const auto engine = items_engine(5, nullptr);
    const Request request = Request::get("/");
    auto all = engine->fetch_raw(request, "Items", std::nullopt, std::nullopt);
    ASSERT_TRUE(all) << all.error().to_json();
    ASSERT_EQ(all->size(), 5U);  // three pages of two
    // Index 4 is the fifth row, which arrives alone on the third page. Finding it here proves that
    // two next links were followed.
    EXPECT_EQ(all->at(4).values.at(0).second, Value::int64(5));
    EXPECT_EQ(all->at(4).values.at(1).second, Value::string("n5"));

    auto top = engine->fetch_raw(request, "Items", std::nullopt, 2);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->size(), 2U);
    // A top reads one page: its next link is not followed, even for a top the page falls short of.
    auto short_top = engine->fetch_raw(request, "Items", std::nullopt, 3);
    ASSERT_TRUE(short_top);
    EXPECT_EQ(short_top->size(), 2U);
    // The filter is handed over already percent-encoded, as fetch_raw pastes it into the URL
    // unchanged. It reaches the set together with the top, and one match comes back although two
    // were allowed.
    auto one = engine->fetch_raw(request, "Items", "Id%20eq%203", 2);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1U);
    EXPECT_EQ(one->at(0).values.at(0).second, Value::int64(3));

    // The name is looked up in the catalog first, so this refusal comes before an inner request is
    // made.
    auto unknown = engine->fetch_raw(request, "Nope", std::nullopt, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "`Nope` is not an entity set of this service");
    // An inner refusal comes back in its own words.
    auto bad = engine->fetch_raw(request, "Items", "Nope%20eq%201", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status(), 400);
    // The code has to survive the way from the inner response back into an error, not collapse
    // into a generic internal one.
    EXPECT_NE(bad.error().code(), "InternalError");

    // Each page of these in-memory reads sorts every row, so the inner read
    // is the one that meets the row limit here.
    auto limited = items_engine(5, nullptr, 4)->fetch_raw(request, "Items", std::nullopt, std::nullopt);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().status(), 400);
    // Only the setting's name is matched, because the message comes from the inner read and not
    // from the wording in fetch_raw.
    EXPECT_NE(limited.error().message().find("`limits.residual_rows`"), std::string::npos);
  });
}

}  // namespace
}  // namespace velid_webdata_odata::engine
