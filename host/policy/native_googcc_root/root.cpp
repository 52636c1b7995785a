/*
 * Runs one session's native send controller from connection to teardown. run awaits
 * run_registered, which checks what was negotiated, configures the controller session, goes
 * through the owner election if there is one, and gives a ReleaseOwner and a RootSink to a
 * coordinator that is supervised until it or the RTCP task ends. Each controller reply passes
 * through the sink, which publishes a plan and feeds the diagnostics. The stats object is the
 * shared state: it holds the source work, the coordinator and the activation. Steps are ordered so
 * that a failure unwinds through the destructors of the guards built so far.
 */
#include "host/policy/native_googcc_root/root.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "host/media/native_recovery_timeline/timeline.h"
#include "host/media/native_source_work/pushback.h"
#include "host/media/native_source_work/work.h"
#include "host/policy/native_googcc_coordinator/coordinator.h"
#include "host/policy/native_googcc_release/rtx_padding.h"
#include "host/policy/native_googcc_root/activation.h"
#include "host/policy/native_googcc_root/discovery_ports.h"
#include "host/policy/native_googcc_root/summary.h"
#include "host/policy/native_googcc_root/supervision.h"
#include "host/policy/native_googcc_root/timing.h"
#include "host/policy/native_policy/adaptive_book.h"
#include "host/policy/native_policy/switches.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/media/media_engine.h"

