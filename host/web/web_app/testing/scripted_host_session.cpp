/*
 * Runs one scripted viewer session over a WebTransport carrier, with two coroutines sharing one
 * small state object. The session entry builds the encoder, accepts the control stream, writes the
 * opening frames and then spawns both coroutines. The control side parses length-prefixed frames,
 * answers them, and signals the picture side on the first accepted subscription and on keyframe
 * requests. The picture side then paints, encodes and sends one frame at a time, the encoder's
 * callback passing units back through a locked collector. Both coroutines are held by handles
 * local to the session entry, which waits for the carrier to close.
 */
#include "host/web/web_app/testing/scripted_host_session.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/encode/encode_vt_mac/encoder.h"
#include "host/media/wire/lane_frame.h"
#include "host/media/wire/stream_init.h"
#include "host/viewer_control/control/control_frame.h"
#include "host/viewer_control/control/push_frames.h"
#include "host/viewer_control/input/decode.h"
#include "platform/log/log.h"
#include "platform/mac/corevideo/pixel_buffer.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/time.h"

namespace tavric_host::web_app::scripted_host {
namespace {

namespace rt = platform::runtime;
namespace cv = platform::mac::corevideo;
using carrier::LanePriority;
using input::ClientMessage;

constexpr std::string_view kTarget = "viewer_test_server::scripted_host";
// Sent in the liveness offer and compared with the viewer's control_ready, so a reply naming
// another binding gets no challenge.
constexpr std::string_view kBinding = "scripted-lease-1";

// What the control task tells the picture task.
struct Shared {
  rt::Notify subscribed;
  // A flag, not a counter: several requests between two frames yield one key frame, because
  // picture_loop clears it with a single exchange.
  std::atomic<bool> want_key{false};
};

// The encoder's output callback runs on the encoder's own thread.
struct AuCollector {
  // Guards aus, which the encoder callback appends to and encode_one empties.
  std::mutex mu;
  std::vector<encode_vt_mac::VtAu> aus;
};

// Wall-clock time for frame timestamps. Pacing uses rt::now() instead, so a clock adjustment does
// not move the frame schedule.
std::uint64_t wall_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Takes the bytes by value so that the coroutine frame owns them while the write is suspended; the
// writer is only referenced and must outlive the call. The error detail is dropped, and callers
// just stop on false.
rt::Task<bool> write_all(carrier_web_wt::WtStreamWriter& w, std::vector<std::uint8_t> bytes) {
  auto r = co_await w.write(bytes);
  co_return r.has_value();
}

// For op "add" and sids {0} this gives
// {"t":"stream_ack","op":"add","ok":true,"sids":[0],"reason":""}. With nothing accepted, sids is
// [] and ok stays true.
std::string stream_ack_json(std::string_view op, const std::vector<std::uint32_t>& sids) {
  std::string j = R"({"t":"stream_ack","op":)";
  j += control::json_string(op);
  j += R"(,"ok":true,"sids":[)";
  for (std::size_t i = 0; i < sids.size(); ++i) {
    if (i != 0) j += ',';
    j += std::to_string(sids[i]);
  }
  j += R"(],"reason":""})";
  return j;
}

// Reads the viewer's control frames and answers them as the host does.
rt::Task<void> control_loop(carrier_web_wt::WtStreamWriter writer, carrier_web_wt::WtStreamReader reader,
                            std::shared_ptr<Shared> shared) {
  // Holds bytes not yet parsed. A read may end inside a frame or carry several, so leftovers stay
  // here for the next read.
  std::vector<std::uint8_t> buf;
  std::vector<std::uint8_t> chunk(16384);
  bool subscribed = false;
  std::uint64_t challenge = 0;
  for (;;) {
    auto got = co_await reader.read(chunk);
    if (!got || *got == 0) {
      TAVRIC_INFO(kTarget, "viewer control stream ended");
      co_return;
    }
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    // Offset of the first unparsed byte. Frames are read in place and erased together after the
    // inner loop, since json points into buf and erasing earlier would invalidate it.
    std::size_t at = 0;
    while (buf.size() - at >= control::kControlLengthBytes) {
      const std::uint32_t len =
          control::read_control_length(std::span<const std::uint8_t, control::kControlLengthBytes>(buf.data() + at, 4));
      // With a bad length the start of the next frame cannot be found, so the loop ends instead of
      // skipping ahead.
      if (!control::control_length_in_range(len)) {
        TAVRIC_WARN(kTarget, "viewer control framing broken", {"length", std::to_string(len)});
        co_return;
      }
      // The body has not fully arrived: with 10 bytes buffered after at, a 4-byte prefix and len
      // 20, only 6 body bytes are there. at still points to the prefix, so the frame is parsed
      // again after the next read. The while condition keeps this subtraction from wrapping.
      if (buf.size() - at - control::kControlLengthBytes < len) break;
      const std::string_view json(reinterpret_cast<const char*>(buf.data() + at + control::kControlLengthBytes), len);
      // Advanced before decoding, so the continue for a refused message moves on to the next
      // frame.
      at += control::kControlLengthBytes + len;
      auto msg = input::decode_client_message(json);
      if (!msg) {
        TAVRIC_WARN(kTarget, "viewer message refused", {"error", msg.error().to_string()}, {"json", std::string(json)});
        continue;
      }
      TAVRIC_INFO(kTarget, "viewer message", {"kind", std::string(msg->kind_name())});
      if (const auto* sub = msg->get_if<ClientMessage::StreamSub>()) {
        // Stream 0 is the only stream here: the accepted set is it or nothing.
        std::vector<std::uint32_t> accepted;
        if (std::ranges::find(sub->sids, 0U) != sub->sids.end()) accepted.push_back(0);
        if (!co_await write_all(writer, control::frame_json(stream_ack_json(sub->op, accepted)))) co_return;
        // The ack is written before the picture task is woken. The local flag makes this signal
        // fire once, however many subscriptions follow.
        if (!accepted.empty() && !subscribed) {
          subscribed = true;
          shared->subscribed.notify_one();
        }
      } else if (msg->is<ClientMessage::RequestKeyframe>()) {
        shared->want_key.store(true);
      } else if (const auto* ready = msg->get_if<ClientMessage::ControlReady>()) {
        // One challenge per accepted offer: enough to see the page answer it.
        if (ready->version == 1 && ready->binding == kBinding) {
          const std::string c = R"({"binding":")" + std::string(kBinding) + R"(","id":")" +
                                std::to_string(++challenge) + R"(","t":"control_challenge"})";
          if (!co_await write_all(writer, control::frame_json(c))) co_return;
        }
      }
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

// Puts a big-endian header before the unit: frame id in bytes 0 to 3, timestamp in bytes 4 to 11,
// data from kMediaHeadBytes on. The shifts run 24, 16, 8, 0, so fid 0x01020304 is stored as 01 02
// 03 04.
std::vector<std::uint8_t> media_payload(std::uint32_t fid, std::uint64_t ts_us, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> p(wire::kMediaHeadBytes + data.size());
  for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(fid >> (24 - (8 * i)));
  for (std::size_t i = 0; i < 8; ++i) p[4 + i] = static_cast<std::uint8_t>(ts_us >> (56 - (8 * i)));
  std::ranges::copy(data, p.begin() + wire::kMediaHeadBytes);
  return p;
}

// One frame of the pattern through the encoder; the units it gave back.
std::expected<std::vector<encode_vt_mac::VtAu>, std::string> encode_one(encode_vt_mac::VtH264Encoder& enc,
                                                                        AuCollector& out, const PictureScript& s,
                                                                        std::uint32_t index, std::uint64_t ts_us,
                                                                        bool key) {
  cv::PixelBufferRef pb = nullptr;
  if (cv::create(s.width, s.height, cv::kPixelFormat420YpCbCr8BiPlanarFullRange, {}, &pb) != cv::kReturnSuccess ||
      pb == nullptr) {
    return std::unexpected(std::string("no pixel buffer"));
  }
  // The handle takes over the reference from create, so every return below releases the buffer; pb
  // stays usable as long as the handle lives.
  auto handle = cv::PixelBufferHandle::adopt(pb);
  // CoreVideo requires the lock while the CPU touches the planes. It is released before the
  // encoder gets the buffer.
  cv::lock_base_address(pb, 0);
  // Strides come from the buffer because rows may be padded beyond the picture width.
  const std::size_t y_stride = cv::bytes_per_row_of_plane(pb, 0);
  const std::size_t uv_stride = cv::bytes_per_row_of_plane(pb, 1);
  std::span<std::uint8_t> y(cv::base_address_of_plane(pb, 0), y_stride * cv::height_of_plane(pb, 0));
  std::span<std::uint8_t> uv(cv::base_address_of_plane(pb, 1), uv_stride * cv::height_of_plane(pb, 1));
  paint_pattern(y, y_stride, uv, uv_stride, s.width, s.height, index);
  cv::unlock_base_address(pb, 0);
  auto r = enc.submit(pb, static_cast<std::int64_t>(ts_us), index + 1, key);
  if (!r) return std::unexpected(r.error().message);
  // Flushing before the take lets the units of this frame reach the collector first. The exchange
  // leaves the collector empty for the next call.
  enc.flush();
  std::lock_guard lock(out.mu);
  return std::exchange(out.aus, {});
}

// Waits for the subscription, then sends the picture on the stream's base lane.
rt::Task<void> picture_loop(carrier_web_wt::WebWtCarrier carrier, PictureScript script, std::shared_ptr<Shared> shared,
                            std::shared_ptr<encode_vt_mac::VtH264Encoder> enc, std::shared_ptr<AuCollector> out) {
  co_await shared->subscribed.notified();
  // Kept out of the co_await because the braced argument is an aggregate temporary, which g++ 12
  // destroys twice inside a co_await operand.
  auto opening = carrier.open_uni({0, 1, {}}, LanePriority::Video);
  auto lane = co_await std::move(opening);
  if (!lane) {
    TAVRIC_WARN(kTarget, "video lane did not open", {"error", lane.error().text});
    co_return;
  }
  // Whole microseconds: 30 fps gives 33333. The max keeps an fps of 0 from dividing by zero.
  const auto period = std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(script.fps, 1));
  const rt::Instant start = rt::now();
  bool init_sent = false;
  for (std::uint32_t i = 0; script.frames == 0 || i < script.frames; ++i) {
    // Each due time is counted from start, not from the previous frame, so one slow encode does
    // not delay the whole schedule.
    co_await rt::sleep_until(start + period * i);
    // Frame 0 is a key without reading the flag, so a request made before it stays pending and
    // makes frame 1 a key too.
    const bool key = i == 0 || shared->want_key.exchange(false);
    const std::uint64_t ts = wall_us();
    // Painting and encoding block, so they run on the blocking pool. The lambda holds its own
    // shared pointers, keeping encoder and collector alive for the job. Awaiting it before the
    // next frame keeps encodes from overlapping.
    auto encoding =
        rt::spawn_blocking([enc, out, script, i, ts, key] { return encode_one(*enc, *out, script, i, ts, key); });
    auto encoded = co_await std::move(encoding);
    // Two layers can fail: the pool job itself, or encode_one inside it.
    if (!encoded || !encoded->has_value()) {
      TAVRIC_WARN(kTarget, "the picture could not be encoded",
                  {"error", encoded ? encoded->error() : std::string("encoder job failed")});
      co_return;
    }
    for (const encode_vt_mac::VtAu& au : **encoded) {
      if (!init_sent) {
        // The lane opens with its INIT, which needs the codec of the first key frame.
        wire::StreamInit init;
        init.role = "base";
        init.codec = au.codec;
        init.coded_width = au.width;
        init.coded_height = au.height;
        init.sid = 0;
        init.epoch = 1;
        const std::string text = init.to_json();
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        if (!co_await lane->write(*wire::frame_message(wire::KIND_INIT, bytes))) co_return;
        init_sent = true;
      }
      const auto frame = wire::frame_message(au.keyframe ? wire::KIND_KEY : wire::KIND_DELTA,
                                             media_payload(au.fid, static_cast<std::uint64_t>(au.pts_us), au.data));
      // A unit that cannot be framed is skipped and the lane carries on; a failed write ends the
      // loop.
      if (!frame) continue;
      auto written = co_await lane->write(*frame);
      if (!written) {
        TAVRIC_INFO(kTarget, "video lane ended", {"error", written.error().text});
        co_return;
      }
    }
  }
  TAVRIC_INFO(kTarget, "picture sent", {"frames", std::to_string(script.frames)});
}

}  // namespace

