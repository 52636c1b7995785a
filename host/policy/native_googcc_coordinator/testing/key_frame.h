// A key frame queued on a coordinator packet by packet, as a video producer
// hands its packets to the native sender.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/policy/native_googcc_coordinator/handle.h"
#include "host/policy/native_googcc_release/testing/harness.h"
#include "host/policy/native_googcc_release/wire_packet.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/media/media_engine.h"

namespace tavric_host::native_googcc_coordinator::testing {

using Answers = std::vector<platform::runtime::oneshot::Receiver<native_googcc_release::Answer>>;

// Queues frame 1 of SSRC 0xA, a key frame of `packets` media packets for
// `downstream`, each declaring its marshalled size plus `overhead` bytes on
// the wire. The packets' answers in queue order; none once the handle
// refused one.
inline platform::runtime::Task<std::optional<Answers>> queue_key_frame(
    const Handle& handle, const std::shared_ptr<platform::webrtc::media::RtpWriter>& downstream, std::uint16_t packets,
    std::size_t overhead) {
  Answers answers;
  for (std::uint16_t i = 0; i < packets; ++i) {
    native_googcc_release::WirePacket wire{.packet = native_googcc_release::testing::media_packet(i),
                                           .downstream = downstream};
    const native_googcc_release::SendMetadata metadata{
        .frame_id = 1,
        .ssrc = 0xA,
        .wire_size = static_cast<std::uint16_t>(wire.packet.marshal_size() + overhead),
        .key_frame = true,
        .first_of_frame = i == 0};
    auto queued = co_await handle.enqueue_packet(std::move(wire), metadata);
    if (!queued.has_value()) co_return std::nullopt;
    answers.push_back(std::move(queued->answer));
  }
  co_return answers;
}

}  // namespace tavric_host::native_googcc_coordinator::testing
