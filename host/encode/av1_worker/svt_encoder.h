// One SVT-AV1 encoder (the library, libSvtAv1Enc), with
// the host's real-time, low-delay, constant-bitrate profile: no B-frames, no
// lookahead, scene-change detection off, no periodic keys unless asked. It
// converts BGRA-family frames to 8-bit 4:2:0 (scaling to the coded size when
// the frame differs) and returns each picture's packet as it comes out. A
// frame at the coded size whose damage is known may convert only its damaged
// regions over the previous picture (`Conversion`).
//
//   auto enc = SvtEncoder::create({.width = 1280, .height = 720, .bitrate_bps = 1'500'000, .fps = 30});
//   if (!enc) log(enc.error());
//   auto out = (*enc)->submit(frame, {.fid = 7, .src_gen = 1, .force_key = true});
//   for (const auto& p : *out) publish(p);   // p.key, p.fid, p.data (a temporal unit)
//   // later, when no new frame came within a frame interval:
//   if ((*enc)->holds_new_picture()) publish_all((*enc)->push_out({.fid = next_fid, .src_gen = 1}));
//
// An asked key on an encoder that has coded pictures opens a new encoder
// (the library refuses asked keys in this mode); its first picture is the
// key.
//
// Given the chain's key-frame recovery owner (`set_recovery_owner`), each
// picture asks it whether an open recovery episode of the owner's source
// waits for this capture: then the picture is a key and carries the
// episode's selection. Every picture is recorded in the encoder's receipts
// book under its own receipt id, and its packet takes back the recovery
// submission it serves (`SvtPacket::recovery`), which whoever publishes the
// unit settles; a picture that never comes out drops its submission.
//
//   enc->set_recovery_owner(owner, chain_generation);
//   auto out = enc->submit(frame, {.fid = 8, .src_gen = chain_generation});
//   for (auto& p : *out) if (p.recovery) p.recovery->output_kind_with_native_custody(sent && p.key, false, true);
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/policy/recovery_publication/receipts.h"
#include "media-core/frame/frame.h"

struct EbComponentType;
struct EbBufferHeaderType;
struct SwsContext;

namespace tavric_host::chain_facts {
class RecoveryOwner;
}  // namespace tavric_host::chain_facts

namespace tavric_host::av1_worker {

// The codecs parameter of every unit the encoder makes (main profile, level
// 5.1, main tier, 8 bit).
inline constexpr std::string_view kAv1CodecString = "av01.0.13M.08";

struct SvtEncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate_bps = 1'500'000;
  std::uint32_t fps = 30;
  // Encoder preset; real time needs 7 or more (lower values are raised).
  std::uint32_t preset = 10;
  // Frames between periodic keys; 0: none (keys only when asked).
  std::uint32_t key_interval = 0;
  // The chain ladder's top rung is in force: the top rung's minimum
  // quantiser (TAVRIC_SVT_TOP_MIN_QP) applies.
  bool top_rung = false;
  // How long `push_out` waits for the pictures the encoder still holds.
  std::chrono::milliseconds output_wait{2000};
  friend bool operator==(const SvtEncoderConfig&, const SvtEncoderConfig&) = default;
};

// Draws into a picture scaled to the coded size: its 8-bit luma plane (row
// stride, width, height) and the source frame's capture wall-clock µs.
using DownscaledMark = void (*)(std::span<std::uint8_t> luma, std::size_t stride, std::uint32_t width,
                                std::uint32_t height, std::uint64_t capture_us);

// What one submission carries through the encoder.
struct SvtPicture {
  std::uint32_t fid = 0;
  std::uint64_t src_gen = 0;
  bool force_key = false;
  // Sent again to push the picture before it out (see push_out).
  bool repeat = false;
  // Drawn once the frame is scaled to the coded size; a frame already at
  // that size is encoded untouched.
  DownscaledMark mark = nullptr;
};

// How much of a frame at the coded size is converted. Only its damaged
// regions (its own rectangles and `replaced`) are converted when partial
// conversion is allowed, the frame has rectangles, nothing it replaced had
// unknown damage, no key is asked for and the previous conversion was of a
// frame at the coded size in the same channel order; otherwise all of it.
struct Conversion {
  // Rectangles of the frames this one replaced before it was taken.
  std::span<const media_core::frame::DamageRect> replaced;
  bool damage_unknown = false;
  bool partial_allowed = false;
};

struct SvtPacket {
  std::vector<std::uint8_t> data;
  std::uint32_t fid = 0;
  std::uint64_t src_gen = 0;
  // Wall-clock µs of the source frame.
  std::uint64_t capture_us = 0;
  std::uint32_t qp = 0;
  bool key = false;
  // The picture was a repeat of the one before.
  bool repeat = false;
  // The recovery submission this picture serves, taken back from the
  // encoder's receipts book; dropping it unsettled gives it up.
  std::optional<recovery_publication::Submission> recovery;
};

