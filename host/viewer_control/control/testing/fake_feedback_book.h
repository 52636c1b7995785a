// A feedback book for tests of the viewer-feedback handler: streams are
// plain records the key-request checks run over, every other call is noted
// as one line in `calls`, and the answers are what the test set.
//
//   FakeFeedbackBook book;
//   book.streams[1] = {.live = true, .epoch = 3, .has_record = true};
//   ... read_feedback_message(ctx, request, "control lane") ...
//   EXPECT_EQ(book.refusals[KeyRefusal::Kind::stale_epoch], 1);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/viewer_control/control/feedback_book.h"
#include "platform/runtime/oneshot.h"

namespace tavric_host::control::testing {

// Answers the viewer-feedback handler from public fields that a test sets beforehand, and keeps
// what the handler did for the test to read afterwards. Key requests go further: they run through
// the shared check functions against per-stream state held here, so a verdict can depend on
// earlier requests. Repair requests share one helper, which either refuses or hands back a
// receiver whose sender the test keeps, to answer when it chooses. Plain queries such as the lane
// epoch leave no trace, while events, refusals, evidence and repair answers each go to their own
// container.
class FakeRepairOwner final : public OutageRepairOwner {
 public:
  std::uint32_t sid() const override { return sid_; }
  std::uint32_t epoch() const override { return epoch_; }
  std::uint64_t source_generation() const override { return source_gen; }
  // The preset applies to whatever generation is asked about; nothing here compares the argument
  // with `source_gen`, so a test of a stale generation sets the refusal itself.
  std::optional<std::string> outage_generation_refusal(std::uint64_t /*wire_gen*/) override {
    return generation_refusal;
  }
  HoleOutcome outage_application_hole_check(std::uint64_t /*wire_gen*/, std::uint32_t /*seq*/,
                                            const KeyRequestFacts& /*facts*/) override {
    // Counted before answering, so a test can tell that the check ran even when the preset outcome
    // equals the default.
    ++checks;
    return outcome;
  }
  std::optional<std::uint32_t> recovery_fid(std::uint64_t /*wire_gen*/, std::uint32_t /*seq*/) override { return fid; }

