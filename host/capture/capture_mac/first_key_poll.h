// The capture sink's first-key poll: an encoder output lease that still owes
// its first key keeps the capture queue trying on a still screen, where no
// capture callback may come to carry the key.
//
// After every base submission the encode path calls `schedule_first_key_poll`;
// at most one poll per lease is pending, 100 ms out. The poll re-opens a
// forced key the encoder reported lost, then retries the held frame, flushes
// the stash and polls again while the key is still owed.
#pragma once

#include <chrono>
#include <memory>

namespace tavric_host::capture_mac::encoder_lifecycle {
class EncoderOutputLease;
}
namespace tavric_host::capture_mac::zc_sink {

class ZcSink;

inline constexpr std::chrono::milliseconds FIRST_KEY_POLL_PERIOD{100};

// The lease of the path the sink encodes on now: the scaled session's when
// it is on its scaled path (none without a scaled session), else the
// full-resolution one.
std::shared_ptr<encoder_lifecycle::EncoderOutputLease> lease_in_use(ZcSink& sink);
void schedule_first_key_poll(ZcSink& sink);

}  // namespace tavric_host::capture_mac::zc_sink
