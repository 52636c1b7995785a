#include "platform/mac/screencapturekit/x_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>

#include "platform/mac/coregraphics/x_desktop.h"
#include "platform/mac/screencapturekit/internal/area_filter.h"
#include "platform/mac/screencapturekit/stream.h"

namespace platform::mac::screencapturekit {

namespace xd = coregraphics::x_desktop;

struct XSource::Impl {
  std::unique_ptr<x11::Display> display;
  bool window = false;
  std::uint32_t window_id = 0;
  x11::Rect source;  // root pixels
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<corevideo::PixelBufferPool> pool;
  // When scaling, the source as last captured, at its own size: only what
  // was drawn since is fetched from the server again (a glyph is a few
  // hundred pixels, the screen eight megabytes). At the source's own size
  // none is kept: the server's image goes straight into the frame's buffer,
  // and a buffer that missed earlier frames fetches their drawing again.
  std::vector<std::uint8_t> mirror;
  // The source was captured whole since it last changed size or failed:
  // only what was drawn since need be fetched.
  bool mirror_valid = false;
  // The stream's picture when it is scaled, kept up to date the same way,
  // each of its pixels the area mean of the source pixels under it.
  std::vector<std::uint8_t> scaled_mirror;
  std::optional<internal::AreaFilter> filter;
  // What each of the last few frames changed of the stream's picture (all
  // of it, when `whole`), oldest first; and which frame's picture the
  // storage behind our last few buffers held when we let them go, by the
  // storage's mark. A pooled buffer whose bytes nobody wrote since then
  // needs only the changes of the frames after that one.
  struct Change {
    std::uint64_t frame = 0;
    bool whole = false;
    std::vector<x11::Rect> areas;  // stream pixels
    // Where this frame's buffer may differ from the frame before it, for
    // its note: what was drawn, and what a buffer that missed frames
    // fetched of theirs again (all of it, when `rewritten`).
    std::vector<x11::Rect> written;
    bool rewritten = false;
  };
  struct Left {
    corevideo::StorageMark mark;
    std::uint64_t frame = 0;
  };
  static constexpr std::size_t kRemembered = 8;
  std::deque<Change> changes;
  std::vector<Left> left;
  std::uint64_t frames = 0;
  // This source's number in the notes its buffers carry (what each frame
  // changed), so an encoder keeping the last picture compares only those rows.
  std::uint64_t note_source = corevideo::new_picture_source();
  // Drawn since the last delivered frame, relative to the source.
  std::vector<x11::Rect> pending;
  bool first = true;

  Error lost(const std::string& text) const { return {kErrorConnectionInterrupted, text}; }

  // Where the window is now; none once the manager no longer lists it.
  std::expected<std::optional<x11::Rect>, Error> window_frame() {
    auto windows = display->client_windows();
    if (!windows) return std::unexpected(lost(windows.error()));
    for (const auto& w : *windows)
      if (w.id == window_id) return w.frame;
    return std::nullopt;
  }

  // Adds what was drawn since the last look to `pending`; `settled`: after a
  // round trip, so everything drawn before the call is included.
  std::expected<void, Error> take_drawn(bool settled = true);

