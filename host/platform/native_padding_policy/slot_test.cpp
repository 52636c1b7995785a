// Padding templates: configuring the RTX header, publishing, reuse, the
// payload bound, retirement and materialising an RTX copy.
#include "host/platform/native_padding_policy/slot.h"

#include <gtest/gtest.h>

namespace tavric_host::native_padding_policy {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;

constexpr Instant kSlotStart = Instant(1h);
constexpr std::uint8_t kTwccId = 3;

// Fixture with a configured slot and a history bound to it. Time is passed in by each test, so
// expiry is exact and needs no waiting.
class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot_->configure_rtx(kTwccId).has_value());
    history_.bind(slot_);
  }

  // A retained original of `payload` bytes under sequence `seq`.
  ParentDescriptor parent(std::uint16_t seq, std::uint64_t owner, std::size_t payload = 1000) {
    ParentDescriptor d;
    d.owner = owner;
    // Dereferenced unchecked, so the history must have room. The same sequence and owner give the
    // same flag back; another owner under that sequence retires the earlier parent.
    d.live = *history_.parent(seq, owner);
    // The marker is set so that the materialising test can see it carried over to the RTX packet.
    d.packet.header = {.marker = true, .payload_type = 98, .sequence_number = seq, .timestamp = 9000, .ssrc = 0xA};
    d.packet.payload = rtp::share(rtp::Bytes(payload, 0x5A));
    d.recorded_ssrc = 0xA;
    d.recorded_seq = seq;
    d.recorded_timestamp = 9000;
    d.created_at = kSlotStart;
    // One second of life, so `kSlotStart + 1s` is the first instant at which the parent counts as
    // expired.
    d.expires_at = kSlotStart + 1s;
    d.media_ssrc = 0xA;
    d.rtx_ssrc = 0xB;
    d.rtx_payload_type = 99;
    return d;
  }

  // Gives a request that fits the entry exactly; the refusal tests change one field of it at a
  // time.
  PaddingRequest request_for(const Entry& e) const {
    return PaddingRequest{.parent_owner = e.parent.owner,
                          .rtx_header_bytes = e.rtx_header_bytes,
                          .rtx_payload_bytes = e.rtx_payload_bytes,
                          .total_bytes = e.rtx_header_bytes + e.rtx_payload_bytes};
  }

  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  History history_;
  std::uint16_t rtx_seq_ = 500;
  // Increments before returning, so the first number is 501 and `rtx_seq_` always shows the last
  // one taken. That lets a test prove that a refusal took none.
  std::function<std::uint16_t()> next_rtx_ = [this] { return ++rtx_seq_; };
};

TEST(SlotConfigure, TheRtxExtensionIsFixedOnce) {
  Slot slot;
  // This refusal leaves the slot unconfigured, which is why id 5 is still accepted on the next
  // line.
  EXPECT_EQ(slot.configure_rtx(0).error().message, "padding requires negotiated TWCC");
  ASSERT_TRUE(slot.configure_rtx(5).has_value());
  EXPECT_TRUE(slot.configure_rtx(5).has_value());
  EXPECT_EQ(slot.configure_rtx(6).error().message, "padding RTX extension binding changed");
}

TEST_F(SlotTest, PublishingTheSameOriginalTwiceGivesOneVersion) {
  const auto d = parent(100, 1);
  const auto first = slot_->publish_kind(d, false);
  ASSERT_TRUE(first.has_value());
  const std::uint64_t version = slot_->version();
  const auto again = slot_->publish_kind(d, false);
  ASSERT_TRUE(again.has_value());
  // Compares the pointers: the second call hands back the very same entry, not an equal copy.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(slot_->version(), version);

  auto other = d;
  // The length stays at 1,000 bytes and the flag is shared, so only the comparison of payload
  // bytes can tell the two apart.
  other.packet.payload = rtp::share(rtp::Bytes(1000, 0x11));  // another original under the same owner
  EXPECT_EQ(slot_->publish_kind(other, false).error().message, "retained padding parent identity reused");
  // The refused original has not displaced the first one.
  EXPECT_EQ(slot_->current(kSlotStart)->entry().template_id, (*first)->template_id);
}

