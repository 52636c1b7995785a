/*
 * Runs asynchronous video compression sessions in process, behind free functions that check the
 * handle and forward to CompressionSession. A submitted picture becomes a Job in a queue; one
 * worker thread per session takes jobs in order, encodes them through AvEncoder and calls the
 * output callback on that same thread. The session's mu_ guards its properties, queue and
 * counters, and is let go while a picture is encoded and delivered. A process-wide fault table,
 * under its own lock, lets tests refuse calls, drop frames or alter samples. Settings belong
 * before the encoder opens, at prepare or at the first picture to encode; pixel transfer sessions,
 * at the end, work synchronously.
 */
#include "platform/mac/videotoolbox/session.h"

#include <pthread.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/mac/videotoolbox/internal/av_encoder.h"
#include "platform/runtime/thread.h"

namespace platform::mac::videotoolbox {
namespace cv = corevideo;

namespace {

std::mutex g_faults_mu;
testing::Faults g_faults;  // guarded by g_faults_mu
// Raised in the constructor and lowered at the end of the destructor, so a session still draining
// its queue counts as live.
std::atomic<std::uint64_t> g_live_sessions{0};

// Runs f with the fault table locked and hands back its result. The lock is not recursive, so f
// must not call with_faults or set_faults; anything needed afterwards is copied out through the
// return value.
template <typename F>
auto with_faults(F&& f) {
  std::lock_guard lock(g_faults_mu);
  return f(g_faults);
}

// What the worker does with a job, settled at submission. The three values besides Encode answer
// through the callback without a sample and leave the encoder alone.
enum class Disposition : std::uint8_t { Encode, CallbackError, DroppedInCallback, NullSample };

// One accepted picture on its way to the worker. refcon is the caller's value for this frame,
// handed back beside the session's own refcon; status is read for CallbackError alone; number is
// the key by which the fault table picks out frames.
struct Job {
  cv::PixelBufferHandle image;
  Time pts;
  Time duration;
  bool force_key = false;
  bool ltr_refresh = false;
  std::uintptr_t refcon = 0;
  std::uint64_t number = 0;
  Disposition disposition = Disposition::Encode;
  OSStatus status = kNoErr;
};

// Whether the variant holds the type its key calls for. Keys without a case of their own are taken
// as 32-bit integers, so a new key of another type needs a case here, or its right values are
// refused.
bool is_type(const PropertyValue& v, Property key) {
  switch (key) {
    case Property::RealTime:
    case Property::AllowFrameReordering:
    case Property::EnableLTR:
    case Property::UsingHardwareAcceleratedVideoEncoder: return std::holds_alternative<bool>(v);
    case Property::ProfileLevel: return std::holds_alternative<std::string>(v);
    case Property::DataRateLimits: return std::holds_alternative<std::vector<Number>>(v);
    default: return std::holds_alternative<std::int32_t>(v);
  }
}

// The rate the stand-in's encoder holds. The data-rate limits' tightest
// window (bytes over seconds; of two at one rate, the shorter) gives its
// ceiling and, as that window's bits, its buffer. A session without limits (low-latency rate control never gets
// them) holds its average over a quarter second, the tightest window the
// default engine's limits use.
struct RateBounds {
  std::int32_t average_bps = 0;
  std::int32_t max_bps = 0;
  std::int32_t buffer_bits = 0;
};

// The negated comparison sends NaN to 0 along with zero and negatives. Large values stop at
// INT32_MAX, as casting them would be undefined: a window of 300,000,000 bytes is 2,400,000,000
// bits and comes out as 2,147,483,647.
std::int32_t to_i32(double v) {
  if (!(v > 0)) return 0;
  return v >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(v);
}

// Limits are read as pairs of bytes and seconds. With 1,000,000 bytes over 1 s and 250,000 over
// 0.25 s, both windows come to 8,000,000 bits a second; the second has fewer bytes and wins, so
// the buffer is 2,000,000 bits.
RateBounds rate_bounds(std::int32_t average_bps, const std::vector<Number>* limits) {
  // The result when there are no limits or no usable pair: an average of 2,000,000 gives that same
  // ceiling and a buffer of 500,000 bits.
  RateBounds b{average_bps, average_bps, average_bps / 4};
  if (!limits) return b;
  const auto as_double = [](const Number& n) { return std::visit([](auto v) { return static_cast<double>(v); }, n); };
  std::optional<double> tightest;
  double tightest_bytes = 0;
  // Testing i + 1 leaves out a last number without a partner and, unlike size() - 1, cannot wrap
  // on an empty list.
  for (std::size_t i = 0; i + 1 < limits->size(); i += 2) {
    const double bytes = as_double((*limits)[i]);
    const double seconds = as_double((*limits)[i + 1]);
    // Skips pairs that are zero, negative or NaN, which also keeps the division below from a zero
    // divisor.
    if (!(bytes > 0) || !(seconds > 0)) continue;
    const double bps = bytes * 8 / seconds;
    // Of two windows at one rate the shorter binds: it allows the smaller
    // burst (the host's quarter second beside its second). The second
    // let a key take up to a second of the rate, and the pictures after it
    // wait that long for the link.
    if (tightest && (bps > *tightest || (bps == *tightest && bytes >= tightest_bytes))) continue;
    tightest = bps;
    tightest_bytes = bytes;
    b.max_bps = to_i32(bps);
    b.buffer_bits = to_i32(bytes * 8);
  }
  return b;
}

// A presentation time in microseconds for the encoder's rate control; none
// for an invalid time. Saturates rather than overflows.
std::optional<std::int64_t> micros(Time t) {
  // This has to come before the divisions, which need a usable timescale.
  if (!t.valid()) return std::nullopt;
  constexpr std::int64_t kUs = 1'000'000;
  // Splitting off whole seconds avoids multiplying the full value by a million. For 90 at
  // timescale 60, whole is 1 and part is 30, which gives 1,000,000 + 500,000 = 1,500,000.
  const std::int64_t whole = t.value / t.timescale;
  const std::int64_t part = t.value % t.timescale;
  // The bounds stop one second short of the type's range, which leaves room for the fraction added
  // below; that fraction is less than a second either way.
  if (whole > INT64_MAX / kUs - 1) return INT64_MAX;
  if (whole < INT64_MIN / kUs + 1) return INT64_MIN;
  return (whole * kUs) + (part * kUs / t.timescale);
}

}  // namespace

class CompressionSession {
 public:
  CompressionSession(std::uint32_t width, std::uint32_t height, Codec codec, const EncoderSpecification& spec,
                     OutputCallback callback, void* refcon)
      : width_(width), height_(height), codec_(codec), spec_(spec), callback_(callback), refcon_(refcon) {
    g_live_sessions.fetch_add(1);
    // A fault on the output thread ends the process, as on a plain thread.
    worker_ = platform::runtime::spawn_thread("vt-output", [this]() noexcept { run(); });
    worker_id_ = worker_.get_id();
  }