  void keep_drawn(const std::vector<x11::Rect>& drawn) {
    const std::int64_t sx1 = std::int64_t{source.x} + source.width, sy1 = std::int64_t{source.y} + source.height;
    for (const auto& r : drawn) {
      const std::int64_t x0 = std::max<std::int64_t>(r.x, source.x), y0 = std::max<std::int64_t>(r.y, source.y);
      const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{r.x} + r.width, sx1);
      const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{r.y} + r.height, sy1);
      if (x1 > x0 && y1 > y0)
        pending.push_back({static_cast<std::int32_t>(x0 - source.x), static_cast<std::int32_t>(y0 - source.y),
                           static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)});
    }
  }

  std::size_t mirror_row() const { return std::size_t{source.width} * 4; }
  bool scaling() const { return width != source.width || height != source.height; }

  // What this frame fetches of what was drawn: `pending`, or their bounds
  // when they are many.
  std::vector<x11::Rect> drawn_areas() const;

  // Fetches what `pending` covers (everything when the mirror is not
  // current) into the mirror and the scaled picture. Records the frame's
  // change of the stream's picture.
  std::expected<void, std::string> refresh(std::uint32_t target);

  // Fills `raw` (locked for writing) with the stream's scaled picture,
  // copying only what changed since its bytes last held one of our frames.
  void fill(corevideo::PixelBufferRef raw, corevideo::StorageMark before);

  // At the source's own size: fetches into `raw` (locked for writing)
  // straight from the server what was drawn since its bytes last held one
  // of our frames, or all of it when they hold none or that covers the
  // picture; the server's padding byte is made opaque on the way. Records
  // the frame's change.
  std::expected<void, std::string> capture_into(corevideo::PixelBufferRef raw, corevideo::StorageMark before,
                                                std::uint32_t target);

  // After a whole capture into `raw` (locked, holding frame `frames`): gives
  // the pool storage for as many more frames as may be held at once
  // (`held_at_most` with `raw`), each a copy of `raw`, so the frames after
  // fetch only what was drawn whichever buffer they meet; left alone, each
  // buffer new to the pool would be captured whole from the server, the
  // first keys typed waiting on it. A buffer the pool cannot give is simply
  // not prepared.
  void prepare_pool(corevideo::PixelBufferRef raw, std::size_t held_at_most);

  // The frame these bytes hold, when nobody wrote them since we did.
  std::optional<std::uint64_t> held_by(corevideo::StorageMark before) const {
    for (const auto& l : left)
      if (l.mark == before) return l.frame;
    return std::nullopt;
  }

  void record(Change change) {
    changes.push_back(std::move(change));
    if (changes.size() > kRemembered) changes.pop_front();
  }

  // The note a filled buffer carries: this frame and the rows the frames
  // remembered changed.
  corevideo::PictureNote note() const {
    corevideo::PictureNote n{note_source, frames, {}};
    for (const auto& c : changes) {
      corevideo::PictureStep step{c.frame, c.whole || c.rewritten, {}};
      for (const auto& a : c.written)
        step.rows.push_back({static_cast<std::uint32_t>(a.y), static_cast<std::uint32_t>(a.y) + a.height});
      n.steps.push_back(std::move(step));
    }
    return n;
  }

  // A source rectangle in stream pixels, rounded outwards.
  corevideo::DirtyRect scaled(const x11::Rect& r) const {
    const double fx = static_cast<double>(width) / source.width, fy = static_cast<double>(height) / source.height;
    const double x0 = std::floor(r.x * fx), y0 = std::floor(r.y * fy);
    const double x1 = std::min<double>(width, std::ceil((r.x + r.width) * fx));
    const double y1 = std::min<double>(height, std::ceil((r.y + r.height) * fy));
    return {x0, y0, x1 - x0, y1 - y0};
  }
};

XSource::~XSource() = default;

std::expected<std::unique_ptr<XSource>, Error> XSource::open(const ContentFilter& filter, std::uint32_t width,
                                                             std::uint32_t height) {
  const auto name = xd::selected();
  if (!name) return std::unexpected(Error{kErrorFailedToStart, "no X display is selected"});
  auto opened = x11::Display::open(*name);
  if (!opened) return std::unexpected(Error{kErrorConnectionInterrupted, opened.error()});
  std::unique_ptr<XSource> src(new XSource());
  src->impl_ = std::make_unique<Impl>();
  auto& m = *src->impl_;
  m.display = std::move(*opened);
  if (filter.kind() == ContentFilter::Kind::Window) {
    m.window = true;
    m.window_id = filter.window_id();
    auto frame = m.window_frame();
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return std::unexpected(Error{kErrorNoCaptureSource, "The window to capture is not available."});
    m.source = **frame;
  } else {
    auto monitors = m.display->monitors();
    if (!monitors) return std::unexpected(Error{kErrorConnectionInterrupted, monitors.error()});
    const std::uint32_t id = filter.display_id();
    if (id == 0 || id > monitors->size())
      return std::unexpected(Error{kErrorNoCaptureSource, "The display to capture is not available."});
    m.source = (*monitors)[id - 1].bounds;
  }
  if (m.source.width == 0 || m.source.height == 0)
    return std::unexpected(Error{kErrorNoCaptureSource, "The display or window to capture has no area."});
  m.width = width == 0 ? m.source.width : width;
  m.height = height == 0 ? m.source.height : height;
  m.pool.emplace(m.width, m.height, corevideo::kPixelFormat32BGRA);
  return src;
}

