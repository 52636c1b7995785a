// Frame protection against a scripted session: which units are admitted and
// what is recorded when not, the parity entry against the credit and the
// lease, and the funding of the credit.
#include "host/lanes/lane_pump/native_fec_pump/protected_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::lane_pump::native_fec_pump {
namespace {

using namespace std::chrono_literals;
using native_policy::NativeCodec;

// An hour past the clock's zero, so that funding can begin a second earlier without a negative
// time.
constexpr Instant kStart = Instant(1h);

// Answers the frame's questions from public fields, so a test can change one condition between
// admission and a later check and see which refusal follows.
class Session final : public ProtectionSession {
 public:
  bool game_mode() const override { return game; }
  bool protection_enabled() const override { return enabled; }
  std::optional<NativeCodec> codec() const override { return codec_; }
  std::optional<native_policy::ProtectionAllocation> allocation() const override { return allocation_; }
  // Echoes the identity it is given, so asking again yields equal evidence until a test changes
  // the budget or the allocation. It dereferences allocation_, so a test that clears the
  // allocation must not ask for evidence while proven is set.
  std::optional<key_budget::ProtectedFrameEvidence> frame_evidence(const key_budget::FrameIdentity& f) override {
    if (!proven) return std::nullopt;
    return key_budget::ProtectedFrameEvidence{.frame = f,
                                              .protection = {.allocation = *allocation_, .budget_bps = budget}};
  }
  std::optional<key_budget::ProtectedKeyEvidence> key_evidence(std::uint32_t fid, std::uint64_t gen) override {
    if (!proven) return std::nullopt;
    return key_budget::ProtectedKeyEvidence{.key = {.codec = "hvc1", .source_generation = gen, .fid = fid},
                                            .protection = {.allocation = *allocation_, .budget_bps = budget}};
  }
  std::optional<WriterBinding> writer_binding() const override { return binding; }
  std::uint32_t target_bps() const override { return target; }
  native_rtp_feedback::SendBookCell& send_book() override { return book; }
  DecisionRecorder& decisions() override { return recorder; }

  // The defaults describe an H.264 session that admits a unit as soon as it is funded; each test
  // departs from them in what it examines.
  bool game = false, enabled = true, proven = true;
  std::optional<NativeCodec> codec_ = NativeCodec::H264;
  // Funding reads amount, not bps, so the credit accrues at 800,000 bit/s.
  std::optional<native_policy::ProtectionAllocation> allocation_ = native_policy::ProtectionAllocation{
      .bps = 3'000'000, .key = 1, .word = 2, .ceiling_bps = 4'000'000, .amount = 800'000};
  std::optional<WriterBinding> binding = WriterBinding{.stream = 1, .ssrc = 0xFEC, .payload_type = 118};
  std::uint32_t budget = 4'000'000, target = 4'000'000;
  native_rtp_feedback::SendBookCell book;
  DecisionRecorder recorder;
};

// Not a key unit by default, since H.264 admission rests on the identity and its proof and not on
// the key flag.
FrameFacts h264(bool key = false) {
  return FrameFacts{.identity =
                        key_budget::FrameIdentity{
                            .codec = "avc1.64001f", .bytes = 3000, .fid = 7, .width = 320, .height = 240, .kind = 1},
                    .fid = 7,
                    .source_generation = 3,
                    .key = key,
                    .codec = "avc1.64001f"};
}

// Carries no identity, because the HEVC path proves a unit by fid and source generation.
FrameFacts hevc(bool key) {
  return FrameFacts{.fid = 9, .source_generation = 3, .key = key, .codec = "hvc1.1.6.L93.B0"};
}

class ProtectedFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value()); }
  void TearDown() override { platform::log::testing::reset_global(); }
  // The reasons recorded so far, in order.
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    const auto lines = log_->lines();
    for (std::size_t i = mark_; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      const auto at = l.find("reason=");
      // Keeps only decision rows: the frame's completion line starts differently, and the
      // exhaustion notice has no reason field.
      if (l.starts_with("FEC decision ") && at != std::string::npos) {
        // Cuts from behind "reason=" to the next space, so it relies on reasons without spaces.
        // With at 60 and the space at 77, the length is 77 - 60 - 7 = 10, which is "accepted" with
        // its quotes.
        std::string reason = l.substr(at + 7, l.find(' ', at) - at - 7);
        std::erase(reason, '"');
        out.push_back(reason);
      }
    }
    return out;
  }
  // Makes reasons() skip what was logged so far, so a test can leave out its own admission rows.
  void mark() { mark_ = log_->lines().size(); }
  // Funded and given a second of accrual at the protection rate.
  static void fund(Session& s) {
    // The first call opens the account, the second finds it open and only sets its rate again. One
    // second at 800,000 bit/s comes to 100,000 bytes, ample for the small frames used here.
    update_funding(s, kStart - 1s);
    update_funding(s, kStart);
  }
  void fund() { fund(session_); }
  std::size_t mark_ = 0;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  Session session_;
};