  ~CompressionSession() {
    // The worker uses this object's members, so its thread has to be finished before they are
    // destroyed.
    invalidate();
    g_live_sessions.fetch_sub(1);
  }

  // Refusals have an order: invalidated session, read-only key, injected fault, wrong type, then
  // the key's own rules. A refused write leaves values_ and writes_ as they were.
  OSStatus set(Property key, const PropertyValue& value) {
    if (is_invalidated()) return kErrInvalidSession;
    if (key == Property::UsingHardwareAcceleratedVideoEncoder) return kErrPropertyNotSupported;
    if (auto refused = with_faults([&](auto& f) -> std::optional<OSStatus> {
          auto it = f.refuse_set.find(key);
          if (it == f.refuse_set.end()) return std::nullopt;
          return it->second;
        })) {
      return *refused;
    }
    if (!is_type(value, key)) return kErrParameter;
    if (key == Property::EnableLTR && !spec_.enable_low_latency_rate_control) return kErrPropertyNotSupported;
    // is_type has passed by now, so std::get finds the integer it asks for. Both 0 and 51 are
    // accepted.
    if (key == Property::MaxAllowedFrameQP) {
      auto qp = std::get<std::int32_t>(value);
      if (qp < 0 || qp > 51) return kErrParameter;
    }
    if (key == Property::AverageBitRate && std::get<std::int32_t>(value) <= 0) return kErrParameter;
    std::lock_guard lock(mu_);
    values_[key] = value;
    writes_.push_back({key, value});
    // The encoder is not touched here, because the worker may be using it without mu_. The flag
    // leaves the new rate for the worker to collect.
    if (key == Property::AverageBitRate || key == Property::DataRateLimits) rate_changed_ = true;
    return kNoErr;
  }

