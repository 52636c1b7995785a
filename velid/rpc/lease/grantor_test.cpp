// The lease grantor's payloads on the wire and the inspect call through a
// scripted unary call: snapshots, refused replies, a peer with another
// field list, and random replies.
#include "velid/rpc/lease/grantor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>

#include "platform/runtime/runtime.h"
#include "platform/serial/baseline/fields.h"
#include "platform/serial/message.h"
#include "velid-transport-core/testing/co_assert.h"

namespace velid::rpc::lease {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace fields = serial::baseline::fields;

// The resource is fixed to "job-1", which the snapshot test relies on.
LeaseDecision decision(std::int32_t outcome, std::string holder, bool held, std::int64_t epoch,
                       std::int64_t remaining) {
  LeaseDecision d;
  d.outcome = outcome;
  d.resource = "job-1";
  d.holder = std::move(holder);
  d.held = held;
  d.epoch = epoch;
  d.remaining_ms = remaining;
  return d;
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

TEST(LeaseDecisionTest, SnapshotsCarryHolderRemainingTimeAndEpoch) {
  // An unset `remaining` and one of 0ns are different results: -1 ms gives the first, 0 ms the
  // second.
  const struct {
    LeaseDecision d;
    std::optional<std::string> holder;
    std::optional<std::chrono::nanoseconds> remaining;
  } cases[] = {
      {decision(6, "node-b", true, 7, 1500), "node-b", 1s + 500'000'000ns},
      {decision(6, "node-b", true, 7, 0), "node-b", 0ns},
      {decision(6, "node-b", true, 7, -1), "node-b", std::nullopt},
      {decision(6, "", true, 7, 10), std::nullopt, 10ms},
      // Past what nanoseconds hold: the longest there is, not an overflow.
      {decision(6, "node-b", true, 7, 9'223'372'036'855), "node-b", std::chrono::nanoseconds::max()},
      {decision(6, "node-b", true, 7, INT64_MAX), "node-b", std::chrono::nanoseconds::max()},
  };
  // `held` is true in each row, the one without a holder included, so the holder text alone
  // decides whether a holder is set.
  for (const auto& c : cases) {
    const LeaseSnapshot s = snapshot_from_decision(c.d);
    EXPECT_EQ(s.resource, "job-1");
    EXPECT_EQ(s.holder, c.holder);
    EXPECT_EQ(s.remaining, c.remaining) << c.d.remaining_ms;
    EXPECT_EQ(s.epoch, 7);
    EXPECT_TRUE(s.held);
  }
}

// Booleans, then varint64s, varint32s and texts, each in name order.
TEST(LeaseDecisionTest, TheWireOrderIsTheGolden) {
  const auto& x = client_xsers();
  // Both calls must give the same address: the set is shared, not rebuilt for each caller.
  EXPECT_EQ(&x, &client_xsers());
  auto bytes = serial::encode(x.decision, decision(6, "b", true, 7, 1500));
  ASSERT_TRUE(bytes.has_value());
  const std::string h = hex(*bytes);
  // The definition names the fields in that order; then the body: held 01,
  // epoch 0e, remaining_ms b817, deny_reason 00, outcome 0c, "b", "job-1".
  EXPECT_EQ(h,
            "01ff1e001676656c6964364c656173654465636973696f6e071268656c64010100001665706f6368010700003272656d61696e69"
            "6e675f6d73010700002e64656e795f726561736f6e010500001e6f7574636f6d65010500001a686f6c6465720115000022726573"
            "6f7572636501150000"
            "010eb817000c0662166a6f622d31");
  // Reads the same bytes back, so that writer and reader are held to one layout and not just the
  // writer.
  auto back = serial::decode<LeaseDecision>(x.decision, *bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, decision(6, "b", true, 7, 1500));
  const auto header = GrantorSerializer::header("inspect");
  EXPECT_EQ(header.service, "velid.lease.Grantor");
  EXPECT_EQ(header.method, "inspect");
  EXPECT_EQ(header.version, 1);
  // Compares the whole header, which also catches a number or metadata entry that the three checks
  // above would miss.
  EXPECT_EQ(header, (client::StreamHeader{"velid.lease.Grantor", "inspect", 1, 0, 0, 0, {}, {}, 0}));
}

TEST(LeaseDecisionTest, RepliesThatAreNoInspectAnswerFailWithText) {
  const auto& x = client_xsers();
  // This body decodes well and fails only at the outcome check, so the text names the outcome and
  // not a bad decision.
  auto outcome0 = read_inspect_reply(x, *serial::encode(x.decision, decision(0, "b", true, 7, 5)));
  ASSERT_FALSE(outcome0.has_value());
  EXPECT_EQ(outcome0.error().display(), "unexpected inspect outcome 0");
  LeaseQuery q;
  q.resource = "job-1";
  const std::vector<std::uint8_t> empty;
  // Two bodies that fail while decoding: no bytes at all, and a well-formed message of another
  // type.
  for (const auto& body : {empty, *serial::encode(x.query, q)}) {
    auto bad = read_inspect_reply(x, body);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().get<error::Transport>(), nullptr);
    EXPECT_TRUE(bad.error().display().starts_with("bad LeaseDecision: ")) << bad.error().display();
  }
  // Random replies: an error with text, never a crash.
  std::mt19937 gen(146);
  // Starting from a valid reply lets the damage land inside an otherwise well-formed message,
  // which pure noise would seldom reach.
  const auto golden = *serial::encode(x.decision, decision(6, "b", true, 7, 1500));
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint8_t> body = golden;
    // Even rounds also change the length, from 0 up to seven bytes more than the valid reply.
    // Added bytes start as zero. Odd rounds keep the full length.
    if (i % 2 == 0) body.resize(gen() % (golden.size() + 8));
    for (auto& b : body) {
      // Replaces about one byte in eight. The generator has a fixed seed, so a failing round comes
      // back on the next run.
      if (gen() % 8 == 0) b = static_cast<std::uint8_t>(gen());
    }
    auto r = read_inspect_reply(x, body);
    // A changed reply may still decode, so success is allowed and only an error is checked for its
    // text.
    if (!r) EXPECT_FALSE(r.error().display().empty());
  }
}

