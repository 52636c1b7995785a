// The session's WebTransport frame-stream bookkeeping: stream resets the
// carrier noted for a lane until the lane takes them, and one shared
// pressure flag per (lane, kind). Each hub owns one; its locks are only ever
// held alone.
//
//   streams.note_wt_frame_reset(sid, epoch, kind, count);           // the carrier
//   for (std::uint32_t n : streams.take_wt_frame_resets(sid, epoch, kind)) ...  // the lane
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace tavric_host::feedback {

class WtFrameStreams {
 public:
  void note_wt_frame_reset(std::uint32_t sid, std::uint32_t epoch, std::uint8_t kind, std::uint32_t count);
  // The counts noted for this lane and kind, oldest first; they are taken.
  std::vector<std::uint32_t> take_wt_frame_resets(std::uint32_t sid, std::uint32_t epoch, std::uint8_t kind);
  // The same shared flag for every call with the same lane and kind.
  std::shared_ptr<std::atomic<bool>> wt_frame_pressure_handle(std::uint32_t sid, std::uint32_t epoch,
                                                              std::uint8_t kind);

 private:
  std::mutex resets_mutex_;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t, std::uint32_t>> resets_;
  std::mutex pressure_mutex_;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>, std::shared_ptr<std::atomic<bool>>> pressure_;
};

}  // namespace tavric_host::feedback