namespace {

// Many small areas cost a round trip each: past a few, their bounds are
// fetched at once.
constexpr std::size_t kSeparateAtMost = 8;

x11::Rect bounds_of(const std::vector<x11::Rect>& areas) {
  std::int64_t x0 = std::numeric_limits<std::int32_t>::max(), y0 = x0, x1 = 0, y1 = 0;
  for (const auto& r : areas) {
    x0 = std::min<std::int64_t>(x0, r.x);
    y0 = std::min<std::int64_t>(y0, r.y);
    x1 = std::max<std::int64_t>(x1, std::int64_t{r.x} + r.width);
    y1 = std::max<std::int64_t>(y1, std::int64_t{r.y} + r.height);
  }
  return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
          static_cast<std::uint32_t>(y1 - y0)};
}

}  // namespace

std::vector<x11::Rect> XSource::Impl::drawn_areas() const {
  if (pending.size() <= kSeparateAtMost) return pending;
  return {bounds_of(pending)};
}

std::expected<void, std::string> XSource::Impl::capture_into(corevideo::PixelBufferRef raw,
                                                             corevideo::StorageMark before, std::uint32_t target) {
  std::uint8_t* base = corevideo::base_address(raw);
  const std::size_t stride = corevideo::bytes_per_row(raw);
  // Window pixels are relative to the window, root ones to the root.
  const std::int32_t ox = window ? 0 : source.x, oy = window ? 0 : source.y;
  // No picture of ours is kept at this size.
  mirror = {};
  scaled_mirror = {};
  filter.reset();
  Change change{frames + 1, !mirror_valid, {}, {}, false};
  if (mirror_valid) change.areas = drawn_areas();
  // Everything drawn after the frame these bytes hold, when every frame
  // since is still known and none of them was new whole.
  const std::optional<std::uint64_t> held = held_by(before);
  bool partial = !change.whole && held.has_value() &&
                 (*held == frames || (!changes.empty() && changes.front().frame <= *held + 1));
  std::vector<x11::Rect> fetch;
  if (partial) {
    const auto add = [&](const Change& c) {
      if (c.frame <= *held) return;
      if (c.whole) partial = false;
      for (const auto& a : c.areas)
        if (std::find(fetch.begin(), fetch.end(), a) == fetch.end()) fetch.push_back(a);
    };
    for (const auto& c : changes) add(c);
    add(change);
    if (fetch.size() > kSeparateAtMost) fetch.assign(1, bounds_of(fetch));
    // Areas that together cover the picture cost more than one whole
    // capture (a moving screen changes all of it each frame).
    std::uint64_t covered = 0;
    for (const auto& a : fetch) covered += std::uint64_t{a.width} * a.height;
    if (covered >= std::uint64_t{width} * height) partial = false;
  }
  if (!partial) fetch.assign(1, {0, 0, width, height});
  for (const auto& a : fetch) {
    std::uint8_t* dst = base + (stride * static_cast<std::size_t>(a.y)) + (4 * static_cast<std::size_t>(a.x));
    if (auto got = display->capture(target, {a.x + ox, a.y + oy, a.width, a.height}, dst, stride); !got) return got;
  }
  mirror_valid = true;
  ++frames;
  // What was fetched now may hold drawing newer than what the frame before
  // showed there: its rows are this frame's change too.
  change.rewritten = !partial;
  if (partial) change.written = std::move(fetch);
  record(std::move(change));
  return {};
}

void XSource::Impl::prepare_pool(corevideo::PixelBufferRef raw, std::size_t held_at_most) {
  const std::uint8_t* from = corevideo::base_address(raw);
  const std::size_t from_stride = corevideo::bytes_per_row(raw), row = std::size_t{width} * 4;
  // Held together, so that each is new storage rather than the one before
  // handed out again.
  std::vector<corevideo::PixelBufferHandle> prepared;
  while (pool->in_use() < held_at_most) {
    corevideo::PixelBufferRef more = nullptr;
    if (pool->create_pixel_buffer(&more) != corevideo::kReturnSuccess) break;
    auto handle = corevideo::PixelBufferHandle::adopt(more);
    if (corevideo::lock_base_address(more, 0) != corevideo::kReturnSuccess ||
        corevideo::base_address(more) == nullptr) {
      (void)corevideo::unlock_base_address(more, 0);
      break;
    }
    std::uint8_t* to = corevideo::base_address(more);
    const std::size_t to_stride = corevideo::bytes_per_row(more);
    for (std::uint32_t y = 0; y < height; ++y) std::memcpy(to + (to_stride * y), from + (from_stride * y), row);
    corevideo::unlock_base_address(more, 0);
    const corevideo::StorageMark mark = corevideo::storage_mark(more);
    std::erase_if(left, [&](const Left& l) { return l.mark.storage == mark.storage; });
    if (left.size() >= kRemembered) left.erase(left.begin());
    left.push_back({mark, frames});
    prepared.push_back(std::move(handle));
  }
}