  // Empties *out first, so a failing call leaves no old value behind. A key that was not
  // successfully set has no default to report and answers kErrPropertyNotSupported; the hardware
  // key is the exception and comes from the fault table, true unless a test says otherwise.
  OSStatus copy(Property key, std::optional<PropertyValue>* out) {
    out->reset();
    if (is_invalidated()) return kErrInvalidSession;
    auto refused = with_faults([&](auto& f) -> std::optional<OSStatus> {
      auto it = f.refuse_copy.find(key);
      if (it == f.refuse_copy.end()) return std::nullopt;
      return it->second;
    });
    if (refused) return *refused;
    if (key == Property::UsingHardwareAcceleratedVideoEncoder) {
      *out = with_faults([](auto& f) { return f.using_hardware.value_or(true); });
      return kNoErr;
    }
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return kErrPropertyNotSupported;
    *out = it->second;
    return kNoErr;
  }

  OSStatus prepare() {
    if (is_invalidated()) return kErrInvalidSession;
    if (auto s = with_faults([](auto& f) { return f.prepare_status; })) return *s;
    std::lock_guard lock(mu_);
    // Set ahead of opening, so prepared() tells that the call got this far, even where the encoder
    // then failed to open.
    prepared_ = true;
    return open_locked();
  }

  // Returns once the frame is queued; an encoding failure arrives later, through the callback. An
  // error returned from here means no callback for that frame.
  OSStatus encode(cv::PixelBufferRef image, Time pts, Time duration, const FrameOptions* options, std::uintptr_t refcon,
                  InfoFlags* flags_out) {
    if (flags_out) *flags_out = 0;
    if (is_invalidated()) return kErrInvalidSession;
    if (!image) return kErrParameter;
    Job job;
    {
      std::lock_guard lock(mu_);
      // The number is taken before the faults are looked up, so a refused or dropped frame uses
      // one up and still shows in frames_. Counting starts at 0: a fault for number 2 hits the
      // third call that passed the checks above.
      job.number = frames_called_++;
      frames_.push_back({job.number, options ? std::optional<FrameOptions>(*options) : std::nullopt});
      if (frames_.size() > testing::kSubmittedFramesKept) frames_.pop_front();
    }
    std::optional<OSStatus> fail;
    bool dropped = false;
    with_faults([&](auto& f) {
      // Faults limited to the other codec are passed over, though the frame keeps its number.
      if (f.only_codec && *f.only_codec != codec_) return 0;
      if (auto it = f.encode_status.find(job.number); it != f.encode_status.end()) fail = it->second;
      dropped = f.drop_at_submit.contains(job.number);
      // At most one callback fault applies to a frame: an error status wins over a drop, and a
      // drop over a null sample.
      if (auto it = f.callback_status.find(job.number); it != f.callback_status.end()) {
        job.disposition = Disposition::CallbackError;
        job.status = it->second;
      } else if (f.drop_in_callback.contains(job.number)) {
        job.disposition = Disposition::DroppedInCallback;
      } else if (f.null_sample.contains(job.number)) {
        job.disposition = Disposition::NullSample;
      }
      return 0;
    });
    // A failure at submission wins over a drop, and either one returns before the picture is
    // shared or queued.
    if (fail) return *fail;
    if (dropped) {
      if (flags_out) *flags_out = kInfoFrameDropped;
      return kNoErr;
    }
    job.image = cv::PixelBufferHandle::share(image);
    job.pts = pts;
    job.duration = duration;
    job.force_key = options && options->force_key_frame;
    job.ltr_refresh = options && options->force_ltr_refresh;
    job.refcon = refcon;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
      // Counted under the same lock as the push. Otherwise the worker could deliver the job first,
      // and complete() would compare counters that do not match the queue.
      ++queued_;
    }
    cv_.notify_all();
    if (flags_out) *flags_out = kInfoAsynchronous;
    return kNoErr;
  }

