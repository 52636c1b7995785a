// The platform-neutral core of the virtual microphone: viewers' microphone
// uplink datagrams (PCM or Opus) are decoded into one bounded queue of 48 kHz
// mono samples that the output stream pulls from its render callback.
//
//   MicCore core("scripted");
//   Capture c = core.begin_capture(output);           // the first switches the default input
//   core.push_packet(datagram, c.generation, c.capture, output);
//   std::size_t real = core.read(buffer);              // render callback: silence until primed
//   core.end_capture(output, c.capture);              // the last restores it, moves the generation on
//
// Rules:
// - Captures are counted; the first begin acquires the output (switches the
//   default input), the last end releases it, empties the queue, drops the
//   Opus decoder and advances the generation (never 0). A datagram of an
//   older generation is dropped, also when its samples were decoded already.
// - One viewer's microphone at a time: the first live capture owns the queue
//   and the others' datagrams are dropped (one info line per capture), since
//   interleaving two voices' blocks would garble both. When the owner ends
//   while others are live, the earliest of them takes over.
// - The queue holds at most 19,200 samples (400 ms); the oldest are
//   discarded and counted. The pull side waits for 2,880 samples (60 ms)
//   before playing and again after every underrun.
// - A poisoned lock is fatal ("mic refs poisoned", ...) except on the render
//   callback's pull, which plays silence.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/poison_mutex.h"

namespace tavric_host::mic_core {

inline constexpr std::uint8_t MIC_MARKER = 0xA1;
inline constexpr std::uint8_t KIND_PCM = 1;
inline constexpr std::uint8_t KIND_OPUS = 2;
inline constexpr std::size_t HEADER_BYTES = 18;
inline constexpr std::size_t QUEUE_CAP = 19'200;        // 400 ms at 48 kHz
inline constexpr std::size_t PRIME_SAMPLES = 2'880;     // 60 ms
inline constexpr std::size_t OPUS_MAX_SAMPLES = 5'760;  // 120 ms
inline constexpr std::size_t MAX_OPUS_DATAGRAM = 1'518;
inline constexpr std::size_t MAX_PCM_PAYLOAD = 4'096;
inline constexpr std::uint32_t SAMPLE_RATE = 48'000;

// The output device the queue plays into.
class MicOutput {
 public:
  virtual ~MicOutput() = default;
  // A first capture reference appeared.
  virtual void acquire() = 0;
  // The last capture reference went.
  virtual void release() = 0;
  // Whether the output stream is playing.
  virtual bool live() = 0;
};

// One begun capture: the generation it belongs to and its own number (never
// 0, never reused in the process), which its datagrams carry.
struct Capture {
  std::uint64_t generation = 0;
  std::uint64_t capture = 0;
};

// The sample queue: a ring of QUEUE_CAP samples, so neither side allocates
// once it is made; appending past the cap discards the oldest.
class SampleRing {
 public:
  SampleRing() : buf_(QUEUE_CAP, 0) {}
  std::size_t size() const noexcept { return size_; }
  // Appends `samples`; answers how many old (or leading new) samples were discarded.
  std::size_t append(std::span<const std::int16_t> samples) noexcept;
  // Moves up to `out.size()` oldest samples into `out`; answers how many.
  std::size_t take(std::span<std::int16_t> out) noexcept;
  void clear() noexcept { head_ = size_ = 0; }

 private:
  std::vector<std::int16_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The bounded queue and what guards it, under "mic state".
struct SinkState {
  struct Enqueued {
    bool accepted = false;
    std::size_t discarded = 0;
  };
  // Appends when `generation` and `owner` are still current, then cuts the
  // queue back to the cap, oldest first.
  Enqueued enqueue(std::uint64_t generation, std::uint64_t capture, std::span<const std::int16_t> samples);

  SampleRing queue;
  std::uint64_t generation = 1;
  bool primed = false;
  // The capture whose datagrams fill the queue; 0: none live.
  std::uint64_t owner = 0;
  // The owner's last sequence number, when one was seen.
  std::uint32_t last_seq = 0;
  bool seq_seen = false;
};

struct MicCounters {
  std::uint64_t packets = 0;
  std::uint64_t samples_in = 0;
  std::uint64_t drops = 0;
  std::uint64_t seq_gaps = 0;
  std::uint64_t underruns = 0;
};

class MicCore {
 public:
  // `backend` labels the output backend in the periodic log line.
  explicit MicCore(std::string backend);
  ~MicCore();
  MicCore(const MicCore&) = delete;
  MicCore& operator=(const MicCore&) = delete;

  Capture begin_capture(MicOutput& output);
  // Ends `capture`; unknown or already ended captures change nothing.
  void end_capture(MicOutput& output, std::uint64_t capture);
  // One uplink datagram of `capture` (begun in `generation`); every refusal is
  // silent apart from the ownership line.
  void push_packet(std::span<const std::uint8_t> datagram, std::uint64_t generation, std::uint64_t capture,
                   MicOutput& output);
  // Fills `out` from the queue; answers how many samples are real (the rest
  // is silence).
  std::size_t read(std::span<std::int16_t> out) noexcept;
  // One Opus packet decoded (48 kHz mono), or nothing on failure.
  std::vector<std::int16_t> decode_opus(std::span<const std::uint8_t> payload);

  MicCounters counters() const noexcept;
  std::uint64_t generation();
  std::size_t queued();
  bool has_decoder();

 private:
  struct Decoder;
  void advance_generation();
  // The sequence check, under "mic state": false drops the datagram.
  bool track_sequence(SinkState& state, std::uint32_t seq);
  void note_accepted(std::size_t samples, std::size_t discarded, std::uint8_t kind, MicOutput& output);
  void note_not_owner(std::uint64_t capture);

  struct Refs {
    std::int32_t refs = 0;
    // Live captures in the order they began.
    std::vector<std::uint64_t> live;
  };
  platform::runtime::PoisonMutex<Refs> refs_;
  platform::runtime::PoisonMutex<SinkState> state_;
  platform::runtime::PoisonMutex<std::unique_ptr<Decoder>> decoder_;
  std::atomic<std::uint64_t> next_capture_{1};
  std::atomic<std::uint64_t> refused_logged_{0};
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::uint64_t> samples_in_{0};
  std::atomic<std::uint64_t> drops_{0};
  std::atomic<std::uint64_t> seq_gaps_{0};
  std::atomic<std::uint64_t> underruns_{0};
  std::string backend_;
};

// The output stream's pull side: linear interpolation from the 48 kHz queue
// to the device's rate, one value copied to every channel of a frame.
class PullResampler {
 public:
  explicit PullResampler(double device_rate) : step_(static_cast<double>(SAMPLE_RATE) / device_rate) {}

  // Fills `out` (interleaved, `channels` per frame) reading through `core`;
  // `scratch` grows with zeros as needed and never shrinks.
  void render(std::span<float> out, std::size_t channels, std::vector<std::int16_t>& scratch, MicCore& core);

  double step() const noexcept { return step_; }
  bool primed() const noexcept { return primed_; }

 private:
  double step_;
  double phase_ = 0.0;
  std::int16_t prev_ = 0;
  std::int16_t next_ = 0;
  bool primed_ = false;
};

// A fresh scratch buffer for `PullResampler::render`.
inline std::vector<std::int16_t> make_scratch() { return std::vector<std::int16_t>(4'096, 0); }

}  // namespace tavric_host::mic_core
