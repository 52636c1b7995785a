// A viewer's pasted image (bulk messages of kind 0xF2), collected in memory
// (1 byte to 32 MiB, reserved at begin) and handed whole to the clipboard:
//
//   ClipImageRx rx([&](std::vector<std::uint8_t> png) { clipboard.on_viewer_clipboard_image(std::move(png)); });
//   rx.on_frame(begin);  rx.on_frame(chunk);  rx.on_frame(done);
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tavric_host::file_transfer {

inline constexpr std::uint64_t kMaxClipImage = 33'554'432;

class ClipImageRx {
 public:
  using Sink = std::move_only_function<void(std::vector<std::uint8_t>)>;
  explicit ClipImageRx(Sink sink) : sink_(std::move(sink)) {}

  void on_frame(std::span<const std::uint8_t> message);
  // Inactive, nothing held.
  void reset();
  bool active() const noexcept { return active_; }

 private:
  Sink sink_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t size_ = 0;
  std::uint32_t id_ = 0;
  bool active_ = false;
};

}  // namespace tavric_host::file_transfer
