// The AudioServerPlugIn driver interface in the shape an audio server plug-in
// sees it: the base types, the property address, the stream formats, the IO
// cycle info and the 23-slot COM-style driver table, with the four-character
// codes and status codes the plug-in answers with. Plain C layouts, so a
// plug-in loaded with dlopen and the server that loads it agree on them.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/mac/coreaudio/core_foundation.h"

using UInt8 = std::uint8_t;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using SInt32 = std::int32_t;
using Float64 = double;
using Boolean = unsigned char;
using OSStatus = std::int32_t;
using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using LPVOID = void*;
using REFIID = CFUUIDBytes;

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

// A four-character code, its first letter in the most significant byte.
constexpr UInt32 four_cc(const char (&code)[5]) noexcept {
  // The letters pass through unsigned char first; where char is signed, a byte from 0x80 up would
  // otherwise sign-extend over the letters above it. The array bound of 5 counts the NUL, so a
  // literal of another length does not compile. "glob" gives 0x676C6F62.
  return (static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24U) |
         (static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16U) |
         (static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8U) |
         static_cast<UInt32>(static_cast<unsigned char>(code[3]));
}

// The three fields name a property together: a lookup that compared the selector alone would
// answer for the wrong scope or element.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// Both ends belong to the range, so one fixed rate is written as equal ends, such as 48000 to
// 48000.
struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

// For packed, interleaved linear PCM a packet is one frame, so mBytesPerPacket equals
// mBytesPerFrame, which is mChannelsPerFrame * mBitsPerChannel / 8. Two channels of 32-bit float
// give 2 * 32 / 8 = 8 bytes.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
// One 8-byte Float64 and eight 4-byte fields, mReserved included, make 8 + 32 = 40 bytes without
// hidden padding.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};
// The 40-byte format and two 8-byte bounds, 40 + 16.
static_assert(sizeof(AudioStreamRangedDescription) == 56);

// Takes 24 bytes: two 16-bit fields, three 32-bit ones, then four 16-bit ones, so the order of the
// fields leaves no gaps.
struct SMPTETime {
  std::int16_t mSubframes;
  std::int16_t mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  std::int16_t mHours;
  std::int16_t mMinutes;
  std::int16_t mSeconds;
  std::int16_t mFrames;
};

struct AudioTimeStamp {
  Float64 mSampleTime;
  // Counted in ticks of the host clock, which become nanoseconds only through the timebase, as
  // ticks * numer / denom. With 125/3, 24 ticks are 1000 ns.
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  // Tells which of the time fields hold a value, so its bits are checked before a field is used.
  UInt32 mFlags;
  UInt32 mReserved;
};

struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  // Four bytes of padding follow, because AudioTimeStamp needs 8-byte alignment.
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  // The host clock's tick rate divided by the sample rate: 24,000,000 ticks a second at 48000 Hz
  // give 500 ticks per frame.
  Float64 mMainHostTicksPerFrame;
  Float64 mDeviceHostTicksPerFrame;
};

struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  // Under CoreFoundation's usual ownership rule, a plug-in that keeps this string past the call
  // retains it and later releases it.
  CFStringRef mBundleID;
};

