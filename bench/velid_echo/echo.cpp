/*
 * Accepts streams one after another and gives each its own detached task, so a slow stream does
 * not hold up the others. The task takes frames in pairs, a head and then a body, and answers
 * until a read or write fails.
 */
#include "bench/velid_echo/echo.h"

#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/streams/core_streams.h"

namespace bench::velid_echo {

namespace rt = platform::runtime;
namespace framing = velid_transport_core::framing;
using velid_transport_core::Bytes;
using velid_transport_core::CoreRecvStream;
using velid_transport_core::CoreSendStream;

namespace {

rt::Task<void> serve_stream(CoreSendStream send, CoreRecvStream recv) {
  const Bytes trailer =
      framing::encode_frame(velid_transport_core::envelope::encode_rpc_status({}).value(), framing::FLAG_TRAILER)
          .value();
  for (;;) {
    auto head = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
    if (!head) co_return;
    auto body = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
    if (!body) co_return;
    // The head is read only to keep the pairing, and its contents are not looked at. The trailer
    // is appended to the data frame, so both leave in one write.
    Bytes out = framing::encode_frame(body->payload, 0).value();
    out.insert(out.end(), trailer.begin(), trailer.end());
    if (!co_await send.write_all(std::move(out))) co_return;
  }
}

}  // namespace

rt::Task<void> serve(platform::p2p::Connection conn) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto one = serve_stream(CoreSendStream(bi->send), CoreRecvStream(bi->recv));
    rt::spawn(std::move(one)).detach();
  }
}

}  // namespace bench::velid_echo