  OSStatus complete() {
    // In a callback, the current job is counted as delivered after the callback returns, so
    // waiting here would block the worker on itself.
    if (std::this_thread::get_id() == worker_id_) return kNoErr;
    std::unique_lock lock(mu_);
    // queued_ is read afresh at each wake, so frames submitted during the wait are waited for too.
    done_cv_.wait(lock, [&] { return delivered_ == queued_ || stop_; });
    return kNoErr;
  }

  // From another thread this drains the queue, stops and joins the worker, then drops the encoder.
  // Calling it again is harmless: stop_ ends the wait at once, and a joined thread is no longer
  // joinable. The destructor relies on that.
  void invalidate() {
    if (std::this_thread::get_id() == worker_id_) {
      // From inside our own callback: stop taking frames; the thread ends later.
      std::lock_guard lock(mu_);
      invalidated_ = true;
      return;
    }
    // Frames already accepted get their callbacks before the session turns invalid. It takes mu_
    // itself, so it must be called without the lock.
    complete();
    {
      std::lock_guard lock(mu_);
      invalidated_ = true;
      stop_ = true;
    }
    cv_.notify_all();
    // Joined without mu_, since the worker needs that lock to see stop_ and leave its loop.
    if (worker_.joinable()) (void)worker_.join();
    std::lock_guard lock(mu_);
    // Comes after the join, because the worker calls the encoder without holding mu_.
    encoder_.reset();
  }

  bool is_invalidated() {
    std::lock_guard lock(mu_);
    return invalidated_;
  }

  // Test views.
  std::vector<testing::PropertyWrite> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<testing::SubmittedFrame> frames() {
    std::lock_guard lock(mu_);
    return {frames_.begin(), frames_.end()};
  }
  const EncoderSpecification& spec() const { return spec_; }
  bool prepared() {
    std::lock_guard lock(mu_);
    return prepared_;
  }

 private:
  std::optional<std::int32_t> int_value(Property key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (auto* v = std::get_if<std::int32_t>(&it->second)) return *v;
    return std::nullopt;
  }
  // The caller holds mu_. Until AverageBitRate is written, the average is 2,000,000 bits a second.
  RateBounds rate_bounds_locked() const {
    const auto it = values_.find(Property::DataRateLimits);
    const auto* limits = it == values_.end() ? nullptr : std::get_if<std::vector<Number>>(&it->second);
    return rate_bounds(int_value(Property::AverageBitRate).value_or(2'000'000), limits);
  }
  // A key that was not written reads as false.
  bool bool_value(Property key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    auto* v = std::get_if<bool>(&it->second);
    return v && *v;
  }

  // The caller holds mu_. An encoder already open is kept, so a second prepare does nothing more.
  // Frame rate, key interval, QP ceiling and EnableLTR are read here once; writing them later does
  // not reach the open encoder.
  OSStatus open_locked() {
    if (encoder_) return kNoErr;
    internal::EncoderConfig config;
    config.hevc = codec_ == Codec::Hevc;
    config.width = width_;
    config.height = height_;
    const RateBounds rate = rate_bounds_locked();
    config.bitrate = rate.average_bps;
    config.max_bitrate = rate.max_bps;
    config.buffer_bits = rate.buffer_bits;
    config.fps = int_value(Property::ExpectedFrameRate).value_or(60);
    config.max_key_interval = int_value(Property::MaxKeyFrameInterval).value_or(240);
    config.max_qp = int_value(Property::MaxAllowedFrameQP);
    config.low_latency = spec_.enable_low_latency_rate_control;
    auto encoder = internal::AvEncoder::open(config);
    if (!encoder) return kErrCouldNotFindVideoEncoder;
    // Stored on success alone. After a failure encoder_ stays null, and the next prepare or
    // picture to encode tries again.
    encoder_ = std::move(encoder);
    ltr_enabled_ = bool_value(Property::EnableLTR);
    return kNoErr;
  }

