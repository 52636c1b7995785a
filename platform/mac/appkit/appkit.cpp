#include "platform/mac/appkit/appkit.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/env/env.h"
#include "platform/mac/appkit/x_cursor.h"
#include "platform/mac/coregraphics/x_desktop.h"
#include "platform/x11/clipboard.h"

namespace platform::mac::appkit {
namespace {

constexpr std::string_view kPublicCursors[] = {
    "arrowCursor",
    "IBeamCursor",
    "pointingHandCursor",
    "closedHandCursor",
    "openHandCursor",
    "resizeLeftCursor",
    "resizeRightCursor",
    "resizeLeftRightCursor",
    "resizeUpCursor",
    "resizeDownCursor",
    "resizeUpDownCursor",
    "crosshairCursor",
    "disappearingItemCursor",
    "operationNotAllowedCursor",
    "dragLinkCursor",
    "dragCopyCursor",
    "contextualMenuCursor",
    "IBeamCursorForVerticalLayout",
};

struct Model {
  std::mutex mu;
  std::int64_t change_count = 0;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> items;
  bool raises = false;
  bool writes_fail = false;
  std::optional<std::string> cursor = std::string("arrowCursor");
  std::vector<std::string> selectors{std::begin(kPublicCursors), std::end(kPublicCursors)};
  std::map<std::string, std::optional<std::vector<std::uint8_t>>, std::less<>> images;
  std::set<std::string, std::less<>> raising_selectors;
  bool current_raises = false;
  bool current_faults = false;
  std::uint64_t tiffs = 0;
  // The last X cursor no class cursor matched: its image, as its width,
  // height and hot spot, then its ARGB pixels, bytes in memory order.
  std::vector<std::uint8_t> x_image;
  // The selected X display's CLIPBOARD, and how many of its takings by other
  // programs the pasteboard has seen.
  std::unique_ptr<platform::x11::Clipboard> x_clip;
  std::string x_clip_display;
  std::uint64_t x_seen = 0;
};

Model& model() {
  static Model* m = new Model();  // lives for the process: watchers may poll it at exit
  return *m;
}

// The folder a whole process is scripted through; none in unit tests. Read
// at each call, so a test can set it for a scope.
std::optional<std::filesystem::path> scripted_desktop() {
  const platform::env::Value v = platform::env::read("TAVRIC_SCRIPTED_DESKTOP");
  const auto text = v.text();
  if (!text || text->empty()) return std::nullopt;
  return std::filesystem::path(std::string(*text));
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Under the model's lock: a copy the script left is made now.
void take_scripted_copy(Model& m) {
  const auto dir = scripted_desktop();
  if (!dir) return;
  const std::filesystem::path copy = *dir / "copy";
  auto text = read_file(copy);
  if (!text) return;
  std::error_code ec;
  std::filesystem::remove(copy, ec);
  m.items.clear();
  m.items[std::string(kTypeString)] = std::vector<std::uint8_t>(text->begin(), text->end());
  ++m.change_count;
}

// Under the model's lock: the pasteboard's text for the script, written whole.
void show_scripted_pasteboard(const Model& m) {
  const auto dir = scripted_desktop();
  if (!dir) return;
  const auto it = m.items.find(kTypeString);
  if (it == m.items.end()) return;
  const std::filesystem::path partial = *dir / "pasteboard.part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(it->second.data()), static_cast<std::streamsize>(it->second.size()));
  }
  std::error_code ec;
  std::filesystem::rename(partial, *dir / "pasteboard", ec);
}

// Under the model's lock: the selected X display's clipboard, opened (again
// after its server went away) as needed; none when no display is selected or
// it cannot be opened.
platform::x11::Clipboard* x_clipboard(Model& m) {
  const auto name = coregraphics::x_desktop::selected();
  if (!name) return nullptr;
  if (m.x_clip && m.x_clip_display == *name && !m.x_clip->lost()) return m.x_clip.get();
  m.x_clip.reset();
  auto opened = platform::x11::Clipboard::open(*name);
  if (!opened) return nullptr;
  m.x_clip = std::move(*opened);
  m.x_clip_display = *name;
  m.x_seen = 0;
  return m.x_clip.get();
}

// Under the model's lock: text another X program copied is copied here, as
// another application's copy is on the system.
void take_x_copy(Model& m) {
  auto* clip = x_clipboard(m);
  if (!clip) return;
  const std::uint64_t seen = clip->foreign_changes();
  if (seen == m.x_seen) return;
  m.x_seen = seen;
  m.items.clear();
  if (auto text = clip->text(); text && *text)
    m.items[std::string(kTypeString)] = std::vector<std::uint8_t>((*text)->begin(), (*text)->end());
  ++m.change_count;
}

std::unique_lock<std::mutex> pasteboard(Model& m) {
  std::unique_lock lock(m.mu);
  if (m.raises) throw ObjcException("NSInternalInconsistencyException: pasteboard unavailable");
  take_scripted_copy(m);
  take_x_copy(m);
  return lock;
}

// The image a cursor shows: scripted, or one of its own.
std::optional<std::vector<std::uint8_t>> image_of(const Model& m, std::string_view cursor) {
  const auto it = m.images.find(cursor);
  if (it != m.images.end()) return it->second;
  if (cursor.starts_with(x_cursor::kOwnPrefix)) return m.x_image;
  std::vector<std::uint8_t> own{'i', 'm', 'g', ':'};
  own.insert(own.end(), cursor.begin(), cursor.end());
  return own;
}

}  // namespace

std::int64_t pasteboard_change_count() {
  auto& m = model();
  auto lock = pasteboard(m);
  return m.change_count;
}

std::optional<std::string> pasteboard_available_type(const std::vector<std::string>& types) {
  auto& m = model();
  auto lock = pasteboard(m);
  for (const auto& t : types)
    if (m.items.contains(t)) return t;
  return std::nullopt;
}

std::optional<std::string> pasteboard_string(std::string_view type) {
  auto& m = model();
  auto lock = pasteboard(m);
  const auto it = m.items.find(type);
  if (it == m.items.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

std::int64_t pasteboard_clear_contents() {
  auto& m = model();
  auto lock = pasteboard(m);
  m.items.clear();
  return ++m.change_count;
}

bool pasteboard_set_string(std::string_view text, std::string_view type) {
  return pasteboard_write_data(type, std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool pasteboard_write_data(std::string_view type, std::vector<std::uint8_t> data) {
  auto& m = model();
  auto lock = pasteboard(m);
  if (m.writes_fail) return false;
  // Text is offered to the X display's programs too; a display that will
  // not take it refuses the write.
  if ((type == kTypeString || type == kTypePng) && coregraphics::x_desktop::selected()) {
    auto* clip = x_clipboard(m);
    std::string bytes(data.begin(), data.end());
    if (!clip || !(type == kTypePng ? clip->set_png(std::move(bytes)) : clip->set_text(std::move(bytes)))) return false;
  }
  m.items[std::string(type)] = std::move(data);
  ++m.change_count;
  show_scripted_pasteboard(m);
  return true;
}

std::optional<std::vector<std::uint8_t>> pasteboard_data(std::string_view type) {
  auto& m = model();
  auto lock = pasteboard(m);
  const auto it = m.items.find(type);
  if (it == m.items.end()) return std::nullopt;
  return it->second;
}

bool image_decodes(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::uint8_t kPngHeader[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr std::uint8_t kFirstChunk[] = {'I', 'H', 'D', 'R'};
  constexpr std::size_t kChunkType = 12;
  if (bytes.size() < kChunkType + sizeof kFirstChunk) return false;
  return std::equal(std::begin(kPngHeader), std::end(kPngHeader), bytes.begin()) &&
         std::equal(std::begin(kFirstChunk), std::end(kFirstChunk), bytes.begin() + kChunkType);
}

namespace {

// Under the model's lock: the X display's cursor, as a class cursor when its
// name says which; none when the display cannot be read (as the system
// answers no cursor).
std::optional<std::string> x_current_cursor(Model& m) {
  auto c = coregraphics::x_desktop::with_connection([](x11::Display& d) { return d.cursor(); });
  if (!c) return std::nullopt;
  // An unnamed cursor goes by the cursor font glyph it shows, as a program
  // without a cursor theme asked for it.
  const std::string_view name = c->name.empty() ? c->glyph : std::string_view(c->name);
  if (const auto selector = x_cursor::selector_for(name)) return std::string(*selector);
  std::vector<std::uint8_t> image;
  image.reserve(16 + c->argb.size() * 4);
  for (const std::uint32_t v : {c->width, c->height, c->xhot, c->yhot}) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
    image.insert(image.end(), bytes, bytes + 4);
  }
  const auto* pixels = reinterpret_cast<const std::uint8_t*>(c->argb.data());
  image.insert(image.end(), pixels, pixels + c->argb.size() * 4);
  m.x_image = std::move(image);
  return std::string(x_cursor::kOwnPrefix) + (name.empty() ? "unnamed" : std::string(name));
}

}  // namespace

std::optional<std::string> current_system_cursor() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (m.current_raises) throw ObjcException("NSInternalInconsistencyException: no current cursor");
  if (m.current_faults) throw std::logic_error("cursor model broken");
  if (coregraphics::x_desktop::selected()) return x_current_cursor(m);
  if (const auto dir = scripted_desktop()) {
    if (auto scripted = read_file(*dir / "cursor")) {
      while (!scripted->empty() && (scripted->back() == '\n' || scripted->back() == ' ')) scripted->pop_back();
      return scripted;
    }
  }
  return m.cursor;
}

std::optional<std::string> class_cursor(std::string_view selector) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (m.raising_selectors.contains(selector)) throw ObjcException("NSInvalidArgumentException: cursor selector raised");
  if (std::find(m.selectors.begin(), m.selectors.end(), selector) == m.selectors.end()) {
    throw ObjcException("NSInvalidArgumentException: unrecognized selector sent to class");
  }
  return std::string(selector);
}

std::optional<std::vector<std::uint8_t>> cursor_tiff_representation(std::string_view cursor) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  auto image = image_of(m, cursor);
  if (!image) return std::nullopt;
  ++m.tiffs;
  // A TIFF header before the pixels: the representation is not the bitmap.
  std::vector<std::uint8_t> tiff{'I', 'I', 42, 0};
  tiff.insert(tiff.end(), image->begin(), image->end());
  return tiff;
}

std::optional<std::vector<std::uint8_t>> cursor_bitmap_data(std::string_view cursor) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return image_of(m, cursor);
}

bool cursor_responds_to(std::string_view selector) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return std::find(m.selectors.begin(), m.selectors.end(), selector) != m.selectors.end();
}

