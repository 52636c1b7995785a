// The answer to a browser's data-only offer on a peer connection the caller
// has created and not yet negotiated: one pre-negotiated, ordered, reliable
// data channel (stream 0, no sub-protocol), so the page creates its own as
// `{negotiated: true, id: 0}`. No trickle ICE: the answer is released when
// gathering completes, 100 ms after the first relay candidate, or 5 s after
// the local description is set, with the candidates gathered by then.
//
//   auto answered = co_await answer_data_offer(offer, pc, "sources", 16384);
//   if (!answered) return refuse(answered.error().message);
//   send_answer(answered->answer);
//   co_await std::move(answered->opened);
//   auto query = co_await answered->inbound.recv();
//
// Nothing is logged here. On a failure what was made is dropped and the
// connection is the caller's to close.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "platform/crypto/bytes.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/datachannel/data_channel.h"
#include "platform/webrtc/error.h"
#include "platform/webrtc/peer_connection/peer_connection.h"

namespace tavric_host::webdata_rtc {

struct DataAnswer {
  std::string answer;  // SDP, candidates included
  std::shared_ptr<platform::webrtc::datachannel::DataChannel> channel;
  platform::runtime::mpsc::Receiver<platform::crypto::Bytes> inbound;  // one message at a time
  platform::runtime::CancellationToken closed;                         // cancelled when the channel closes
  platform::runtime::oneshot::Receiver<std::monostate> opened;         // fires when it opens
};

struct AnswerWaits {
  platform::runtime::Duration gathering = std::chrono::seconds(5);
  platform::runtime::Duration after_relay = std::chrono::milliseconds(100);
};

platform::runtime::Task<platform::webrtc::Result<DataAnswer>> answer_data_offer(
    std::string offer, std::shared_ptr<platform::webrtc::peer_connection::PeerConnection> pc, std::string label,
    std::size_t max_inbound, AnswerWaits waits = {});

}  // namespace tavric_host::webdata_rtc