// A grantor with another field list: "weight" this side does not know, and
// no deny_reason or remaining_ms.
struct OtherDecision {
  // The same message name as the decision the client reads, on a different C++ type with its own
  // field list.
  static constexpr std::string_view kName = "velid.LeaseDecision";
  static constexpr std::string_view kCppName = "other::LeaseDecision";
  bool held = true;
  std::int64_t epoch = 9;
  // Sits where the client's own list has remaining_ms. Were fields matched by position, the
  // snapshot would show 3 ms in place of 0.
  std::int64_t weight = 3;
  std::int32_t outcome = 6;
  std::string holder = "node-c";
  std::string resource = "job-1";

  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& /*r*/) {
    namespace tid = serial::tid;
    return std::vector<serial::FieldInfo>{
        {"held", -1, fields::scalar_type(tid::boolean)},    {"epoch", -1, fields::scalar_type(tid::varint64)},
        {"weight", -1, fields::scalar_type(tid::varint64)}, {"outcome", -1, fields::scalar_type(tid::varint32)},
        {"holder", -1, fields::scalar_type(tid::string)},   {"resource", -1, fields::scalar_type(tid::string)}};
  }
  static serial::Result<void> write_fields(const OtherDecision& v, serial::WriteContext& ctx) {
    // The slots carry no names, so their order has to repeat that of field_list exactly.
    const fields::ConstSlot s[] = {&v.held, &v.epoch, &v.weight, &v.outcome, &v.holder, &v.resource};
    return fields::write_flat(ctx, s);
  }
  // This type is only ever encoded here. Its bytes are decoded into LeaseDecision, so the two
  // readers have nothing to do.
  static serial::Result<void> read_fields(serial::ReadContext& /*ctx*/, OtherDecision& /*out*/) { return {}; }
  static serial::Result<void> read_compatible(serial::ReadContext& /*ctx*/, const serial::Resolved& /*r*/,
                                              OtherDecision& /*out*/) {
    return {};
  }
};

TEST(LeaseDecisionTest, APeerWithOtherFieldsDecodesByName) {
  // A registry of its own plays the peer, which leaves the client's shared set untouched.
  serial::Registry other;
  ASSERT_TRUE(serial::register_struct<OtherDecision>(other).has_value());
  auto bytes = serial::encode(other, OtherDecision{});
  ASSERT_TRUE(bytes.has_value());
  auto s = read_inspect_reply(client_xsers(), *bytes);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->holder, "node-c");
  EXPECT_EQ(s->epoch, 9);
  EXPECT_EQ(s->remaining, 0ns);  // not sent: 0, so zero and present
}

TEST(GrantorTest, InspectSendsOneIdempotentQueryAndReadsTheDecision) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    // One line for each call that reaches the channel: method, resource, whether the timeout is 5
    // s, idempotency mark and number of metadata entries.
    std::vector<std::string> seen;
    const auto& x = client_xsers();
    auto answer = *serial::encode(x.decision, decision(6, "node-b", true, 7, 1500));
    // Captures by reference. The locals live in the enclosing coroutine's frame, and each inspect
    // is awaited there, so they outlast the calls.
    UnaryCall call = [&](const client::StreamHeader& h, client::Bytes request, const client::CallOptions& o,
                         std::uint8_t mark) -> rt::Task<std::expected<client::Bytes, error::Error>> {
      // Decoding the request proves that a LeaseQuery was sent. Anything else would show up as "?"
      // in the journal.
      auto q = serial::decode<LeaseQuery>(x.query, request);
      seen.push_back(
          fmt::format("{} {} {} {} {}", h.method, q ? q->resource : "?", o.timeout == 5s, mark, o.metadata.size()));
      // The resource "gone" selects the scripted failure.
      if (q && q->resource == "gone") co_return std::unexpected(error::Error::rpc(14, "unavailable"));
      co_return answer;
    };
    const GrantorSerializer grantor(call, "grantor", x);
    auto s = co_await grantor.inspect("job-1");
    // The plain gtest ASSERT macros use `return`, which a coroutine does not allow.
    CO_ASSERT(s.has_value());
    EXPECT_EQ(s->holder, "node-b");
    EXPECT_EQ(s->remaining, 1500ms);
    auto failed = co_await grantor.inspect("gone");
    CO_ASSERT(!failed.has_value());
    // The channel's error arrives with its code and text unchanged, not wrapped as a bad decision.
    EXPECT_EQ(failed.error().display(), "rpc error [14]: unavailable");
    // Two calls, two lines: the failed one was not sent a second time.
    EXPECT_EQ(seen, (std::vector<std::string>{"inspect job-1 true 1 0", "inspect gone true 1 0"}));
  }());
}

TEST(GrantorTest, ConcurrentFirstCallersShareOneSet) {
  // Each thread writes only its own element, and both are joined before the comparison, so the
  // array needs no lock.
  const LeaseXsers* seen[2] = {};
  std::thread a([&] { seen[0] = &client_xsers(); });
  std::thread b([&] { seen[1] = &client_xsers(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
}  // namespace velid::rpc::lease