std::expected<void, std::string> XSource::Impl::refresh(std::uint32_t target) {
  const std::size_t row = mirror_row();
  // Window pixels are relative to the window, root ones to the root.
  const std::int32_t ox = window ? 0 : source.x, oy = window ? 0 : source.y;
  std::vector<x11::Rect> areas;
  if (!mirror_valid || mirror.size() != row * source.height) {
    mirror.assign(row * source.height, 0);
    areas.push_back({0, 0, source.width, source.height});
  } else {
    areas = drawn_areas();
  }
  for (const auto& a : areas) {
    std::uint8_t* dst = mirror.data() + row * static_cast<std::size_t>(a.y) + 4 * static_cast<std::size_t>(a.x);
    if (auto got = display->capture(target, {a.x + ox, a.y + oy, a.width, a.height}, dst, row); !got) return got;
  }
  const bool whole = !mirror_valid;
  mirror_valid = true;
  Change change{++frames, whole, {}, {}, false};
  if (whole || !filter || scaled_mirror.size() != std::size_t{width} * 4 * height) {
    filter.emplace(source.width, source.height, width, height);
    scaled_mirror.assign(std::size_t{width} * 4 * height, 0);
    areas.assign(1, {0, 0, source.width, source.height});
    change.whole = true;
  }
  // A drawing changes the stream pixels over it: its rectangle rounded outwards.
  const std::size_t out_row = std::size_t{width} * 4;
  for (const auto& a : areas) {
    const corevideo::DirtyRect d = scaled(a);
    const auto dx0 = static_cast<std::uint32_t>(d.x), dy0 = static_cast<std::uint32_t>(d.y);
    const auto dx1 = static_cast<std::uint32_t>(d.x + d.width), dy1 = static_cast<std::uint32_t>(d.y + d.height);
    filter->apply(mirror.data(), row, scaled_mirror.data(), out_row, {dx0, dy0, dx1 - dx0, dy1 - dy0});
    if (!change.whole)
      change.areas.push_back({static_cast<std::int32_t>(dx0), static_cast<std::int32_t>(dy0), dx1 - dx0, dy1 - dy0});
  }
  // The buffer is filled from the scaled picture, which changed only there.
  change.written = change.areas;
  record(std::move(change));
  return {};
}

void XSource::Impl::fill(corevideo::PixelBufferRef raw, corevideo::StorageMark before) {
  std::uint8_t* base = corevideo::base_address(raw);
  const std::size_t stride = corevideo::bytes_per_row(raw);
  const std::vector<std::uint8_t>& picture = scaled_mirror;
  const std::size_t row = std::size_t{width} * 4;
  const std::optional<std::uint64_t> held = held_by(before);
  // Every change after it must still be known, none of them whole.
  bool partial = held.has_value() && !changes.empty() && changes.front().frame <= *held + 1;
  if (partial) {
    // Changes that together cover the picture cost more than one whole copy
    // (a moving screen changes all of it each frame, and a buffer back from
    // the pool missed the last three): the whole picture goes at once.
    const std::uint64_t picture = std::uint64_t{width} * height;
    std::uint64_t changed = 0;
    for (const auto& c : changes) {
      if (c.frame <= *held) continue;
      if (c.whole) partial = false;
      for (const auto& a : c.areas) changed += std::uint64_t{a.width} * a.height;
    }
    if (changed >= picture) partial = false;
  }
  if (!partial) {
    for (std::uint32_t y = 0; y < height; ++y) std::memcpy(base + stride * y, picture.data() + row * y, row);
    return;
  }
  for (const auto& c : changes) {
    if (c.frame <= *held) continue;
    for (const auto& a : c.areas) {
      const std::size_t x = static_cast<std::size_t>(a.x) * 4, bytes = std::size_t{a.width} * 4;
      for (std::uint32_t y = 0; y < a.height; ++y) {
        const std::size_t line = static_cast<std::size_t>(a.y) + y;
        std::memcpy(base + stride * line + x, picture.data() + row * line + x, bytes);
      }
    }
  }
}

