/*
 * Runs validate on small requests and compares the outcome as text, so that both the code and the
 * exact wording of a refusal are pinned. The fixture owns the inputs, and a test changes the locks
 * or the record in effect before it calls refusal.
 */
#include "velid/rpc/node_config/validate.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/serial/baseline/value.h"

namespace velid::rpc::node_config {
namespace {

namespace sb = platform::serial::baseline;

// ValidationInputs holds references to several of these members, so it is built afresh for each
// call and must not outlive the fixture. GoogleTest makes a new fixture per test, so locks set in
// one do not reach another.
class ValidateTest : public ::testing::Test {
 protected:
  // Gives "ok", or the code, a space and the message. An error that is not an rpc one shows its
  // display text with no code.
  std::string refusal(const NodeConfigSetRequest& req) {
    ValidationInputs in{locks, identity, *connect, expose, in_effect};
    auto r = validate(in, req);
    if (r) return "ok";
    const auto* rpc = r.error().get<error::Rpc>();
    return rpc == nullptr ? r.error().display() : std::to_string(rpc->code) + " " + rpc->message;
  }

  std::set<std::string> locks;
  identity::IdentitySettings identity;
  std::shared_ptr<config::connect::LiveConnect> connect = config::connect::LiveConnect::fixed({});
  config::expose::ExposeConfig expose;
  std::shared_ptr<const service::StoredRecord> in_effect;
};

sb::Attr attr(std::string name, sb::Value value) { return sb::Attr{std::move(name), std::move(value)}; }

TEST_F(ValidateTest, TextsTagsAndAttributes) {
  struct Case {
    NodeConfigSetRequest req;
    std::string expect;
  };
  std::vector<Case> cases;
  // The limits are tested in pairs, the last accepted size and the first refused: 128 and 129
  // bytes here, 64 and 65 tags below.
  cases.push_back({{.name = std::string(128, 'n')}, "ok"});
  cases.push_back({{.name = std::string(129, 'n')}, "3 name is longer than 128 bytes"});
  cases.push_back({{.tags = std::vector<std::string>(64, "t")}, "ok"});
  cases.push_back({{.tags = std::vector<std::string>(65, "t")}, "3 at most 64 tags"});
  cases.push_back({{.tags = {"a\tb"}}, "3 tag contains a control character"});
  cases.push_back({{.attributes = {attr("VELID.x", sb::Value{sb::IntValue{1}})}},
                   "7 attribute \"VELID.x\": keys starting \"velid.\" are reserved; NodeConfig attributes never "
                   "authorise"});
  // Without the dot the key is outside the reserved prefix.
  cases.push_back({{.attributes = {attr("velid", sb::Value{sb::IntValue{1}})}}, "ok"});
  cases.push_back({{.attributes = {attr("a", sb::Value{sb::IntValue{1}}), attr("a", sb::Value{sb::IntValue{2}})}},
                   "3 attribute \"a\" appears twice"});
  cases.push_back({{.attributes = {attr("f", sb::Value{sb::FloatValue{std::numeric_limits<double>::quiet_NaN()}})}},
                   "3 attribute \"f\": float is not finite"});
  cases.push_back({{.attributes = {sb::Attr{"none", std::nullopt}}}, "3 attribute \"none\" has no value"});
  for (const auto& c : cases) EXPECT_EQ(refusal(c.req), c.expect);

  // The tags come back sorted and without the second "b". The text value sits exactly at its
  // 1024-byte limit, and the two keys differ only in case, so both are kept.
  NodeConfigSetRequest req{.name = "n", .tags = {"b", "a", "b"}};
  req.attributes = {attr("Rack", sb::Value{sb::TextValue{std::string(1024, 'v')}}),
                    attr("rack", sb::Value{sb::BoolValue{true}})};
  ValidationInputs in{locks, identity, *connect, expose, in_effect};
  auto record = validate(in, req);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(record->attributes.size(), 2U);
  EXPECT_EQ(record->generation, 0U);
}

TEST_F(ValidateTest, Sections) {
  locks = {"connect"};
  auto one = [](std::string section, std::string json) {
    NodeConfigSetRequest req;
    req.sections.push_back({{std::move(section), std::move(json)}});
    return req;
  };
  EXPECT_EQ(refusal(one("expose", "{}")),
            "7 [expose] is not overridable (overridable: identity, connect, expose.routes, expose.origin_push)");
  // A locked section is refused before its size is looked at.
  EXPECT_EQ(refusal(one("connect", std::string(20000, ' '))),
            "9 this node's configuration locks [connect] ([remote_config] lock)");
  // The lock must go first, or connect would keep answering 9 and the size check would not be
  // reached.
  locks.clear();
  const std::string pad = R"({"rank":"latency"})";
  // `pad` is 18 bytes, so 16367 spaces bring the text to 16385, one over the limit. It is still
  // well-formed JSON, which leaves size as the reason for refusal.
  EXPECT_EQ(refusal(one("connect", std::string(16385 - pad.size(), ' ') + pad)),
            "3 [connect]: larger than 16384 bytes");
  // rfind from position 0 tests only the start of the text, leaving the JSON parser's own wording
  // open.
  EXPECT_EQ(refusal(one("identity", "{")).rfind("3 [identity]: not JSON: ", 0), 0U);
  EXPECT_EQ(refusal(one("identity", R"({"clock_leeway_secs":5})")), "ok");

  NodeConfigSetRequest twice;
  // Both values are valid by themselves, so only the repeated name can be refused.
  twice.sections = {{{"identity", R"({"clock_leeway_secs":5})"}}, {{"identity", R"({"clock_leeway_secs":6})"}}};
  EXPECT_EQ(refusal(twice), "3 [identity] appears twice");

  // `change` keeps its default, which has to be Change::set for keep_reserved to look at the
  // labels.
  auto stored = std::make_shared<service::StoredRecord>();
  stored->sections["expose.origin_push"] = R"({"reserved":["admin"]})";
  in_effect = stored;
  // An empty request passes every earlier check, and leaving the section out counts as removing
  // "admin".
  EXPECT_EQ(refusal({}), "7 expose.origin_push.reserved: \"admin\" is reserved and cannot be removed");
}

}  // namespace
}  // namespace velid::rpc::node_config