// The server's side of the conversation; this stand-in's server offers nothing
// through it, and the plug-in never calls it.
struct AudioServerPlugInHostInterface {
  void* reserved;
};
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// Declared ahead of its body because the slots take a reference to the very table that holds them.
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// The order and signatures of the slots are the binary contract: a caller finds a function by its
// offset, so a slot inserted, removed or swapped sends calls to the wrong function. The reference
// points to a pointer to this table, so a call reads (*driver)->StartIO(driver, device, client).
struct AudioServerPlugInDriverInterface {
  void* _reserved;
  // By COM's rules a successful query also hands over a reference, which the caller gives back
  // with Release. The uuid arrives by value, since REFIID is plain CFUUIDBytes here.
  HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* out_interface);
  ULONG (*AddRef)(void* driver);
  ULONG (*Release)(void* driver);
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                           const AudioServerPlugInClientInfo* client, AudioObjectID* out_device);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              const AudioServerPlugInClientInfo* client);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 const AudioServerPlugInClientInfo* client);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64 action,
                                               void* info);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64 action,
                                             void* info);
  // Returns a Boolean and no status, so an unknown object can only be answered as false.
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                 const AudioObjectPropertyAddress* address, Boolean* out_settable);
  // Sizes are in bytes. A caller asks here first, makes room, and passes that room to
  // GetPropertyData as data_size; a list of three AudioObjectIDs needs 3 * 4 = 12.
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                  const void* qualifier, UInt32* out_size);
  // data_size is the room at out_data and out_size the bytes written there, which may be fewer.
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                              UInt32 data_size, UInt32* out_size, void* out_data);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                              UInt32 data_size, const void* data);
  // Several clients can run one device at once, so the device keeps running from the first StartIO
  // until the last matching StopIO.
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
  // The sample time and the host time describe the same instant, so they must be taken as a pair.
  // A changed seed tells the server that the earlier pairs no longer belong to this timeline.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                               Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                UInt32 operation, Boolean* out_will_do, Boolean* out_in_place);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client, UInt32 operation,
                               UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
  // Names a stream as well as the device, unlike the begin and end slots that bracket it in a
  // cycle.
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                            UInt32 client, UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                            void* main_buffer, void* secondary_buffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client, UInt32 operation,
                             UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
};

// The factory a plug-in bundle exports: allocator and requested type in, the
// driver reference (or null) out.
using CFPlugInFactoryFunction = void* (*)(CFAllocatorRef allocator, CFUUIDRef requested_type);

// The plug-in type and driver interface, and COM's IUnknown.
inline constexpr CFUUIDBytes kAudioServerPlugInTypeUUIDBytes = {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                                                0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
// The interface asked for through QueryInterface, whereas the type UUID above is what the factory
// is asked for.
inline constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUIDBytes = {
    0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};
// CFUUIDBytes has no equality operator; its sixteen single bytes leave no padding, so memcmp
// compares two of them correctly.
inline constexpr CFUUIDBytes IUnknownUUIDBytes = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// The top bit is set, so the signed HRESULT is negative, which is how COM marks a failure.
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004U);

inline constexpr OSStatus kAudioHardwareNoError = 0;
// The letters are below 0x80, so the code stays positive in a signed OSStatus: "!obj" is
// 0x216F626A. Callers must compare with kAudioHardwareNoError, as a test for a negative value
// would miss it.
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(four_cc("!obj"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(four_cc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(four_cc("!siz"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(four_cc("nope"));

inline constexpr AudioObjectID kAudioObjectUnknown = 0;

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = four_cc("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = four_cc("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = four_cc("outp");
// Element 0 addresses the object as a whole; channels are numbered from 1.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

inline constexpr AudioClassID kAudioObjectClassID = four_cc("aobj");
inline constexpr AudioClassID kAudioPlugInClassID = four_cc("aplg");
inline constexpr AudioClassID kAudioBoxClassID = four_cc("abox");
inline constexpr AudioClassID kAudioDeviceClassID = four_cc("adev");
inline constexpr AudioClassID kAudioStreamClassID = four_cc("astr");

inline constexpr UInt32 kAudioFormatLinearPCM = four_cc("lpcm");
// Format flags are single bits to be combined: packed float samples carry 1 | 8 = 9.
inline constexpr UInt32 kAudioFormatFlagIsFloat = 1U;
inline constexpr UInt32 kAudioFormatFlagIsPacked = 8U;
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = four_cc("virt");
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = four_cc("micr");

// Passed as the operation argument of the IO slots: one brings the device's input in, the other
// hands it the mixed output.
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = four_cc("read");
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = four_cc("writ");
