// Changes through the handle on in-memory loopback nodes: the generation
// check under the change lock, the audit outbox, the durable write and the
// acknowledgement report.
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "velid/rpc/node_config/handle.h"
#include "velid/rpc/node_config/server.h"
#include "velid/rpc/node_config/testing/fixture.h"
#include "velid/rpc/testing/logs.h"
#include "velid/rpc/testing/nodes.h"

namespace velid::rpc::node_config {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using testing::with_node;

// Accepts or refuses every change, keeping what it was asked.
class RecordingOutbox final : public AuditSink {
 public:
  // With no refusal each submit succeeds. With a text, submit still records what it was asked and
  // then fails with that text.
  explicit RecordingOutbox(std::optional<std::string> refusal) : refusal_(std::move(refusal)) {}
  rt::Task<std::expected<void, std::string>> submit(std::string action, std::string details_json) override {
    // Recording comes before the refusal check, so a test can inspect the action and details of a
    // change that was turned down.
    actions.push_back(std::move(action));
    details.push_back(std::move(details_json));
    if (refusal_) co_return std::unexpected(*refusal_);
    co_return std::expected<void, std::string>{};
  }
  std::vector<std::string> actions;
  std::vector<std::string> details;

 private:
  std::optional<std::string> refusal_;
};

// Passing false for with_lookup gives the node without an Enrollment that the refusal test at the
// end needs. A null audit leaves the change without an outbox.
Init admin_init(std::shared_ptr<AuditSink> audit = nullptr, bool with_lookup = true) {
  return testing::local_init({}, with_lookup, std::move(audit));
}

context::CallContext caller() { return context::CallContext::make({.caller = "peer-a"}); }

// Builds a change that touches each kind of content: name, tags, one attribute and one section. An
// expected generation of 0 asks for no particular generation, which is why the loops below can
// send it repeatedly; any other number has to match the stored one.
NodeConfigSetRequest request(std::int64_t expected) {
  NodeConfigSetRequest r;
  r.expected_generation = expected;
  r.name = "edge-7";
  r.tags = {"eu"};
  serial::baseline::Attr zone;
  zone.name = "zone";
  zone.value = text_value("b");
  r.attributes.push_back(std::move(zone));
  SectionItem s;
  s.section = "identity";
  s.settings_json = R"({"clock_leeway_secs":5})";
  r.sections.push_back(std::move(s));
  return r;
}

// Folds a result into one comparable text: "ok 5" for success at generation 5, "10 the record is
// at ..." for an RPC error with its code first, and the plain display text for other errors.
std::string code_text(const std::expected<NodeConfigAck, error::Error>& r) {
  if (r) return "ok " + std::to_string(r->generation);
  const auto* rpc = r.error().get<error::Rpc>();
  return rpc ? std::to_string(rpc->code) + " " + rpc->message : r.error().display();
}

// Reads the document directly instead of through Store::read(), which may answer from its cached
// record. A failed read also comes back as nullopt, so a test that relies on absence sees the same
// result for both.
rt::Task<std::optional<docs::Bytes>> stored_bytes(const NodeConfigHandle& h) {
  std::string author = h.store().author;
  docs::Bytes key(kRecordKey.begin(), kRecordKey.end());
  auto got = co_await h.store().doc.get_exact(std::move(author), std::move(key));
  co_return got ? *got : std::nullopt;
}

TEST(NodeConfigCommit, SetThenAckIsCompleteAndSurvivesARestart) {
  with_node([](const node::Node& node) -> rt::Task<void> {
    auto handle = co_await NodeConfigHandle::open(node, admin_init());
    if (!handle) co_return;
    auto& h = **handle;
    auto set = co_await h.set(request(0), caller());
    EXPECT_EQ(code_text(set), "ok 1");
    EXPECT_TRUE(set && set->complete) << (set ? set->outstanding.size() : 0);
    // Generation 1 is already in force here, so a zero wait is enough for a complete report.
    auto acked = co_await h.ack(1, 0ns);
    EXPECT_TRUE(acked && acked->complete && acked->applied_generation == 1);
    EXPECT_EQ(h.record()->changed_by, "peer-a");
    // A second open gets its own Store with an empty cache, so the values checked below have to
    // come from the document, as they would after a restart.
    auto again = co_await NodeConfigHandle::open(node, admin_init());
    EXPECT_TRUE(again.has_value());
    if (!again) co_return;
    EXPECT_EQ((*again)->applied_generation(), 1u);
    EXPECT_EQ((*again)->record()->name, "edge-7");
  });
}

TEST(NodeConfigCommit, GenerationCheckUnderTheChangeLock) {
  with_node([](const node::Node& node) -> rt::Task<void> {
    auto handle = co_await NodeConfigHandle::open(node, admin_init());
    if (!handle) co_return;
    auto& h = **handle;
    // Each request expects 0, so none is checked against the current generation and four changes
    // lead to generation 4.
    for (int i = 0; i < 4; ++i) (void)co_await h.set(request(0), caller());
    EXPECT_EQ(h.applied_generation(), 4u);
    // Both tasks expect generation 4. The first to get the change lock writes 5, and the other
    // then compares 4 with 5 and is refused with code 10, so exactly one succeeds.
    auto one = rt::spawn(h.set(request(4), caller()));
    auto two = rt::spawn(h.set(request(4), caller()));
    auto a = co_await one;
    auto b = co_await two;
    std::vector<std::string> got = {code_text(*a), code_text(*b)};
    // Either task may win, so the texts are sorted before comparing; '1' sorts before 'o', which
    // puts the refusal first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"10 the record is at generation 5, not 4", "ok 5"}));
    auto stale = co_await h.clear(3, caller());
    EXPECT_EQ(code_text(stale), "10 the record is at generation 5, not 3");
    // Clearing is a change like any other: it needs the matching generation and takes the next
    // number, 6, instead of going back to 0.
    auto cleared = co_await h.clear(5, caller());
    EXPECT_EQ(code_text(cleared), "ok 6");
    // The record stays stored, marked as a clear and without sections. The effect of such a record
    // is the local settings, so the live name is empty again.
    EXPECT_EQ(h.record()->change, service::Change::clear);
    EXPECT_TRUE(h.record()->sections.empty());
    EXPECT_TRUE(h.properties()->load()->name.empty());
  });
}

TEST(NodeConfigCommit, AcknowledgementReports) {
  with_node([](const node::Node& node) -> rt::Task<void> {
    auto handle = co_await NodeConfigHandle::open(node, admin_init());
    if (!handle) co_return;
    auto& h = **handle;
    for (int i = 0; i < 5; ++i) (void)co_await h.set(request(0), caller());
    LiveNodeConfig live(*handle);
    NodeConfigAckRequest negative;
    // The message carries a signed number, so a negative generation can arrive and is refused with
    // code 3 before any report is made.
    negative.generation = -1;
    auto refused = co_await live.ack(negative, nullptr);
    EXPECT_EQ(code_text(refused), "3 generation is negative");
    // Asks for 7 while 5 is stored. With no time to wait the report comes back incomplete,
    // carrying the stored generation 5 and not the requested one.
    auto ahead = co_await h.ack(7, 0ns);
    EXPECT_TRUE(ahead.has_value());
    if (!ahead) co_return;
    EXPECT_FALSE(ahead->complete);
    EXPECT_EQ(ahead->generation, 5);
    EXPECT_EQ(ahead->outstanding.at(0).detail, "generation 7 is not stored (stored: 5)");
    EXPECT_EQ(ahead->outstanding.at(0).state, "pending");
    auto behind = co_await h.ack(3, 10s);  // in effect already: answers at once
    EXPECT_TRUE(behind.has_value());
    if (!behind) co_return;
    // Generation 3 lies behind the stored 5, so waiting could not bring it back; the state is
    // "superseded" where a future generation gives "pending".
    EXPECT_EQ(behind->outstanding.at(0).detail, "generation 5 replaced 3");
    EXPECT_EQ(behind->outstanding.at(0).state, "superseded");
  });
}

TEST(NodeConfigCommit, WaitingAckWakesWhenTheGenerationIsApplied) {
  with_node([](const node::Node& node) -> rt::Task<void> {
    auto handle = co_await NodeConfigHandle::open(node, admin_init());
    if (!handle) co_return;
    auto& h = **handle;
    // Far longer than the test may take: only the applied generation ends the wait.
    auto waiting = rt::spawn(h.ack(1, std::chrono::hours(1)));
    // The change runs while the ack is outstanding. Applying it publishes generation 1, which is
    // what has to end the hour-long wait.
    auto set = co_await h.set(request(0), caller());
    EXPECT_EQ(code_text(set), "ok 1");
    auto acked = co_await waiting;
    // Two layers are checked: the outer one is the outcome of the spawned task, the inner one the
    // result of the ack itself.
    EXPECT_TRUE(acked.has_value() && acked->has_value());
    if (!acked || !*acked) co_return;
    EXPECT_EQ((*acked)->applied_generation, 1);
    EXPECT_TRUE((*acked)->complete);
  });
}

TEST(NodeConfigCommit, AckWaits) {
  struct Case {
    std::int64_t timeout_ms;
    std::optional<std::chrono::milliseconds> left;
    std::chrono::milliseconds wait;
  };
  // Zero and negative timeouts mean the 10 s default, 120,000 ms is cut to the 60 s maximum, and
  // 1500 ms is used as given. A deadline limits the wait to the time left minus 250 ms: 5 s left
  // gives 4750 ms, and 200 ms left would fall below zero, so it gives 0.
  const Case cases[] = {
      {0, std::nullopt, 10s},       {-5, std::nullopt, 10s}, {120'000, std::nullopt, 60s},
      {1500, std::nullopt, 1500ms}, {0, 200ms, 0ms},         {60'000, 5s, 4750ms},
  };
  // The deadline is read on the runtime's clock; virtual time holds it still.
  rt::Runtime::virtual_time().block_on([](const Case* begin, const Case* end) -> rt::Task<void> {
    for (const Case* c = begin; c != end; ++c) {
      NodeConfigAckRequest r;
      r.timeout_ms = c->timeout_ms;
      std::optional<context::CallContext> ctx;
      // The context exists only for cases with a deadline; the others pass null, so both ways of
      // calling ack_wait are covered.
      if (c->left) ctx = context::CallContext::make({.caller = "p", .deadline = rt::now() + *c->left});
      EXPECT_EQ(ack_wait(r, ctx ? &*ctx : nullptr), std::chrono::nanoseconds(c->wait)) << c->timeout_ms;
    }
    co_return;
  }(std::begin(cases), std::end(cases)));
}

// The same waits through the service on a node, on the paused clock: an ack
// for a generation never stored lasts exactly its wait.
TEST(NodeConfigCommit, AckForAnUnstoredGenerationLastsItsWait) {
  struct Case {
    std::int64_t timeout_ms;
    std::optional<std::chrono::milliseconds> left;
    std::chrono::milliseconds lasted;
  };
  // In the last case the 200 ms left are less than the 250 ms held back, so the ack has to return
  // without the clock moving.
  const std::vector<Case> cases = {
      {0, std::nullopt, 10s}, {-5, std::nullopt, 10s}, {120'000, std::nullopt, 60s}, {60'000, 200ms, 0ms}};
  // The cases come in as a parameter because parameters live in the coroutine frame. The vector
  // itself outlives block_on, so the reference stays valid across each suspension.
  rt::Runtime::virtual_time().block_on([](const std::vector<Case>& cases) -> rt::Task<void> {
    auto node = co_await rpc::testing::loopback_node();
    auto handle = co_await NodeConfigHandle::open(*node, admin_init());
    if (handle) {
      LiveNodeConfig live(*handle);
      for (const Case& c : cases) {
        NodeConfigAckRequest r;
        r.generation = 1;
        r.timeout_ms = c.timeout_ms;
        std::optional<context::CallContext> ctx;
        if (c.left) ctx = context::CallContext::make({.caller = "p", .deadline = rt::now() + *c.left});
        // On the paused clock time advances only through waits, so the difference can be compared
        // exactly, without a tolerance.
        const auto start = rt::now();
        auto acked = co_await live.ack(r, ctx ? &*ctx : nullptr);
        EXPECT_EQ(rt::now() - start, std::chrono::nanoseconds(c.lasted)) << c.timeout_ms;
        EXPECT_TRUE(acked && !acked->complete && acked->outstanding.at(0).state == "pending");
      }
    }
    // Placed outside the if, so the node is shut down even when opening the handle fails.
    co_await node->shutdown();
  }(cases));
}

TEST(NodeConfigCommit, OutboxRefusalChangesNothing) {
  rpc::testing::Logs logs;
  with_node([&logs](const node::Node& node) -> rt::Task<void> {
    auto outbox = std::make_shared<RecordingOutbox>(std::string("outbox is full"));
    auto handle = co_await NodeConfigHandle::open(node, admin_init(outbox));
    if (!handle) co_return;
    auto& h = **handle;
    auto set = co_await h.set(request(0), caller());
    // Code 14 carries the outbox's own text at the end. The checks below show that the outbox is
    // asked before the write: the generation is still 0 and the document has no entry.
    EXPECT_EQ(code_text(set), "14 the audit outbox refused the change, so nothing changed: outbox is full");
    EXPECT_EQ(h.applied_generation(), 0u);
    auto bytes = co_await stored_bytes(h);
    EXPECT_FALSE(bytes.has_value()) << "nothing was written";
    EXPECT_EQ(logs.count("node config set"), 1u) << "the audit event happened";
    EXPECT_EQ(outbox->actions, std::vector<std::string>{"velid.node_config.set"});
    // The details name the changed attribute, "zone", while its value "b" must not appear anywhere
    // in them.
    EXPECT_NE(outbox->details.at(0).find(R"("attributes":["zone"])"), std::string::npos) << outbox->details.at(0);
    EXPECT_EQ(outbox->details.at(0).find(R"("b")"), std::string::npos) << "attribute values stay out";
  });
}

TEST(NodeConfigCommit, ChangeOverAnUnreadableRecordWritesGenerationOne) {
  with_node([](const node::Node& node) -> rt::Task<void> {
    // The junk is seeded before the handle opens, so open() meets bytes that do not decode, logs a
    // warning and starts on the local settings at generation 0.
    std::string junk = "{not a record";
    co_await testing::seed(node, std::move(junk));
    auto handle = co_await NodeConfigHandle::open(node, admin_init());
    if (!handle) co_return;
    auto& h = **handle;
    // A failed decode is not cached by Store::read(), so the error turns up again here instead of
    // being taken for an absent record.
    auto report = co_await h.report(0);
    EXPECT_FALSE(report.has_value()) << "the report passes the read's error on";
    if (!report) EXPECT_NE(report.error().display().find("stored record does not decode"), std::string::npos);
    // An unreadable record counts as generation 0, so expecting 3 is refused, and the next
    // accepted change writes generation 1 over the junk.
    auto set = co_await h.set(request(3), caller());
    EXPECT_EQ(code_text(set), "10 the record is at generation 0, not 3");
    auto fresh = co_await h.set(request(0), caller());
    EXPECT_EQ(code_text(fresh), "ok 1");
    EXPECT_TRUE(fresh && fresh->complete);
  });
}

TEST(NodeConfigCommit, NoLookupRefusesEveryChangeAndKeepsTheEntry) {
  with_node([](const node::Node& node) -> rt::Task<void> {
    {
      // A handle that accepts changes stores a record first, so there is an entry that the
      // refusals further down could damage. The block releases it before the second handle opens.
      auto admin = co_await NodeConfigHandle::open(node, admin_init());
      if (!admin) co_return;
      (void)co_await (*admin)->set(request(0), caller());
    }
    auto handle = co_await NodeConfigHandle::open(node, admin_init(nullptr, false));
    if (!handle) co_return;
    auto& h = **handle;
    auto before = co_await stored_bytes(h);
    const std::string refusal =
        "7 this node has no Enrollment, so no peer can hold velid.config-admin: it accepts no configuration changes";
    // Expecting 0 would pass the generation check, so the refusal can only come from the missing
    // lookup.
    auto set = co_await h.set(request(0), caller());
    EXPECT_EQ(code_text(set), refusal);
    auto clear = co_await h.clear(0, caller());
    EXPECT_EQ(code_text(clear), refusal);
    auto after = co_await stored_bytes(h);
    // Without this check the comparison below would also hold if both reads had found nothing.
    EXPECT_TRUE(before.has_value());
    EXPECT_EQ(before, after);
  });
}

}  // namespace
}  // namespace velid::rpc::node_config
