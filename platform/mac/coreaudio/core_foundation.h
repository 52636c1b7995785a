// The little of CoreFoundation an audio server plug-in and its server trade:
// reference-counted immutable strings (UTF-8), UUIDs and opaque allocators and
// dictionaries. Objects are retained once by their creator and freed by the
// last CFRelease, as on macOS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct CFUUIDBytes {
  std::uint8_t byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  std::uint8_t byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

struct OpaqueCFString;
struct OpaqueCFUUID;
struct OpaqueCFAllocator;
struct OpaqueCFDictionary;
using CFStringRef = const OpaqueCFString*;
using CFUUIDRef = const OpaqueCFUUID*;
using CFAllocatorRef = const OpaqueCFAllocator*;
using CFDictionaryRef = const OpaqueCFDictionary*;
using CFTypeRef = const void*;
using CFStringEncoding = std::uint32_t;
using CFIndex = long;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100U;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

extern "C" {
// Null when the bytes are not valid UTF-8 or the encoding is not UTF-8.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
// A new UUID object, owned by the caller.
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator, CFUUIDBytes bytes);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
// Two strings with the same text, or two UUIDs with the same bytes.
bool CFEqual(CFTypeRef a, CFTypeRef b);
CFIndex CFGetRetainCount(CFTypeRef object);
// Objects created and not yet freed, across the process.
long CFLiveObjectCount();
}

namespace platform::mac::coreaudio {

// The text of a string object (no copy), empty for null.
std::string_view cf_string_text(CFStringRef string) noexcept;

}  // namespace platform::mac::coreaudio
