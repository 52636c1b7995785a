// The native parts of a negotiated session and the host's book of native
// viewers: the session's codec is reserved there when it is admitted.
#include "host/sessions/signaling/native_session.h"

#include <gtest/gtest.h>

#include "host/media/ladder_alloc/session_allocator.h"
#include "host/policy/native_policy/adaptive_book.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::signaling {
namespace {

TEST(NativeParts, AnAdmittedNativeSessionReservesItsCodecInTheHostsBook) {
  const auto book = native_policy::Book::make();
  const auto stats_book = [&] { return native_policy::adaptive_book(book); };
  const NativeDecisions h264{.reserve_codec = true};
  const NativeDecisions av1{.fixed_av1 = true, .reserve_codec = true};

  auto session = NativeParts::make(h264, nullptr, stats_book());
  {
    const auto policy = native_policy::installed_policy(*session->stats());
    ASSERT_NE(policy, nullptr) << "reserved in the host's book";
    EXPECT_FALSE(policy->hevc()) << "the native track sends H.264";
  }

  EXPECT_EQ(NativeParts::make(h264)->stats()->policy(), nullptr) << "no book: nothing reserved";
  EXPECT_EQ(NativeParts::make(NativeDecisions{}, nullptr, stats_book())->stats()->policy(), nullptr)
      << "the decisions did not ask for it";
  EXPECT_EQ(NativeParts::make(av1, nullptr, stats_book())->stats()->policy(), nullptr)
      << "AV1 is exclusive: refused while the H.264 session lives, and the session goes on unmanaged";
  session.reset();
  EXPECT_NE(NativeParts::make(av1, nullptr, stats_book())->stats()->policy(), nullptr)
      << "the ended session's policy left the book";
}

// The root is keyed on the joined recovery timeline by the session's
// bitrate allocator, the key the session's other components record under;
// without the hub it has none (0: its rows go nowhere).
TEST(NativeParts, TheRootTakesItsTimelineKeyFromTheSessionsAllocator) {
  const auto parts = NativeParts::make(NativeDecisions{.googcc_activated = true});
  const auto hub = feedback::SessionFeedback::create();
  const auto allocator = hub->quality_requests().allocator();
  ASSERT_NE(allocator, nullptr);
  EXPECT_NE(allocator->id(), 0u);
  EXPECT_EQ(parts->root_args(nullptr, hub).timeline_root, allocator->id());
  EXPECT_EQ(parts->root_args(nullptr).timeline_root, 0u);
}

}  // namespace
}  // namespace tavric_host::signaling
