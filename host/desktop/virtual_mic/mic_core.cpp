/*
 * Takes microphone datagrams from viewers and turns them into one mono sample queue that an audio
 * callback drains. begin_capture hands out a generation and a capture id, and push_packet accepts
 * audio just from the capture that owns the microphone in the current generation. Accepted
 * payloads are decoded and appended to the ring. read takes them out with silence for what is
 * missing, and PullResampler adapts that to the output's rate and channels. Three locks split the
 * work: capture bookkeeping, queue state and the Opus decoder.
 */
#include "host/desktop/virtual_mic/mic_core.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/log/log.h"

namespace tavric_host::mic_core {

namespace {

constexpr std::string_view kTarget = "tavric_host::mic_sink";
// The sequence number fills bytes 6 to 9, so HEADER_BYTES has to cover them for the length check
// in push_packet to protect the read.
constexpr std::size_t kSeqOffset = 6;
// Larger forward jumps are accepted but not counted as lost packets.
constexpr std::int32_t kMaxCountedGap = 999;
constexpr std::uint64_t kLogEvery = 500;

std::uint32_t read_le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8U) |
         (static_cast<std::uint32_t>(p[2]) << 16U) | (static_cast<std::uint32_t>(p[3]) << 24U);
}

// Little-endian pairs: 34 12 becomes 0x1234 and FF FF becomes -1. An odd last byte would be
// ignored.
std::vector<std::int16_t> pcm_samples(std::span<const std::uint8_t> payload) {
  std::vector<std::int16_t> out(payload.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto lo = static_cast<std::uint16_t>(payload[2 * i]);
    const auto hi = static_cast<std::uint16_t>(payload[(2 * i) + 1]);
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8U)));
  }
  return out;
}

}  // namespace

// Never refuses input: the oldest samples make room. Returns how many were lost, whether they were
// queued before or came in this call.
std::size_t SampleRing::append(std::span<const std::int16_t> samples) noexcept {
  std::size_t discarded = 0;
  if (samples.size() >= QUEUE_CAP) {
    // Only the newest QUEUE_CAP samples survive.
    discarded = size_ + samples.size() - QUEUE_CAP;
    samples = samples.subspan(samples.size() - QUEUE_CAP);
    head_ = 0;
    size_ = 0;
  } else if (size_ + samples.size() > QUEUE_CAP) {
    // With QUEUE_CAP - 100 queued and 300 arriving, `over` is 200, so the head moves past the 200
    // oldest samples.
    const std::size_t over = size_ + samples.size() - QUEUE_CAP;
    head_ = (head_ + over) % QUEUE_CAP;
    size_ -= over;
    discarded = over;
  }
  // Two copies at most: up to the end of the ring, then from its start.
  const std::size_t tail = (head_ + size_) % QUEUE_CAP;
  const std::size_t first = std::min(samples.size(), QUEUE_CAP - tail);
  std::copy_n(samples.begin(), first, buf_.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), buf_.begin());
  size_ += samples.size();
  return discarded;
}

// Copies the oldest samples first and returns how many there were. When that is fewer than asked,
// the rest of `out` is untouched and the caller must fill it.
std::size_t SampleRing::take(std::span<std::int16_t> out) noexcept {
  const std::size_t n = std::min(out.size(), size_);
  const std::size_t first = std::min(n, QUEUE_CAP - head_);
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
  std::copy_n(buf_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  head_ = (head_ + n) % QUEUE_CAP;
  size_ -= n;
  return n;
}

SinkState::Enqueued SinkState::enqueue(std::uint64_t gen, std::uint64_t capture,
                                       std::span<const std::int16_t> samples) {
  // push_packet decodes without holding the state lock, so generation and owner may have changed
  // since its first check. Testing again here keeps late audio out of a new capture's queue.
  if (gen != generation || capture != owner) return {};
  return {.accepted = true, .discarded = queue.append(samples)};
}

// Sole owner of the Opus handle. Copying is deleted because two copies would destroy the same
// handle twice.
struct MicCore::Decoder {
  OpusDecoder* handle = nullptr;
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (handle != nullptr) opus_decoder_destroy(handle);
  }
};

MicCore::MicCore(std::string backend) : backend_(std::move(backend)) {}
// Defined here because Decoder must be a complete type where its owner is destroyed.
MicCore::~MicCore() = default;