// The submission that fails once the receipt ids of one encoder are used up.
inline constexpr std::string_view kReceiptsExhausted = "SVT recovery receipt identity exhausted";

class SvtEncoder {
 public:
  // The coded size is rounded down to even values; a size below 64 × 64 is
  // an error. `creation_lock` serialises the library's set-up and tear-down
  // among the encoders that share it (none: this encoder's own).
  static std::expected<std::unique_ptr<SvtEncoder>, std::string> create(
      const SvtEncoderConfig& config, std::shared_ptr<std::mutex> creation_lock = nullptr);
  ~SvtEncoder();
  SvtEncoder(const SvtEncoder&) = delete;
  SvtEncoder& operator=(const SvtEncoder&) = delete;

  const SvtEncoderConfig& config() const { return config_; }
  // The chain's recovery owner and the source generation it serves (none:
  // the caller's key decision alone decides).
  void set_recovery_owner(std::shared_ptr<chain_facts::RecoveryOwner> owner, std::uint64_t generation);
  // The receipts book's encoder identity, as the recovery owner knows it.
  std::uint64_t recovery_encoder() const noexcept { return receipts_.encoder_identity(); }
  // Encodes one frame and returns the packets ready so far, without
  // waiting. The library keeps the newest picture until another follows, so
  // this picture's packet normally comes with the next submission. A frame
  // whose pixels do not cover stride × height, or of no size, is refused.
  std::expected<std::vector<SvtPacket>, std::string> submit(const media_core::frame::Frame& frame,
                                                            const SvtPicture& picture, Conversion conversion = {});
  // The newest submitted picture has not come out yet.
  bool holds_new_picture() const { return held_new_; }
  // Pushes the held picture out by sending it again as `repeat` (an
  // unchanged picture, coded for a few bytes), waiting a bounded time for
  // the held one's packet; the repeat is then the one held. Nothing when no
  // new picture is held.
  std::expected<std::vector<SvtPacket>, std::string> push_out(const SvtPicture& repeat);
  // Ends the stream before the encoder is let go: the packets of every
  // picture still in flight. Nothing can be submitted afterwards.
  std::vector<SvtPacket> finish();

 private:
  SvtEncoder() = default;
  // Opens the library's encoder for `config_`.
  std::expected<void, std::string> open();
  // Ends the open encoder, moving what it still held to `out`.
  void close(std::vector<SvtPacket>& out);
  std::expected<void, std::string> convert(const media_core::frame::Frame& frame, bool key, Conversion conversion);
  // Moves every ready packet to `out`; false on an encoder error.
  bool drain(std::vector<SvtPacket>& out);
  // The key decision for `picture` and the recovery selection it serves.
  std::pair<bool, std::optional<recovery_publication::Selection>> decide_key(const SvtPicture& picture);
  // Sends the converted planes as `picture`, recorded in the receipts book
  // with `selection`.
  std::expected<void, std::string> send(const SvtPicture& picture, std::uint64_t capture_us,
                                        std::optional<recovery_publication::Selection> selection = std::nullopt);
  // A picture that will give no packet: its receipt is dropped.
  void drop_receipt(std::uint32_t receipt);
  // One packet from the library to `out` (when it has bytes); releases it.
  void take(EbBufferHeaderType* packet, std::vector<SvtPacket>& out);

  struct Pending {
    std::int64_t pts = 0;
    SvtPicture picture;
    std::uint64_t capture_us = 0;
    std::uint32_t receipt = 0;
  };

  SvtEncoderConfig config_;
  std::shared_ptr<std::mutex> creation_lock_;
  EbComponentType* handle_ = nullptr;
  SwsContext* sws_ = nullptr;
  // The picture being submitted, 8-bit 4:2:0 at the coded size.
  std::vector<std::uint8_t> luma_;
  std::vector<std::uint8_t> cb_;
  std::vector<std::uint8_t> cr_;
  // The planes hold a whole picture converted at the coded size, from a
  // frame in `last_order_`: a damage-limited conversion may go over it.
  bool primed_ = false;
  media_core::frame::ChannelOrder last_order_ = media_core::frame::ChannelOrder::Bgra;
  std::deque<Pending> pending_;
  std::int64_t next_pts_ = 0;
  // Pictures sent to the open encoder.
  std::uint64_t pictures_ = 0;
  bool held_new_ = false;
  // Recovery: the owner asked per picture, the generation it serves, the
  // book of submissions (used on the submitting thread only, which also
  // takes the packets out) and the last receipt id handed out.
  std::shared_ptr<chain_facts::RecoveryOwner> owner_;
  std::uint64_t owner_generation_ = 0;
  recovery_publication::Receipts receipts_;
  std::uint32_t receipt_counter_ = 0;
};

}  // namespace tavric_host::av1_worker
