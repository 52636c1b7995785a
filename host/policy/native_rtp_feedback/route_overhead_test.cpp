// A change of the selected pair is measured by the send book but never
// reaches the prices of a session whose first packet fixed them.
#include <gtest/gtest.h>

#include <memory>

#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_rtp_feedback {
namespace {

TEST(RouteOverhead, ThePricedOverheadOutlivesAPairChangeWhichIsLoggedOncePerChange) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  SendBook book;
  book.srtp_bytes = 10;
  book.set_transport_bytes(48);  // before any packet: nothing priced, nothing logged
  EXPECT_EQ(book.session_overhead(), 58U);
  book.set_transport_bytes(32);  // relay -> direct IPv4
  book.set_transport_bytes(32);
  book.set_transport_bytes(52);  // -> IPv6 relay
  EXPECT_EQ(book.transport_bytes, 52U);
  EXPECT_EQ(book.session_overhead(), 58U);
  EXPECT_EQ(log->count("native route overhead changed"), 2U);
  EXPECT_EQ(log->count("native route overhead changed transport_bytes=32 was=48 priced_transport=48"), 1U);
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::native_rtp_feedback