std::expected<PictureScript, std::string> picture_from_arg(std::string_view text) {
  const auto size = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Checking end rejects trailing characters, and from_chars reports overflow through ec.
    // "640x360x2" splits at the first x, leaving "360x2", which stops early and is refused.
    if (ec != std::errc{} || end != digits.data() + digits.size() || v < 16 || v > 4096) return std::nullopt;
    return v;
  };
  const std::size_t x = text.find('x');
  const auto w = x == std::string_view::npos ? std::nullopt : size(text.substr(0, x));
  const auto h = x == std::string_view::npos ? std::nullopt : size(text.substr(x + 1));
  if (!w || !h)
    return std::unexpected("--picture wants WIDTHxHEIGHT, each 16 to 4096, not \"" + std::string(text) + "\"");
  PictureScript s;
  s.width = *w;
  s.height = *h;
  return s;
}

rt::Task<std::expected<void, std::string>> run_scripted_host(carrier_web_wt::WebWtCarrier carrier,
                                                             PictureScript script) {
  // The encoder is ready before the viewer subscribes, as the host's capture chain is.
  auto out = std::make_shared<AuCollector>();
  auto made = encode_vt_mac::VtH264Encoder::new_full(
      false, script.width, script.height, script.bitrate, script.fps, std::nullopt,
      static_cast<std::int32_t>(std::max<std::uint32_t>(script.fps, 1) * 4), std::nullopt, false,
      [out](encode_vt_mac::VtAu au) {
        std::lock_guard lock(out->mu);
        out->aus.push_back(std::move(au));
      },
      nullptr);
  if (!made) co_return std::unexpected("the encoder could not be made: " + made.error().message);
  // Shared because an encode job on the pool may still hold the encoder when the picture task is
  // dropped.
  std::shared_ptr<encode_vt_mac::VtH264Encoder> enc = std::move(*made);

  auto control = co_await carrier.accept_bi(LanePriority::Control);
  if (!control) co_return std::unexpected("no control stream: " + control.error().text);
  // References into control. The writer is moved into control_loop below, so the opening frames
  // must be written first.
  auto& [writer, reader] = *control;
  // The opening frames in the push writer's order, then the liveness offer.
  control::LadderState ladder{.step = 0,
                              .max_step = 4,
                              .ceiling = 4,
                              .rung_kbps = script.bitrate / 1000,
                              .top_kbps = script.bitrate / 1000,
                              .fps_cap = script.fps,
                              .codec = control::LadderCodec::h264};
  const std::string offer =
      R"({"binding":")" + std::string(kBinding) + R"(","lease_ms":10000,"t":"control_cap","version":1})";
  for (auto frame : {control::auth_ok_frame(), control::ladder_frame(ladder, std::nullopt),
                     control::role_frame(control::Role::controller, 1), control::frame_json(offer)}) {
    if (!co_await write_all(writer, std::move(frame))) co_return std::unexpected(std::string("control write failed"));
  }
  auto shared = std::make_shared<Shared>();
  // Dropping these handles on return aborts both tasks.
  rt::AbortOnDrop<void> controlling(rt::spawn(control_loop(std::move(writer), std::move(reader), shared)));
  rt::AbortOnDrop<void> picturing(rt::spawn(picture_loop(carrier, script, shared, enc, out)));
  // Closure of the carrier is the sole thing awaited: if either loop returns early, the session
  // stays up and this still reports success.
  co_await carrier.closed();
  co_return std::expected<void, std::string>{};
}

}  // namespace tavric_host::web_app::scripted_host
