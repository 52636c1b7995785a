/*
 * Checks both status conversions and the text that the codec puts around envelope failures.
 */
#include "velid/rpc/status.h"

#include <gtest/gtest.h>

#include "velid/rpc/codec.h"

namespace velid::rpc {
namespace {

using error::Error;
using velid_transport_core::envelope::RpcStatus;

TEST(StatusTest, FromErrorKeepsRpcAndFoldsTheRest) {
  // The key appears twice on purpose: both entries must survive in their order.
  const RpcStatus s = status::status_from_error(Error::rpc(42, "m", {{"a", "1"}, {"a", "2"}}));
  EXPECT_EQ(s, (RpcStatus{42, "m", {"a", "a"}, {"1", "2"}}));
  EXPECT_EQ(status::status_from_error(Error(error::DocNotFound{"t"})), (RpcStatus{13, "doc not found: t", {}, {}}));
  EXPECT_EQ(status::status_from_error(Error::transport("boom")).message, "boom");
}

TEST(StatusTest, ToErrorPairsUpToTheShorterList) {
  const Error e = status::status_to_error(RpcStatus{5, "m", {"k1", "k2", "k3"}, {"v1", "v2"}});
  const auto* r = e.get<error::Rpc>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 5);
  EXPECT_EQ(r->message, "m");
  EXPECT_EQ(r->details, (std::vector<error::Detail>{{"k1", "v1"}, {"k2", "v2"}}));
  // Codes outside the known set travel unchanged.
  EXPECT_EQ(status::status_to_error(RpcStatus{17, "x", {}, {}}).get<error::Rpc>()->code, 17);
}

TEST(StatusTest, CodecFailureNestsThreePrefixes) {
  // A key without a value must fail to encode, whereas status_to_error would just drop the
  // unpaired key.
  const auto bytes = codec::encode_rpc_status(RpcStatus{2, "m", {"k"}, {}});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind, codec::CodecError::Kind::Encode);
  const Error e = codec::to_error(bytes.error());
  ASSERT_NE(e.get<error::Transport>(), nullptr);
  // Only the prefixes are compared, so the envelope's own wording after them may change without
  // breaking this test.
  EXPECT_TRUE(e.display().starts_with("rpc codec: encode error: envelope: ")) << e.display();
  // The nested failures are flattened into the text, so no cause is attached.
  EXPECT_EQ(e.cause(), nullptr);
  // The decoding direction, with a one-byte input that must be refused.
  const auto bad = velid_transport_core::envelope::decode_rpc_status(std::vector<std::uint8_t>{0x00});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(codec::to_error(codec::dec(bad.error())).display().starts_with("rpc codec: decode error: envelope: "));
  EXPECT_TRUE(codec::encode_stream_header({}).has_value());
}

}  // namespace
}  // namespace velid::rpc
