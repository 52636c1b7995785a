#include "tavric-virtual-mic/driver.h"

#include <syslog.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/mac/coreaudio/darwin.h"

namespace tavric_virtual_mic {
namespace {

namespace darwin = platform::mac::darwin;

constexpr UInt32 sel(const char (&code)[5]) noexcept { return four_cc(code); }

constexpr AudioStreamBasicDescription STREAM_FORMAT{
    48'000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
constexpr AudioStreamRangedDescription RANGED_FORMAT{STREAM_FORMAT, {48'000.0, 48'000.0}};

constexpr char MANUFACTURER[] = "Tavric";
constexpr char NAME[] = "Tavric Desktop Microphone";
constexpr char BOX_UID[] = "TavricDesktopMicrophoneBox_UID";

HRESULT query_interface(void* driver, REFIID uuid, LPVOID* out_interface);
ULONG add_ref(void* driver);
ULONG release(void* driver);
OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus create_device(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                       const AudioServerPlugInClientInfo* client, AudioObjectID* out_device);
OSStatus destroy_device(AudioServerPlugInDriverRef driver, AudioObjectID device);
OSStatus add_device_client(AudioServerPlugInDriverRef driver, AudioObjectID device,
                           const AudioServerPlugInClientInfo* client);
OSStatus abort_config_change(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64 action, void* info);
Boolean has_property(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                     const AudioObjectPropertyAddress* address);
OSStatus is_property_settable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address, Boolean* out_settable);
OSStatus get_property_size(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                           UInt32* out_size);
OSStatus get_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                           UInt32 data_size, UInt32* out_size, void* out_data);
OSStatus set_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                           UInt32 data_size, const void* data);

AudioServerPlugInDriverInterface DRIVER_INTERFACE{
    nullptr,
    query_interface,
    add_ref,
    release,
    initialize,
    create_device,
    destroy_device,
    add_device_client,
    add_device_client,
    abort_config_change,
    abort_config_change,
    has_property,
    is_property_settable,
    get_property_size,
    get_property_data,
    set_property_data,
    start_io,
    stop_io,
    get_zero_time_stamp,
    will_do_io,
    end_io,
    do_io_operation,
    end_io,
};

AudioServerPlugInDriverInterface* G_INSTANCE = &DRIVER_INTERFACE;

AudioServerPlugInDriverRef driver_ref() noexcept { return &G_INSTANCE; }

bool same_uuid(const CFUUIDBytes& a, const CFUUIDBytes& b) noexcept {
  return std::memcmp(&a, &b, sizeof(CFUUIDBytes)) == 0;
}

// A new CFString the caller owns.
CFStringRef cfstr(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) std::abort();
  const std::string copy(text);
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, copy.c_str(), kCFStringEncodingUTF8);
  if (s == nullptr) std::abort();
  return s;
}

