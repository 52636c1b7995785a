/*
 * Implements reference-counted strings and UUIDs behind opaque const pointers. The create
 * functions allocate an object with a count of one and a kind tag, and add it to a process-wide
 * live count. CFRetain and CFRelease work on the shared base through an untyped pointer, and the
 * tag then tells release and comparison which concrete type to cast to. The counts are atomic, so
 * threads may share an object as long as each holds its own reference.
 */
#include "platform/mac/coreaudio/core_foundation.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

enum class Kind : std::uint8_t { String, Uuid };

// Must stay the first and only base, without virtual functions: an untyped reference to a string
// or UUID is cast straight to this type.
struct Object {
  Kind kind;
  // Mutable because callers hold const pointers, yet retaining and releasing must change the
  // count.
  mutable std::atomic<long> retains{1};
};

std::atomic<long> g_live{0};

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80U) {
      ++i;
      continue;
    }
    if ((c & 0xE0U) == 0xC0U) {
      len = 2;
      cp = c & 0x1FU;
    } else if ((c & 0xF0U) == 0xE0U) {
      len = 3;
      cp = c & 0x0FU;
    } else if ((c & 0xF8U) == 0xF0U) {
      len = 4;
      cp = c & 0x07U;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text, such as a lone 0xC3, is refused before its
    // missing bytes are read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0U) != 0x80U) return false;
      cp = (cp << 6U) | (cc & 0x3FU);
    }
    // Refuses longer forms than needed, values past Unicode's end and surrogates: C0 80 decodes to
    // 0 in two bytes, and ED A0 80 decodes to 0xD800.
    const bool overlong = (len == 2 && cp < 0x80U) || (len == 3 && cp < 0x800U) || (len == 4 && cp < 0x10000U);
    if (overlong || cp > 0x10FFFFU || (cp >= 0xD800U && cp <= 0xDFFFU)) return false;
    i += len;
  }
  return true;
}

}  // namespace

struct OpaqueCFString : Object {
  std::string text;
};

struct OpaqueCFUUID : Object {
  CFUUIDBytes bytes;
};

extern "C" {

CFStringRef CFStringCreateWithCString(CFAllocatorRef /*allocator*/, const char* text, CFStringEncoding encoding) {
  if (text == nullptr || encoding != kCFStringEncodingUTF8 || !valid_utf8(text)) return nullptr;
  auto* s = new OpaqueCFString{};
  s->kind = Kind::String;
  s->text = text;
  g_live.fetch_add(1, std::memory_order_relaxed);
  return s;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef /*allocator*/, CFUUIDBytes bytes) {
  auto* u = new OpaqueCFUUID{};
  u->kind = Kind::Uuid;
  u->bytes = bytes;
  g_live.fetch_add(1, std::memory_order_relaxed);
  return u;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return uuid == nullptr ? CFUUIDBytes{} : uuid->bytes; }

CFTypeRef CFRetain(CFTypeRef object) {
  if (object == nullptr) std::abort();  // as on macOS: retaining null is a crash
  static_cast<const Object*>(object)->retains.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void CFRelease(CFTypeRef object) {
  if (object == nullptr) std::abort();
  const auto* base = static_cast<const Object*>(object);
  // fetch_sub returns the count before the change, so 1 means this was the last reference. The
  // acquire-release order makes other threads' earlier use of the object visible before it is
  // freed.
  if (base->retains.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  // Object has no virtual destructor, so the object must be deleted as its concrete type.
  if (base->kind == Kind::String) {
    delete static_cast<const OpaqueCFString*>(base);
  } else {
    delete static_cast<const OpaqueCFUUID*>(base);
  }
}

bool CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  const auto* x = static_cast<const Object*>(a);
  const auto* y = static_cast<const Object*>(b);
  if (x->kind != y->kind) return false;
  if (x->kind == Kind::String) {
    return static_cast<const OpaqueCFString*>(x)->text == static_cast<const OpaqueCFString*>(y)->text;
  }
  return std::memcmp(&static_cast<const OpaqueCFUUID*>(x)->bytes, &static_cast<const OpaqueCFUUID*>(y)->bytes,
                     sizeof(CFUUIDBytes)) == 0;
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  return object == nullptr ? 0 : static_cast<const Object*>(object)->retains.load(std::memory_order_relaxed);
}

long CFLiveObjectCount() { return g_live.load(std::memory_order_relaxed); }

}  // extern "C"

namespace platform::mac::coreaudio {

std::string_view cf_string_text(CFStringRef string) noexcept {
  return string == nullptr ? std::string_view{} : std::string_view{string->text};
}

}  // namespace platform::mac::coreaudio
