// The parts a release owner's probe and padding tests start from: a scripted
// controller whose pacer has nothing due, the session's padding slot and
// statistics, and the repair history whose retained originals the slot
// makes its templates of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "googcc/src/session_test_support.h"
#include "host/platform/native_padding_policy/slot.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_release/statistics.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::native_googcc_release::testing {

struct PaddingFixture {
  std::shared_ptr<tavric_googcc::session::testing::Script> script =
      std::make_shared<tavric_googcc::session::testing::Script>([](const std::string& line, std::uint64_t time) {
        tavric_googcc::Response r = tavric_googcc::session::testing::Minimal(line, time);
        r.next_send_time_us = 1'000'000'000;
        return tavric_googcc::ffi::Result<tavric_googcc::Response>(r);
      });
  std::shared_ptr<native_padding_policy::Slot> slot = std::make_shared<native_padding_policy::Slot>();
  std::shared_ptr<SessionStatistics> stats =
      std::make_shared<SessionStatistics>(std::make_shared<adaptive::NativeTxStats>(), slot, 1);
  native_padding_policy::History history;

  // Original `seq` of SSRC 0xA (payload type 96, RTX 0xB on 97) with a
  // `payload`-byte payload, retained in the history as `owner`'s from
  // `created` for `life`; the history is bound to the slot first.
  native_padding_policy::ParentDescriptor retained_parent(std::uint16_t seq, std::uint64_t owner, std::size_t payload,
                                                          platform::runtime::Instant created,
                                                          platform::runtime::Duration life) {
    history.bind(slot);
    native_padding_policy::ParentDescriptor d;
    d.owner = owner;
    d.live = *history.parent(seq, d.owner);
    d.packet.header = {.payload_type = 96, .sequence_number = seq, .timestamp = 9'000, .ssrc = 0xA};
    d.packet.payload = platform::webrtc::rtp::share(platform::webrtc::rtp::Bytes(payload, 0x5A));
    d.recorded_ssrc = 0xA;
    d.recorded_seq = seq;
    d.recorded_timestamp = 9'000;
    d.created_at = created;
    d.expires_at = created + life;
    d.media_ssrc = 0xA;
    d.rtx_ssrc = 0xB;
    d.rtx_payload_type = 97;
    return d;
  }
};

}  // namespace tavric_host::native_googcc_release::testing
