/*
 * Runs `LiveNodeInfo` against a real handle and checks the merge rules, the memo, the property
 * overlay and answers given while other threads write. Each test changes the handle or the
 * properties and assembles again, so the expectations show that an answer is built from current
 * state. Several tests also compare the handle with its earlier content, because an answer must
 * not be written back.
 */
#include "velid/rpc/baseline/node_info.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/runtime/runtime.h"

namespace velid::rpc::baseline {
namespace {

namespace sb = platform::serial::baseline;

Attr text_attr(std::string name, std::string text) {
  return Attr{std::move(name), Value{sb::TextValue{std::move(text)}}};
}

// Any value that is not text shows as "?", so the result suits text comparisons and failure
// messages, but cannot tell two numbers apart.
std::string show(const std::vector<Attr>& attrs) {
  std::string out;
  for (const auto& a : attrs) {
    const auto* t = a.value ? std::get_if<sb::TextValue>(&a.value->alt) : nullptr;
    out += a.name + "=" + (t != nullptr ? t->value : "?") + " ";
  }
  return out;
}

// Builds expectations from the rendering function itself; its exact text is fixed by the
// ServicesJson test in identity_handle_test.cpp.
std::string pseudo(const std::string& name) { return list_pseudo_services({name}).front(); }

TEST(LiveNodeInfo, PseudoServicesMergeIntoTheServicesText) {
  const std::string a = pseudo("http:a"), b = pseudo("http:b");
  // Holds just two of the six keys, which shows that an entry counts as present by its name alone.
  const std::string stored_a = R"([{"name":"http:a", "version":0}])";  // not compact, as a peer may have written it
  const struct {
    const char* what;
    std::vector<Attr> stored;
    std::vector<std::string> pseudo;
    std::vector<Attr> answer;
  } cases[] = {
      {"none stored: appended in order",
       {text_attr("k", "v")},
       {"http:a", "http:b"},
       {text_attr("k", "v"), text_attr("velid.services", "[" + a + "," + b + "]")}},
      {"an existing http:a adds only b",
       {text_attr("velid.services", stored_a)},
       {"http:a", "http:b"},
       {text_attr("velid.services", R"([{"name":"http:a","version":0},)" + b + "]")}},
      {"twice adds one", {}, {"http:a", "http:a"}, {text_attr("velid.services", "[" + a + "]")}},
      {"text that is not JSON is kept",
       {text_attr("velid.services", "not json")},
       {"http:a"},
       {text_attr("velid.services", "not json")}},
      {"an object is no array", {text_attr("velid.services", "{}")}, {"http:a"}, {text_attr("velid.services", "{}")}},
      {"a value that is no text is kept",
       {Attr{"velid.services", Value{sb::IntValue{5}}}},
       {"http:a"},
       {Attr{"velid.services", Value{sb::IntValue{5}}}}},
      {"no pseudo services: as stored", {text_attr("velid.services", "[ ]")}, {}, {text_attr("velid.services", "[ ]")}},
  };
  // Each case gets a new handle and a new `LiveNodeInfo`, so the memo starts empty and cannot
  // carry a result over from the case before.
  for (const auto& c : cases) {
    NodeIdentity stored{.node_id = "n"};
    stored.attributes = c.stored;
    NodeIdentityHandle h(stored);
    h.set_pseudo_services(c.pseudo);
    LiveNodeInfo info(h, std::make_shared<LiveProperties>());
    const NodeIdentity got = info.assemble();
    EXPECT_EQ(got.attributes, c.answer) << c.what << ": " << show(got.attributes);
    EXPECT_EQ(h.get(), stored) << c.what;  // nothing written back
  }
}

// One service answering call after call: the merged text follows every change of its inputs.
TEST(LiveNodeInfo, MergedTextFollowsItsInputs) {
  NodeIdentityHandle h(NodeIdentity{.node_id = "n"});
  LiveNodeInfo info(h, std::make_shared<LiveProperties>());
  const std::string a = pseudo("http:a"), b = pseudo("http:b");
  // Goes through the same `info` each time, so all calls in this test share one memo.
  const auto services = [&info] { return show(info.assemble().attributes); };
  h.set_pseudo_services({"http:a"});
  const std::string only_a = services();
  // Unchanged inputs: this call can be answered from the memo and must give the same text.
  EXPECT_EQ(services(), only_a);
  h.set_pseudo_services({"http:b"});
  // Only the names changed, while the stored text is still absent; a memo that ignored the names
  // would return the http:a text.
  EXPECT_EQ(services(), show({text_attr("velid.services", "[" + b + "]")}));
  // Now only the stored side changes, from no attribute to a text, with http:b still set.
  h.advertise_services({AdvertisedService{"s", "ab", {}, 1, false}});
  const std::string advertised = services_json({AdvertisedService{"s", "ab", {}, 1, false}}, "n");
  // Dropping the closing bracket and adding the new object and a bracket gives the expected array.
  // This works because the advertised keys are already in sorted order, so the merge writes that
  // part back unchanged.
  EXPECT_EQ(services(),
            show({text_attr("velid.services", advertised.substr(0, advertised.size() - 1) + "," + b + "]")}));
  // With no names the merge is skipped altogether, so the advertised text comes back as stored and
  // the memo keeps its older entry.
  h.set_pseudo_services({});
  EXPECT_EQ(services(), show({text_attr("velid.services", advertised)}));
  h.set_pseudo_services({"http:a"});
  EXPECT_EQ(services(),
            show({text_attr("velid.services", advertised.substr(0, advertised.size() - 1) + "," + a + "]")}));
  // The first and last calls have the same names but different stored texts, so the memo must
  // compare both inputs.
  EXPECT_NE(services(), only_a);
}

TEST(LiveNodeInfo, PropertiesLaidOver) {
  NodeIdentity stored{
      .node_id = "n", .node_name = "configured", .tags = {"t1", "t2"}, .roles = {"r"}, .status = "ready"};
  // "zone" appears twice to show that a property replaces only the first.
  stored.attributes = {text_attr("zone", "first"), text_attr("x", "y"), text_attr("zone", "second")};
  NodeIdentityHandle h(stored);
  h.set_pseudo_services({"http:a"});
  auto props = std::make_shared<LiveProperties>();
  LiveNodeInfo info(h, props);
  props->store(NodeProperties{"", {"one"}, {{"zone", std::string("eu-1")}, {"cores", std::int64_t{8}}}});
  NodeIdentity got = info.assemble();
  EXPECT_EQ(got.node_name, "configured");  // an empty name leaves it
  EXPECT_EQ(got.tags, std::vector<std::string>{"one"});
  EXPECT_EQ(got.roles, stored.roles);
  EXPECT_EQ(got.status, "ready");
  // Three stored attributes, plus the merged services text, plus "cores"; "zone" adds none because
  // it is replaced in place.
  ASSERT_EQ(got.attributes.size(), 5U);
  EXPECT_EQ(got.attributes[0], text_attr("zone", "eu-1"));  // the first in place
  EXPECT_EQ(got.attributes[2], text_attr("zone", "second"));
  // The services text precedes "cores" because the merge appends before the properties are laid
  // over.
  EXPECT_EQ(got.attributes[3].name, "velid.services");
  EXPECT_EQ(got.attributes[4], (Attr{"cores", Value{sb::IntValue{8}}}));
  // A property named "velid.services" wins over the merged text.
  props->store(NodeProperties{"named", {}, {{"velid.services", std::string("[]")}, {"f", 0.5}, {"b", true}}});
  got = info.assemble();
  EXPECT_EQ(got.node_name, "named");
  // The stored tags are back, not "one" from the earlier properties: every answer starts from a
  // new copy of the identity.
  EXPECT_EQ(got.tags, stored.tags);
  // The property takes over the position of the merged text, and "cores" is gone with the
  // properties that held it.
  EXPECT_EQ(got.attributes[3], text_attr("velid.services", "[]"));
  EXPECT_EQ(got.attributes[4], (Attr{"b", Value{sb::BoolValue{true}}}));  // byte order of the names
  EXPECT_EQ(got.attributes[5], (Attr{"f", Value{sb::FloatValue{0.5}}}));
}

// Answers while the pseudo services and the status change on other threads.
TEST(LiveNodeInfo, DescribeAgainstConcurrentChanges) {
  NodeIdentityHandle h(NodeIdentity{.node_id = "n"});
  // Advertised before the writer starts, so the attributes are not empty even while the pseudo
  // list is.
  h.advertise_services({AdvertisedService{"a", "ab", {}, 1, false}});
  const NodeIdentity before = h.get();
  LiveNodeInfo info(h, std::make_shared<LiveProperties>());
  std::atomic<bool> stop{false};
  // Captures the handle and the flag by reference, so the thread has to be joined before they go
  // out of scope.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Alternates between one name and none, so answers switch between merging and skipping the
      // merge while the status changes too.
      h.set_pseudo_services(i % 2 == 0 ? std::vector<std::string>{"http:a"} : std::vector<std::string>{});
      h.set_status(i % 2 == 0 ? NodeStatus::Ready : NodeStatus::Starting);
    }
  });
  platform::runtime::Runtime::multi_thread(2).block_on([&]() -> platform::runtime::Task<void> {
    for (int i = 0; i < 2000; ++i) {
      auto got = co_await info.describe();
      // An EXPECT is needed here: the ASSERT macros use a plain return, which a coroutine does not
      // allow.
      EXPECT_TRUE(got.has_value() && got->node_id == "n" && !got->attributes.empty());
    }
  }());
  // The flag has to be set before the join, or the writer would loop forever. Reading the handle
  // after the join sees its final state.
  stop = true;
  writer.join();
  NodeIdentity after = h.get();
  // The writer changes the status on purpose, so it is set back before the comparison; everything
  // else must equal the identity from before.
  after.status = before.status;
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velid::rpc::baseline
