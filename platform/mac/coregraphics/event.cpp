#include "platform/mac/coregraphics/event.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/mac/coregraphics/x_desktop.h"
#include "platform/mac/coregraphics/x_input.h"

namespace platform::mac::coregraphics {
namespace {

struct Recorder {
  std::mutex mu;
  std::vector<Event> posted;
  std::uint32_t skip = 0;
  std::uint32_t fail_count = 0;
  bool always_fail = false;
  bool source_fails = false;
  std::uint64_t next_source = 1;
  std::uint64_t created = 0;
};

Recorder& recorder() {
  static Recorder* r = new Recorder();  // lives for the process: threads may post at exit
  return *r;
}

// Whether the next creation succeeds, consuming one scripted failure.
bool creation_allowed() {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  if (r.always_fail) return false;
  if (r.fail_count > 0) {
    if (r.skip > 0) {
      --r.skip;
    } else {
      --r.fail_count;
      return false;
    }
  }
  ++r.created;
  return true;
}

}  // namespace

std::optional<EventSource> event_source_create_hid_system_state() {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  if (r.source_fails) return std::nullopt;
  return EventSource(r.next_source++);
}

EventRef event_create_mouse_event(const EventSource&, EventType type, Point location, std::uint32_t button) {
  if (!creation_allowed()) return nullptr;
  auto e = std::make_unique<Event>();
  e->type = type;
  e->location = location;
  e->button = button;
  return e;
}

EventRef event_create_keyboard_event(const EventSource&, std::uint16_t keycode, bool key_down) {
  if (!creation_allowed()) return nullptr;
  auto e = std::make_unique<Event>();
  e->type = key_down ? EventType::KeyDown : EventType::KeyUp;
  e->keycode = keycode;
  return e;
}

EventRef event_create_scroll_wheel_event(const EventSource&, std::uint32_t wheel_count, std::int32_t wheel1,
                                         std::int32_t wheel2) {
  if (!creation_allowed()) return nullptr;
  auto e = std::make_unique<Event>();
  e->type = EventType::ScrollWheel;
  e->wheel_count = wheel_count;
  e->wheel1 = wheel1;
  e->wheel2 = wheel_count >= 2 ? wheel2 : 0;
  return e;
}

void event_set_integer_value_field(Event& event, EventField field, std::int64_t value) { event.fields[field] = value; }
void event_set_flags(Event& event, std::uint64_t flags) { event.flags = flags; }
void event_set_location(Event& event, Point location) { event.location = location; }

void event_keyboard_set_unicode_string(Event& event, std::u16string_view text) {
  event.unicode = std::u16string(text.substr(0, kUnicodeStringLimit));
}

namespace {
// A whole-program run (tavric-app under a browser test) reads what was
// posted from the file named by TAVRIC_POSTED_EVENTS_FILE: one JSON line per
// event, written as it is posted.
std::FILE* posted_file() {
  static std::FILE* file = [] {
    // Read once, at the first post; nothing in the process changes its environment.
    const char* path = std::getenv("TAVRIC_POSTED_EVENTS_FILE");  // NOLINT(concurrency-mt-unsafe)
    return path && *path ? std::fopen(path, "a") : nullptr;
  }();
  return file;
}

void write_posted(std::FILE* file, const Event& e) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::fprintf(file, "{\"type\":%u,\"x\":%.3f,\"y\":%.3f,\"button\":%u,\"keycode\":%u,\"flags\":%llu,\"us\":%lld}\n",
               static_cast<unsigned>(e.type), e.location.x, e.location.y, e.button, static_cast<unsigned>(e.keycode),
               static_cast<unsigned long long>(e.flags), static_cast<long long>(us));
  std::fflush(file);
}
}  // namespace

void event_post_hid(const Event& event) {
  {
    auto& r = recorder();
    std::lock_guard lock(r.mu);
    r.posted.push_back(event);
    if (std::FILE* file = posted_file()) write_posted(file, event);
  }
  // On a real desktop the event also happens there. Posting never fails on
  // the system: an event a lost display could not take is dropped, and the
  // next one goes to the display once it is back.
  if (x_desktop::selected()) (void)x_input::post(event);
}

namespace testing {

void reset_events() {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.posted.clear();
  r.skip = 0;
  r.fail_count = 0;
  r.always_fail = false;
  r.source_fails = false;
  r.created = 0;
}

std::vector<Event> posted() {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  return r.posted;
}

void fail_creations(std::uint32_t count, std::uint32_t skip) {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.fail_count = count;
  r.skip = skip;
}

void set_creation_fails(bool fail) {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.always_fail = fail;
}

void set_source_creation_fails(bool fail) {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.source_fails = fail;
}

std::uint64_t events_created() {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  return r.created;
}

}  // namespace testing

}  // namespace platform::mac::coregraphics