TEST_F(SlotTest, PublicationChecks) {
  struct Case {
    const char* what;
    std::size_t payload;
    std::function<void(ParentDescriptor&)> change;
    const char* error;  // null: accepted
  };
  // The first two rows sit on either side of the bound: 65,533 + 2 sequence bytes is 65,535, the
  // largest 16-bit value. The later rows each break one rule of a descriptor that is otherwise
  // accepted.
  const Case cases[] = {
      {"65,533 payload bytes", 65'533, nullptr, nullptr},
      {"65,534 payload bytes", 65'534, nullptr, "padding payload exceeds descriptor"},
      {"an empty payload", 0, nullptr, "invalid retained padding parent"},
      {"a recorded sequence that differs", 10, [](ParentDescriptor& d) { d.recorded_seq += 1; },
       "invalid retained padding parent"},
      {"RTX on the media SSRC", 10, [](ParentDescriptor& d) { d.rtx_ssrc = d.media_ssrc; },
       "invalid retained padding parent"},
      {"expired when made", 10, [](ParentDescriptor& d) { d.expires_at = d.created_at; },
       "invalid retained padding parent"},
      {"padding set", 10, [](ParentDescriptor& d) { d.packet.header.padding = true; },
       "invalid retained padding parent"},
  };
  // Each row gets a new number, used as both owner and sequence, so the check for a reused
  // identity cannot decide a row meant for another rule.
  std::uint64_t owner = 10;
  for (const Case& c : cases) {
    auto d = parent(static_cast<std::uint16_t>(owner), owner, c.payload);
    owner += 1;
    if (c.change) c.change(d);
    const auto published = slot_->publish_kind(d, false);
    if (c.error == nullptr) {
      EXPECT_TRUE(published.has_value()) << c.what;
    } else {
      ASSERT_FALSE(published.has_value()) << c.what;
      EXPECT_EQ(published.error().message, c.error) << c.what;
    }
  }
  // The descriptor itself is sound, so publication gets past the parent checks and reaches the one
  // for a missing RTX header.
  Slot unconfigured;
  EXPECT_EQ(unconfigured.publish_kind(parent(1, 1), false).error().message, "padding RTX geometry not negotiated");
}

TEST_F(SlotTest, MaterialisingResendsTheOriginalOnRtx) {
  const auto entry = *slot_->publish_kind(parent(700, 1, 4), false);
  const auto lease = slot_->current(kSlotStart);
  ASSERT_TRUE(lease.has_value());
  const auto packet = lease->materialize(request_for(*entry), kSlotStart, next_rtx_);
  ASSERT_TRUE(packet.has_value()) << packet.error().message;
  EXPECT_EQ(packet->header.ssrc, 0xBu);
  EXPECT_EQ(packet->header.payload_type, 99);
  EXPECT_EQ(packet->header.sequence_number, 501);
  EXPECT_EQ(packet->header.timestamp, 9000u);
  EXPECT_TRUE(packet->header.marker);
  const std::uint8_t zero[2] = {0, 0};
  // The extension leaves here as two zero bytes; they hold its place so that the sizes below
  // already count it.
  EXPECT_TRUE(std::ranges::equal(*packet->header.get_extension(kTwccId), zero));
  EXPECT_EQ(rtp::Bytes(packet->payload_view().begin(), packet->payload_view().end()),
            (rtp::Bytes{0x02, 0xBC, 0x5A, 0x5A, 0x5A, 0x5A}));  // OSN 700, then the payload
  // The sizes recorded at publication must match the real packet: 4 payload bytes and 2 sequence
  // bytes make 6, plus the header with its extension.
  EXPECT_EQ(packet->marshal_size(), entry->rtx_header_bytes + entry->rtx_payload_bytes);

  struct Case {
    const char* what;
    std::function<void(PaddingRequest&)> change;
    const char* error;
  };
  // The geometry row raises only the total, which shows that the sum is checked as well as its two
  // parts.
  const Case cases[] = {
      {"an application packet", [](PaddingRequest& r) { r.application = true; },
       "history padding received application emission"},
      {"another parent", [](PaddingRequest& r) { r.parent_owner += 1; }, "padding template identity unavailable"},
      {"another geometry", [](PaddingRequest& r) { r.total_bytes += 1; }, "padding template geometry unavailable"},
  };
  for (const Case& c : cases) {
    auto r = request_for(*entry);
    c.change(r);
    EXPECT_EQ(lease->materialize(r, kSlotStart, next_rtx_).error().message, c.error) << c.what;
  }
  EXPECT_EQ(rtx_seq_, 501);  // refusals take no sequence number
  EXPECT_EQ(lease->materialize(request_for(*entry), kSlotStart + 1s, next_rtx_).error().message,
            "padding parent retired or expired");  // expired
}

TEST_F(SlotTest, ARetiredParentTakesItsTemplatesWithIt) {
  const auto entry = *slot_->publish_kind(parent(42, 7), false);
  // Asking for sequence 42 under owner 7 again returns the same flag, so both templates hang on
  // one parent. A different owner here would have retired the first template.
  ASSERT_TRUE(slot_->publish_kind(parent(42, 7), true).has_value());
  // Taken before the retirement, to show below that a lease already handed out stops working too.
  const auto lease = *slot_->current(kSlotStart);
  ASSERT_TRUE(slot_->covered().has_value());
  const std::uint64_t version = slot_->version();
  history_.retire(42);
  EXPECT_FALSE(slot_->current(kSlotStart).has_value());
  EXPECT_FALSE(slot_->covered().has_value());
  // Two templates were dropped in one `clear_parent` call, and the version moves once for both.
  EXPECT_EQ(slot_->version(), version + 1);
  EXPECT_EQ(lease.materialize(request_for(*entry), kSlotStart, next_rtx_).error().message,
            "padding parent retired or expired");
}

TEST_F(SlotTest, TheGuardAndTheLivenessHookDecideValidity) {
  auto d = parent(1, 1);
  bool guard = true;
  // Captured by reference, so the copy of this function inside the published entry follows later
  // changes to the local.
  d.guard = [&] { return guard; };
  auto hook = std::make_shared<const std::function<bool()>>([] { return true; });
  // The descriptor keeps only a weak reference; `hook` is the one owner, and resetting it stands
  // for the pump going away.
  d.liveness = hook;
  ASSERT_TRUE(slot_->publish_kind(d, false).has_value());
  EXPECT_TRUE(slot_->current(kSlotStart).has_value());
  guard = false;
  EXPECT_FALSE(slot_->current(kSlotStart).has_value());
  // Restored first, so that the last refusal can only come from the missing hook.
  guard = true;
  hook.reset();  // the pump is gone
  EXPECT_FALSE(slot_->current(kSlotStart).has_value());
}

TEST_F(SlotTest, AFullHistoryHoldsNoNewParentUntilOneIsRetired) {
  // A history of its own, bound to no slot: retiring then just turns the flag false and frees the
  // place.
  History history;
  for (std::uint16_t i = 0; i < kHistoryParents; ++i) ASSERT_TRUE(history.parent(i, i).has_value());
  EXPECT_FALSE(history.parent(5000, 5000).has_value());
  // A sequence already held is found before the size is looked at, so a full history still answers
  // for it.
  EXPECT_TRUE(history.parent(3, 3).has_value());  // already held
  const auto old = *history.parent(4, 4);
  // Works in a full history because retiring the old owner frees the place the new one takes, so
  // the count stays at 1,024.
  EXPECT_TRUE(history.parent(4, 99).has_value());  // another owner: the old one is retired
  EXPECT_FALSE(old->load());
  // Frees the one place that sequence 5000, refused above, now takes.
  history.retire(0);
  EXPECT_TRUE(history.parent(5000, 5000).has_value());
}

}  // namespace
}  // namespace tavric_host::native_padding_policy
