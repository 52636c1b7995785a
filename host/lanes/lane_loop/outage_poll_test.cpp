// The lane loop's outage poll of a data-channel writer, in virtual time: a
// hole the writer reports is logged once, handed to the repair handle and its
// repair units to the recovery owner, and the outage asks for a key; a lane
// without a repair handle drops the hole; an outage still forming changes
// nothing in its pass but keeps the lane polling until the hole comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "host/lanes/lane_loop/lane_loop.h"
#include "host/lanes/lane_loop/testing/lane_rig.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::lane_loop {
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

namespace rt = platform::runtime;
using std::chrono::milliseconds;
using testing::LaneRig;
using testing::synthetic_unit;

// The shape of a data-channel writer's outage poll: each abandoned message
// kept as its size and first bytes.
struct HeldMessage {
  std::size_t size = 0;
  std::vector<std::uint8_t> head;
};
struct ScriptedHole {
  std::uint16_t stream = 0;
  rt::Duration silence{};
  std::vector<HeldMessage> abandoned;
  bool overflowed = false;
  rt::Instant swept_at{};
};
struct ScriptedPoll {
  enum class Kind : std::uint8_t { pending, nothing, hole };
  Kind kind = Kind::nothing;
  std::optional<ScriptedHole> hole;
};

struct PollScript {
  std::deque<ScriptedPoll> polls;
  int calls = 0;
  bool chunks_v2 = false;
};

class PollingWriter : public testing::MemoryUniWriter {
 public:
  PollingWriter(std::shared_ptr<testing::MemoryUniState> state, std::shared_ptr<PollScript> script)
      : MemoryUniWriter(std::move(state)), script_(std::move(script)) {}
  ScriptedPoll poll_outage() const {
    ++script_->calls;
    if (script_->polls.empty()) return {};
    ScriptedPoll p = std::move(script_->polls.front());
    script_->polls.pop_front();
    return p;
  }
  bool is_chunked() const { return script_->chunks_v2; }
  bool repair_version() const { return script_->chunks_v2; }

 private:
  std::shared_ptr<PollScript> script_;
};
static_assert(PollsOutages<PollingWriter>);
static_assert(!PollsOutages<testing::MemoryUniWriter>);

class QuietRepairWork final : public RepairWork {
 public:
  std::expected<void, std::string> stage(std::uint32_t, std::uint64_t, Instant, bool) override { return {}; }
  RepairSync sync(std::uint64_t, std::uint64_t) override { return {}; }
  void supersede() override {}
  bool pending() override { return false; }
  void arm() override {}
  bool outage_pending() override { return false; }
  rt::Task<void> notified() override { co_await rt::Sleep(std::nullopt); }
  void set_admission(lane_state::RepairAdmission) override {}
  void set_key_refused(lane_state::KeyRefusal) override {}
};

constexpr std::uint64_t kWord = 0x1122334455667788;

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A message that starts with a repair header: magic and three 64-bit
// fields, the second the lane's identity word.
HeldMessage repair_message(std::uint32_t magic, std::uint64_t word, std::uint64_t unit_field, std::size_t size) {
  HeldMessage m;
  m.size = size;
  put_be(m.head, magic, 4);
  put_be(m.head, 5, 8);
  put_be(m.head, word, 8);
  put_be(m.head, unit_field, 8);
  return m;
}

// The same message as a chunks-v2 chunk: the lane chunk header (unit
// sequence, chunk index and count) in front of the repair header.
HeldMessage chunk_message(std::uint32_t magic, std::uint64_t word, std::uint64_t unit_field, std::size_t size) {
  HeldMessage m;
  put_be(m.head, 3, 4);
  put_be(m.head, 0, 2);
  put_be(m.head, 2, 2);
  HeldMessage inner = repair_message(magic, word, unit_field, size);
  m.head.insert(m.head.end(), inner.head.begin(), inner.head.end());
  m.size = size;
  return m;
}

