// Audio packets of a native session admitted into its Work one at a time.
// The congestion controller installs an audio allocation into the Work; the
// audio writer reserves each packet's IP bytes and gets a packet holding them
// plus a shared `Permit`, and the packet is written only while the permit is
// current. At most one permit is outstanding per Work.
//
//   auto [packet, permit] = *audio::reserve_audio(work, 180, *audio::audio_geometry(work));
//   if (permit->current()) write(packet);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "host/media/ladder_alloc/network/allocation.h"
#include "host/media/native_source_work/ledger.h"

namespace tavric_host::native_source_work::audio {

// The session's audio control as the allocation's settings fence sees it.
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  virtual std::uint64_t settings_generation() const = 0;
};

// The negotiated audio packet geometry: `words` are the RTP header size and
// the two per-packet overheads (bytes), `word` the SSRC, `bytes` the payload
// type and the transport-wide sequence extension id.
struct Geometry {
  std::uint64_t words[3] = {0, 0, 0};
  std::uint32_t word = 0;
  std::uint8_t bytes[2] = {0, 0};

  std::uint64_t header_size() const noexcept { return words[0]; }
  std::uint64_t first_overhead() const noexcept { return words[1]; }
  std::uint64_t second_overhead() const noexcept { return words[2]; }
  std::uint32_t ssrc() const noexcept { return word; }
  std::uint8_t payload_type() const noexcept { return bytes[0]; }
  std::uint8_t twcc_id() const noexcept { return bytes[1]; }
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

struct Allocation {
  ladder_alloc::network::NativeAudioAllowance allowance;
  std::weak_ptr<const SettingsSource> control;
  std::uint64_t settings_generation = 0;
  Geometry geometry;
  std::uint64_t demand_bps = 0;
  std::uint64_t ceiling_bps = 0;
  std::uint16_t max_audio_packet_bytes = 0;

  // Fence, flags, window and rates all hold at `t`.
  bool current(Instant t) const;
};

class Permit {
 public:
  Permit(Allocation allocation, Work work, std::uint64_t serial, std::uint64_t bytes)
      : allocation_(std::move(allocation)), work_(std::move(work)), serial_(serial), bytes_(bytes) {}
  ~Permit();
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

  std::uint64_t serial() const noexcept { return serial_; }
  // Still the Work's outstanding permit under an allocation like its own.
  bool current() const;

 private:
  Allocation allocation_;
  Work work_;
  std::uint64_t serial_;
  std::uint64_t bytes_;
};

// Installs (or clears) the Work's audio allocation; an outstanding permit
// stays.
void set_audio_allocation(const Work& work, std::optional<Allocation> allocation);
// None when the Work is closed or has no audio allocation.
std::optional<Geometry> audio_geometry(const Work& work);
std::optional<std::pair<Packet, std::shared_ptr<Permit>>> reserve_audio(const Work& work, std::uint64_t bytes,
                                                                        const Geometry& geometry);

}  // namespace tavric_host::native_source_work::audio
