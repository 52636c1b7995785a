// Sequence numbers of one RTP send stream (RFC 3550 §5.1), shared by every
// writer of the stream: the video pump, the audio writer and the repair
// path each hold a clone, and the clones hand out from one counter.
//
//   auto seq = Sequencer::random();                 // random start
//   std::uint16_t n = seq->next_sequence_number();
//   std::uint64_t roc = seq->roll_over_count();     // wraps of the last number handed out
//   auto same = seq->clone();                       // same counter
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/webrtc/error.h"

namespace platform::webrtc::rtp {

class Sequencer {
 public:
  // Starts below 0x8000, so a receiver guessing the first roll-over count
  // from the first number it sees (RFC 3711 §3.3.1) cannot be off by one.
  static Result<std::unique_ptr<Sequencer>> random();
  static std::unique_ptr<Sequencer> starting_at(std::uint16_t first);

  // Safe from any thread.
  std::uint16_t next_sequence_number();
  // How often the numbers handed out so far have wrapped past 65535 (the
  // roll-over count of the last one); 0 before the first.
  std::uint64_t roll_over_count() const;
  // Takes back `seq` when it is the number handed out last, so the next
  // call hands it out again (a number drawn for a packet that never went
  // out leaves no gap); false when it is not the last one.
  bool give_back(std::uint16_t seq);
  std::unique_ptr<Sequencer> clone() const;

 private:
  struct State {
    std::uint64_t first;
    std::atomic<std::uint64_t> next;
  };
  explicit Sequencer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform::webrtc::rtp
