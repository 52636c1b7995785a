// Compression sessions in the shape the host's encoder code expects of
// VideoToolbox, producing real H.264 (libx264) and HEVC (libx265).
//
// A session is created for a codec and size with encoder-selection options and
// an output callback; properties are set and read back by key; frames are
// submitted with optional per-frame options and an opaque word that comes back
// with the frame's output. Every output is delivered on the session's own
// thread ("vt-output"), possibly while the next frame is being submitted.
// `complete_frames` returns once every frame submitted before it has been
// delivered; `invalidate` does the same, then stops the thread; after it no
// callback comes.
//
// Output samples look like the real ones: NAL units with 4-byte big-endian
// length prefixes, the parameter sets in a format description readable by
// index (H.264: SPS at 0, PPS at 1; HEVC: VPS 0, SPS 1, PPS 2), and
// attachments saying whether the sample is a sync sample and which
// long-term-reference token it asks to have acknowledged.
//
// Tests script failures through `testing::set_faults`; see the bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/mac/corevideo/pixel_buffer.h"
#include "platform/mac/corevideo/sample_buffer.h"

namespace platform::mac::videotoolbox {

using OSStatus = std::int32_t;

inline constexpr OSStatus kNoErr = 0;
inline constexpr OSStatus kErrPropertyNotSupported = -12900;
inline constexpr OSStatus kErrParameter = -12902;
inline constexpr OSStatus kErrInvalidSession = -12903;
inline constexpr OSStatus kErrAllocationFailed = -12904;
inline constexpr OSStatus kErrCouldNotFindVideoEncoder = -12908;
inline constexpr OSStatus kErrVideoEncoderMalfunction = -12911;
inline constexpr OSStatus kErrParameterSetIndex = -12710;

enum class Codec : std::uint32_t {
  H264 = 0x61766331,  // 'avc1'
  Hevc = 0x68766331,  // 'hvc1'
};

struct EncoderSpecification {
  bool enable_hardware_accelerated_encoder = false;
  bool require_hardware_accelerated_encoder = false;
  bool enable_low_latency_rate_control = false;
};

enum class Property : std::uint8_t {
  RealTime,
  AllowFrameReordering,
  ProfileLevel,
  AverageBitRate,
  ExpectedFrameRate,
  MaxKeyFrameInterval,
  EnableLTR,
  MaxFrameDelayCount,
  MaxAllowedFrameQP,
  DataRateLimits,
  UsingHardwareAcceleratedVideoEncoder,
};

const char* property_name(Property p) noexcept;

inline constexpr const char* kProfileLevelH264HighAuto = "H264_High_AutoLevel";
inline constexpr const char* kProfileLevelHevcMainAuto = "HEVC_Main_AutoLevel";

// A number as a typed CoreFoundation number holds it.
using Number = std::variant<std::int32_t, std::int64_t, double>;
// A property value: a boolean, a 32-bit number, a text constant or an array of numbers.
using PropertyValue = std::variant<bool, std::int32_t, std::string, std::vector<Number>>;

// Per-frame options; a null pointer means none.
struct FrameOptions {
  bool force_key_frame = false;
  bool force_ltr_refresh = false;
  std::optional<std::vector<std::int64_t>> acknowledged_ltr_tokens;
};

// Encode info flags.
using InfoFlags = std::uint32_t;
inline constexpr InfoFlags kInfoAsynchronous = 1u << 0;
inline constexpr InfoFlags kInfoFrameDropped = 1u << 1;

using corevideo::Time;

struct FormatDescription {
  Codec codec = Codec::H264;
  std::vector<std::vector<std::uint8_t>> parameter_sets;
};

// Reads parameter set `index`; `*count` (when given) receives how many there are.
// An index past the end fails with kErrParameterSetIndex.
OSStatus parameter_set_at_index(const FormatDescription& desc, std::size_t index, const std::uint8_t** data,
                                std::size_t* size, std::size_t* count);

struct SampleAttachments {
  bool not_sync = false;
  std::optional<std::int64_t> require_ltr_acknowledgement_token;
};

struct EncodedSample {
  // Empty: the sample has no attachments.
  std::vector<SampleAttachments> attachments;
  std::shared_ptr<const FormatDescription> format;
  // Absent: the sample has no data buffer.
  std::optional<std::vector<std::uint8_t>> data;
  Time presentation_time;
  Time duration;
};

// Copies `length` bytes from `offset` of the sample's data.
OSStatus copy_data_bytes(const EncodedSample& sample, std::size_t offset, std::size_t length, std::uint8_t* out);

using OutputCallback = void (*)(void* output_refcon, std::uintptr_t source_frame_refcon, OSStatus status,
                                InfoFlags flags, const EncodedSample* sample);

class CompressionSession;
using SessionRef = CompressionSession*;

OSStatus create_compression_session(std::uint32_t width, std::uint32_t height, Codec codec,
                                    const EncoderSpecification& spec, OutputCallback callback, void* output_refcon,
                                    SessionRef* out);
OSStatus set_property(SessionRef session, Property key, const PropertyValue& value);
OSStatus copy_property(SessionRef session, Property key, std::optional<PropertyValue>* out);
OSStatus prepare_to_encode_frames(SessionRef session);
// `*flags_out` gets kInfoFrameDropped when the frame is dropped before encoding.
OSStatus encode_frame(SessionRef session, corevideo::PixelBufferRef image, Time pts, Time duration,
                      const FrameOptions* options, std::uintptr_t source_frame_refcon, InfoFlags* flags_out);
// Blocks until every frame submitted so far has been delivered.
OSStatus complete_frames(SessionRef session);
void invalidate(SessionRef session);
// Frees the session (invalidating it first when needed).
void release(SessionRef session);

// Pixel transfer: scales a BGRA buffer into another of any size.
class PixelTransferSession;
using TransferRef = PixelTransferSession*;
OSStatus create_pixel_transfer_session(TransferRef* out);
OSStatus transfer_image(TransferRef session, corevideo::PixelBufferRef source, corevideo::PixelBufferRef destination);
void invalidate(TransferRef session);
void release(TransferRef session);

namespace testing {

// Failures scripted for the sessions of this process. Frame numbers count the
// `encode_frame` calls of one session from 0.
struct Faults {
  std::optional<OSStatus> create_status;              // every create fails
  std::optional<OSStatus> low_latency_create_status;  // creates asking for low latency fail
  std::map<Property, OSStatus> refuse_set;
  std::map<Property, OSStatus> refuse_copy;
  std::optional<bool> using_hardware;  // value read back; default true
  std::optional<OSStatus> prepare_status;
  std::optional<OSStatus> transfer_create_status;
  std::optional<OSStatus> transfer_status;
  std::map<std::uint64_t, OSStatus> encode_status;    // encode_frame returns it
  std::set<std::uint64_t> drop_at_submit;             // dropped flag on submit, no callback
  std::map<std::uint64_t, OSStatus> callback_status;  // callback with an error and no sample
  std::set<std::uint64_t> drop_in_callback;           // callback with the dropped flag and no sample
  std::set<std::uint64_t> null_sample;                // callback with status 0 and no sample
  // Changes a sample just before it is delivered (frame number, sample).
  std::function<void(std::uint64_t, EncodedSample&)> mutate_sample;
  // When set, `create_status` and the per-frame faults above (from
  // `encode_status` on) apply only to sessions of this codec, so an HEVC
  // session can fail beside a working H.264 one.
  std::optional<Codec> only_codec;
};

void set_faults(Faults faults);
void clear_faults();

struct PropertyWrite {
  Property key;
  PropertyValue value;
};

struct SubmittedFrame {
  std::uint64_t number = 0;
  std::optional<FrameOptions> options;
};

// How many of its latest submissions a session keeps for `submitted_frames`:
// a session lives as long as its viewer, so a record of every frame would
// grow by one entry a frame for hours.
inline constexpr std::size_t kSubmittedFramesKept = 256;

// What a live session has been asked, for assertions: every property write,
// and the latest `kSubmittedFramesKept` submissions, oldest first.
std::vector<PropertyWrite> property_writes(SessionRef session);
std::vector<SubmittedFrame> submitted_frames(SessionRef session);
std::optional<EncoderSpecification> created_with(SessionRef session);
bool prepared(SessionRef session);
bool invalidated(SessionRef session);
std::uint64_t live_sessions() noexcept;

// The name of the thread `session` was last released on (sessions must
// never be destroyed on the capture queue); none while it lives.
std::optional<std::string> released_on(SessionRef session);
}  // namespace testing

}  // namespace platform::mac::videotoolbox
