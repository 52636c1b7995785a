// The audio server plug-in behind "Tavric Desktop Microphone": one device with
// an input stream that returns what is played into its output stream. A
// process-wide singleton in static storage; the audio server reaches it only
// through the driver table that the exported factory hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/mac/coreaudio/audio_server_plugin.h"

namespace tavric_virtual_mic {

// Object ids.
inline constexpr AudioObjectID PLUGIN_ID = 1;
inline constexpr AudioObjectID BOX_ID = 2;
inline constexpr AudioObjectID DEVICE_ID = 3;
inline constexpr AudioObjectID INPUT_STREAM_ID = 4;
inline constexpr AudioObjectID OUTPUT_STREAM_ID = 5;

inline constexpr char DEVICE_UID[] = "TavricDesktopMicrophone_UID";

// Frames of the zero time stamp period, answered for 'ring' too.
inline constexpr UInt32 ZERO_PERIOD_FRAMES = 12'288;

struct State {
  AudioServerPlugInHostRef host = nullptr;
  std::atomic<std::uint64_t> anchor_host_time;
  std::atomic<std::uint64_t> sequence{2};
  std::atomic<std::uint32_t> io_clients{0};
  std::atomic<std::uint32_t> reference_count{1};
  std::atomic<bool> running{false};
};

// Created on first use, lives for the process.
State& state();

// "TAVRICMIC: <message>" to the system log at LOG_WARNING; a message holding a
// NUL is dropped.
void dbg(std::string_view message);

// The factory's answer: the driver reference for the plug-in type, else null.
void* create_driver(CFUUIDRef requested_type);

// The IO entries of the driver table.
OSStatus start_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
OSStatus stop_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
OSStatus get_zero_time_stamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                             Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
OSStatus will_do_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client, UInt32 operation,
                    Boolean* out_will_do, Boolean* out_in_place);
OSStatus end_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client, UInt32 operation, UInt32 frames,
                const AudioServerPlugInIOCycleInfo* cycle);
OSStatus do_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream, UInt32 client,
                         UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer,
                         void* secondary_buffer);

}  // namespace tavric_virtual_mic