// The first live capture starts the output and, as no one owns the microphone, becomes owner.
// Later ones are registered in order but their packets are refused until ownership reaches them.
Capture MicCore::begin_capture(MicOutput& output) {
  // Lock order: "mic refs", then "mic state"; the datagram and pull paths
  // never take "mic refs", so a begin cannot interleave with an end's
  // generation step and be left holding a stale generation.
  auto refs = refs_.lock_or_panic("mic refs");
  const bool first = refs->refs <= 0;
  refs->refs = std::max(refs->refs, 0) + 1;
  const std::uint64_t capture = next_capture_.fetch_add(1, std::memory_order_relaxed);
  refs->live.push_back(capture);
  if (first) output.acquire();
  auto state = state_.lock_or_panic("mic state");
  if (state->owner == 0) {
    state->owner = capture;
    // The new owner numbers its packets on its own, so its first one must be accepted whatever its
    // number.
    state->seq_seen = false;
  }
  return {.generation = state->generation, .capture = capture};
}

// Ending the last capture releases the output and starts a new generation. Ending an owner while
// others live hands the microphone on within the same generation, so queued audio stays.
void MicCore::end_capture(MicOutput& output, std::uint64_t capture) {
  auto refs = refs_.lock_or_panic("mic refs");
  const auto it = std::ranges::find(refs->live, capture);
  // An unknown or already ended id changes nothing, so a repeated end cannot take away another
  // capture's reference.
  if (refs->refs <= 0 || it == refs->live.end()) return;
  refs->live.erase(it);
  refs->refs -= 1;
  if (refs->refs == 0) {
    output.release();
    advance_generation();
    return;
  }
  auto state = state_.lock_or_panic("mic state");
  if (state->owner == capture) {
    // Ids are appended as captures begin, so the front is the one that has been live longest.
    state->owner = refs->live.front();
    state->seq_seen = false;
    TAVRIC_INFO(kTarget, "mic sink: microphone handed to the next live viewer", {"capture", state->owner});
  }
}

void MicCore::advance_generation() {
  std::uint64_t generation = 0;
  {
    auto state = state_.lock_or_panic("mic state");
    state->queue.clear();
    state->primed = false;
    // Wraps to 1, not 0, because push_packet refuses generation 0.
    state->generation = state->generation == std::numeric_limits<std::uint64_t>::max() ? 1 : state->generation + 1;
    state->owner = 0;
    state->seq_seen = false;
    generation = state->generation;
  }
  // Done after the state lock is released, so the two locks are not nested. The next Opus packet
  // builds a new decoder that carries no history from the old capture.
  decoder_.lock_or_panic("opus decoder")->reset();
  TAVRIC_DEBUG(kTarget, "mic sink: capture generation advanced", {"generation", generation});
}

bool MicCore::track_sequence(SinkState& state, std::uint32_t seq) {
  if (state.seq_seen) {
    // The signed difference survives wraparound: after 0xFFFFFFFF, number 1 gives d = 2, one
    // packet missing. Duplicates and late packets give zero or less and are dropped.
    const auto d = static_cast<std::int32_t>(seq - state.last_seq);
    if (d <= 0) return false;
    if (d >= 2 && d <= kMaxCountedGap) {
      seq_gaps_.fetch_add(static_cast<std::uint64_t>(d - 1), std::memory_order_relaxed);
    }
  }
  state.last_seq = seq;
  state.seq_seen = true;
  return true;
}

void MicCore::note_not_owner(std::uint64_t capture) {
  // Remembers only the last refused id, so a steady stream of refused packets logs once and a
  // different id logs again.
  if (refused_logged_.exchange(capture, std::memory_order_relaxed) == capture) return;
  TAVRIC_INFO(kTarget, "mic sink: another viewer's microphone is live — dropping this one", {"capture", capture});
}