namespace testing {

void reset() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.change_count = 0;
  m.items.clear();
  m.raises = false;
  m.writes_fail = false;
  m.cursor = std::string("arrowCursor");
  m.selectors.assign(std::begin(kPublicCursors), std::end(kPublicCursors));
  m.images.clear();
  m.raising_selectors.clear();
  m.current_raises = false;
  m.current_faults = false;
  m.tiffs = 0;
  m.x_image.clear();
  m.x_clip.reset();
  m.x_seen = 0;
}

void set_pasteboard_raises(bool raises) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.raises = raises;
}

void set_pasteboard_writes_fail(bool fail) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.writes_fail = fail;
}

void external_copy(std::string_view type, std::vector<std::uint8_t> data) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.items.clear();
  m.items[std::string(type)] = std::move(data);
  ++m.change_count;
}

void set_current_cursor(std::optional<std::string> selector) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.cursor = std::move(selector);
}

void set_cursor_selectors(std::vector<std::string> selectors) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.selectors = std::move(selectors);
}

void set_cursor_image(const std::string& cursor, std::optional<std::vector<std::uint8_t>> image) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.images[cursor] = std::move(image);
}

void set_class_cursor_raises(const std::string& selector, bool raises) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (raises) {
    m.raising_selectors.insert(selector);
  } else {
    m.raising_selectors.erase(selector);
  }
}

void set_current_cursor_raises(bool raises) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.current_raises = raises;
}

void set_current_cursor_faults(bool faults) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.current_faults = faults;
}

std::uint64_t tiff_representations() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.tiffs;
}

}  // namespace testing

}  // namespace platform::mac::appkit