namespace tavric_host::native_googcc_root {

namespace {

constexpr const char* kRootLog = "tavric_host::native_googcc_root";
namespace coordinator = native_googcc_coordinator;
namespace media = platform::webrtc::media;
using platform::runtime::Task;
using tavric_googcc::Response;

// Gives the id of the first extension with the transport-wide URI. The id is 16 bits wide here, so
// both validators check its range before narrowing it to one byte.
std::optional<std::uint16_t> twcc_of(const std::vector<media::NegotiatedExtension>& extensions) {
  for (const auto& e : extensions) {
    if (e.uri == media::kTransportWideCcUri) return e.id;
  }
  return std::nullopt;
}

bool is_opus(const std::string& mime) {
  // The length is compared first because this form of std::equal reads as many characters of the
  // literal as the mime type has. The cast to unsigned char is needed because std::tolower is
  // undefined for negative values.
  return mime.size() == 10 && std::equal(mime.begin(), mime.end(), "audio/opus", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Ends the session's native path on every way out of the task.
class Lifetime {
 public:
  // Both pointers are dereferenced in the destructor without a check, so they must not be null;
  // run_registered returns before building this object when there is no activation.
  Lifetime(std::shared_ptr<Activation> activation, std::shared_ptr<adaptive::NativeTxStats> stats)
      : activation_(std::move(activation)), stats_(std::move(stats)) {}
  // A copy would run the teardown a second time.
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  // Another root owns the session's sender, its work and its activation.
  void disown() { disowned_ = true; }
  void hold_allocation_root(std::shared_ptr<std::atomic<bool>> token) { allocation_root_ = std::move(token); }
  ~Lifetime() {
    if (!disowned_) {
      // The work is closed before the coordinator is asked to stop, and either may be absent when
      // the root failed early.
      if (auto work = stats_->source_work()) work->close_because("explicit-or-lifecycle");
      if (auto inner = stats_->coordinator()) {
        coordinator::Handle handle(std::move(inner));
        handle.timeline().abandoned({0});
        handle.request_stop("explicit-stop");
      }
      // Reached after an ordinary end as well as after an error, so an activation set earlier by
      // set_activated does not outlast the root.
      activation_->set_failed(kLifetimeEnded);
    }
    // Last: the session leaves every ceiling.
    if (allocation_root_) allocation_root_->store(false, std::memory_order_release);
  }

 private:
  std::shared_ptr<Activation> activation_;
  std::shared_ptr<adaptive::NativeTxStats> stats_;
  // Null when the session has no allocator; the destructor then has no flag to clear.
  std::shared_ptr<std::atomic<bool>> allocation_root_;
  bool disowned_ = false;
};

std::uint64_t system_wallclock_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The session's own clock and no registry of its own: sessions with
// negotiated audio publish their allocation through the allocator instead.
class SessionPorts final : public PlanPorts {
 public:
  explicit SessionPorts(tavric_googcc::session::Session session) : session_(std::move(session)) {}
  Instant now() override { return platform::runtime::now(); }
  // Only the error changes form: the session's error object is reduced to its message, which is
  // what PlanPorts returns.
  std::expected<Instant, std::string> instant_at(std::uint64_t us) override {
    auto at = session_.instant_at(us);
    if (!at) return std::unexpected(at.error().message);
    return *at;
  }
  std::uint64_t wallclock_us() override { return system_wallclock_us(); }
  void publish_source_service(const SourceService&) override {}

 private:
  tavric_googcc::session::Session session_;
};

// Every controller reply: the network plan, the pushback, the diagnostics.
class RootSink final : public coordinator::ResponseSink {
 public:
  RootSink(std::weak_ptr<adaptive::NativeTxStats> stats, RootArgs& args, std::shared_ptr<PlanPorts> ports,
           Summary summary, std::optional<timing::Timing> timing, std::uint64_t timeline_root, PacketShape packet,
           bool pushback)
      : stats_(std::move(stats)),
        allocator_(args.allocator),
        secondary_geometry_(args.secondary_geometry),
        idle_(args.idle_recovery),
        packet_(packet),
        pushback_(pushback),
        ports_(std::move(ports)),
        summary_(std::move(summary)),
        timing_(std::move(timing)) {
    evidence_.set_timeline_root(timeline_root);
  }

  // Called for the configuration reply and the provider replies during startup, then by the
  // coordinator. A plan that cannot be published is returned as an error; otherwise the reply goes
  // on to the diagnostics.
  coordinator::Result<void> observe(const Response& response) override {
    auto stats = stats_.lock();
    // A session torn down around its root leaves the coordinator to finish
    // the stop the root's lifetime requested before it let the stats go.
    // The replies of that stop (the write in hand, then the hand-back of
    // what the pacer released unwritten) have no plan left to publish, but
    // the diagnostics still take them: the final summary row counts what
    // the controller holds pending after the stop, and a refusal here would
    // end the coordinator with an error that skips the hand-back.
    if (!stats) return account(response);
    // The local copy must outlive the publish call below, because the plan session holds a plain
    // pointer into it. A session without work passes null.
    const std::optional<native_source_work::Work> work = stats->source_work();
    // Rebuilt for every reply from borrowed pointers; the locked stats and this object's own
    // members keep them valid for the length of the call.
    PlanSession session{.tx_stats = *stats,
                        .allocator = allocator_.get(),
                        .ports = ports_.get(),
                        .secondary_geometry = secondary_geometry_,
                        .work = work ? &*work : nullptr,
                        .pushback_enabled = pushback_,
                        .packet = packet_,
                        .idle = idle_.get()};
    if (auto published = publish_plan_response(plan_reply_of(response), session, tracker_, evidence_); !published) {
      coordinator::TimelineRoot{evidence_.timeline_root, nullptr}.record(2, 81, {});
      return std::unexpected(coordinator::error(published.error()));
    }
    // Read back from the work after the plan is published, so the log shows the interval in force
    // rather than one computed here. No work reads as no interval.
    const std::optional<std::uint32_t> interval =
        work ? work->snapshot().pushback.drop_interval() : std::optional<std::uint32_t>();
    // Logs changes only. An interval going from none to 4 gives one line, further replies at 4
    // give none, and the return to none gives another.
    if (interval != last_interval_) {
      TAVRIC_INFO(kRootLog, "native congestion pushback transition",
                  {"drop_interval", interval ? std::to_string(*interval) : std::string("none")},
                  {"allocation_bps", response.encoder_target_bps});
      last_interval_ = interval;
    }
    return account(response);
  }

  // Set up before the first reply: the negotiated demand, the environment's
  // top and the release owner's staged constraints.
  SourceEvidence& evidence() noexcept { return evidence_; }

 private:
  // Shared by the normal path and the path where the stats are gone, so it must not touch anything
  // the session owns. The summary's observe reports when a row is due.
  coordinator::Result<void> account(const Response& response) {
    if (timing_) timing_->observe(response);
    if (summary_.observe(response)) summary_.emit(false);
    return {};
  }

  // Weak, so that the sink does not keep a torn-down session's stats alive; observe locks it
  // afresh for each reply.
  std::weak_ptr<adaptive::NativeTxStats> stats_;
  std::shared_ptr<ladder_alloc::SessionAllocator> allocator_;
  SecondaryGeometry secondary_geometry_;
  std::shared_ptr<IdleRecoveryPorts> idle_;
  PacketShape packet_;
  bool pushback_;
  std::shared_ptr<PlanPorts> ports_;
  // The tracker and the evidence carry state from one reply to the next, unlike the plan session,
  // which is rebuilt each time.
  FeedbackTracker tracker_;
  SourceEvidence evidence_;
  Summary summary_;
  std::optional<timing::Timing> timing_;
  std::optional<std::uint32_t> last_interval_;
};

constexpr std::string_view kEndedBeforeActivation = "native connection ended before activation";

// Turns the end of whichever child finished first into the root's outcome. An error is passed on
// unchanged. A clean end counts as success for the RTCP child or after an explicit stop, while a
// coordinator that ends cleanly unasked becomes an error, because the session is then left without
// a sender owner.
Outcome finish(const char* child, std::uint32_t media_ssrc, const Outcome& ended, bool explicit_stop) {
  const bool rtcp = std::string_view(child) == "rtcp";
  // The RTP/RTCP controller's clean end is the session's ordinary close, and
  // so is the coordinator's when the stack's close stopped it first.
  if (ended && (rtcp || explicit_stop)) {
    TAVRIC_INFO(kRootLog, "native GoogCC child ended", {"media_ssrc", media_ssrc}, {"child", child}, {"outcome", "ok"},
                {"error", "none"});
  } else {
    // This branch also takes a clean but unrequested coordinator end, so a warning can carry the
    // outcome "ok".
    TAVRIC_WARN(kRootLog, "native GoogCC child ended", {"media_ssrc", media_ssrc}, {"child", child},
                {"outcome", ended ? "ok" : "error"}, {"error", ended ? std::string("none") : ended.error()});
  }
  if (!ended) return ended;
  if (!rtcp && !explicit_stop) return std::unexpected(std::string("native sender owner ended"));
  return {};
}

// Takes the RTCP controller's place when the session has none, so that supervision still has two
// children and is not ended by the missing one.
Task<Outcome> never_ends() {
  co_await platform::runtime::pending();
  co_return Outcome{};
}

Task<tavric_googcc::ffi::Result<tavric_googcc::session::Session>> real_session() {
  co_return co_await tavric_googcc::session::Session::create();
}

}  // namespace

// Separates an ordinary close during startup from a failure. wait_connected gives the same error
// text for Failed and Closed, so the peer's present state has to be read as well; a null peer
// gives false.
bool closed_before_activation(const Outcome& ended, const RootPeer* peer) {
  return !ended && ended.error() == kEndedBeforeActivation && peer != nullptr &&
         peer->connection_state() == ConnectionState::Closed;
}

// Polls the peer until it is connected, has ended or has run out of time. The peer is held by
// reference across the sleeps and must outlive the task.
Task<Outcome> wait_connected(const RootPeer& peer) {
  const auto deadline = platform::runtime::now() + kConnectionWait;
  for (;;) {
    const ConnectionState state = peer.connection_state();
    if (state == ConnectionState::Connected) co_return Outcome{};
    if (state == ConnectionState::Failed || state == ConnectionState::Closed) {
      co_return std::unexpected(std::string(kEndedBeforeActivation));
    }
    // Tested after the state, so a connection that completes right at the deadline is still
    // accepted.
    if (platform::runtime::now() >= deadline) {
      co_return std::unexpected(std::string("native connection activation timed out"));
    }
    co_await platform::runtime::sleep(kConnectionPoll);
  }
}

// Checks that the video has exactly one encoding, a usable transport-wide id and an RTX writer
// bound to that same encoding. The overhead, MTU, audio and SSRC list of the result are filled in
// later by validated.
std::expected<Validated, std::string> validate_video(const media::RtpParameters& video,
                                                     const native_rtp_feedback::RtxSlot* rtx) {
  if (video.encodings.size() != 1) return std::unexpected(std::string("native GoogCC needs one video encoding"));
  const auto twcc = twcc_of(video.header_extensions);
  if (!twcc || *twcc == 0) return std::unexpected(std::string("native GoogCC needs negotiated TWCC"));
  if (*twcc > 255) return std::unexpected(std::string("native GoogCC TWCC id out of range"));
  // A missing slot and a slot with nothing bound are treated alike.
  const std::optional<native_rtp_feedback::RtxWriter> bound = rtx ? rtx->get() : std::nullopt;
  if (!bound) return std::unexpected(std::string("native GoogCC needs bound RTX"));
  const media::RtpEncoding& encoding = video.encodings.front();
  // Both halves of the binding must match. With media SSRC 1 and RTX SSRC 2 negotiated, a writer
  // bound for media 1 but sending as 3 is refused.
  if (bound->media_ssrc != encoding.ssrc || !encoding.rtx_ssrc || bound->ssrc != *encoding.rtx_ssrc) {
    return std::unexpected(std::string("native RTX binding mismatch"));
  }
  Validated v;
  v.media_ssrc = encoding.ssrc;
  v.rtx_ssrc = *encoding.rtx_ssrc;
  // The range check above makes this narrowing lossless.
  v.twcc_id = static_cast<std::uint8_t>(*twcc);
  return v;
}

// Finds Opus at 48 kHz and measures the RTP header the audio packets will carry. Exactly one
// encoding is accepted, and the transport-wide id must be from 1 to 255.
std::expected<NegotiatedAudio, std::string> validate_audio(const media::RtpParameters& audio) {
  if (audio.encodings.size() != 1) return std::unexpected(std::string("selected audio needs one encoding"));
  const auto opus = std::find_if(audio.codecs.begin(), audio.codecs.end(),
                                 [](const auto& c) { return is_opus(c.mime_type) && c.clock_rate == 48'000; });
  if (opus == audio.codecs.end()) return std::unexpected(std::string("selected audio lacks negotiated Opus"));
  const auto twcc = twcc_of(audio.header_extensions);
  if (!twcc || *twcc < 1 || *twcc > 255) return std::unexpected(std::string("selected audio lacks negotiated TWCC"));
  platform::webrtc::rtp::Header header;
  // Two zero bytes, the length of a transport-wide sequence number. Only the size matters, since
  // the header is built to be measured and is not sent.
  const std::array<std::uint8_t, 2> placeholder{0, 0};
  if (auto set = header.set_extension(static_cast<std::uint8_t>(*twcc), placeholder); !set) {
    return std::unexpected(set.error().message);
  }
  return NegotiatedAudio{.present = true,
                         .header_bytes = static_cast<std::uint16_t>(header.marshal_size()),
                         .ssrc = audio.encodings.front().ssrc,
                         .payload_type = opus->payload_type,
                         .twcc_id = static_cast<std::uint8_t>(*twcc)};
}

// Works out the per-packet overhead and the MTU, and writes the SRTP cost into the book as it
// goes. The caller must hold the book's lock. Without a profile the book is left unchanged.
std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> price_overhead(
    std::optional<platform::webrtc::SrtpProfile> profile, native_rtp_feedback::SendBook& book) {
  if (!profile) return std::unexpected(std::string("SRTP not ready at native activation"));
  // The SHA1-80 profile has an 80-bit tag, hence 10 bytes; every other profile is priced at 16.
  const std::uint64_t srtp = *profile == platform::webrtc::SrtpProfile::aes128_cm_hmac_sha1_80 ? 10 : 16;
  book.srtp_bytes = srtp;
  // The controller holds this one overhead for the session: the book's
  // prices are fixed to it here.
  const std::uint64_t overhead = book.session_overhead();
  const std::uint64_t mtu = book.header_bytes + overhead + kNativePayloadBytes;
  // Computed in 64 bits and checked before narrowing, because a wrapped 16-bit value would reach
  // the controller as a small, plausible MTU.
  if (overhead > 0xFFFF || mtu > 0xFFFF) return std::unexpected(std::string("native overhead out of integer range"));
  return std::pair{static_cast<std::uint16_t>(overhead), static_cast<std::uint16_t>(mtu)};
}

// Reads a limit in kbit/s and returns bit/s, or nothing when the text is not wholly a number. One
// leading plus is dropped first, because std::from_chars does not accept it.
std::optional<std::uint32_t> environment_top_bps(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t kbps = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), kbps);
  // The end pointer must reach the end of the text, so "8000k" is ignored rather than read as
  // 8000.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Multiplied in 64 bits and then capped: 5,000,000 kbit/s would be 5,000,000,000 bit/s and
  // becomes 4,294,967,295.
  const std::uint64_t bps = std::min<std::uint64_t>(std::uint64_t{kbps} * 1000, 0xFFFF'FFFFU);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(bps, kMinNativeBps));
}

// The result is at least kMinNativeBps provided the environment's top is, which
// environment_top_bps ensures. With no ceiling, an environment top of 8,000,000 wins over the
// default of 24,000,000.
std::uint32_t top_bps(std::optional<std::uint32_t> ceiling, std::optional<std::uint32_t> environment_top) {
  const std::uint32_t cap = ceiling ? std::max(*ceiling, kMinNativeBps) : kDefaultMaxNativeBps;
  return environment_top ? std::min(cap, *environment_top) : cap;
}

native_policy::NativeCodec packetization_codec(std::optional<native_policy::NativeCodec> policy, bool hevc) {
  // A codec from the policy wins; the hevc flag is consulted only without one, and it cannot
  // express AV1.
  if (policy) return *policy;
  return hevc ? native_policy::NativeCodec::Hevc : native_policy::NativeCodec::H264;
}

// Splits a packetization size into payload and overhead for the plan. The size counts the fixed
// RTP header, so that is taken off the payload, while the overhead holds the whole header with its
// extension plus the transport's share.
std::expected<PacketShape, std::string> video_packet_shape(std::uint64_t packetization, std::uint8_t twcc_id,
                                                           std::uint16_t transport_overhead) {
  namespace rtp = platform::webrtc::rtp;
  // Rejects sizes that would make the subtraction below wrap or leave zero payload bytes. With
  // RTP's 12-byte fixed header, 12 is refused and 1,200 gives a payload of 1,188.
  if (packetization <= rtp::kFixedHeaderSize || packetization > 0xFFFF) {
    return std::unexpected("native packetization of " + std::to_string(packetization) + " bytes leaves no payload");
  }
  rtp::Header header;
  const std::array<std::uint8_t, 2> sequence{0, 0};
  if (auto set = header.set_extension(twcc_id, sequence); !set) return std::unexpected(set.error().message);
  return PacketShape{.payload_bytes = static_cast<std::uint32_t>(packetization - rtp::kFixedHeaderSize),
                     .overhead_bytes = static_cast<std::uint32_t>(header.marshal_size()) + transport_overhead};
}

std::uint64_t packetization_payload(native_policy::NativeCodec codec, bool fec_switch, bool game) {
  // The FlexFEC size applies only to H.264 or HEVC outside game mode with the switch on; all other
  // combinations use the native size.
  if (codec == native_policy::NativeCodec::Av1 || !fec_switch || game) return kNativePayloadBytes;
  return kFlexfecPayloadBytes;
}

// Delays the election while the viewer is reported hidden. An unknown state waits no longer than
// the given time, while a known hidden state waits without a deadline until a new report arrives.
// The election goes ahead if the reporting side goes away.
Task<void> hold_for_visible(platform::runtime::watch::Receiver<std::optional<bool>> visibility,
                            platform::runtime::Duration wait) {
  const auto started = platform::runtime::now();
  const auto deadline = started + wait;
  bool hidden_seen = false;
  for (;;) {
    // Reading also marks the value as seen, so the changed call below waits for a newer report
    // instead of returning at once for this one.
    const std::optional<bool> state = *visibility.borrow_and_update();
    if (state == std::optional<bool>(true)) {
      if (hidden_seen) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(platform::runtime::now() - started);
        TAVRIC_INFO(kRootLog, "native election released", {"waited_ms", static_cast<std::int64_t>(waited.count())});
      }
      co_return;
    }
    if (state == std::optional<bool>(false)) {
      if (!hidden_seen) TAVRIC_INFO(kRootLog, "native election deferred", {"hidden", true});
      hidden_seen = true;
      // False means no further reports can come, so waiting longer would never end.
      if (!(co_await visibility.changed())) co_return;
      continue;
    }
    // The change is listed first in the biased select, so a report that is ready together with the
    // timeout is looked at rather than lost.
    auto chosen =
        co_await platform::runtime::select_biased(visibility.changed(), platform::runtime::sleep_until(deadline));
    if (chosen.index() == 1) {
      TAVRIC_INFO(kRootLog, "native election proceeds without a visibility report");
      co_return;
    }
    if (!std::get<0>(chosen)) co_return;
  }
}

// Gives the other owners up to kDrainWait to leave, then returns whether or not they have; the log
// line shows how many remain. The superseded count is used only for that log.
Task<void> drain_other_native_owners(native_policy::Book& book, std::uint64_t reservation, std::uint64_t superseded,
                                     std::uint32_t media_ssrc) {
  if (book.other_native_owner_count(reservation) == 0) co_return;
  const auto started = platform::runtime::now();
  while (book.other_native_owner_count(reservation) > 0 && platform::runtime::now() - started < kDrainWait) {
    co_await platform::runtime::sleep(kDrainPoll);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(platform::runtime::now() - started);
  TAVRIC_INFO(kRootLog, "native desktop session superseded existing owners", {"media_ssrc", media_ssrc},
              {"superseded", superseded}, {"remaining", book.other_native_owner_count(reservation)},
              {"waited_ms", static_cast<std::int64_t>(waited.count())});
}

namespace {

// Withdraws the candidate when the task ends.
struct Candidate {
  // Built once the election has been held, so its destructor withdraws a reservation that was put
  // forward.
  Candidate(std::shared_ptr<native_policy::Book> book, std::uint64_t reservation)
      : book(std::move(book)), reservation(reservation) {}
  std::shared_ptr<native_policy::Book> book;
  std::uint64_t reservation = 0;
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;
  ~Candidate() {
    if (book) book->withdraw_native_candidate(reservation);
  }
};

// The policy the session's work registers in: the election's, else the one
// the transmit statistics hold (none without a reservation).
std::shared_ptr<native_policy::ReservedPolicy> owner_policy(const RootArgs& args) {
  if (args.election && args.election->policy) return args.election->policy;
  return native_policy::installed_policy(*args.stats);
}

// Steps 1-7: what the negotiation must have produced.
Task<std::expected<Validated, std::string>> validated(const RootArgs& args) {
  if (auto connected = co_await wait_connected(*args.peer); !connected) co_return std::unexpected(connected.error());
  auto video = validate_video(args.peer->video_parameters(), args.rtx.get());
  if (!video) co_return video;
  {
    // The inner scope releases the book's lock as soon as pricing is done, and nothing is awaited
    // while it is held.
    auto book = args.stats->send_book()->lock();
    auto priced = price_overhead(args.peer->srtp_profile(), book.book);
    if (!priced) co_return std::unexpected(priced.error());
    std::tie(video->overhead, video->mtu) = *priced;
  }
  // Missing audio inputs are an error, whereas inputs with nothing selected describe a session
  // without audio and are accepted.
  if (!args.audio) co_return std::unexpected(std::string("selected native network inputs missing"));
  if (args.audio->selected) {
    auto audio = validate_audio(*args.audio->selected);
    if (!audio) co_return std::unexpected(audio.error());
    video->audio = *audio;
  }
  // The list starts with media and RTX, followed by audio and FEC where they exist. It becomes the
  // controller's owned_ssrcs, so a stream left out here would not be declared as the session's
  // own.
  video->ssrcs = {video->media_ssrc, video->rtx_ssrc};
  if (video->audio.present) video->ssrcs.push_back(video->audio.ssrc);
  if (const std::optional<native_rtp_feedback::RtxWriter> fec = args.fec ? args.fec->get() : std::nullopt) {
    video->ssrcs.push_back(fec->ssrc);
  }
  co_return video;
}

// Steps 8-9: the controller's thread started and configured. A session
// that fails its configuration is closed here.
struct Started {
  tavric_googcc::session::Session session;
  std::optional<Response> first;
};

Task<std::expected<Started, std::string>> start_controller(const RootArgs& args, const Validated& v,
                                                           std::uint32_t top) {
  // Named: g++ 12 mishandles a conditional temporary inside a co_await.
  Task<tavric_googcc::ffi::Result<tavric_googcc::session::Session>> making =
      args.make_session ? args.make_session() : real_session();
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(made.error().message);
  Started started{.session = *made};
  // std::clamp needs its lower bound not to exceed the upper one. The top comes from
  // configured_top, which keeps it from falling below kMinNativeBps.
  tavric_googcc::command::Configure configure{.start_bps = std::clamp(args.stats->target_bps(), kMinNativeBps, top),
                                              .min_bps = kMinNativeBps,
                                              .max_bps = top,
                                              .transport_overhead = v.overhead,
                                              .ip_mtu = v.mtu,
                                              .owned_ssrcs = v.ssrcs};
  // Collects the failures of the clock reading and of the preparation in one result, so that a
  // single branch closes the session for both.
  auto configured = [&]() -> std::expected<tavric_googcc::PreparedCommand, std::string> {
    auto at = tavric_googcc::TimeUs::create(started.session.now());
    if (!at) return std::unexpected(at.error().message);
    auto prepared = tavric_googcc::prepare(configure, *at);
    if (!prepared) return std::unexpected(prepared.error().message);
    return std::move(*prepared);
  }();
  if (!configured) {
    started.session.close();
    co_return std::unexpected(configured.error());
  }
  auto first = co_await started.session.submit(std::move(*configured));
  // No coordinator is running yet to send packets, so a configuration reply that carries any is
  // treated as a failure.
  if (!first || !first->emissions.empty()) {
    started.session.close();
    co_return std::unexpected(first ? std::string("configuration unexpectedly emitted packets")
                                    : first.error().message);
  }
  started.first = std::move(*first);
  co_return started;
}

// Runs the coordinator beside the RTCP controller, or beside a task that never ends, and passes
// the result to finish. Only an ended child with an error marks the timeline as abandoned, with a
// code that tells which child it was.
Task<Outcome> supervise(coordinator::Prepared prepared, std::function<Task<Outcome>()> rtcp, std::uint32_t media_ssrc,
                        std::uint64_t timeline_root, tavric_googcc::session::Session session) {
  Task<Outcome> controller = rtcp ? rtcp() : never_ends();
  Supervised ended = co_await supervise_children(std::move(prepared), std::move(controller), std::move(session));
  if (!ended.outcome) coordinator::TimelineRoot{timeline_root, nullptr}.abandoned({ended.rtcp_first ? 2 : 1});
  co_return finish(ended.rtcp_first ? "rtcp" : "controller", media_ssrc, ended.outcome, ended.explicit_stop);
}

void log_connected(const RootArgs& args, std::uint32_t media_ssrc) {
  // Without a complete election there is no reservation to count owners against, so the line
  // reports none and zero.
  if (!args.election || !args.election->policy || !args.election->book) {
    TAVRIC_INFO(kRootLog, "native root connected", {"media_ssrc", media_ssrc}, {"reservation", "none"},
                {"single_session", args.election.has_value()}, {"other_owners", std::uint64_t{0}});
    return;
  }
  const std::uint64_t reservation = args.election->policy->reservation();
  TAVRIC_INFO(kRootLog, "native root connected", {"media_ssrc", media_ssrc}, {"reservation", reservation},
              {"single_session", true},
              {"other_owners", std::uint64_t{args.election->book->other_native_owner_count(reservation)}});
}

// The packetization the pump cuts the session's units with.
struct WorkPacketization {
  native_policy::NativeCodec codec;
  std::uint64_t bytes;
};
WorkPacketization work_packetization(const RootArgs& args) {
  const native_policy::NativeCodec codec = packetization_codec(args.policy_codec, args.hevc);
  // AV1 reads the H.264 switch here, which has no effect because packetization_payload ignores the
  // switch for AV1.
  const bool fec_switch = codec == native_policy::NativeCodec::Hevc ? native_policy::kHevcFlexfecSwitch.get()
                                                                    : native_policy::kH264FlexfecSwitch.get();
  return {codec, packetization_payload(codec, fec_switch, args.game)};
}

// Binds the work's packets to the packetization the pump sends them with,
// priced against the session's book.
std::expected<void, std::string> bind_packetization(const RootArgs& args, const native_source_work::Work& work) {
  // A session without a pricing context skips the binding and counts as a success.
  if (!args.pricing) return {};
  const auto [codec, payload] = work_packetization(args);
  if (!work.bind_native_packetization(payload, static_cast<std::uint8_t>(codec), args.pricing)) {
    return std::unexpected(std::string("native root source pricing context already retired or bound elsewhere"));
  }
  return {};
}

// The padding slot's RTX, the owner's probe transactions, and the switch of
// probe ownership to the host, each reply published as a plan.
Task<std::expected<void, std::string>> initialize_selected_providers(
    native_googcc_release::ReleaseOwner& owner, const Response& first,
    const std::shared_ptr<native_googcc_release::SessionStatistics>& stats, const Validated& v,
    coordinator::ResponseSink& sink) {
  if (auto configured = stats->padding_slot().configure_rtx(v.twcc_id); !configured) {
    co_return std::unexpected(configured.error().message);
  }
  if (auto enabled = owner.enable_probe_transactions(first, stats, v.twcc_id, v.overhead, v.mtu); !enabled) {
    co_return std::unexpected(enabled.error().message);
  }
  // Filled by the command through a reference, so it is declared ahead of the task and outlives
  // it.
  native_googcc_release::ReleaseOwner::Responses responses;
  Task<native_googcc_release::Result<void>> switching =
      owner.command(tavric_googcc::Command(tavric_googcc::command::SwitchProbeOwnership()), responses);
  if (auto switched = co_await std::move(switching); !switched) co_return std::unexpected(switched.error().message);
  for (const Response& response : responses) {
    if (auto published = sink.observe(response); !published) co_return std::unexpected(published.error().message);
  }
  co_return std::expected<void, std::string>{};
}

// Closes the controller session when the root ends, unless the coordinator
// runs: it closes the session once it has ended.
struct SessionClose {
  // A reference, so the session must be declared before this guard; locals are destroyed in
  // reverse order, which closes the session while it still exists.
  tavric_googcc::session::Session& session;
  bool coordinator_closes = false;
  ~SessionClose() {
    if (!coordinator_closes) session.close();
  }
};

// The padding the session's send ledger booked, acknowledged and lost, read
// while the ledger lives.
auto ledger_filler_counts(std::weak_ptr<native_rtp_feedback::SendBookCell> book) {
  // Holds the ledger weakly, so the summary does not extend its life. Once the ledger is gone all
  // three counts read as zero.
  return [book = std::move(book)]() -> Summary::Filler {
    const std::shared_ptr<native_rtp_feedback::SendBookCell> cell = book.lock();
    if (!cell) return {};
    auto locked = cell->lock();
    return {locked.book.filler_written().packets, locked.book.filler_delivered().packets,
            locked.book.counters().lost_filler};
  };
}

// Every session holding a policy registers its work there, elected or not:
// the capture side finds the primary's source work through the book. An
// error when the session lost its election meanwhile or its policy already
// holds a work.
Task<Outcome> register_work(const RootArgs& args, const native_source_work::Work& work, std::uint32_t media_ssrc) {
  const std::shared_ptr<native_policy::ReservedPolicy> owner = owner_policy(args);
  if (!owner) co_return Outcome{};
  native_policy::Book& book = *owner->book();
  switch (book.register_native_owner(owner, work)) {
    case native_policy::OwnerRegistration::Superseded:
      // The work is closed with its own reason here, ahead of the general one that Lifetime gives
      // during teardown.
      work.close_because("superseded");
      co_return std::unexpected(std::string("native desktop session superseded before it registered"));
    case native_policy::OwnerRegistration::WorkInstalled:
      co_return std::unexpected(std::string("native policy work already installed"));
    case native_policy::OwnerRegistration::Registered:
      co_await drain_other_native_owners(book, owner->reservation(), 0, media_ssrc);
      break;
  }
  co_return Outcome{};
}

// The negotiated audio's demand as the plan and the ceiling read it; none
// when the session publishes no network plan.
std::function<std::optional<AudioControlDemand>()> negotiated_demand(const RootArgs& args, const Validated& v) {
  if (!args.network_plan) return nullptr;
  if (!v.audio.present) return [] { return std::optional(AudioControlDemand{0, kControlIpBps}); };
  if (args.audio && args.audio->demand) return args.audio->demand;
  return [] { return std::optional<AudioControlDemand>(); };
}

// The controller's configured maximum: the session's network ceiling (24,000,000 bit/s
// without one), held to the environment's top.
std::expected<std::uint32_t, std::string> configured_top(
    const RootArgs& args, const std::function<std::optional<AudioControlDemand>()>& negotiated,
    std::optional<std::uint32_t> environment_top) {
  std::optional<std::uint32_t> rate;
  // Without a network plan no ceiling is requested, and the rate stays empty so that top_bps falls
  // back to its default. The same happens when the request succeeds but yields no ceiling.
  if (negotiated) {
    const std::uint64_t now_us = args.ports ? args.ports->wallclock_us() : system_wallclock_us();
    const CeilingSources in{.demand = negotiated(),
                            .policy = native_policy::installed_policy(*args.stats),
                            .intent = args.allocator ? args.allocator->native_source_intent(now_us) : std::nullopt,
                            .secondary_geometry = args.secondary_geometry,
                            .explicit_max_bps = environment_top};
    const auto ceiling = requested_network_ceiling(in);
    if (!ceiling) return std::unexpected(ceiling.error());
    if (*ceiling) rate = (*ceiling)->first;
  }
  return top_bps(rate, environment_top);
}

// Steps up to the supervision's end; `timeline` holds the session's
// timeline registration once it is made.
Task<Outcome> run_registered(RootArgs args, std::optional<native_recovery_timeline::Guard>& timeline) {
  const std::shared_ptr<Activation> activation = args.stats->activation();
  if (!activation) co_return std::unexpected(std::string("native activation was not requested"));
  // Bound before the lifetime: a root refused here is a second one for the
  // session and must leave the first one's work and activation alone.
  std::shared_ptr<std::atomic<bool>> allocation_root;
  if (args.allocator) {
    auto bound = args.allocator->bind_native_root();
    if (!bound) co_return std::unexpected(bound.error().message);
    allocation_root = std::move(*bound);
  }
  Lifetime lifetime(activation, args.stats);
  lifetime.hold_allocation_root(std::move(allocation_root));
  auto checked = co_await validated(args);
  if (!checked) co_return std::unexpected(checked.error());
  const Validated& v = *checked;
  log_connected(args, v.media_ssrc);

  // The same function serves the configured maximum here and the evidence for each plan below, so
  // both read the audio's demand from one source.
  const auto negotiated = negotiated_demand(args, v);
  const std::optional<std::uint32_t> environment_top =
      environment_top_bps(platform::env::read("TAVRIC_RTP_TOP_KBPS").text());
  const auto configured = configured_top(args, negotiated, environment_top);
  if (!configured) co_return std::unexpected(configured.error());
  const std::uint32_t top = *configured;

  auto started = co_await start_controller(args, v, top);
  if (!started) co_return std::unexpected(started.error());
  tavric_googcc::session::Session session = started->session;
  // Engaged whenever start_controller succeeds, which is why it is dereferenced below without a
  // check.
  const std::optional<Response> first = std::move(started->first);
  SessionClose close{session};

  std::optional<Candidate> candidate;
  if (args.election) {
    Election& e = *args.election;
    // An election needs both the book and the policy, since the reservation is read from one and
    // elected in the other.
    if (!e.book || !e.policy)
      co_return std::unexpected(std::string("native desktop session needs a codec reservation"));
    // Waits before electing, so a hidden session does not displace the present owner.
    if (e.visibility) co_await hold_for_visible(std::move(*e.visibility), kVisibilityWait);
    const std::uint64_t superseded = e.book->elect_native_owner(e.policy->reservation());
    co_await drain_other_native_owners(*e.book, e.policy->reservation(), superseded, v.media_ssrc);
    candidate.emplace(e.book, e.policy->reservation());
  }

  // Work already present in the stats is reused. Otherwise a new one is installed and read back,
  // so the root uses the work the stats hold.
  std::optional<native_source_work::Work> work = args.stats->source_work();
  if (!work) {
    args.stats->set_source_work(native_source_work::Work());
    work = args.stats->source_work();
  }
  if (auto bound = bind_packetization(args, *work); !bound) co_return std::unexpected(bound.error());
  // Written through the caller's reference, so the registration outlives this function's locals
  // and run can still mark it failed.
  timeline = native_recovery_timeline::register_root(args.timeline_root, static_cast<std::int64_t>(session.now()));
  const std::optional<native_rtp_feedback::RtxWriter> rtx = args.rtx ? args.rtx->get() : std::nullopt;
  // The controller's RTX writes take a transport-wide number on their way out.
  const std::shared_ptr<platform::webrtc::media::RtpWriter> rtx_wire =
      args.rtx_wire ? args.rtx_wire : (rtx ? rtx->writer : nullptr);
  // Left at its default when there are no release statistics or no RTX writer.
  native_googcc_release::PaddingSource padding;
  if (args.release_stats && rtx) {
    padding = native_googcc_release::rtx_padding(
        args.release_stats, {.downstream = rtx_wire, .ssrc = rtx->ssrc, .payload_type = rtx->payload_type},
        std::make_shared<std::atomic<std::uint64_t>>(1), 1, std::make_shared<std::atomic<std::uint32_t>>(0));
  }
  native_googcc_release::ReleaseOwner owner(session, *first, padding);
  // The same bounds the controller was configured with. The result is shared with the evidence
  // below, through which each reply can restage them.
  auto constraints = owner.install_rate_constraints(kMinNativeBps, top);
  if (!constraints) co_return std::unexpected(constraints.error().message);
  owner.set_source_work(*work);
  owner.set_discovery_ports(session_discovery_ports(args, owner_policy(args)));
  owner.set_timeline(args.timeline_root, nullptr);
  owner.set_active_writes(args.writes);
  if (rtx && args.release_stats) owner.set_template_writer(rtx_wire);

  std::shared_ptr<PlanPorts> ports = args.ports ? args.ports : std::make_shared<SessionPorts>(session);
  Summary summary(v.media_ssrc);  // observes the configuration reply with the first plan below
  // One counter shared by two parties: the summary reads it and the coordinator receives it at
  // preparation.
  auto inbox_high_water = std::make_shared<std::atomic<std::size_t>>(0);
  summary.set_inbox_high_water(inbox_high_water);
  summary.set_filler_counts(ledger_filler_counts(args.stats->send_book()));
  std::optional<timing::Timing> timing;
  // Only the exact value "1" turns timing on; other text or an unset variable leaves it off.
  if (platform::env::read("TAVRIC_NATIVE_GOOGCC_TIMING").text() == std::optional<std::string_view>("1")) {
    timing.emplace(v.media_ssrc, *first);
  }
  // Uses the same packetization as bind_packetization, so the plan's packet sizes agree with those
  // the work was bound to.
  const auto packet = video_packet_shape(work_packetization(args).bytes, v.twcc_id, v.overhead);
  if (!packet) co_return std::unexpected(packet.error());
  // An explicit choice in the arguments overrides the global switch, in either direction.
  const bool pushback = args.pushback.value_or(native_source_work::pushback::enabled());
  auto sink = std::make_unique<RootSink>(args.stats, args, ports, std::move(summary), std::move(timing),
                                         args.timeline_root, *packet, pushback);
  // Every reply restages the owner's own constraints, which its tick hands
  // the controller when they move.
  SourceEvidence& evidence = sink->evidence();
  evidence.negotiated = negotiated;
  evidence.explicit_max = environment_top;
  evidence.staged_cell = *constraints;
  evidence.staged = StagedCeiling(*constraints);
  // The configuration reply arrived before the coordinator existed, so it is passed to the sink by
  // hand.
  if (auto published = sink->observe(*first); !published) co_return std::unexpected(published.error().message);
  if (args.release_stats) {
    auto providers = co_await initialize_selected_providers(owner, *first, args.release_stats, v, *sink);
    if (!providers) co_return std::unexpected(providers.error());
  }
  TAVRIC_INFO(kRootLog, "native congestion pushback selection", {"enabled", pushback});

  // Checked before the work's close handler: a second root for the same
  // session must neither take the handler nor tear down the first root's
  // sender and work when it ends.
  if (args.stats->coordinator()) {
    lifetime.disown();
    co_return std::unexpected(std::string("native sender already selected"));
  }
  // The owner and the sink move into the coordinator here; the evidence reference and the owner
  // must not be used by this function afterwards.
  coordinator::Prepared prepared =
      coordinator::prepare(std::move(owner), session, std::move(sink), std::move(inbox_high_water));
  // Ties the two ends together: closing the work, as Lifetime or a superseding session does, also
  // stops the coordinator.
  if (auto watched = prepared.handle.stop_on_work_close(*work); !watched) {
    co_return std::unexpected(watched.error().message);
  }
  // The check above only looks; this call makes the claim, and a refusal is handled in the same
  // way by leaving the other root's state alone.
  if (!args.stats->install_coordinator(prepared.handle.inner())) {
    lifetime.disown();
    co_return std::unexpected(std::string("native sender already selected"));
  }
  if (auto registered = co_await register_work(args, *work, v.media_ssrc); !registered) co_return registered;
  // Set only once the coordinator is installed and the work registered, so a failure in any
  // earlier step never shows the session as activated.
  activation->set_activated();
  TAVRIC_INFO(kRootLog, "native GoogCC admitted owner active", {"media_ssrc", v.media_ssrc}, {"overhead", v.overhead},
              {"mtu", v.mtu});
  // From here the coordinator closes the session. Set this late so that each earlier return still
  // closes it through the guard.
  close.coordinator_closes = true;
  co_return co_await supervise(std::move(prepared), std::move(args.rtcp_controller), v.media_ssrc, args.timeline_root,
                               session);
}

}  // namespace

// The failure is marked after run_registered has finished, by which time its guards have already
// run their teardown. An error from before the registration has no timeline to mark.
Task<Outcome> run(RootArgs args) {
  std::optional<native_recovery_timeline::Guard> timeline;
  Outcome outcome = co_await run_registered(std::move(args), timeline);
  if (!outcome && timeline) timeline->fail();
  co_return outcome;
}

}  // namespace tavric_host::native_googcc_root
