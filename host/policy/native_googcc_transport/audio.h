// The transport writer's audio path once the session's coordinator is
// installed: each Opus RTP packet is admitted against the sample scope its
// audio writer installed in the session's slot and the session's audio budget, then paced and
// written by the coordinator like every other packet of the session.
//
//   auto wrote = co_await write_audio(handle, *stats, *slot, packet, downstream, generation, twcc_id);
//   // bytes written, 0 when the sample or its budget was refused, or an error
//
// A refusal that is a matter of policy (the viewer may not hear, no audio
// allocation yet, no budget, the permit withdrawn before release) writes
// nothing and answers 0 bytes; a packet that does not match the negotiated
// audio fails with a text naming the mismatch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_audio/sample_scope.h"
#include "host/policy/native_googcc_coordinator/handle.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/media/stages.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::native_googcc_transport {

platform::runtime::Task<native_googcc_coordinator::Result<std::size_t>> write_audio(
    native_googcc_coordinator::Handle handle, const adaptive::NativeTxStats& stats, native_audio::SampleSlot& slot,
    platform::webrtc::rtp::Packet packet, std::shared_ptr<platform::webrtc::media::RtpWriter> downstream,
    std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint8_t twcc_id);

}  // namespace tavric_host::native_googcc_transport