// Works in three steps: check generation, owner and sequence under the state lock, decode without
// it so that read is not held up, then lock again to enqueue. A packet that fails any step is
// dropped without an error to the caller.
void MicCore::push_packet(std::span<const std::uint8_t> datagram, std::uint64_t generation, std::uint64_t capture,
                          MicOutput& output) {
  if (datagram.size() <= HEADER_BYTES || generation == 0 || capture == 0 || datagram[0] != MIC_MARKER) return;
  const std::uint8_t kind = datagram[1];
  bool owned = false;
  {
    auto state = state_.lock_or_panic("mic state");
    if (state->generation != generation) return;
    owned = state->owner == capture;
    // Moves the tracker even when the payload below is refused.
    if (owned && !track_sequence(*state, read_le32(datagram.data() + kSeqOffset))) return;
  }
  if (!owned) {
    note_not_owner(capture);
    return;
  }
  const auto payload = datagram.subspan(HEADER_BYTES);
  std::vector<std::int16_t> samples;
  if (kind == KIND_PCM) {
    if (datagram.size() % 2 != 0 || payload.size() > MAX_PCM_PAYLOAD) return;
    samples = pcm_samples(payload);
  } else if (kind == KIND_OPUS) {
    if (datagram.size() > MAX_OPUS_DATAGRAM) return;
    samples = decode_opus(payload);
  } else {
    return;
  }
  // Also covers a failed Opus decode, which returns no samples. Such a packet does not count as
  // accepted.
  if (samples.empty()) return;
  SinkState::Enqueued done;
  {
    auto state = state_.lock_or_panic("mic state");
    done = state->enqueue(generation, capture, samples);
  }
  if (done.accepted) note_accepted(samples.size(), done.discarded, kind, output);
}

void MicCore::note_accepted(std::size_t samples, std::size_t discarded, std::uint8_t kind, MicOutput& output) {
  drops_.fetch_add(discarded, std::memory_order_relaxed);
  // fetch_add returns the old value, hence the + 1. Accepted packets 1, 500, 1000 and so on are
  // logged.
  const std::uint64_t packets = packets_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t samples_in = samples_in_.fetch_add(samples, std::memory_order_relaxed) + samples;
  if (packets != 1 && packets % kLogEvery != 0) return;
  TAVRIC_INFO(kTarget, "mic uplink: host sink", {"packets", packets},
              {"codec", kind == KIND_OPUS ? std::string_view("opus") : std::string_view("pcm")},
              {"samples_in", samples_in}, {"seq_gaps", seq_gaps_.load(std::memory_order_relaxed)},
              {"drops", drops_.load(std::memory_order_relaxed)},
              {"underruns", underruns_.load(std::memory_order_relaxed)}, {"live", output.live()},
              {"backend", std::string_view(backend_)});
}

// Opus predicts from earlier packets, so one decoder serves successive calls and its lock is held
// for the whole decode.
std::vector<std::int16_t> MicCore::decode_opus(std::span<const std::uint8_t> payload) {
  auto decoder = decoder_.lock_or_panic("opus decoder");
  if (!*decoder) {
    int err = OPUS_OK;
    OpusDecoder* handle = opus_decoder_create(static_cast<opus_int32>(SAMPLE_RATE), 1, &err);
    if (handle == nullptr || err != OPUS_OK) {
      if (handle != nullptr) opus_decoder_destroy(handle);
      TAVRIC_WARN(kTarget, "mic sink: opus decoder init failed: " + std::string(opus_strerror(err)));
      // The slot stays empty after a failure, so the next Opus packet tries again.
      return {};
    }
    *decoder = std::make_unique<Decoder>();
    (*decoder)->handle = handle;
  }
  std::vector<std::int16_t> pcm(OPUS_MAX_SAMPLES);
  // The limit and the result are samples per channel. With one channel, `n` is the whole sample
  // count.
  const int n = opus_decode((*decoder)->handle, payload.data(), static_cast<opus_int32>(payload.size()), pcm.data(),
                            static_cast<int>(OPUS_MAX_SAMPLES), 0);
  if (n < 0) {
    TAVRIC_DEBUG(kTarget, "mic sink: opus decode error: " + std::string(opus_strerror(n)));
    return {};
  }
  pcm.resize(static_cast<std::size_t>(n));
  return pcm;
}

