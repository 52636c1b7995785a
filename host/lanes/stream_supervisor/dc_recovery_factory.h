// The primary data-channel lane's recovery service as the lane's task drives
// it: the feedback book's `dc_recovery_service::Service` for the lane, whose
// closed signal is the lane's stop. The composition hands the factory to the
// data-channel lanes of stream 0, with the host's one counter of physical
// lanes, so every physical lane's service has an incarnation of its own.
//
//   auto next_physical = std::make_shared<std::atomic<std::uint64_t>>(1);
//   DataChannelStartup dc{label, id, ledger, stop, dc_recovery_factory(next_physical)};
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "host/lanes/stream_supervisor/forwarder_startup.h"

namespace tavric_host::stream_supervisor {

// Makes nothing without a feedback book or a ledger; without a counter each
// service takes incarnation 1.
DcRecoveryFactory dc_recovery_factory(std::shared_ptr<std::atomic<std::uint64_t>> next_physical);

}  // namespace tavric_host::stream_supervisor
