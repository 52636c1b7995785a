#include "host/desktop/cursor_watch/cursor_watch.h"

#include <array>
#include <exception>
#include <string>
#include <system_error>

#include "host/desktop/cursor_watch/siphash.h"
#include "platform/log/log.h"
#include "platform/mac/appkit/appkit.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/thread.h"

namespace tavric_host::cursor_watch {

namespace {

namespace appkit = platform::mac::appkit;
namespace rt = platform::runtime;

constexpr std::string_view kTarget = "tavric_host::cursor_watch";

struct ClassCursor {
  std::string_view selector;
  Shape shape;
};

// In this order: when two selectors answer the same image, the earlier keeps
// its shape. Those with an underscore are private and may be missing.
constexpr std::array<ClassCursor, 26> kClassCursors{{
    {"arrowCursor", 1},
    {"IBeamCursor", 9},
    {"IBeamCursorForVerticalLayout", 10},
    {"crosshairCursor", 8},
    {"closedHandCursor", 17},
    {"openHandCursor", 16},
    {"pointingHandCursor", 4},
    {"resizeLeftCursor", 25},
    {"resizeRightCursor", 18},
    {"resizeLeftRightCursor", 26},
    {"resizeUpCursor", 19},
    {"resizeDownCursor", 22},
    {"resizeUpDownCursor", 27},
    {"disappearingItemCursor", 14},
    {"operationNotAllowedCursor", 15},
    {"dragLinkCursor", 11},
    {"dragCopyCursor", 12},
    {"contextualMenuCursor", 2},
    {"_windowResizeNorthEastSouthWestCursor", 28},
    {"_windowResizeNorthWestSouthEastCursor", 29},
    {"_windowResizeNorthSouthCursor", 27},
    {"_windowResizeEastWestCursor", 26},
    {"_helpCursor", 3},
    {"_zoomInCursor", 33},
    {"_zoomOutCursor", 34},
    {"_moveCursor", 13},
}};

class DispatchMain final : public MainQueue {
 public:
  explicit DispatchMain(std::shared_ptr<platform::mac::dispatch::Queue> queue) : queue_(std::move(queue)) {}
  void async(std::function<void()> block) override { queue_->async(std::move(block)); }
  void after(std::chrono::nanoseconds delay, std::function<void()> block) override {
    queue_->after(delay, std::move(block));
  }