ScriptedPoll hole_poll(rt::Instant swept_at) {
  ScriptedHole hole;
  hole.stream = 7;
  hole.silence = milliseconds(640);
  hole.abandoned = {repair_message(0x4C345232, kWord, 41, 1200),        // this lane's unit
                    repair_message(0x4C345232, kWord + 1, 42, 1200),    // another lane's word
                    repair_message(0x4C345231, kWord, 43, 900),         // this lane's, L4R1
                    HeldMessage{.size = 12, .head = {1, 2, 3, 4, 5}}};  // too short for a header
  hole.overflowed = true;
  hole.swept_at = swept_at;
  return ScriptedPoll{.kind = ScriptedPoll::Kind::hole, .hole = std::move(hole)};
}

struct OutageRun {
  std::vector<std::string> hole_lines;
  std::vector<std::string> request_lines;
  std::shared_ptr<lane_queue::testing::FakeRepair> handle;
  std::shared_ptr<lane_queue::testing::FakeOwner> owner;
  std::shared_ptr<lane_queue::testing::FakeGate> gate;
  int polls_left = 0;
};

// A lane that delivers a key; then the writer's polls are scripted and one
// delta wakes the lane.
OutageRun run_outage_lane(bool with_repair, bool needs_key, std::vector<ScriptedPoll> (*script_of)(rt::Instant),
                          bool chunks_v2 = false) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  OutageRun out;
  {
    auto runtime = rt::Runtime::virtual_time();
    LaneRig rig;
    auto script = std::make_shared<PollScript>();
    script->chunks_v2 = chunks_v2;
    auto in = rig.inputs();
    LaneInputs<PollingWriter> lane_in(std::move(in.rx));
    lane_in.id = in.id;
    lane_in.ledger = in.ledger;
    lane_in.writer = std::make_shared<PollingWriter>(rig.stream, script);
    lane_in.gate = in.gate;
    lane_in.stop = in.stop;
    lane_in.trace_on = false;
    lane_in.switches.data_channel = true;
    out.owner = std::make_shared<lane_queue::testing::FakeOwner>();
    lane_in.owner = out.owner;
    out.handle = std::make_shared<lane_queue::testing::FakeRepair>();
    out.handle->ident.src_gen = 1;
    out.handle->ident.word = kWord;
    out.handle->needs_key = needs_key;
    if (with_repair) lane_in.repair = LaneRepair{out.handle, std::make_shared<QuietRepairWork>()};
    out.gate = rig.gate;
    auto lane = runtime.spawn(run_lane(std::move(lane_in)));
    runtime.block_on([](LaneRig& r, PollScript& s, auto make) -> rt::Task<void> {
      (void)r.tx->send(synthetic_unit(wire::KIND_KEY, 1, 400));
      co_await rt::sleep(milliseconds(20));
      r.stream->drain(SIZE_MAX);
      co_await rt::sleep(milliseconds(2500));  // the key is acknowledged, the start-up request paced out
      for (auto& p : make(rt::now() - milliseconds(3))) s.polls.push_back(std::move(p));
      (void)r.tx->send(synthetic_unit(wire::KIND_DELTA, 2, 200));
      co_await rt::sleep(milliseconds(300));
      r.stream->drain(SIZE_MAX);
      r.stop->trigger();
    }(rig, *script, script_of));
    auto end = runtime.block_on(
        [](rt::JoinHandle<Result> h) -> rt::Task<rt::JoinResult<Result>> { co_return co_await h; }(std::move(lane)));
    EXPECT_TRUE(end.has_value() && end->has_value());
    out.polls_left = static_cast<int>(script->polls.size());
  }
  platform::log::testing::reset_global();
  for (const auto& e : log->events()) {
    if (e.payload.starts_with("carrier outage hole")) out.hole_lines.push_back(e.payload);
    if (e.payload.starts_with("carrier outage recovery request")) out.request_lines.push_back(e.payload);
  }
  return out;
}

std::vector<ScriptedPoll> one_hole(rt::Instant swept_at) { return {hole_poll(swept_at)}; }
std::vector<ScriptedPoll> pending_then_hole(rt::Instant swept_at) {
  return {ScriptedPoll{.kind = ScriptedPoll::Kind::pending}, hole_poll(swept_at)};
}