  // The worker's loop. It holds mu_ except while waiting and while delivering.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // The wait ends with an empty queue just when stop_ is set, so jobs still queued at that
      // point are delivered before the thread ends.
      if (queue_.empty()) break;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      // Opens the encoder for a session that was not prepared. If that fails, the frame was
      // already accepted, so the error has to go out through its callback.
      if (job.disposition == Disposition::Encode && !encoder_ && open_locked() != kNoErr) {
        job.disposition = Disposition::CallbackError;
        job.status = kErrVideoEncoderMalfunction;
      }
      std::optional<RateBounds> bitrate;
      if (rate_changed_) bitrate = rate_bounds_locked();
      rate_changed_ = false;
      bool ltr = ltr_enabled_;
      // ltr and the rate were copied under the lock. Letting it go here allows the callback to
      // call back into the session, to set a property or submit a frame, without deadlocking.
      lock.unlock();
      deliver(std::move(job), bitrate, ltr);
      lock.lock();
      // Counted after the callback has returned, so when complete() sees the counters equal, no
      // callback is still running.
      ++delivered_;
      done_cv_.notify_all();
    }
  }

  // Runs on the worker without mu_ and makes one callback for the job, whichever way it goes.
  void deliver(Job job, std::optional<RateBounds> bitrate, bool ltr) {
    switch (job.disposition) {
      case Disposition::CallbackError: callback_(refcon_, job.refcon, job.status, 0, nullptr); return;
      case Disposition::DroppedInCallback: callback_(refcon_, job.refcon, kNoErr, kInfoFrameDropped, nullptr); return;
      case Disposition::NullSample: callback_(refcon_, job.refcon, kNoErr, 0, nullptr); return;
      case Disposition::Encode: break;
    }
    if (bitrate) encoder_->set_bitrate(bitrate->average_bps, bitrate->max_bps, bitrate->buffer_bits);
    auto out = encoder_->encode(job.image.get(), job.force_key, micros(job.pts));
    // Gives up the job's hold on the picture before the callback, so a slow callback does not keep
    // the buffer held.
    job.image = {};
    if (!out) {
      callback_(refcon_, job.refcon, kErrVideoEncoderMalfunction, 0, nullptr);
      return;
    }
    EncodedSample sample;
    if (!out->parameter_sets.empty()) {
      // A new description is built instead of changing the old one, which earlier samples may
      // still share. Pictures without parameter sets of their own carry the latest one.
      auto desc = std::make_shared<FormatDescription>();
      desc->codec = codec_;
      desc->parameter_sets = std::move(out->parameter_sets);
      format_ = std::move(desc);
    }
    sample.format = format_;
    SampleAttachments att;
    att.not_sync = !out->key;
    // With LTR on, key pictures and requested refreshes get a token, counted up from 1. A key, a
    // plain picture and a refresh get 1, none and 2.
    if (ltr && (out->key || job.ltr_refresh)) att.require_ltr_acknowledgement_token = ++next_ltr_token_;
    sample.attachments.push_back(att);
    sample.data = std::move(out->length_prefixed);
    sample.presentation_time = job.pts;
    sample.duration = job.duration;
    // The function is copied out and called after the fault lock is released, so it may itself
    // change the faults.
    auto mutate = with_faults([this](auto& f) {
      return f.only_codec && *f.only_codec != codec_ ? decltype(f.mutate_sample){} : f.mutate_sample;
    });
    if (mutate) mutate(job.number, sample);
    // The sample lives on this stack frame: the pointer is good until the callback returns, and a
    // receiver that needs it longer must copy it.
    callback_(refcon_, job.refcon, kNoErr, 0, &sample);
  }

  const std::uint32_t width_;
  const std::uint32_t height_;
  const Codec codec_;
  const EncoderSpecification spec_;
  const OutputCallback callback_;
  void* const refcon_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::unordered_map<Property, PropertyValue> values_;
  std::vector<testing::PropertyWrite> writes_;
  std::deque<testing::SubmittedFrame> frames_;  // the latest kSubmittedFramesKept
  std::deque<Job> queue_;
  std::uint64_t frames_called_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t delivered_ = 0;
  bool rate_changed_ = false;  // the average or the limits were written since the last picture
  bool prepared_ = false;
  bool invalidated_ = false;
  bool stop_ = false;
  bool ltr_enabled_ = false;
  // Opened and reset under mu_, but used by the worker without it. That holds because an open
  // encoder is not replaced, and the reset waits for the join.
  std::unique_ptr<internal::AvEncoder> encoder_;
  // Worker-thread only.
  std::shared_ptr<const FormatDescription> format_;
  std::int64_t next_ltr_token_ = 0;
  platform::runtime::Thread<void> worker_;
  // Written once in the constructor and then only read, so complete() and invalidate() compare
  // against it without the lock.
  std::thread::id worker_id_;
};