  std::uint32_t sid_ = 0;
  std::uint32_t epoch_ = 0;
  std::uint64_t source_gen = 0;
  std::optional<std::string> generation_refusal;
  // Value-initialised, so a test that sets no outcome still reads a determinate one.
  HoleOutcome outcome{};
  std::optional<std::uint32_t> fid;
  int checks = 0;
};

// Methods that can refuse note the call first and look at the preset refusal second, so a refused
// report still shows in `calls`. Presets are read, not consumed: one stays in force for later
// calls until the test changes it.
class FakeFeedbackBook final : public FeedbackBook {
 public:
  std::expected<void, std::string> apply_link_fb(const input::ClientMessage::LinkFeedback& report) override {
    calls.push_back("link_fb " + std::to_string(report.sid));
    if (link_refusal) return std::unexpected(*link_refusal);
    return {};
  }
  std::optional<std::uint32_t> lane_epoch(std::uint32_t sid) override {
    // Looked up with `find` rather than `[]`, so that asking about an unknown stream does not
    // create a record for it.
    auto it = streams.find(sid);
    // An unknown stream and one that is not live give the same answer: a record with epoch 3
    // yields 3 while live and none once `live` is false.
    if (it == streams.end() || !it->second.live) return std::nullopt;
    return it->second.epoch;
  }
  ReceiptAbilities receipt_abilities() override { return abilities; }
  std::expected<void, ReceiptRefusal> probe_receipt(std::uint32_t sid, std::uint32_t /*epoch*/, std::uint32_t id,
                                                    std::uint16_t /*seq*/, std::uint64_t /*recv_us*/) override {
    calls.push_back("probe_receipt " + std::to_string(sid) + "/" + std::to_string(id));
    if (probe_refusal) return std::unexpected(*probe_refusal);
    return {};
  }
  bool observe_late_probe_receipt(std::uint32_t sid, std::uint32_t /*epoch*/, std::uint32_t /*id*/,
                                  std::uint16_t /*seq*/, std::uint64_t /*recv_us*/) override {
    calls.push_back("late_probe " + std::to_string(sid));
    return late_probe_taken;
  }
  void capacity_marker_receipt(CapacityLane lane, std::uint32_t sid, std::uint32_t /*epoch*/, std::uint32_t id,
                               std::uint16_t /*seq*/, std::uint64_t /*recv_us*/) override {
    // The lane appears as its enumerator's number: lane value 1, stream 2 and id 7 give "marker 1
    // 2/7".
    calls.push_back("marker " + std::to_string(static_cast<int>(lane)) + " " + std::to_string(sid) + "/" +
                    std::to_string(id));
  }
  std::optional<std::uint64_t> credit_capacity_receipt(std::uint32_t /*sid*/, std::uint32_t /*epoch*/,
                                                       std::uint64_t key, std::uint64_t /*recv_us*/) override {
    calls.push_back("credit " + std::to_string(key));
    // The same answer for every key, and it is not used up: a repeated receipt for one key is
    // credited again, so a test of duplicates has to change `open_unit` between calls.
    return open_unit;
  }
  void observe_late_capacity_receipt(std::uint32_t /*sid*/, std::uint32_t /*epoch*/, std::uint64_t key) override {
    calls.push_back("late_capacity " + std::to_string(key));
  }
  // Three answers are possible: left unset, the book gives none, which is distinct from an
  // explicit false.
  std::optional<bool> video_permitted(std::uint32_t /*sid*/, std::uint32_t /*epoch*/) override { return video; }
  bool chroma_recovery(ChromaRecovery kind, std::uint32_t sid, std::uint32_t /*epoch*/, std::uint64_t token,
                       std::uint32_t seq_or_rev) override {
    // Indexed by the enumerator's numeric value, so the names must stay in the order of
    // `ChromaRecovery` and cover all its values. Value 0 for stream 1, token 9 and sequence 4
    // gives "chroma browser 1 token 9 4".
    static constexpr const char* kNames[] = {"browser", "watchdog", "decoder"};
    calls.push_back(std::string("chroma ") + kNames[static_cast<int>(kind)] + " " + std::to_string(sid) + " token " +
                    std::to_string(token) + " " + std::to_string(seq_or_rev));
    return chroma_accepted;
  }
  std::expected<std::shared_ptr<OutageRepairOwner>, std::string> repair_owner_checked(
      std::string_view /*session*/, std::string_view /*clock*/, std::string_view /*lane_inc*/) override {
    // Only the presence of an owner decides; the session, clock and lane arguments are ignored.
    // The returned pointer shares the test's object, so its `checks` can be read after the handler
    // has run.
    if (!owner) return std::unexpected(std::string("no repair owner"));
    return owner;
  }
  bool reference_episode_open(std::uint32_t /*sid*/) override { return episode_open; }
  void receiver_hole_failed(std::uint32_t sid, std::optional<std::uint32_t> /*epoch*/,
                            const dc_outage::RequestHole& /*hole*/) override {
    calls.push_back("hole_failed " + std::to_string(sid));
  }
  std::expected<KeyGo, KeyRefusal> check_stream(const KeyRequestFacts& facts, std::uint64_t now_us) override {
    // Creates a default record for a stream the test never set up, so the check itself judges
    // unknown streams. Bound by reference so that any state the check updates is still there for
    // the next request on that stream.
    StreamKeyState& s = streams[facts.sid];
    auto go = check_key_request(s, facts, multistream, now_us);
    // A missing kind starts at zero, so the first refusal makes it 1, and a test reading a kind
    // that never occurred gets 0.
    if (!go) ++refusals[go.error().kind];
    return go;
  }
  bool actor_recovery_attached() override { return actor; }
  std::shared_ptr<const void> retain_producer(std::uint32_t sid) override {
    calls.push_back("retain " + std::to_string(sid));
    return producer;
  }
  void request_actor_recovery_evidence(const RecoveryEvidence& e) override { evidence.push_back(e); }
  std::optional<std::uint32_t> unnamed_loss(const KeyRequestFacts& facts, std::uint64_t now_us) override {
    // Returns before touching `unnamed_at`, so lanes with named units leave no entries there.
    if (!lanes_unnamed) return std::nullopt;
    // Each stream has its own slot, empty at its first request, so an admission on one stream does
    // not affect the timing of another.
    return admit_unnamed_loss(unnamed_at[facts.sid], facts, now_us);
  }
  std::pair<std::uint16_t, dc_repair::ReplayStart> dc_repair_request_whole(
      const input::ClientMessage::DcRepair& r) override {
    calls.push_back("repair_whole " + std::to_string(r.seq));
    // The count is returned even when the repair half of the pair is a refusal.
    return {whole_count, next_repair()};
  }
  dc_repair::ReplayStart dc_repair_request_versioned(const input::ClientMessage::DcRepair& r) override {
    calls.push_back("repair " + std::to_string(r.seq));
    return next_repair();
  }
  std::optional<RepairClockReply> dc_repair_clock(const input::ClientMessage::DcRepairClock& r) override {
    calls.push_back("repair_clock " + std::to_string(r.nonce));
    return clock_reply;
  }
  bool queue_repair_answer(std::string_view json) override {
    // Copied into an owned string, because the view need not outlive the call. Answers are kept
    // apart from `calls`, so their order relative to the noted calls is not recorded.
    answers.emplace_back(json);
    return true;
  }
  // The next repair request's outcome: `repair_refusal`, or a receipt whose
  // sender joins `repair_senders`.
  dc_repair::ReplayStart next_repair() {
    // A refused request adds no sender, so indexes in `repair_senders` count accepted requests
    // only.
    if (repair_refusal) return *repair_refusal;
    auto [tx, rx] = platform::runtime::oneshot::channel<dc_repair::Receipt>();
    // Kept in request order, whole and versioned requests together: after one of each is accepted,
    // `repair_senders[0]` answers the first and `repair_senders[1]` the second.
    repair_senders.push_back(std::move(tx));
    // The move is spelled out because `rx` names a part of the returned pair, not a local variable
    // that a return would move by itself.
    return std::move(rx);
  }