std::expected<void, Error> XSource::Impl::take_drawn(bool settled) {
  auto drawn = settled ? display->take_damage() : display->take_reported_damage();
  if (!drawn) return std::unexpected(lost(drawn.error()));
  if (window && !drawn->empty()) {
    // Whatever a window does, the root sees drawn: that is when to look
    // whether it moved or closed.
    auto frame = window_frame();
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return std::unexpected(Error{kErrorNoCaptureSource, "The window was closed."});
    if ((*frame)->width != source.width || (*frame)->height != source.height) {
      first = true;
      mirror_valid = false;
    }
    source = **frame;
  }
  keep_drawn(*drawn);
  return {};
}

std::expected<bool, Error> XSource::drawn() {
  auto& m = *impl_;
  if (auto taken = m.take_drawn(); !taken) return std::unexpected(taken.error());
  return m.first || !m.pending.empty();
}

std::expected<bool, Error> XSource::reported() {
  auto& m = *impl_;
  if (auto taken = m.take_drawn(false); !taken) return std::unexpected(taken.error());
  return m.first || !m.pending.empty();
}

int XSource::connection_fd() { return impl_->display->connection_fd(); }

std::expected<XSource::Outcome, Error> XSource::next(std::uint32_t queue_depth, Frame* out) {
  auto& m = *impl_;
  if (auto taken = m.take_drawn(); !taken) return std::unexpected(taken.error());
  if (!m.first && m.pending.empty()) return Outcome::idle;
  // Past three pictures held downstream (one being encoded, one waiting,
  // one kept by the host's other consumers) a new one would only queue
  // behind them and reach the viewer that many encode times late: the
  // drawing waits for the next frame instead, which is then fresh. A
  // hardware encoder never holds that many; a software one slower than the
  // screen does. Two held starved the host's pipeline (7 pictures a second
  // of a full-screen animation instead of 30).
  constexpr std::uint32_t kHeldAtMost = 3;
  const std::uint32_t held_at_most = std::clamp<std::uint32_t>(queue_depth, 1, kHeldAtMost);
  if (m.pool->in_use() >= held_at_most) return Outcome::dropped;

  const std::uint32_t target = m.window ? m.window_id : 0;
  const auto failed = [&](const std::string& text) {
    m.mirror_valid = false;
    if (m.display->lost()) return m.lost(text);
    if (m.window) return Error{kErrorNoCaptureSource, "The window was closed."};
    return Error{kErrorInternal, text};
  };
  const bool scaling = m.scaling();
  if (scaling)
    if (auto got = m.refresh(target); !got) return std::unexpected(failed(got.error()));

  corevideo::PixelBufferRef raw = nullptr;
  if (m.pool->create_pixel_buffer(&raw) != corevideo::kReturnSuccess)
    return std::unexpected(Error{kErrorInternal, "no pixel buffer for the frame"});
  auto image = corevideo::PixelBufferHandle::adopt(raw);
  // A pooled buffer holds whichever earlier frame it last carried, or bytes
  // another consumer wrote: its mark before our lock tells which.
  const corevideo::StorageMark before = corevideo::storage_mark(raw);
  if (corevideo::lock_base_address(raw, 0) != corevideo::kReturnSuccess || corevideo::base_address(raw) == nullptr) {
    (void)corevideo::unlock_base_address(raw, 0);
    return std::unexpected(Error{kErrorInternal, "the frame's pixel buffer cannot be written"});
  }
  if (scaling) {
    m.fill(raw, before);
  } else if (auto got = m.capture_into(raw, before, target); !got) {
    // The bytes were written in part: their mark no longer matches.
    corevideo::unlock_base_address(raw, 0);
    return std::unexpected(failed(got.error()));
  } else if (m.first) {
    m.prepare_pool(raw, held_at_most);
  }
  corevideo::unlock_base_address(raw, 0);
  corevideo::note_picture(raw, m.note());
  const corevideo::StorageMark after = corevideo::storage_mark(raw);
  std::erase_if(m.left, [&](const Impl::Left& l) { return l.mark.storage == after.storage; });
  if (m.left.size() >= Impl::kRemembered) m.left.erase(m.left.begin());
  m.left.push_back({after, m.frames});
  out->image = std::move(image);
  out->dirty.clear();
  if (m.first) {
    out->dirty.push_back({0, 0, static_cast<double>(m.width), static_cast<double>(m.height)});
  } else {
    for (const auto& r : m.pending) out->dirty.push_back(m.scaled(r));
  }
  m.pending.clear();
  m.first = false;
  return Outcome::frame;
}

}  // namespace platform::mac::screencapturekit