 private:
  std::shared_ptr<platform::mac::dispatch::Queue> queue_;
};

void publish(mac::Ctx& ctx, Shape shape) {
  ctx.sender.send_if_modified([shape](Shape& current) {
    if (current == shape) return false;
    current = shape;
    return true;
  });
}

// Steps 2 to 6 of an active tick: the table on first use, then one
// classification published.
void active_tick(mac::Ctx& ctx) {
  if (!ctx.table) {
    mac::Table table = mac::build_table();
    if (table.empty()) {
      TAVRIC_WARN(kTarget, "cursor-watch: no system cursors classified; hints disabled");
    } else {
      TAVRIC_INFO(kTarget, "cursor-watch: macOS classifier ready", {"known", static_cast<std::uint64_t>(table.size())});
    }
    ctx.table = std::move(table);  // built once, even when empty
  }
  std::pair<std::optional<std::uint64_t>, std::optional<Shape>> found;
  try {
    found = mac::classify_cached(ctx);
  } catch (const appkit::ObjcException&) {
    ctx.cache.reset();
    publish(ctx, kArrow);
    return;
  }
  if (!found.second) {
    ctx.cache.reset();
    publish(ctx, kArrow);
    return;
  }
  ctx.cache.emplace(found.first, *found.second);
  publish(ctx, *found.second);
}

}  // namespace

std::vector<std::uint8_t> frame(Shape shape) {
  const std::string json = R"({"t":"cursor","shape":)" + std::to_string(unsigned{shape}) + "}";
  std::vector<std::uint8_t> out;
  out.reserve(4 + json.size());
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

std::shared_ptr<MainQueue> dispatch_main(std::shared_ptr<platform::mac::dispatch::Queue> queue) {
  return std::make_shared<DispatchMain>(std::move(queue));
}

ThreadStart thread_start() {
  return [](std::function<void()> body) {
    try {
      rt::spawn_thread("cursor-watch", std::move(body));  // detached: it only hands on the first tick
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
}

namespace mac {

std::optional<std::uint64_t> hash_cursor_image(const std::optional<std::string>& cursor) {
  if (!cursor) return std::nullopt;
  const auto tiff = appkit::cursor_tiff_representation(*cursor);
  if (!tiff || tiff->empty()) return std::nullopt;
  return image_key(*tiff);
}

std::optional<std::uint64_t> bitmap_key(const std::optional<std::string>& cursor) {
  if (!cursor) return std::nullopt;
  const auto pixels = appkit::cursor_bitmap_data(*cursor);
  if (!pixels || pixels->empty()) return std::nullopt;
  return image_key(*pixels);
}

Table build_table() {
  Table table;
  for (const ClassCursor& entry : kClassCursors) {
    try {
      if (!appkit::cursor_responds_to(entry.selector)) continue;
      const auto key = hash_cursor_image(appkit::class_cursor(entry.selector));
      if (!key) continue;
      table.try_emplace(*key, entry.shape);
    } catch (const appkit::ObjcException&) {
      TAVRIC_DEBUG(kTarget, "cursor-watch: selector raised; skipped", {"sel", std::string(entry.selector)});
    }
  }
  return table;
}

std::pair<std::optional<std::uint64_t>, std::optional<Shape>> classify_cached(Ctx& ctx) {
  const std::optional<std::string> cursor = appkit::current_system_cursor();
  const std::optional<std::uint64_t> bitmap = bitmap_key(cursor);
  if (bitmap && ctx.cache && ctx.cache->first == bitmap) return {bitmap, ctx.cache->second};
  const std::optional<std::uint64_t> tiff = hash_cursor_image(cursor);
  if (!tiff) return {bitmap, std::nullopt};
  if (ctx.table && !ctx.table->empty()) {
    if (const auto it = ctx.table->find(*tiff); it != ctx.table->end()) return {bitmap, it->second};
  }
  return {bitmap, kArrow};
}

void tick(const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<MainQueue>& queue) {
  // The queue holds the next tick, which must not hold the queue in turn.
  const auto next = [&ctx, &queue](std::chrono::nanoseconds delay) {
    queue->after(delay, [ctx, weak = std::weak_ptr<MainQueue>(queue)] {
      if (const auto q = weak.lock()) tick(ctx, q);
    });
  };
  try {
    if (ctx->sender.receiver_count() < 2) {
      ctx->cache.reset();  // a table once built stays
      next(kIdleTick);
      return;
    }
    active_tick(*ctx);
  } catch (...) {
    const std::exception_ptr fault = std::current_exception();
    std::string message = "<non-string panic payload>";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    TAVRIC_ERROR(kTarget, "cursor-watch tick panicked: " + message + " — disabling cursor hints");
    return;  // no further tick: the channel keeps its last value
  }
  next(kActiveTick);
}

}  // namespace mac

std::shared_ptr<CursorWatch> CursorWatch::create(std::shared_ptr<MainQueue> queue, ThreadStart start) {
  return std::shared_ptr<CursorWatch>(new CursorWatch(std::move(queue), std::move(start)));
}

platform::runtime::watch::Receiver<Shape> CursorWatch::subscribe() {
  std::call_once(started_, [this] { start(); });
  return *own_;
}

void CursorWatch::start() {
  auto [tx, rx] = rt::watch::channel<Shape>(kArrow);
  own_.emplace(std::move(rx));
  ctx_ = std::make_shared<mac::Ctx>(mac::Ctx{.cache = std::nullopt, .sender = std::move(tx), .table = std::nullopt});
  // A thread that cannot start leaves the channel at 1 for good.
  (void)start_([ctx = ctx_, weak = std::weak_ptr<MainQueue>(queue_)] {
    if (const auto queue = weak.lock()) {
      queue->async([ctx, weak] {
        if (const auto q = weak.lock()) mac::tick(ctx, q);
      });
    }
  });
}

}  // namespace tavric_host::cursor_watch