  std::map<std::uint32_t, StreamKeyState> streams;
  bool multistream = false;
  ReceiptAbilities abilities;
  std::optional<std::string> link_refusal;
  std::optional<ReceiptRefusal> probe_refusal;
  bool late_probe_taken = false;
  std::optional<std::uint64_t> open_unit;
  std::optional<bool> video;
  bool chroma_accepted = true;
  std::shared_ptr<FakeRepairOwner> owner;
  bool episode_open = false;
  bool actor = false;
  std::shared_ptr<const void> producer;
  // The lanes give their units no wire name (WebTransport), and each stream's
  // last request admitted as an unnamed loss.
  bool lanes_unnamed = false;
  std::map<std::uint32_t, std::optional<std::uint64_t>> unnamed_at;

  std::optional<dc_repair::Refusal> repair_refusal;
  std::uint16_t whole_count = 0;
  std::vector<platform::runtime::oneshot::Sender<dc_repair::Receipt>> repair_senders;
  std::vector<std::string> answers;
  std::optional<RepairClockReply> clock_reply;

  std::vector<std::string> calls;
  std::map<KeyRefusal::Kind, int> refusals;
  std::vector<RecoveryEvidence> evidence;
};

// A stream registry for secondary key frames.
class FakeSecondaryKeyframes final : public SecondaryKeyframes {
 public:
  bool active(std::uint32_t sid) override { return active_sids.contains(sid); }
  bool registered(std::uint32_t sid) override { return active_sids.contains(sid); }
  // Every request is kept, duplicates included, and without asking whether the stream is active,
  // so a test can count how often a stream was forced.
  void force_keyframe(std::uint32_t sid) override { forced.push_back(sid); }

  // The key alone counts: a stream with an entry is both active and registered whatever its bool,
  // and erasing the entry ends both.
  std::map<std::uint32_t, bool> active_sids;
  std::vector<std::uint32_t> forced;
};

}  // namespace tavric_host::control::testing