// Fills the whole of `out` and returns how many samples at its start are real. Playback begins
// once PRIME_SAMPLES are queued, which gives uneven packet arrival some slack.
std::size_t MicCore::read(std::span<std::int16_t> out) noexcept {
  std::size_t n = 0;
  bool underrun = false;
  {
    auto state = state_.lock();
    // A lock that cannot be had gives silence here, not a panic as elsewhere, since this function
    // is noexcept.
    if (!state) {
      std::ranges::fill(out, std::int16_t{0});
      return 0;
    }
    SinkState& s = **state;
    if (!s.primed) {
      if (s.queue.size() < PRIME_SAMPLES) {
        std::ranges::fill(out, std::int16_t{0});
        return 0;
      }
      s.primed = true;
    }
    n = s.queue.take(out);
    // With 300 samples queued for a request of 480, 300 are played and 180 are zero. Output then
    // stays silent until the queue is primed again, and those silent calls are not counted as
    // underruns.
    if (n < out.size()) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::int16_t{0});
      s.primed = false;
      underrun = true;
    }
  }
  // Every underrun is counted but just the first is logged, after the state lock is released.
  if (underrun && underruns_.fetch_add(1, std::memory_order_relaxed) == 0) {
    TAVRIC_DEBUG(kTarget, "mic sink: buffer underrun (re-priming)");
  }
  return n;
}

// The counters are loaded one by one, so together they need not describe a single moment.
MicCounters MicCore::counters() const noexcept {
  return {.packets = packets_.load(std::memory_order_relaxed),
          .samples_in = samples_in_.load(std::memory_order_relaxed),
          .drops = drops_.load(std::memory_order_relaxed),
          .seq_gaps = seq_gaps_.load(std::memory_order_relaxed),
          .underruns = underruns_.load(std::memory_order_relaxed)};
}

std::uint64_t MicCore::generation() { return state_.lock_or_panic("mic state")->generation; }
std::size_t MicCore::queued() { return state_.lock_or_panic("mic state")->queue.size(); }
bool MicCore::has_decoder() { return static_cast<bool>(*decoder_.lock_or_panic("opus decoder")); }

// Interpolates linearly between prev_ and next_. phase_ is the position between them and step_ the
// input samples used per output frame. Both samples and the phase are kept between calls, so
// consecutive buffers join without a jump.
void PullResampler::render(std::span<float> out, std::size_t channels, std::vector<std::int16_t>& scratch,
                           MicCore& core) {
  if (channels == 0) return;
  const std::size_t frames = out.size() / channels;
  const auto f_frames = static_cast<double>(frames);
  // Asks for exactly what the loop will use. At step 0.5, 480 frames need 240 samples from phase
  // 0, or 242 when the first pair has to be loaded as well.
  const auto needed =
      primed_ ? static_cast<std::size_t>(phase_ + (step_ * f_frames)) : static_cast<std::size_t>(step_ * f_frames) + 2;
  // The buffer only grows, so calls of a size already seen do not allocate.
  if (scratch.size() < needed) scratch.resize(needed, 0);
  const std::size_t real = core.read(std::span(scratch.data(), needed));
  std::size_t taken = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    float* frame = out.data() + (f * channels);
    if (!primed_) {
      // `real` is the limit, not `needed`: the zeros that read adds must not be taken for audio.
      if (real - taken >= 2) {
        prev_ = scratch[taken++];
        next_ = scratch[taken++];
        phase_ = 0.0;
        primed_ = true;
      } else {
        // A single sample cannot form a pair, so it is discarded and the frame is silent.
        if (taken < real) ++taken;
        std::fill(frame, frame + channels, 0.0F);
        continue;
      }
    }
    const float delta = static_cast<float>(next_) - static_cast<float>(prev_);
    // Dividing by 32768 maps -32768 to exactly -1. The same value goes to every channel.
    const float value =
        std::clamp((static_cast<float>(prev_) + (delta * static_cast<float>(phase_))) / 32'768.0F, -1.0F, 1.0F);
    std::fill(frame, frame + channels, value);
    phase_ += step_;
    // Each whole step moves the pair on by one sample, so a step above 1 can use several per
    // frame.
    while (phase_ >= 1.0) {
      phase_ -= 1.0;
      if (taken >= real) {
        // Input has run out: the remaining frames are silent, and the next pair starts again at
        // phase 0.
        primed_ = false;
        break;
      }
      prev_ = next_;
      next_ = scratch[taken++];
    }
  }
}

}  // namespace tavric_host::mic_core
