/*
 * Checks the error's status codes, its dispatch verdict, its renderings and its cause through the
 * public interface. Transport cases with a stream failure wrap a real `StreamIoError` below one or
 * more message layers, so the verdict has to come from the chain and not from the text. Where a
 * rule has a boundary, cases sit on both sides of it.
 */
#include "velid/error/error.h"

#include <gtest/gtest.h>

#include "velid-transport-core/streams/stream_io.h"

namespace velid::error {
namespace {

using velid_transport_core::stream_io::StreamFailure;
using velid_transport_core::stream_io::StreamIoError;
using CoreError = velid_transport_core::Error;

CoreError stream_failure(StreamFailure f) {
  return CoreError::with_source("stream failed", StreamIoError{f, "stream failed"});
}

TEST(ErrorTest, RpcCodeFoldsUnknownCodes) {
  struct Case {
    std::int32_t code;
    StatusCode want;
  };
  // Both edges of the known set are covered: 0 and 16 with -1 and 17 just outside, and 101 with
  // 100 just below.
  for (const Case& c :
       {Case{0, StatusCode::Ok}, Case{16, StatusCode::Unauthenticated}, Case{17, StatusCode::Unknown},
        Case{100, StatusCode::Unknown}, Case{101, StatusCode::ContractViolation}, Case{-1, StatusCode::Unknown}}) {
    EXPECT_EQ(Error::rpc(c.code, "m").rpc_code(), c.want) << c.code;
  }
  EXPECT_EQ(Error::transport("x").rpc_code(), std::nullopt);
  EXPECT_EQ(Error(DocNotFound{"d"}).rpc_code(), std::nullopt);
  // The envelope's own reading of a status code stops at 16: 101 is Unknown there.
  velid_transport_core::envelope::RpcStatus s{.code = 101};
  EXPECT_EQ(s.status_code(), StatusCode::Unknown);
  EXPECT_EQ(Error::rpc(101, "m").rpc_code(), StatusCode::ContractViolation);
}

TEST(ErrorTest, NotDispatchedMarkIsExactlyTrue) {
  // Near misses in case, spacing and length must not count: a wrong true would allow a call that a
  // handler may have run to be sent again.
  for (const char* v : {"True", "true ", "1", "TRUE", "", "tru"}) {
    EXPECT_FALSE(Error::rpc(14, "m", {{"velid.not_dispatched", v}}).is_not_dispatched()) << v;
  }
  // The mark counts in second place too, so the scan cannot stop at the first detail.
  EXPECT_TRUE(Error::rpc(14, "m", {{"a", "b"}, {"velid.not_dispatched", "true"}}).is_not_dispatched());
  EXPECT_FALSE(Error::rpc(14, "m", {{"Velid.not_dispatched", "true"}}).is_not_dispatched());
  EXPECT_FALSE(Error(Connection{"x"}).is_not_dispatched());
}

TEST(ErrorTest, TransportChainIsJudgedByItsFirstStreamFailure) {
  const auto stop = stream_failure(StreamFailure::stopped(kNotDispatchedStreamCode));
  EXPECT_TRUE(Error::transport(stop.context("read reply").context("call svc")).is_not_dispatched());
  EXPECT_TRUE(Error::transport(stream_failure(StreamFailure::reset(kNotDispatchedStreamCode))).is_not_dispatched());
  // Same failure kind, different code: a reset alone proves nothing.
  EXPECT_FALSE(Error::transport(stream_failure(StreamFailure::reset(0x56450001))).is_not_dispatched());
  // No stream failure anywhere in the chain, so `StreamFailure::of` finds none and the verdict is
  // false.
  EXPECT_FALSE(Error::transport(CoreError("plain").context("outer")).is_not_dispatched());
  // A lost connection first decides, whatever lies beneath it.
  const auto lost_over_stop =
      stop.context_with_source("lost", StreamIoError{StreamFailure::connection_lost(), "lost"}).context("ctx");
  EXPECT_FALSE(Error::transport(lost_over_stop).is_not_dispatched());
}

TEST(ErrorTest, DisplayAndCause) {
  EXPECT_EQ(Error::rpc(5, "gone", {{"k", "v"}}).display(), "rpc error [5]: gone");
  EXPECT_EQ(Error::rpc(5, "gone", {{"k", "v"}}).debug(),
            "Rpc { code: 5, message: \"gone\", details: [(\"k\", \"v\")] }");
  EXPECT_EQ(Error(DocNotFound{"t"}).display(), "doc not found: t");
  EXPECT_EQ(Error(BlobNotFound{"b"}).display(), "blob not found: b");
  EXPECT_EQ(Error(Ticket{"t"}).display(), "ticket error: t");
  EXPECT_EQ(Error(InvalidArgument{"i"}).display(), "invalid argument: i");
  EXPECT_EQ(Error::connection("c").display(), "connection error: c");
  const auto t = Error::transport(CoreError("inner").context("outer"));
  // The outermost context is what `display` shows; `cause` then steps to "inner", so using both
  // gives each message once.
  EXPECT_EQ(t.display(), "outer");
  ASSERT_NE(t.cause(), nullptr);
  EXPECT_EQ(t.cause()->message(), "inner");
  EXPECT_EQ(Error::rpc(1, "m").cause(), nullptr);
}

}  // namespace
}  // namespace velid::error