// The selector's four bytes as text, bytes that are not UTF-8 replaced.
std::string selector_text(UInt32 selector) {
  const std::array<unsigned char, 4> b{
      static_cast<unsigned char>(selector >> 24U), static_cast<unsigned char>(selector >> 16U),
      static_cast<unsigned char>(selector >> 8U), static_cast<unsigned char>(selector)};
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    const unsigned char c = b[i];
    std::size_t len = 0;
    UInt32 cp = 0;
    if (c < 0x80U) {
      out.push_back(static_cast<char>(c));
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
    }
    bool ok = len != 0 && i + len <= b.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (b[i + k] & 0xC0U) == 0x80U;
      cp = (cp << 6U) | (b[i + k] & 0x3FU);
    }
    ok = ok && !((len == 2 && cp < 0x80U) || (len == 3 && cp < 0x800U) || (len == 4 && cp < 0x10000U) ||
                 cp > 0x10FFFFU || (cp >= 0xD800U && cp <= 0xDFFFU));
    if (ok) {
      out.append(reinterpret_cast<const char*>(&b[i]), len);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The one property table: whether (object, selector, scope) exists and its
// data size. The element is never consulted.
std::optional<UInt32> property_size(AudioObjectID object, UInt32 selector, UInt32 scope) {
  if (selector == sel("bcls") || selector == sel("clas") || selector == sel("stdv")) return 4;
  switch (object) {
    case PLUGIN_ID:
      switch (selector) {
        case sel("box#"):
        case sel("dev#"):
        case sel("uidd"): return 4;
        case sel("lmak"):
        case sel("lnam"):
        case sel("ownd"): return 8;
        default: return std::nullopt;
      }
    case BOX_ID:
      switch (selector) {
        case sel("bdv#"):
        case sel("bxon"): return 4;
        case sel("buid"):
        case sel("lmak"):
        case sel("lnam"): return 8;
        case sel("ownd"): return 0;
        default: return std::nullopt;
      }
    case DEVICE_ID:
      switch (selector) {
        case sel("akin"):
        case sel("clkd"):
        case sel("dflt"):
        case sel("goin"):
        case sel("hidn"):
        case sel("livn"):
        case sel("ltnc"):
        case sel("ring"):
        case sel("saft"):
        case sel("sflt"):
        case sel("tran"): return 4;
        case sel("ctrl"): return 0;
        case sel("lmak"):
        case sel("lnam"):
        case sel("muid"):
        case sel("nsrt"):
        case sel("uid "): return 8;
        case sel("nsr#"): return 16;
        case sel("ownd"):
        case sel("stm#"):
          return (scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput) ? 4 : 8;
        default: return std::nullopt;
      }
    case INPUT_STREAM_ID:
    case OUTPUT_STREAM_ID:
      switch (selector) {
        case sel("ltnc"):
        case sel("sact"):
        case sel("schn"):
        case sel("sdir"):
        case sel("term"): return 4;
        case sel("ownd"): return 0;
        case sel("pft "):
        case sel("sfmt"): return sizeof(AudioStreamBasicDescription);
        case sel("pfta"):
        case sel("sfma"): return sizeof(AudioStreamRangedDescription);
        default: return std::nullopt;
      }
    default: return std::nullopt;
  }
}

AudioClassID class_of(AudioObjectID object) {
  switch (object) {
    case PLUGIN_ID: return kAudioPlugInClassID;
    case BOX_ID: return kAudioBoxClassID;
    case DEVICE_ID: return kAudioDeviceClassID;
    default: return kAudioStreamClassID;
  }
}

AudioObjectID owner_of(AudioObjectID object) {
  switch (object) {
    case PLUGIN_ID: return kAudioObjectUnknown;
    case BOX_ID:
    case DEVICE_ID: return PLUGIN_ID;
    default: return DEVICE_ID;
  }
}

// The device a UID names: only this plug-in's own device, never a stranger's.
AudioObjectID device_for_uid(UInt32 qualifier_size, const void* qualifier) {
  if (qualifier == nullptr || qualifier_size < sizeof(CFStringRef)) return kAudioObjectUnknown;
  CFStringRef uid = nullptr;
  std::memcpy(&uid, qualifier,
              sizeof uid);  // NOLINT(bugprone-sizeof-expression): the qualifier holds a CFString reference
  return platform::mac::coreaudio::cf_string_text(uid) == DEVICE_UID ? DEVICE_ID : kAudioObjectUnknown;
}

template <typename T>
void put(void* out, const T& value) {
  std::memcpy(out, &value,
              sizeof value);  // NOLINT(bugprone-sizeof-expression): the value, a CFString reference among others
}

void put_ids(void* out, std::initializer_list<UInt32> ids) {
  auto* p = static_cast<unsigned char*>(out);
  for (const UInt32 id : ids) {
    std::memcpy(p, &id, sizeof id);
    p += sizeof id;
  }
}

void put_string(void* out, std::string_view text) { put(out, cfstr(text)); }

// The value of a known property into `out`, which holds its table size.
void write_value(AudioObjectID object, UInt32 selector, UInt32 scope, UInt32 qualifier_size, const void* qualifier,
                 void* out) {
  switch (selector) {
    case sel("bcls"): return put(out, kAudioObjectClassID);
    case sel("clas"): return put(out, class_of(object));
    case sel("stdv"): return put(out, owner_of(object));
    case sel("lmak"): return put_string(out, MANUFACTURER);
    case sel("lnam"): return put_string(out, NAME);
    default: break;
  }
  switch (object) {
    case PLUGIN_ID:
      switch (selector) {
        case sel("box#"): return put_ids(out, {BOX_ID});
        case sel("dev#"): return put_ids(out, {DEVICE_ID});
        case sel("ownd"): return put_ids(out, {BOX_ID, DEVICE_ID});
        case sel("uidd"): return put(out, device_for_uid(qualifier_size, qualifier));
        default: return;
      }
    case BOX_ID:
      switch (selector) {
        case sel("bdv#"): return put_ids(out, {DEVICE_ID});
        case sel("buid"): return put_string(out, BOX_UID);
        case sel("bxon"): return put(out, UInt32{1});
        default: return;
      }
    case DEVICE_ID:
      switch (selector) {
        case sel("akin"): return put_ids(out, {DEVICE_ID});
        case sel("dflt"):
        case sel("livn"):
        case sel("sflt"): return put(out, UInt32{1});
        case sel("clkd"):
        case sel("hidn"):
        case sel("ltnc"):
        case sel("saft"): return put(out, UInt32{0});
        case sel("goin"): return put(out, UInt32{state().running.load(std::memory_order_relaxed) ? 1U : 0U});
        case sel("muid"):
        case sel("uid "): return put_string(out, DEVICE_UID);
        case sel("nsr#"): return put(out, AudioValueRange{48'000.0, 48'000.0});
        case sel("nsrt"): return put(out, Float64{48'000.0});
        case sel("ownd"):
        case sel("stm#"):
          if (scope == kAudioObjectPropertyScopeInput) return put_ids(out, {INPUT_STREAM_ID});
          if (scope == kAudioObjectPropertyScopeOutput) return put_ids(out, {OUTPUT_STREAM_ID});
          return put_ids(out, {INPUT_STREAM_ID, OUTPUT_STREAM_ID});
        case sel("ring"): return put(out, ZERO_PERIOD_FRAMES);
        case sel("tran"): return put(out, kAudioDeviceTransportTypeVirtual);
        default: return;
      }
    default:  // the streams
      switch (selector) {
        case sel("ltnc"): return put(out, UInt32{0});
        case sel("pft "):
        case sel("sfmt"): return put(out, STREAM_FORMAT);
        case sel("pfta"):
        case sel("sfma"): return put(out, RANGED_FORMAT);
        case sel("sact"):
        case sel("schn"): return put(out, UInt32{1});
        case sel("sdir"): return put(out, UInt32{object == INPUT_STREAM_ID ? 1U : 0U});
        case sel("term"): return put(out, kAudioStreamTerminalTypeMicrophone);
        default: return;
      }
  }
}

HRESULT query_interface(void* /*driver*/, REFIID uuid, LPVOID* out_interface) {
  dbg("QueryInterface called");
  if (!same_uuid(uuid, kAudioServerPlugInDriverInterfaceUUIDBytes) && !same_uuid(uuid, IUnknownUUIDBytes)) {
    return E_NOINTERFACE;
  }
  state().reference_count.fetch_add(1, std::memory_order_relaxed);
  if (out_interface != nullptr) *out_interface = driver_ref();
  return 0;
}

ULONG add_ref(void* /*driver*/) { return state().reference_count.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG release(void* /*driver*/) {
  auto& count = state().reference_count;
  std::uint32_t now = count.load(std::memory_order_relaxed);
  while (now != 0 && !count.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
  return now == 0 ? 0 : now - 1;
}

OSStatus initialize(AudioServerPlugInDriverRef /*driver*/, AudioServerPlugInHostRef host) {
  dbg("Initialize called");
  state().host = host;
  return 0;
}

OSStatus create_device(AudioServerPlugInDriverRef /*driver*/, CFDictionaryRef /*description*/,
                       const AudioServerPlugInClientInfo* /*client*/, AudioObjectID* /*out_device*/) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus destroy_device(AudioServerPlugInDriverRef /*driver*/, AudioObjectID /*device*/) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus add_device_client(AudioServerPlugInDriverRef /*driver*/, AudioObjectID /*device*/,
                           const AudioServerPlugInClientInfo* /*client*/) {
  return 0;
}

OSStatus abort_config_change(AudioServerPlugInDriverRef /*driver*/, AudioObjectID /*device*/, UInt64 /*action*/,
                             void* /*info*/) {
  return 0;
}

Boolean has_property(AudioServerPlugInDriverRef /*driver*/, AudioObjectID object, pid_t /*client*/,
                     const AudioObjectPropertyAddress* address) {
  if (address == nullptr) return 0;
  return property_size(object, address->mSelector, address->mScope).has_value() ? 1 : 0;
}

OSStatus is_property_settable(AudioServerPlugInDriverRef /*driver*/, AudioObjectID object, pid_t /*client*/,
                              const AudioObjectPropertyAddress* address, Boolean* out_settable) {
  if (address == nullptr || out_settable == nullptr) return kAudioHardwareBadObjectError;
  if (!property_size(object, address->mSelector, address->mScope)) return kAudioHardwareUnknownPropertyError;
  *out_settable = 0;
  return 0;
}

OSStatus get_property_size(AudioServerPlugInDriverRef /*driver*/, AudioObjectID object, pid_t /*client*/,
                           const AudioObjectPropertyAddress* address, UInt32 /*qualifier_size*/,
                           const void* /*qualifier*/, UInt32* out_size) {
  if (address == nullptr || out_size == nullptr) return kAudioHardwareBadObjectError;
  const auto size = property_size(object, address->mSelector, address->mScope);
  if (!size) return kAudioHardwareUnknownPropertyError;
  *out_size = *size;
  return 0;
}

OSStatus get_property_data(AudioServerPlugInDriverRef /*driver*/, AudioObjectID object, pid_t /*client*/,
                           const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                           UInt32 data_size, UInt32* out_size, void* out_data) {
  if (address == nullptr || out_size == nullptr) return kAudioHardwareBadObjectError;
  if (object == PLUGIN_ID || object == DEVICE_ID) {
    dbg("GetPropertyData obj=" + std::to_string(object) + " sel=" + selector_text(address->mSelector));
  }
  const auto size = property_size(object, address->mSelector, address->mScope);
  if (!size) return kAudioHardwareUnknownPropertyError;
  if (data_size < *size) return kAudioHardwareBadPropertySizeError;
  if (*size != 0 && out_data == nullptr) return kAudioHardwareBadObjectError;
  *out_size = *size;
  if (*size != 0) {
    write_value(object, address->mSelector, address->mScope, qualifier_size, qualifier, out_data);
  }
  return 0;
}

OSStatus set_property_data(AudioServerPlugInDriverRef /*driver*/, AudioObjectID /*object*/, pid_t /*client*/,
                           const AudioObjectPropertyAddress* /*address*/, UInt32 /*qualifier_size*/,
                           const void* /*qualifier*/, UInt32 /*data_size*/, const void* /*data*/) {
  return kAudioHardwareUnknownPropertyError;
}

}  // namespace

State& state() {
  static State* s = [] {
    auto* created = new State();  // lives for the process: the server never unloads a driver
    created->anchor_host_time.store(darwin::mach_absolute_time(), std::memory_order_release);
    return created;
  }();
  return *s;
}

void dbg(std::string_view message) {
  if (message.find('\0') != std::string_view::npos) return;
  const std::string line = "TAVRICMIC: " + std::string(message);
  darwin::syslog(LOG_WARNING, "%s", line.c_str());
}

void* create_driver(CFUUIDRef requested_type) {
  dbg("factory TavricMicDriver_Create called");
  if (requested_type == nullptr || !same_uuid(CFUUIDGetUUIDBytes(requested_type), kAudioServerPlugInTypeUUIDBytes)) {
    return nullptr;
  }
  return driver_ref();
}

}  // namespace tavric_virtual_mic