// Each case states the rows it expects as well as the outcome; an empty list means that the unit
// is turned away without a record.
TEST_F(ProtectedFrameTest, Admission) {
  struct Case {
    const char* what;
    std::function<void(Session&)> setup;
    FrameFacts facts;
    std::vector<std::uint64_t> sizes;
    bool admitted;
    std::vector<std::string> recorded;
  };
  // Two packets sit exactly on the 1,172-byte limit, so this set passes at the boundary and the
  // 1,173-byte case below fails by one byte.
  const std::vector<std::uint64_t> full{1172, 1172, 900};
  const Case cases[] = {
      {"packets of 1,172 bytes", nullptr, h264(), full, true, {"accepted"}},
      {"one packet of 1,173 bytes", nullptr, h264(), {1172, 1173, 900}, false, {}},
      {"an HEVC key unit", [](Session& s) { s.codec_ = NativeCodec::Hevc; }, hevc(true), full, true, {"accepted"}},
      {"an HEVC delta", [](Session& s) { s.codec_ = NativeCodec::Hevc; }, hevc(false), full, false, {}},
      {"an HEVC key without proof",
       [](Session& s) {
         s.codec_ = NativeCodec::Hevc;
         s.proven = false;
       },
       hevc(true),
       full,
       false,
       {}},
      {"AV1", [](Session& s) { s.codec_ = NativeCodec::Av1; }, h264(), full, false, {}},
      {"game mode", [](Session& s) { s.game = true; }, h264(), full, false, {}},
      {"protection not enabled", [](Session& s) { s.enabled = false; }, h264(), full, false, {}},
      {"no frame identity", nullptr, FrameFacts{.fid = 7}, full, false, {"frame-identity"}},
      {"no budget proof", [](Session& s) { s.proven = false; }, h264(), full, false, {"frame-budget-proof"}},
      {"no protection writer", [](Session& s) { s.binding.reset(); }, h264(), full, false, {"binding"}},
      {"no packets", nullptr, h264(), {}, false, {"empty-packetization"}},
      {"more than 512 packets", nullptr, h264(), std::vector<std::uint64_t>(513, 1000), false, {"quote-bounds"}},
      {"no credit account",
       [](Session& s) { s.book.lock().book.credit.reset(); },
       h264(),
       full,
       false,
       {"credit-account"}},
      {"a zero budget rate", [](Session& s) { s.budget = 0; }, h264(), full, false, {"lease"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mark();
    // A new session for each case, so that neither altered fields nor a spent credit reach the
    // next one.
    Session session;
    fund(session);
    // Runs after funding, which lets a case take the credit account away again or change the codec
    // of a funded session.
    if (c.setup) c.setup(session);
    auto frame = ProtectedFrame::begin(session, c.facts, c.sizes, kStart, std::nullopt);
    EXPECT_EQ(frame.has_value(), c.admitted);
    // Destroying an admitted frame writes its "finished" row, so this has to happen before the
    // rows are read.
    frame.reset();
    auto recorded = reasons();
    // The completion row is checked and removed here, so the table lists admission rows only.
    if (c.admitted) {
      EXPECT_EQ(recorded.back(), "finished");
      recorded.pop_back();
    }
    EXPECT_EQ(recorded, c.recorded);
  }
}

TEST_F(ProtectedFrameTest, TheReservationOnlySwitchKeepsH264FundedButUnprotected) {
  platform::env::Switch<bool>::ScopedOverride on(kH264ReservationOnly, true);
  fund();
  EXPECT_FALSE(ProtectedFrame::begin(session_, h264(), std::vector<std::uint64_t>{1000}, kStart, std::nullopt));
  // The account exists although the unit was refused: the switch stops the parity, not the
  // funding.
  EXPECT_TRUE(session_.book.lock().book.credit.has_value());
  // With the switch still on, the same session admits an HEVC key unit, which shows that the
  // switch concerns H.264 alone.
  session_.codec_ = NativeCodec::Hevc;
  EXPECT_TRUE(ProtectedFrame::begin(session_, hevc(true), std::vector<std::uint64_t>{1000}, kStart, std::nullopt));
}

// Three originals of one frame close a block with one parity; it is paid
// from the credit when it enters.
std::vector<native_fec::Packet> parities_of(ProtectedFrame& frame, std::uint16_t first) {
  std::vector<native_fec::Packet> out;
  for (std::uint16_t i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> p(200, static_cast<std::uint8_t>(i));
    // A minimal RTP header: version 2 without padding, extension or CSRCs, then payload type 102
    // with the marker clear.
    p[0] = 0x80;
    p[1] = 102;
    // The sequence number in network byte order, cut to 16 bits: starting from 65534, the three
    // packets carry 65534, 65535 and 0.
    p[2] = static_cast<std::uint8_t>((first + i) >> 8U);
    p[3] = static_cast<std::uint8_t>(first + i);
    // Timestamp and SSRC, the same in all three packets, as they belong to one frame of one
    // stream.
    for (int b = 4; b < 12; ++b) p[b] = 0x11;
    // Only the third packet is passed as the last, which closes the block and yields its parity.
    auto made = frame.after_original(p, {}, i == 2);
    EXPECT_TRUE(made.has_value());
    if (made) out.insert(out.end(), made->begin(), made->end());
  }
  return out;
}

TEST_F(ProtectedFrameTest, AReleasedParityIsPaidFromTheCredit) {
  fund();
  auto frame = ProtectedFrame::begin(session_, h264(), std::vector<std::uint64_t>{200, 200, 200}, kStart, std::nullopt);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(session_.book.lock().book.capture_key(), std::optional<std::uint64_t>(7)) << "the frame's capture is armed";
  EXPECT_TRUE(frame->owner_current(nullptr));
  const auto parities = parities_of(*frame, 65534);  // the block runs over the wrap
  ASSERT_EQ(parities.size(), 1U);
  // Both readings use kStart, so no accrual hides part of the charge.
  const std::uint64_t before = session_.book.lock().book.credit->available(kStart);
  EXPECT_TRUE(frame->enter_parity(kStart, parities[0]));
  EXPECT_TRUE(frame->released());
  // The drop equals the parity bytes quoted at admission, so the price in begin and the price at
  // entry must be worked out alike.
  EXPECT_EQ(before - session_.book.lock().book.credit->available(kStart), frame->parity_bytes());
}

TEST_F(ProtectedFrameTest, AnRtxOverrunAfterAdmissionRefusesTheParity) {
  fund();
  auto frame = ProtectedFrame::begin(session_, h264(), std::vector<std::uint64_t>{200, 200, 200}, kStart, std::nullopt);
  ASSERT_TRUE(frame.has_value());
  const auto parities = parities_of(*frame, 10);
  {
    auto locked = session_.book.lock();
    // One byte more than is available leaves a debt that was not there at admission.
    locked.book.credit->charge_rtx(kStart, locked.book.credit->available(kStart) + 1);
  }
  mark();
  // Rate and lease still suffice, so this refusal comes from the credit. Both checks see the same
  // changed debt but record it under different reasons.
  EXPECT_FALSE(frame->enter_parity(kStart, parities.at(0)));
  EXPECT_FALSE(frame->owner_current(nullptr));
  EXPECT_EQ(reasons(), (std::vector<std::string>{"wire-or-credit", "rtx-overrun"}));
}

TEST_F(ProtectedFrameTest, AParityThatNoLongerFitsTheLeaseIsNotReleased) {
  fund();
  auto frame = ProtectedFrame::begin(session_, h264(), std::vector<std::uint64_t>{200, 200, 200}, kStart, std::nullopt);
  ASSERT_TRUE(frame.has_value());
  const auto parities = parities_of(*frame, 10);
  // 1,000 bit/s is 125 bytes a second, so the parity fails on wire time although the credit could
  // pay for it.
  session_.target = 1'000;  // a few bytes in what is left of the lease
  mark();
  EXPECT_FALSE(frame->enter_parity(kStart, parities.at(0)));
  // The rate is restored so that the second refusal can come only from the clock, which stands
  // exactly on the lease end.
  session_.target = 4'000'000;
  EXPECT_FALSE(frame->enter_parity(frame->lease_end(), parities.at(0)));
  EXPECT_EQ(reasons(), (std::vector<std::string>{"wire-or-credit", "lease-or-owner"}));
  EXPECT_FALSE(frame->released());
}

TEST_F(ProtectedFrameTest, FundingOpensTheAccountOnceAndFollowsTheAllocation) {
  auto allocation = *session_.allocation_;
  session_.allocation_.reset();
  // Without an allocation there is no rate to reserve, so no account is opened.
  update_funding(session_, kStart);
  EXPECT_FALSE(session_.book.lock().book.credit.has_value());
  session_.allocation_ = allocation;
  update_funding(session_, kStart);
  {
    auto locked = session_.book.lock();
    ASSERT_TRUE(locked.book.credit.has_value());
    EXPECT_EQ(locked.book.credit->reservation_bps(), 800'000U);
    // A new account starts empty; credit is earned only from the moment it opens.
    EXPECT_EQ(locked.book.credit->available(kStart), 0U);
    EXPECT_EQ(locked.book.credit->available(kStart + 1s), 100'000U);  // 800 kbit/s for a second
  }
  // Taking the allocation away must leave the account in place with nothing reserved, not remove
  // it.
  session_.allocation_.reset();
  update_funding(session_, kStart + 1s);
  EXPECT_EQ(session_.book.lock().book.credit->reservation_bps(), 0U);
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_fec_pump