// There is no default case, so compilers that check enum switches can point out a missing
// property. Values outside the enum give "?".
const char* property_name(Property p) noexcept {
  switch (p) {
    case Property::RealTime: return "RealTime";
    case Property::AllowFrameReordering: return "AllowFrameReordering";
    case Property::ProfileLevel: return "ProfileLevel";
    case Property::AverageBitRate: return "AverageBitRate";
    case Property::ExpectedFrameRate: return "ExpectedFrameRate";
    case Property::MaxKeyFrameInterval: return "MaxKeyFrameInterval";
    case Property::EnableLTR: return "EnableLTR";
    case Property::MaxFrameDelayCount: return "MaxFrameDelayCount";
    case Property::MaxAllowedFrameQP: return "MaxAllowedFrameQP";
    case Property::DataRateLimits: return "DataRateLimits";
    case Property::UsingHardwareAcceleratedVideoEncoder: return "UsingHardwareAcceleratedVideoEncoder";
  }
  return "?";
}

// The count is filled in even when the index is out of range, so a caller can learn it from any
// index. Each output pointer may be null. The data returned points into desc and lasts no longer
// than its parameter sets.
OSStatus parameter_set_at_index(const FormatDescription& desc, std::size_t index, const std::uint8_t** data,
                                std::size_t* size, std::size_t* count) {
  if (count) *count = desc.parameter_sets.size();
  if (index >= desc.parameter_sets.size()) return kErrParameterSetIndex;
  if (data) *data = desc.parameter_sets[index].data();
  if (size) *size = desc.parameter_sets[index].size();
  return kNoErr;
}

OSStatus copy_data_bytes(const EncodedSample& sample, std::size_t offset, std::size_t length, std::uint8_t* out) {
  if (!sample.data) return kErrParameter;
  // Written as a subtraction so that offset + length cannot wrap. With 100 bytes, offset 90 and
  // length 20, the 10 left are too few and nothing is copied; length 0 at offset 100 is accepted.
  if (offset > sample.data->size() || length > sample.data->size() - offset) return kErrParameter;
  std::copy_n(sample.data->data() + offset, length, out);
  return kNoErr;
}

namespace {
// Which thread released each session. Never destroyed: a capture thread
// still winding down as the process exits releases its encoder after the
// statics would have gone.
struct ReleaseBook {
  std::mutex mu;
  // Keyed by address, which is compared and not followed, as the session behind it may be gone.
  std::unordered_map<SessionRef, std::string> on;
};
ReleaseBook& releases() {
  static auto* const book = new ReleaseBook;  // NOLINT(cppcoreguidelines-owning-memory): kept for the process's life
  return *book;
}
}  // namespace

OSStatus create_compression_session(std::uint32_t width, std::uint32_t height, Codec codec,
                                    const EncoderSpecification& spec, OutputCallback callback, void* output_refcon,
                                    SessionRef* out) {
  *out = nullptr;
  // Faults come before the argument checks. The codec filter applies to create_status; the
  // low-latency status applies to either codec.
  auto fail = with_faults([&](auto& f) -> std::optional<OSStatus> {
    if (f.create_status && (!f.only_codec || *f.only_codec == codec)) return f.create_status;
    if (spec.enable_low_latency_rate_control && f.low_latency_create_status) return f.low_latency_create_status;
    return std::nullopt;
  });
  if (fail) return *fail;
  // Any size, as the framework takes: the encoder pads and the stream crops.
  if (!callback || width == 0 || height == 0) return kErrParameter;
  *out = new CompressionSession(width, height, codec, spec, callback, output_refcon);
  {
    // A new session at a released one's address has not been released.
    std::lock_guard lock(releases().mu);
    releases().on.erase(*out);
  }
  return kNoErr;
}