ScriptedPoll chunk_hole_poll(rt::Instant swept_at) {
  ScriptedHole hole;
  hole.stream = 7;
  hole.silence = milliseconds(640);
  hole.abandoned = {chunk_message(0x4C345232, kWord, 41, 16'384), chunk_message(0x4C345232, kWord + 1, 42, 16'384),
                    repair_message(0x4C345232, kWord, 44, 900)};  // no chunk header: not a chunks-v2 chunk
  hole.swept_at = swept_at;
  return ScriptedPoll{.kind = ScriptedPoll::Kind::hole, .hole = std::move(hole)};
}
std::vector<ScriptedPoll> one_chunk_hole(rt::Instant swept_at) { return {chunk_hole_poll(swept_at)}; }

std::vector<ScriptedPoll> only_pending(rt::Instant) { return {ScriptedPoll{.kind = ScriptedPoll::Kind::pending}}; }

std::size_t outage_requests(const lane_queue::testing::FakeGate& gate) {
  return static_cast<std::size_t>(std::ranges::count_if(
      gate.requests, [](const auto& r) { return r.second == stream_supervisor::KeyframeReason::CarrierOutage; }));
}

TEST(LaneOutagePoll, AHoleIsLoggedOnceObservedAndItsRepairUnitsGoToTheOwnerThenAKeyIsAsked) {
  const OutageRun r = run_outage_lane(true, true, one_hole);
  ASSERT_EQ(r.hole_lines.size(), 1u);
  const std::string& line = r.hole_lines[0];
  for (const char* field :
       {"sid=0", "epoch=1", "stream=7", "silence_ms=640", "abandoned=4", "overflowed=true", "sweep_to_observe_us="}) {
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  }
  // The abandoned messages' whole size, not the heads kept of them.
  EXPECT_NE(line.find("bytes=3312"), std::string::npos) << line;
  EXPECT_EQ(r.handle->holes, (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(r.owner->abandoned_units,
            (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{41, 0x4C345232}, {43, 0x4C345231}}));
  EXPECT_EQ(outage_requests(*r.gate), 1u);
  EXPECT_EQ(r.handle->accepted_until.size(), 1u);
  ASSERT_FALSE(r.request_lines.empty());
  EXPECT_NE(r.request_lines[0].find("accepted=true"), std::string::npos) << r.request_lines[0];
}

TEST(LaneOutagePoll, OnAChunksV2LaneTheRepairHeaderIsReadBehindTheChunkHeader) {
  static_assert(KnowsRepairVersion<PollingWriter>);
  const OutageRun r = run_outage_lane(true, true, one_chunk_hole, true);
  ASSERT_EQ(r.hole_lines.size(), 1u);
  EXPECT_NE(r.hole_lines[0].find("abandoned=3 bytes=33668"), std::string::npos) << r.hole_lines[0];
  EXPECT_EQ(r.owner->abandoned_units, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{41, 0x4C345232}}));
  EXPECT_EQ(r.handle->holes, (std::vector<std::uint32_t>{7}));
}

TEST(LaneOutagePoll, WithoutARepairHandleTheHoleIsTakenAndDropped) {
  const OutageRun r = run_outage_lane(false, true, one_hole);
  EXPECT_EQ(r.polls_left, 0) << "the lane still takes the hole";
  EXPECT_TRUE(r.hole_lines.empty());
  EXPECT_TRUE(r.handle->holes.empty());
  EXPECT_TRUE(r.owner->abandoned_units.empty());
  EXPECT_EQ(outage_requests(*r.gate), 0u);
}

TEST(LaneOutagePoll, AFormingOutageDoesNothingInItsPassAndTheLanePollsAgainUntilTheHoleComes) {
  const OutageRun forming = run_outage_lane(true, false, only_pending);
  EXPECT_EQ(forming.polls_left, 0);
  EXPECT_TRUE(forming.hole_lines.empty());
  EXPECT_TRUE(forming.handle->holes.empty());
  EXPECT_TRUE(forming.owner->abandoned_units.empty());
  EXPECT_EQ(outage_requests(*forming.gate), 0u);

  const OutageRun r = run_outage_lane(true, false, pending_then_hole);
  // One delta woke the lane once; the forming outage kept it polling.
  EXPECT_EQ(r.polls_left, 0);
  ASSERT_EQ(r.hole_lines.size(), 1u);
  EXPECT_EQ(r.handle->holes, (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(outage_requests(*r.gate), 0u) << "the handle needs no key";
}

}  // namespace
}  // namespace tavric_host::lane_loop
