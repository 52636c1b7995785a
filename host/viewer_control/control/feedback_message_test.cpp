// The viewer-feedback handler over a fake feedback book: the per-stream
// key-request checks, outage holes, receipts, enhancement recovery, link
// feedback and the actor's recovery evidence.
#include "host/viewer_control/control/feedback_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/viewer_control/control/testing/fake_feedback_book.h"
#include "host/viewer_control/input/decode.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::control {
namespace {
using testing::FakeFeedbackBook;
using testing::FakeRepairOwner;
using testing::FakeSecondaryKeyframes;
using Kind = KeyRefusal::Kind;
using Lines = std::vector<std::string>;

constexpr std::uint64_t kFbT0 = 1'700'000'000'000'000;

TEST(KeyRequestChecks, LiveLaneEpochAndAdmission) {
  struct Case {
    const char* name;
    StreamKeyState stream;
    KeyRequestFacts facts;
    bool multistream;
    std::expected<KeyGo, KeyRefusal> want;
    std::optional<std::uint64_t> last_after;
  };
  const StreamKeyState live{.live = true, .epoch = 3, .has_record = true};
  StreamKeyState stale_decoder = live;
  stale_decoder.owner_managed = true;
  stale_decoder.decoder_generation = 5;
  StreamKeyState delivering = live;
  delivering.key_in_delivery = true;
  StreamKeyState recovering = delivering;
  recovering.allows_reference_recovery = true;
  recovering.recovery_in_progress = true;
  StreamKeyState recent = live;
  recent.last_request_us = kFbT0 - 100'000;
  StreamKeyState older = live;
  older.last_request_us = kFbT0 - 300'000;
  StreamKeyState ahead = live;  // a wall clock stepped back
  ahead.last_request_us = kFbT0 + 3'600'000'000;
  StreamKeyState referenced = live;
  referenced.allows_reference_recovery = true;
  referenced.decoder_generation = 5;
  referenced.decoded_fid = 9;
  referenced.decoded_at_us = kFbT0 - 1'000'000;
  StreamKeyState old_report = referenced;
  old_report.decoded_at_us = kFbT0 - 6'000'000;
  const input::RecoveryReference ref{.dfid = 10, .dgen = 5};
  const KeyGo record{.record_facts = true};
  const auto refused = [](Kind k, std::uint32_t claimed = 0, std::uint32_t current = 0) {
    return std::expected<KeyGo, KeyRefusal>(std::unexpect,
                                            KeyRefusal{.kind = k, .sid = 1, .claimed = claimed, .current = current});
  };
  const Case cases[] = {
      {"not a live lane", StreamKeyState{}, {.sid = 1, .epoch = 3}, false, refused(Kind::unknown_stream), {}},
      {"stale epoch", live, {.sid = 1, .epoch = 2}, false, refused(Kind::stale_epoch, 2, 3), {}},
      {"epoch required once multistream", live, {.sid = 1}, true, refused(Kind::epoch_required), {}},
      {"no epoch before multistream", live, {.sid = 1}, false, record, kFbT0},
      {"no record",
       StreamKeyState{.live = true, .epoch = 3},
       {.sid = 1, .epoch = 3},
       false,
       refused(Kind::unknown_stream),
       {}},
      {"stale decoder asks at once",
       stale_decoder,
       {.sid = 1, .epoch = 3, .dgen = 4},
       false,
       KeyGo{.immediate = true},
       {}},
      {"current decoder", stale_decoder, {.sid = 1, .epoch = 3, .dgen = 5}, false, record, kFbT0},
      {"key in delivery", delivering, {.sid = 1, .epoch = 3}, false, refused(Kind::key_in_delivery), {}},
      {"key in delivery, episode open", recovering, {.sid = 1, .epoch = 3}, false, record, kFbT0},
      {"100 ms after the last", recent, {.sid = 1, .epoch = 3}, false, refused(Kind::too_soon), kFbT0 - 100'000},
      {"300 ms after the last", older, {.sid = 1, .epoch = 3}, false, record, kFbT0},
      {"clock stepped back", ahead, {.sid = 1, .epoch = 3}, false, record, kFbT0},
      {"fresh reference", referenced, {.sid = 1, .epoch = 3, .reference = ref}, false, KeyGo{.reference = true}, kFbT0},
      {"reference of a 6 s old report", old_report, {.sid = 1, .epoch = 3, .reference = ref}, false, record, kFbT0},
  };
  for (const Case& c : cases) {
    StreamKeyState s = c.stream;
    EXPECT_EQ(check_key_request(s, c.facts, c.multistream, kFbT0), c.want) << c.name;
    EXPECT_EQ(s.last_request_us, c.last_after) << c.name;
  }
  EXPECT_EQ(refused(Kind::stale_epoch, 2, 3).error().diagnostic(), "StaleEpoch { sid: 1, claimed: 2, current: 3 }");
}

class FeedbackMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  FeedbackContext context(FakeFeedbackBook& book) {
    return FeedbackContext{.book = &book,
                           .seen_visible = &seen_visible_,
                           .keyframes = &gate_,
                           .secondary = &secondary_,
                           .native = nullptr,
                           .primary_key = primary_key_,
                           .now_us = [this] { return now_; }};
  }

  bool read(FakeFeedbackBook& book, std::string_view json) {
    auto m = input::decode_client_message(json);
    EXPECT_TRUE(m.has_value()) << json;
    FeedbackContext ctx = context(book);
    return read_feedback_message(ctx, std::move(*m), "control lane");
  }

  // Lines of the log that start with one of `prefixes`.
  Lines lines(std::initializer_list<std::string_view> prefixes) const {
    Lines out;
    for (const std::string& l : log_->lines()) {
      for (std::string_view p : prefixes) {
        if (l.starts_with(p)) {
          out.push_back(l);
          break;
        }
      }
    }
    return out;
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  std::atomic<bool> seen_visible_{false};
  KeyframeRequestGate gate_;
  FakeSecondaryKeyframes secondary_;
  std::uint64_t now_ = kFbT0;
  // Keys the primary's chain was asked for; none: the context has no hook.
  int primary_keys_ = 0;
  std::function<void()> primary_key_;
};

TEST_F(FeedbackMessageTest, PrimaryRequestsCoalesceAndRefusalsAreCountedOnce) {
  FakeFeedbackBook book;
  book.streams[0] = {.live = true, .epoch = 1, .has_record = true};
  book.multistream = true;
  EXPECT_FALSE(read(book, R"({"t":"request_keyframe","sid":0,"epoch":1})"));
  EXPECT_TRUE(seen_visible_.load());
  seen_visible_ = false;
  now_ = kFbT0 + 120'000;
  read(book, R"({"t":"request_keyframe","sid":0,"epoch":1})");
  EXPECT_FALSE(seen_visible_.load()) << "120 ms later: coalesced";
  now_ = kFbT0 + 300'000;
  read(book, R"({"t":"request_keyframe","sid":0,"epoch":1})");
  EXPECT_TRUE(seen_visible_.load()) << "300 ms later: accepted";
  read(book, R"({"t":"request_keyframe","sid":0,"epoch":0})");
  read(book, R"({"t":"request_keyframe","sid":0})");
  EXPECT_EQ(book.refusals,
            (std::map<Kind, int>{{Kind::stale_epoch, 1}, {Kind::epoch_required, 1}, {Kind::too_soon, 1}}));
  EXPECT_EQ(
      lines({"control: keyframe request refused"}),
      (Lines{R"(control: keyframe request refused sid=0 epoch="1" why="KeyframeTooSoon { sid: 0 }")",
             R"(control: keyframe request refused sid=0 epoch="0" why="StaleEpoch { sid: 0, claimed: 0, current: 1 }")",
             R"(control: keyframe request refused sid=0 epoch="none" why="EpochRequired { sid: 0 }")"}));
}

// Without a recovery actor a request the gate takes forces the primary's
// next picture to be a key; a coalesced or refused one forces none.
TEST_F(FeedbackMessageTest, APrimaryRequestTheGateTakesForcesAKey) {
  primary_key_ = [this] { ++primary_keys_; };
  FakeFeedbackBook book;
  book.streams[0] = {.live = true, .epoch = 1, .has_record = true};
  book.multistream = true;
  read(book, R"({"t":"request_keyframe","sid":0,"epoch":1})");
  EXPECT_EQ(primary_keys_, 1);
  now_ = kFbT0 + 120'000;
  read(book, R"({"t":"request_keyframe","sid":0,"epoch":1})");
  EXPECT_EQ(primary_keys_, 1) << "120 ms later: coalesced";
  now_ = kFbT0 + 300'000;
  read(book, R"({"t":"request_keyframe","sid":0,"epoch":0})");
  EXPECT_EQ(primary_keys_, 1) << "a stale epoch is refused";
  read(book, R"({"t":"request_keyframe","sid":0,"epoch":1})");
  EXPECT_EQ(primary_keys_, 2) << "300 ms later: taken";
}

TEST_F(FeedbackMessageTest, SecondaryStreamsShareOneKeyFramePer250Ms) {
  // Two sessions' books, one process-wide gate.
  FakeFeedbackBook first;
  FakeFeedbackBook second;
  for (FakeFeedbackBook* b : {&first, &second}) {
    b->streams[2] = {.live = true, .epoch = 1, .has_record = true};
    b->streams[3] = {.live = true, .epoch = 1, .has_record = true};
  }
  secondary_.active_sids = {{2, true}};
  read(first, R"({"t":"request_keyframe","sid":2,"epoch":1})");
  now_ += 100'000;
  read(second, R"({"t":"request_keyframe","sid":2,"epoch":1})");
  EXPECT_EQ(secondary_.forced, (std::vector<std::uint32_t>{2}));
  read(first, R"({"t":"request_keyframe","sid":3,"epoch":1})");
  EXPECT_EQ(lines({"control: keyframe request for a sid", "control: secondary", "control: keyframe requested for"}),
            (Lines{"control: keyframe requested for secondary sid=2",
                   "control: secondary keyframe request coalesced (rate limit) sid=2",
                   "control: keyframe request for a sid with no live stream — dropped sid=3"}));
}

TEST_F(FeedbackMessageTest, ActorModeHandsEvidenceOnlyForARetainedProducer) {
  for (bool with_producer : {true, false}) {
    FakeFeedbackBook book;
    book.actor = true;
    book.producer = with_producer ? std::make_shared<int>(1) : nullptr;
    book.streams[0] = {.live = true,
                       .epoch = 1,
                       .has_record = true,
                       .decoder_generation = 5,
                       .allows_reference_recovery = true,
                       .decoded_fid = 9,
                       .decoded_at_us = kFbT0 - 10'000};
    read(book, R"({"t":"request_keyframe","sid":0,"epoch":1,"reference":{"dfid":12,"dgen":5}})");
    EXPECT_FALSE(seen_visible_.load()) << "the actor recovers, not the gate";
    ASSERT_EQ(book.evidence.size(), with_producer ? 1u : 0u);
    if (with_producer) {
      EXPECT_EQ(book.evidence[0].sid, 0u);
      EXPECT_EQ(book.evidence[0].decoder_generation, 5u);
      EXPECT_TRUE(book.evidence[0].reference);
      EXPECT_EQ(book.evidence[0].at_us, kFbT0);
    }
  }
}

// A WebTransport viewer has no unit to name when it loses the picture: its
// request, naming none, stands as its damage (the frame after its reference,
// 0 without one), once per two seconds of the stream; a data-channel lane
// names its units and gets none.
TEST_F(FeedbackMessageTest, AnUnnamedLossStandsAsDamageOncePerGapOnALaneThatCannotNameUnits) {
  struct Step {
    std::uint64_t at_us;
    const char* request;
    std::optional<std::uint32_t> named;  // the recovery fid handed on
  };
  const std::string with_reference = R"({"t":"request_keyframe","sid":0,"epoch":1,"reference":{"dfid":40,"dgen":2}})";
  const std::string bare = R"({"t":"request_keyframe","sid":0,"epoch":1})";
  const Step webtransport[] = {
      {kFbT0, with_reference.c_str(), 41},
      {kFbT0 + 500'000, bare.c_str(), std::nullopt},  // within the gap: no damage
      {kFbT0 + 1'700'000, with_reference.c_str(), std::nullopt},
      {kFbT0 + 2'000'000, bare.c_str(), 0},  // nothing decoded to name: from the start
      {kFbT0 + 4'000'000, with_reference.c_str(), 41},
  };
  for (const bool unnamed : {true, false}) {
    FakeFeedbackBook book;
    book.actor = true;
    book.producer = std::make_shared<int>(1);
    book.lanes_unnamed = unnamed;
    book.streams[0] = {.live = true, .epoch = 1, .has_record = true, .decoder_generation = 2};
    for (const Step& step : webtransport) {
      now_ = step.at_us;
      book.evidence.clear();
      read(book, step.request);
      ASSERT_EQ(book.evidence.size(), 1u) << step.at_us - kFbT0;
      EXPECT_EQ(book.evidence[0].recovery_fid, unnamed ? step.named : std::nullopt)
          << (unnamed ? "webtransport " : "data channel ") << step.at_us - kFbT0;
    }
  }
}

TEST(AdmitUnnamedLoss, GapEdgesAndFidLimits) {
  std::optional<std::uint64_t> last;
  KeyRequestFacts top{.sid = 0, .reference = input::RecoveryReference{.dfid = 0xFFFFFFFF, .dgen = 1}};
  EXPECT_EQ(admit_unnamed_loss(last, top, 5'000'000), 0xFFFFFFFFu);  // no wrap past the last fid
  EXPECT_EQ(last, 5'000'000u);
  EXPECT_EQ(admit_unnamed_loss(last, top, 6'999'999), std::nullopt);
  EXPECT_EQ(last, 5'000'000u);  // a refused report keeps the gap where it was
  // A clock that stepped back admits at once rather than holding the stream for ever.
  EXPECT_EQ(admit_unnamed_loss(last, {.sid = 0}, 1'000), 0u);
  EXPECT_EQ(admit_unnamed_loss(last, {.sid = 0}, std::numeric_limits<std::uint64_t>::max()), 0u);
}

TEST_F(FeedbackMessageTest, OutageHolesAreRetiredUnlessTheRepairCannotCoverThem) {
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a test table, fields in the order a case reads
  struct Case {
    const char* name;
    bool owner;
    std::uint32_t owner_sid;
    std::string source_gen;
    std::string wire_gen;
    std::optional<std::string> generation_refusal;
    OutageRepairOwner::HoleCheck check;
    bool episode;
    std::optional<std::uint32_t> fid;
    std::string check_line;
    bool key;
  };
  using HC = OutageRepairOwner::HoleCheck;
  const Case cases[] = {
      {"no owner",
       false,
       0,
       "8",
       "7",
       {},
       HC::accepted,
       false,
       {},
       "result=\"refused\" why=\"no repair owner\"",
       false},
      {"other stream", true, 1, "8", "7", {}, HC::accepted, false, {}, "result=\"refused\" why=\"sid\"", false},
      {"other source",
       true,
       0,
       "08",
       "7",
       {},
       HC::accepted,
       false,
       {},
       "result=\"refused\" why=\"source-generation\"",
       false},
      {"wire gen with a leading zero",
       true,
       0,
       "8",
       "007",
       {},
       HC::accepted,
       false,
       {},
       "result=\"refused\" why=\"wire-generation\"",
       false},
      {"wire gen with a sign",
       true,
       0,
       "8",
       "+7",
       {},
       HC::accepted,
       false,
       {},
       "result=\"refused\" why=\"wire-generation\"",
       false},
      {"generation refused",
       true,
       0,
       "8",
       "7",
       "generation retired",
       HC::accepted,
       false,
       {},
       "result=\"refused\" why=\"generation retired\"",
       false},
      {"covered", true, 0, "8", "7", {}, HC::covered, false, 40, "result=\"covered\" why=\"none\"", false},
      {"accepted, no episode",
       true,
       0,
       "8",
       "7",
       {},
       HC::accepted,
       false,
       40,
       "result=\"accepted\" why=\"none\"",
       false},
      {"accepted, episode without a frame",
       true,
       0,
       "8",
       "7",
       {},
       HC::accepted,
       true,
       {},
       "result=\"accepted\" why=\"none\"",
       false},
      {"accepted, episode with a frame",
       true,
       0,
       "8",
       "7",
       {},
       HC::accepted,
       true,
       40,
       "result=\"accepted\" why=\"none\"",
       true},
      {"check refused", true, 0, "8", "7", {}, HC::refused, false, {}, "result=\"refused\" why=\"gap too old\"", true},
  };
  for (const Case& c : cases) {
    SetUp();
    seen_visible_ = false;
    now_ += 1'000'000;  // past the shared gate's spacing
    FakeFeedbackBook book;
    book.streams[0] = {.live = true, .epoch = 1, .has_record = true};
    book.episode_open = c.episode;
    if (c.owner) {
      auto owner = std::make_shared<FakeRepairOwner>();
      owner->sid_ = c.owner_sid;
      owner->epoch_ = 1;
      owner->source_gen = 8;
      owner->generation_refusal = c.generation_refusal;
      owner->outcome = {c.check, c.check == HC::refused ? "gap too old" : ""};
      owner->fid = c.fid;
      book.owner = owner;
    }
    read(
        book,
        R"({"t":"request_keyframe","sid":0,"epoch":1,"hole":{"session":"s","clock":"c","lane_inc":"1","source_gen":")" +
            c.source_gen + R"(","wire_gen":")" + c.wire_gen + R"(","seq":4}})");
    EXPECT_EQ(lines({"outage hole check"}), Lines{"outage hole check sid=0 seq=4 " + c.check_line}) << c.name;
    EXPECT_EQ(seen_visible_.load(), c.key) << c.name;
    EXPECT_EQ(std::count(book.calls.begin(), book.calls.end(), "hole_failed 0"), c.key ? 1 : 0) << c.name;
    EXPECT_EQ(lines({"control: exact outage hole request coalesced or retired"}).size(), c.key ? 0u : 1u) << c.name;
  }
}

TEST_F(FeedbackMessageTest, ReceiptsReachTheirBooksBehindTheirGates) {
  struct Case {
    const char* name;
    std::string message;
    ReceiptAbilities abilities;
    std::optional<ReceiptRefusal> probe_refusal;
    bool late_taken;
    std::optional<std::uint64_t> unit;
    Lines calls;
    Lines log;
  };
  const ReceiptAbilities wt_frame{.wt_frame_probe = true};
  const ReceiptAbilities wt_single{.wt_probe = true, .wt_single_mixed = true, .wt_single_mixed_switch = true};
  const ReceiptAbilities dc_chroma{.dc_probe = true, .mixed_chroma = true, .mixed_chroma_switch = true};
  const std::uint64_t fid7 = std::uint64_t{7} << 32;
  const Case cases[] = {
      {"probe receipt for stream 1",
       R"({"t":"probe_receipt","sid":1,"epoch":1,"id":3,"seq":2,"recv_us":5})",
       {.wt_probe = true},
       {},
       false,
       {},
       {"late_probe 1"},
       {R"(diagnostic WT probe receipt refused sid=1 epoch=1 id=3 seq=2 why="WrongWindow" lane="control lane")"}},
      {"probe receipt taken",
       R"({"t":"probe_receipt","sid":0,"epoch":1,"id":3,"seq":2,"recv_us":5})",
       {.wt_probe = true},
       {},
       false,
       {},
       {"probe_receipt 0/3"},
       {}},
      {"no window: the capacity budget takes it",
       R"({"t":"probe_receipt","sid":0,"epoch":1,"id":3,"seq":2,"recv_us":5})",
       {.wt_probe = true},
       ReceiptRefusal::no_window,
       true,
       {},
       {"probe_receipt 0/3", "late_probe 0"},
       {}},
      {"duplicate: not offered late",
       R"({"t":"probe_receipt","sid":0,"epoch":1,"id":3,"seq":2,"recv_us":5})",
       {.wt_probe = true},
       ReceiptRefusal::duplicate,
       true,
       {},
       {"probe_receipt 0/3"},
       {R"(diagnostic WT probe receipt refused sid=0 epoch=1 id=3 seq=2 why="Duplicate" lane="control lane")"}},
      {"marker",
       R"({"t":"dc_probe_receipt","sid":0,"epoch":1,"id":3,"seq":2,"recv_us":5})",
       {},
       {},
       false,
       {},
       {"marker 1 0/3"},
       {}},
      {"frame-stream media credited",
       R"({"t":"wt_frame_media_receipt","sid":0,"epoch":1,"fid":7,"recv_us":5})",
       wt_frame,
       {},
       false,
       11,
       {"credit " + std::to_string(fid7)},
       {"WT frame mixed base receipt credited sid=0 epoch=1 probe_id=11 fid=7 recv_us=5"}},
      {"frame-stream media without the ability",
       R"({"t":"wt_frame_media_receipt","sid":0,"epoch":1,"fid":7,"recv_us":5})",
       {},
       {},
       false,
       11,
       {},
       {}},
      {"media of another epoch",
       R"({"t":"wt_frame_media_receipt","sid":0,"epoch":2,"fid":7,"recv_us":5})",
       wt_frame,
       {},
       false,
       11,
       {},
       {}},
      {"media of stream 1",
       R"({"t":"wt_frame_media_receipt","sid":1,"epoch":1,"fid":7,"recv_us":5})",
       wt_frame,
       {},
       false,
       11,
       {},
       {}},
      {"single-lane chroma credited",
       R"({"t":"wt_single_chroma_receipt","sid":0,"epoch":1,"fid":7,"recv_us":5})",
       wt_single,
       {},
       false,
       11,
       {"credit " + std::to_string(fid7 | 1)},
       {"WT single mixed chroma receipt credited sid=0 epoch=1 probe_id=11 fid=7 recv_us=5"}},
      {"data-channel chroma not credited goes late",
       R"({"t":"dc_chroma_receipt","sid":0,"epoch":1,"fid":7,"recv_us":5})",
       dc_chroma,
       {},
       false,
       {},
       {"credit " + std::to_string(fid7 | 1), "late_capacity " + std::to_string(fid7 | 1)},
       {}},
      {"data-channel chroma without the switch",
       R"({"t":"dc_chroma_receipt","sid":0,"epoch":1,"fid":7,"recv_us":5})",
       {.dc_probe = true, .mixed_chroma = true},
       {},
       false,
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SetUp();
    FakeFeedbackBook book;
    book.streams[0] = {.live = true, .epoch = 1, .has_record = true};
    book.abilities = c.abilities;
    book.probe_refusal = c.probe_refusal;
    book.late_probe_taken = c.late_taken;
    book.open_unit = c.unit;
    read(book, c.message);
    EXPECT_EQ(book.calls, c.calls) << c.name;
    EXPECT_EQ(lines({"diagnostic", "WT "}), c.log) << c.name;
  }
}

TEST_F(FeedbackMessageTest, EnhancementRecoveryNeedsAValidTokenAndTheRightFieldsForItsReason) {
  struct Case {
    const char* name;
    std::string fields;
    std::optional<bool> video;
    Lines calls;
  };
  const Case cases[] = {
      {"browser", R"("token":"+42","seq":3)", {}, {"chroma browser 1 token 42 3"}},
      {"watchdog", R"("token":"42","reason":"watchdog","request_rev":9)", {}, {"chroma watchdog 1 token 42 9"}},
      {"decoder overload",
       R"("token":"42","reason":"decoder-overload","request_rev":9)",
       {},
       {"chroma decoder 1 token 42 9"}},
      {"watchdog with a seq", R"("token":"42","reason":"watchdog","seq":3,"request_rev":9)", {}, {}},
      {"browser with a revision", R"("token":"42","seq":3,"request_rev":9)", {}, {}},
      {"unknown reason", R"("token":"42","reason":"bored","request_rev":9)", {}, {}},
      {"token past u64", R"("token":"18446744073709551616","seq":3)", {}, {}},
      {"signed token", R"("token":"-1","seq":3)", {}, {}},
      {"lone plus", R"("token":"+","seq":3)", {}, {}},
      {"video not permitted", R"("token":"42","seq":3)", false, {}},
      {"video permitted", R"("token":"42","seq":3)", true, {"chroma browser 1 token 42 3"}},
  };
  for (const Case& c : cases) {
    SetUp();
    FakeFeedbackBook book;
    book.video = c.video;
    read(book, R"({"t":"request_chroma_keyframe","sid":1,"epoch":2,)" + c.fields + "}");
    EXPECT_EQ(book.calls, c.calls) << c.name;
    const Lines logged = lines({"control: enhancement recovery request"});
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_TRUE(logged[0].ends_with(c.calls.empty() ? "accepted=false" : "accepted=true")) << c.name;
  }
}

TEST_F(FeedbackMessageTest, LinkFeedbackCountsOnlyWhenApplied) {
  FakeFeedbackBook book;
  EXPECT_TRUE(read(book, R"({"t":"link_fb","sid":0,"epoch":1,"pts":1,"rfid":2,"rcts":3,"seq":4})"));
  book.link_refusal = "StaleSeq { sid: 0, seq: 4, last: 4 }";
  EXPECT_FALSE(read(book, R"({"t":"link_fb","sid":0,"epoch":1,"pts":1,"rfid":2,"rcts":3,"seq":4})"));
  EXPECT_EQ(
      lines({"link feedback refused"}),
      (Lines{
          R"(link feedback refused sid=0 epoch="1" seq=4 why="StaleSeq { sid: 0, seq: 4, last: 4 }" lane="control lane")"}));
}

}  // namespace
}  // namespace tavric_host::control