OSStatus set_property(SessionRef session, Property key, const PropertyValue& value) {
  return session ? session->set(key, value) : kErrParameter;
}
OSStatus copy_property(SessionRef session, Property key, std::optional<PropertyValue>* out) {
  // Done here too, so that a null session also leaves *out empty.
  out->reset();
  return session ? session->copy(key, out) : kErrParameter;
}
OSStatus prepare_to_encode_frames(SessionRef session) { return session ? session->prepare() : kErrParameter; }
OSStatus encode_frame(SessionRef session, cv::PixelBufferRef image, Time pts, Time duration,
                      const FrameOptions* options, std::uintptr_t source_frame_refcon, InfoFlags* flags_out) {
  return session ? session->encode(image, pts, duration, options, source_frame_refcon, flags_out) : kErrParameter;
}
OSStatus complete_frames(SessionRef session) { return session ? session->complete() : kErrParameter; }
void invalidate(SessionRef session) {
  if (session) session->invalidate();
}
void release(SessionRef session) {
  if (session) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(releases().mu);
    // Recorded before the delete. Once the memory is free, a new session may take the same
    // address, and a late entry would mark that one as released.
    releases().on[session] = name;
  }
  // Outside the book's lock, because the destructor may wait for callbacks still to come.
  delete session;
}

namespace testing {
void set_faults(Faults faults) {
  // The whole table is replaced, not merged, so settings from an earlier call are gone.
  std::lock_guard lock(g_faults_mu);
  g_faults = std::move(faults);
}
void clear_faults() { set_faults({}); }
std::optional<std::string> released_on(SessionRef session) {
  std::lock_guard lock(releases().mu);
  const auto found = releases().on.find(session);
  if (found == releases().on.end()) return std::nullopt;
  return found->second;
}
std::vector<PropertyWrite> property_writes(SessionRef session) { return session->writes(); }
std::vector<SubmittedFrame> submitted_frames(SessionRef session) { return session->frames(); }
std::optional<EncoderSpecification> created_with(SessionRef session) {
  if (!session) return std::nullopt;
  return session->spec();
}
bool prepared(SessionRef session) { return session && session->prepared(); }
bool invalidated(SessionRef session) { return session && session->is_invalidated(); }
std::uint64_t live_sessions() noexcept { return g_live_sessions.load(); }
}  // namespace testing

// ---- pixel transfer ----

class PixelTransferSession {
 public:
  internal::Scaler scaler;
  bool invalidated = false;
};

OSStatus create_pixel_transfer_session(TransferRef* out) {
  *out = nullptr;
  if (auto s = with_faults([](auto& f) { return f.transfer_create_status; })) return *s;
  *out = new PixelTransferSession();
  return kNoErr;
}

OSStatus transfer_image(TransferRef session, cv::PixelBufferRef source, cv::PixelBufferRef destination) {
  if (!session || session->invalidated || !source || !destination) return kErrParameter;
  if (auto s = with_faults([](auto& f) { return f.transfer_status; })) return *s;
  return session->scaler.transfer(source, destination) ? kNoErr : kErrParameter;
}

void invalidate(TransferRef session) {
  if (session) session->invalidated = true;
}
void release(TransferRef session) { delete session; }

}  // namespace platform::mac::videotoolbox

// g++ announces sanitizers with __SANITIZE_*__; clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VT_SESSION_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VT_SESSION_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The value matches the definition above, so a compiler that announces the sanitizer both ways
// sees an identical redefinition, which the language allows.
#define VT_SESSION_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VT_SESSION_TSAN 1
#endif
#endif

#if defined(VT_SESSION_ASAN)
// libx265 keeps a few frame-filter buffers past encoder close; they are the
// library's own and not ours to free. Sanitizer builds would otherwise fail
// every test that opens an HEVC session.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

#if defined(VT_SESSION_TSAN)
// libx265's worker threads hand rows to each other through atomics in the
// library's own (uninstrumented) code, which ThreadSanitizer cannot see, so
// it reports the rows' buffers as raced. Those reports are about the
// library's internals, never about our data: it reaches us only through the
// output callback, under our own lock.
extern "C" const char* __tsan_default_suppressions() { return "race:libx265.so\n"; }
#endif
