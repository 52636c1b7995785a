// The shape of the Mac's pointer, for the viewers' own local pointers.
//
// A shape is a small number, the index of a CSS cursor keyword in the viewer
// page's list (1 "default", 9 "text", 34 "zoom-out", ...). One `CursorWatch`
// serves the host (the composition builds it): its first `subscribe` creates
// the channel (value 1) and starts the watch, whose ticks run on the main
// dispatch queue: every 60 ms while a session listens, once a second while
// only the watch's own receiver is left. Each active tick classifies the
// current system cursor by its image against the class cursors' images and
// publishes the shape only when it changed; a cursor the table does not
// know (an application's own) is the arrow.
//
//   auto cursor = CursorWatch::create(cursor_watch::dispatch_main(queue));
//   auto rx = cursor->subscribe();           // value 1 at first
//   FrameBuf f = cursor_watch::frame(34);    // 00 00 00 19 {"t":"cursor","shape":34}
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mac/dispatch/queue.h"
#include "platform/runtime/watch.h"

namespace tavric_host::cursor_watch {

using Shape = std::uint8_t;
inline constexpr Shape kArrow = 1;

// The host-to-viewer frame {"t":"cursor","shape":N} behind its 4-byte
// big-endian length; capacity exactly its length.
std::vector<std::uint8_t> frame(Shape shape);

// The main dispatch queue as the ticks use it.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void async(std::function<void()> block) = 0;
  virtual void after(std::chrono::nanoseconds delay, std::function<void()> block) = 0;
};
// A serial dispatch queue standing as the main one.
std::shared_ptr<MainQueue> dispatch_main(std::shared_ptr<platform::mac::dispatch::Queue> queue);

// Starts the thread that hands the first tick to the main queue; false when
// no thread could start.
using ThreadStart = std::function<bool(std::function<void()> body)>;
// A named runtime thread, "cursor-watch".
ThreadStart thread_start();

inline constexpr std::chrono::nanoseconds kIdleTick{1'000'000'000};
inline constexpr std::chrono::nanoseconds kActiveTick{60'000'000};

namespace mac {

// TIFF key → shape, built once per watch on its first active tick.
using Table = std::unordered_map<std::uint64_t, Shape>;

// The key of a cursor's image as TIFF; none without cursor, image or data.
std::optional<std::uint64_t> hash_cursor_image(const std::optional<std::string>& cursor);
// The key of a cursor image's pixels: only the key of the last
// classification's cache.
std::optional<std::uint64_t> bitmap_key(const std::optional<std::string>& cursor);
// The class cursors' images, in the table's order: the first selector with a
// given image keeps its shape. Missing selectors are skipped; raising ones
// are skipped with a debug line.
Table build_table();

// The ticks' state, touched only on the main queue.
struct Ctx {
  // The last classification and the bitmap key it was made for.
  std::optional<std::pair<std::optional<std::uint64_t>, Shape>> cache;
  platform::runtime::watch::Sender<Shape> sender;
  std::optional<Table> table;
};

// The current system cursor: its bitmap key and shape (none: no image).
// Raises as the object runtime does.
std::pair<std::optional<std::uint64_t>, std::optional<Shape>> classify_cached(Ctx& ctx);

// One tick on the main queue; schedules the next one, unless an internal
// fault stopped the watch for good.
void tick(const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<MainQueue>& queue);

}  // namespace mac

class CursorWatch {
 public:
  static std::shared_ptr<CursorWatch> create(std::shared_ptr<MainQueue> queue, ThreadStart start = thread_start());

  // A new receiver of the shape channel; the first call creates the channel
  // and starts the watch.
  platform::runtime::watch::Receiver<Shape> subscribe();

 private:
  CursorWatch(std::shared_ptr<MainQueue> queue, ThreadStart start)
      : queue_(std::move(queue)), start_(std::move(start)) {}
  void start();

  std::shared_ptr<MainQueue> queue_;
  ThreadStart start_;
  std::once_flag started_;
  // The watch's own receiver: the channel's receiver count is 1 when nobody
  // else listens.
  std::optional<platform::runtime::watch::Receiver<Shape>> own_;
  // Kept here too, so the channel stays open (at 1) when no tick ever runs.
  std::shared_ptr<mac::Ctx> ctx_;
};

}  // namespace tavric_host::cursor_watch
