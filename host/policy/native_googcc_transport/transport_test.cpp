// The transport tap, its writer and the original binding: a video packet the
// pump writes through the tapped track is paced by the coordinator over the
// real congestion controller and its receipt comes back to the pump; every
// refusal names its reason.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "googcc/src/session_test_support.h"
#include "host/media/native_source_work/audio/permit.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/policy/native_audio/physical_writer.h"
#include "host/policy/native_audio/sample_scope.h"
#include "host/policy/native_googcc_coordinator/coordinator.h"
#include "host/policy/native_googcc_coordinator/testing/stop_log.h"
#include "host/policy/native_googcc_release/testing/harness.h"
#include "host/policy/native_googcc_transport/original.h"
#include "host/policy/native_googcc_transport/tap.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_googcc_transport {
namespace {

using namespace std::chrono_literals;
namespace gs = tavric_googcc::session;
namespace media = platform::webrtc::media;
namespace rtp = platform::webrtc::rtp;
using native_googcc_coordinator::Ending;
using native_googcc_coordinator::testing::Logged;
using native_googcc_release::ReleaseOwner;
using native_googcc_release::testing::kTwccId;
using native_googcc_release::testing::media_packet;
using native_googcc_release::testing::run;
using platform::runtime::Task;

// Streams bound with this list give the tap a TWCC id. A stream bound without it is still wrapped,
// but its writes are refused once the coordinator is installed, as
// `RoutesOnlyOnceInstalledAndChecksWhatItNeeds` shows.
std::vector<media::NegotiatedExtension> twcc() { return {{kTwccId, std::string(media::kTransportWideCcUri)}}; }
// SSRC 0xA has to agree with `original()` and with the owned SSRCs that `start` configures. It
// shows up in the stop log as `metadata_ssrc=10`.
media::StreamInfo video_stream() { return {"video/H264", 0xA, 96, 90'000, twcc()}; }
// SSRC 0xB and payload type 111 are repeated in `opus_packet` and `opus_geometry`. Audio admission
// compares them, so a change here has to be made in all three.
media::StreamInfo audio_stream() { return {"audio/opus", 0xB, 111, 48'000, twcc()}; }

// One session: its statistics, the stack's chain with the tap on top, and
// (once started) a coordinator over the real controller.
struct Session {
  // This is the session's owning reference, since the tap and its writers keep only weak ones. It
  // is declared ahead of `tap` because member initializers run in declaration order and `tap` is
  // built from it and from `slot`.
  std::shared_ptr<adaptive::NativeTxStats> stats = std::make_shared<adaptive::NativeTxStats>();
  std::shared_ptr<native_googcc_wire::ActiveWrites> writes = std::make_shared<native_googcc_wire::ActiveWrites>();
  std::shared_ptr<native_googcc_release::testing::Physical> physical =
      std::make_shared<native_googcc_release::testing::Physical>();
  // Where the audio writer would install each sample's scope.
  std::shared_ptr<native_audio::SampleSlot> slot = std::make_shared<native_audio::SampleSlot>();
  std::shared_ptr<Tap> tap = Tap(stats, slot).build();
  media::StageRegistry registry;
  std::shared_ptr<media::RtpWriter> video, audio;
  // Empty until `start` has run, so a test may dereference it only after awaiting `start`.
  std::optional<native_googcc_coordinator::Handle> handle;
  std::optional<platform::runtime::JoinHandle<Result<Ending>>> coordinator;
  // The coordinator of `start(false)`, not yet running.
  std::optional<Task<Result<Ending>>> parked;

  Session() {
    // The fake writer, the feedback observer stage and the release owner all share this one
    // `ActiveWrites`.
    physical->writes = writes;
    // The last stage added is the outermost. A packet written to a track enters the tap's writer
    // first, then the sequence stage, then this observer, and reaches `physical` last. The
    // transport-wide sequence is therefore put in below the tap, after pacing.
    registry.add(std::make_shared<native_rtp_feedback::Observer>(stats->send_book(), writes,
                                                                 native_audio::physical_writer_factory(writes)));
    registry.add(std::make_shared<media::TransportWideSequenceStage>());
    registry.add(tap);
    // Both streams are bound here, before any coordinator exists. Binding one of them again after
    // `start` would stop the sender.
    video = registry.bind_local_stream(video_stream(), physical);
    audio = registry.bind_local_stream(audio_stream(), physical);
  }

  // With `poll` false the coordinator is installed but does not run, so packets can be queued and
  // nothing releases them until the test spawns `parked` itself.
  Task<void> start(bool poll = true) {
    auto created = co_await gs::Session::create();
    EXPECT_TRUE(created.has_value());
    gs::Session session = *created;
    tavric_googcc::command::Configure configure{
        .start_bps = 2'000'000, .min_bps = 400'000, .max_bps = 24'000'000, .transport_overhead = 44, .ip_mtu = 1'500};
    // Both bound streams are declared as owned, video first and then audio.
    configure.owned_ssrcs.push_back(0xA);
    configure.owned_ssrcs.push_back(0xB);
    auto first = co_await session.submit(*tavric_googcc::prepare(configure, gs::testing::At(session.now())));
    EXPECT_TRUE(first.has_value());
    ReleaseOwner owner(session, *first, nullptr);
    owner.set_active_writes(writes);
    // As the session's root does: the coordinator works for the session's work.
    if (auto work = stats->source_work()) owner.set_source_work(*work);
    auto prepared = native_googcc_coordinator::prepare(
        std::move(owner), session, std::make_unique<native_googcc_coordinator::testing::NullSink>());
    handle = prepared.handle;
    if (poll) {
      coordinator.emplace(platform::runtime::spawn(std::move(prepared.future)));
    } else {
      parked.emplace(std::move(prepared.future));
    }
    // From this call on the writers stop being transparent. It comes last, when the handle is
    // already set and the coordinator's future is spawned or parked.
    stats->install_coordinator(handle->inner());
  }
};

// Plays the pump's part as the write task handed to a scope. The task is lazy, so nothing is
// written until the scope awaits it. `packet` is copied for each write, so `times = 2` sends the
// same packet twice through one scope, and the first error ends the loop.
Task<Result<void>> track_write(std::shared_ptr<media::RtpWriter> writer, rtp::Packet packet, int times = 1) {
  for (int i = 0; i < times; ++i) {
    auto wrote = co_await writer->write(packet);
    if (!wrote) co_return std::unexpected(wrote.error());
  }
  co_return Result<void>{};
}

// The metadata of one packet on the video stream. Class 0 is used for media and class 2 for
// padding. Sequence number and timestamp are not part of it; the scope takes those from the packet
// it is given.
OriginalMetadata original(std::uint16_t klass = 0) {
  return OriginalMetadata{.packet_class = klass, .frame_id = 5, .ssrc = 0xA, .key_frame = true, .first_of_frame = true};
}

// The same packet goes to the scope and to the track, because the binding compares the two. The
// outcome is a variant, and only its `OriginalReceipt` alternative means that the packet was
// written.
TEST(OriginalBinding, APacedOriginalComesBackAsAReceipt) {
  Logged logged;
  run([]() -> Task<void> {
    Session s;
    co_await s.start();
    const rtp::Packet packet = media_packet(100, 1'000, true);
    auto outcome = co_await original_write_scope_with_work(original(), packet, *s.handle, std::nullopt, nullptr,
                                                           track_write(s.video, packet));
    CO_ASSERT_TRUE(outcome.has_value(), outcome.error().message);
    auto* receipt = std::get_if<OriginalReceipt>(&*outcome);
    CO_ASSERT_TRUE(receipt != nullptr);
    EXPECT_EQ(receipt->lease.phase(), native_googcc_coordinator::OriginalLeasePhase::Written);
    EXPECT_EQ(receipt->packet.header.sequence_number, 100);
    CO_ASSERT_EQ(s.physical->count(), 1U);
    // The class is recorded by the fake physical writer, so this shows that the classification
    // survived every stage between the tap and the bottom of the chain.
    EXPECT_EQ(s.physical->written[0].klass, std::optional(native_rtp_feedback::PhysicalClass::Original));
    receipt->lease.set_withdrawn();  // the repair history would retire it
    // The coordinator runs until it is stopped. Without this request the await on the next line
    // would not finish.
    s.handle->request_stop("explicit-stop");
    auto ended = co_await std::move(*s.coordinator);
    EXPECT_TRUE(ended.has_value());
  });
  EXPECT_EQ(logged.stops("explicit-stop"), 1U);
}

// Once the coordinator holds a scope's packet the next scope may open while
// the first waits for its answer: both are paced and written, in order.
TEST(OriginalBinding, TheNextScopeOpensOnceTheFirstPacketIsQueued) {
  Logged logged;
  run([]() -> Task<void> {
    Session s;
    co_await s.start();
    const rtp::Packet first = media_packet(100, 1'000, true);
    const rtp::Packet second = media_packet(101, 1'000, true);
    auto [queued_tx, queued_rx] = platform::runtime::oneshot::channel<bool>();
    // The shared pointer keeps the lambda that captures the sender copyable, and lets its const
    // call operator still call `send`.
    auto signal = std::make_shared<platform::runtime::oneshot::Sender<bool>>(std::move(queued_tx));
    // Spawned rather than awaited, so that the first scope stays open, waiting for its answer,
    // while this task goes on to open the second.
    auto pending = platform::runtime::spawn(original_write_scope_with_work(original(), first, *s.handle, std::nullopt,
                                                                           nullptr, track_write(s.video, first),
                                                                           [signal] { (void)signal->send(true); }));
    // The order matters: the second scope is opened only after the first one's callback has fired,
    // which is the point from which a further scope is allowed.
    auto queued = co_await std::move(queued_rx);
    CO_ASSERT_TRUE(queued.has_value());
    auto later = co_await original_write_scope_with_work(original(), second, *s.handle, std::nullopt, nullptr,
                                                         track_write(s.video, second));
    CO_ASSERT_TRUE(later.has_value(), later.error().message);
    auto earlier = co_await std::move(pending);
    // Two layers are checked: the outer result belongs to the spawned task's join, the inner one
    // to the scope's own outcome.
    CO_ASSERT_TRUE(earlier.has_value() && earlier->has_value());
    for (auto* outcome : {&**earlier, &*later}) {
      auto* receipt = std::get_if<OriginalReceipt>(outcome);
      CO_ASSERT_TRUE(receipt != nullptr);
      receipt->lease.set_withdrawn();  // the repair history would retire it
    }
    CO_ASSERT_EQ(s.physical->count(), 2U);
    // The physical order is the queue order, 100 before 101, although the second outcome was
    // awaited first.
    EXPECT_EQ(s.physical->written[0].packet.header.sequence_number, 100);
    EXPECT_EQ(s.physical->written[1].packet.header.sequence_number, 101);
    EXPECT_EQ(current_original(), nullptr) << "no scope is left in force";
    s.handle->request_stop("explicit-stop");
    auto ended = co_await std::move(*s.coordinator);
    EXPECT_TRUE(ended.has_value());
  });
  EXPECT_EQ(logged.stops("explicit-stop"), 1U);
  EXPECT_EQ(logged.stops("original-scope-abandoned"), 0U);
}

// The scope is given `media_packet(100)` in each table case, while the case chooses what is really
// written, how often, and which class the metadata claims. The refusal reaches the caller as the
// scope's error.
TEST(OriginalBinding, RefusalsBeforeTheEnqueueNameTheirReason) {
  struct Case {
    const char* name;
    rtp::Packet packet;
    std::uint16_t klass;
    int writes;
    const char* error;
  };
  rtp::Packet other_seq = media_packet(101);
  // This packet has both a payload and 4 bytes of padding. Declared as class 2 it is refused,
  // because the padding class does not accept a payload.
  rtp::Packet padded_media = media_packet(100);
  padded_media.padding_size = 4;
  // This one has no payload and 4 bytes of padding, which is what class 2 stands for, so declaring
  // it as class 0 is refused.
  rtp::Packet empty_padding = media_packet(100, 0);
  empty_padding.padding_size = 4;
  const Case cases[] = {
      {"second binding", media_packet(100), 0, 2, "multiple bindings in one selected original scope"},
      {"padded media class", padded_media, 2, 1, "media padding metadata/packet mismatch"},
      {"media without padding as padding", media_packet(100), 2, 1, "media padding metadata/packet mismatch"},
      {"empty padding as media", empty_padding, 0, 1, "media padding metadata/packet mismatch"},
  };
  for (const Case& c : cases) {
    Logged logged;
    // Capturing `c` by reference works because `run` drives the whole coroutine to its end before
    // the loop moves on.
    run([&c]() -> Task<void> {
      Session s;
      co_await s.start();
      const rtp::Packet scoped = media_packet(100);
      auto outcome = co_await original_write_scope_with_work(original(c.klass), scoped, *s.handle, std::nullopt,
                                                             nullptr, track_write(s.video, c.packet, c.writes));
      CO_ASSERT_TRUE(!outcome.has_value(), c.name);
      EXPECT_EQ(outcome.error().message, c.error) << c.name;
      // No stop is requested here. The failed scope stops the sender itself with
      // `original-scope-abandoned`, and that is what lets this await finish.
      co_await std::move(*s.coordinator);
    });
    EXPECT_EQ(logged.stops("original-scope-abandoned"), 1U) << c.name;
  }
  // The identity check and a write that reaches no binding.
  Logged logged;
  run([]() -> Task<void> {
    Session s;
    co_await s.start();
    const rtp::Packet scoped = media_packet(100);
    auto mismatch = co_await original_write_scope_with_work(original(), scoped, *s.handle, std::nullopt, nullptr,
                                                            track_write(s.video, media_packet(101)));
    EXPECT_EQ(mismatch.error().message, "original source/binding identity mismatch");
    // The write goes straight to `physical` and so passes no tap. It succeeds, yet no binding ever
    // took the packet, and the scope reports the missing completion. The coordinator does not have
    // to run for this, hence `start(false)`.
    Session bare;
    co_await bare.start(false);
    auto passed = co_await original_write_scope_with_work(original(), scoped, *bare.handle, std::nullopt, nullptr,
                                                          track_write(bare.physical, scoped));
    EXPECT_EQ(passed.error().message, "selected original had no bound physical completion");
  });
  // The shorter text matches the stops of both sessions. The full line below matches only one of
  // them, and its numbers come from the inputs: 10 is SSRC 0xA, 100 is the scoped packet's
  // sequence number and 5 is the frame id from `original()`.
  EXPECT_EQ(logged.count("native sender stop requested reason=\"original-scope-abandoned\""), 2U);
  EXPECT_EQ(logged.count("native sender stop requested reason=\"original-scope-abandoned\" "
                         "ownership=\"OriginalScope\" metadata_ssrc=10 identity_scope=\"pre_binding\" "
                         "sequence=100 timestamp=3000 frame_id=5 stage=\"WriteReturned\""),
            1U);
}

// The scope is the writing task's: a scope opened inside the write of
// another is refused, and a bound stream written outside any scope finds none.
TEST(OriginalBinding, AScopeInsideAScopeAndAWriteOutsideOneAreRefused) {
  Logged logged;
  run([]() -> Task<void> {
    Session s;
    co_await s.start();
    const rtp::Packet packet = media_packet(100, 1'000, true);
    // Runs as the write task of the outer scope, so the outer scope is in force when it tries to
    // open its own. It takes its arguments by value, so they live in the coroutine's frame across
    // suspensions.
    auto opens_another = [](native_googcc_coordinator::Handle handle, rtp::Packet packet) -> Task<Result<void>> {
      // This write would succeed at once, so an error from the nested call can only come from
      // opening the scope.
      Task<Result<void>> no_write = []() -> Task<Result<void>> { co_return Result<void>{}; }();
      auto nested = co_await original_write_scope_with_work(original(), packet, handle, std::nullopt, nullptr,
                                                            std::move(no_write));
      // If the nested scope did open, this different message would fail the comparison on the
      // outer error. Otherwise the nested refusal is passed on and becomes the outer scope's
      // result.
      if (nested) co_return std::unexpected(native_googcc_coordinator::error("a nested scope opened"));
      co_return std::unexpected(nested.error());
    };
    auto outer = co_await original_write_scope_with_work(original(), packet, *s.handle, std::nullopt, nullptr,
                                                         opens_another(*s.handle, packet));
    CO_ASSERT_TRUE(!outer.has_value());
    EXPECT_EQ(outer.error().message, "nested original scope");
    EXPECT_EQ(current_original(), nullptr);
    co_await std::move(*s.coordinator);
  });
  // The nested attempt is refused before it becomes a scope, so it has nothing to abandon and logs
  // no stop of its own.
  EXPECT_EQ(logged.stops("original-scope-abandoned"), 1U) << "only the outer scope opened";

  run([]() -> Task<void> {
    Session s;
    co_await s.start();
    // The stream is bound and the coordinator installed, but no scope surrounds this write, so the
    // writer has no metadata to bind the packet to and refuses it.
    auto bare = co_await s.video->write(media_packet(100, 1'000, true));
    CO_ASSERT_TRUE(!bare.has_value());
    EXPECT_EQ(bare.error().message, "selected original binding lacks source scope");
    s.handle->request_stop("explicit-stop");
    (void)co_await std::move(*s.coordinator);
  });
}

TEST(OriginalBinding, TheWireSizeStopsAt65535) {
  rtp::Packet packet = media_packet(1, 0);
  // Measured on a packet without payload, so the payload below can be sized to bring the
  // marshalled total to exactly 65'500 bytes whatever the header takes.
  const std::size_t header = media_packet(1, 0).marshal_size();
  packet.payload = rtp::share(rtp::Bytes(65'500 - header, 0x11));
  ASSERT_EQ(packet.marshal_size(), 65'500U);
  // The size has to fit 16 bits: 65'500 + 35 = 65'535 is the largest accepted value, and one more
  // byte of overhead gives 65'536 and an error instead of a wrapped 0.
  EXPECT_EQ(bound_wire_size(packet, kTwccId, 35), Result<std::uint16_t>(65'535));
  EXPECT_EQ(bound_wire_size(packet, kTwccId, 36).error().message, "bound original exceeds physical size domain");
}

// The type is matched without regard to case. Opus and `video/` types are wrapped; other audio
// codecs, a bare `video` without the slash and `video/rtx` are not. Neither a sample slot nor a
// TWCC extension is needed for wrapping, as the first and third cases have neither.
TEST(TransportTap, WrapsStreamsByTheirMimeType) {
  auto stats = std::make_shared<adaptive::NativeTxStats>();
  Tap tap(stats);
  auto next = std::make_shared<native_googcc_release::testing::Physical>();
  struct Case {
    media::StreamInfo info;
    bool wrapped;
  };
  const Case cases[] = {
      {{"AUDIO/OPUS", 1, 111, 48'000}, true},
      {{"audio/pcmu", 2, 0, 8'000}, false},
      {{"Video/VP8", 3, 96, 90'000}, true},
      {{"video", 4, 96, 90'000}, false},
      {{"video/rtx", 5, 97, 90'000, twcc(), 3, 96}, false},
  };
  for (const Case& c : cases) {
    auto writer = tap.bind_local_stream(c.info, next);
    // A stream that is not wrapped gets back the very pointer it passed in, and the tap keeps no
    // generation cell for it.
    EXPECT_EQ(writer != next, c.wrapped) << c.info.mime_type;
    EXPECT_EQ(tap.generation(c.info.ssrc) != nullptr, c.wrapped) << c.info.mime_type;
  }
}

// A generation cell holding 0 is retired. Binding an SSRC again zeroes the old cell and puts a new
// one in the map, so a writer still holding the old cell can tell that it has been replaced.
TEST(TransportTap, BindingChangesRetireTheGenerationAndStopAnInstalledSender) {
  Logged logged;
  run([]() -> Task<void> {
    Session s;
    // The cell is fetched before the rebind because the map afterwards returns the new one; only
    // this copy still shows the retirement.
    auto first = s.tap->generation(0xA);
    s.tap->bind_local_stream(video_stream(), s.physical);  // before the coordinator: retires, stops nothing
    EXPECT_EQ(first->load(), 0U);
    co_await s.start();
    // The rebind made before `start` leaves no pending stop behind for a coordinator installed
    // later.
    EXPECT_FALSE(s.handle->stop().token.is_cancelled());
    s.tap->bind_local_stream(video_stream(), s.physical);
    EXPECT_TRUE(s.handle->stop().token.is_cancelled());
    auto current = s.tap->generation(0xA);
    s.tap->close();
    EXPECT_EQ(current->load(), 0U);
    EXPECT_EQ(s.tap->generation(0xA), current);  // close keeps the entries
    // No stop is requested in this test, so the await finishes only because the binding change
    // stopped the sender. The rebind and the close together still log a single `explicit-stop`.
    co_await std::move(*s.coordinator);
  });
  EXPECT_EQ(logged.stops("explicit-stop"), 1U);
}

TEST(TransportWriter, RoutesOnlyOnceInstalledAndChecksWhatItNeeds) {
  Logged logged;
  run([]() -> Task<void> {
    Session s;
    // Before the coordinator: straight through.
    auto direct = co_await s.video->write(media_packet(1));
    CO_ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(s.physical->count(), 1U);

    // Bound before `start`, since a binding change afterwards would stop the sender under test.
    const media::StreamInfo bare{"video/H264", 0xC, 96, 90'000};
    auto no_twcc = s.registry.bind_local_stream(bare, s.physical);
    co_await s.start();
    // No scope is open here either, yet the missing TWCC id is what gets reported: the writer
    // checks it before it looks for a scope. The overhead check below likewise comes first.
    EXPECT_EQ((co_await no_twcc->write(media_packet(2))).error().message, "selected media lacks TWCC");
    {
      // The block ends the lock before the write that follows, so the book is not held locked
      // across an await.
      auto book = s.stats->send_book()->lock();
      // Makes transport and SRTP bytes add up to 65'536, one more than 16 bits can hold.
      book.book.srtp_bytes = 65'536 - book.book.transport_bytes;
    }
    EXPECT_EQ((co_await s.video->write(media_packet(3))).error().message, "selected overhead out of range");
    // The weak pointer is empty, as it would be once the session is gone. Such a writer returns an
    // error; it does not fall back to the transparent path used before a coordinator exists.
    auto gone = std::make_shared<Writer>(s.physical, std::weak_ptr<adaptive::NativeTxStats>(), nullptr, kTwccId, false);
    EXPECT_EQ((co_await gone->write(media_packet(4))).error().message, "native session retired");
    s.handle->request_stop("explicit-stop");
    co_await std::move(*s.coordinator);
  });
}

// The session's audio as the allocator would have installed it: a live
// allowance over the negotiated geometry, a serviced work.
struct AudioSetup {
  // Reports settings generation 1, the same value that `install` writes into the allocation.
  struct Control final : native_source_work::audio::SettingsSource {
    std::uint64_t settings_generation() const override { return 1; }
  };
  // The statistics receive a copy of this object, and the tests read the charged bytes back
  // through this one, so the two share their state.
  native_source_work::Work work;
  std::shared_ptr<Control> control = std::make_shared<Control>();
  // Kept as a member so that a test can clear it, and with it withdraw the permit of a packet that
  // is already queued.
  std::shared_ptr<ladder_alloc::network::AudioScope> scope =
      std::make_shared<ladder_alloc::network::AudioScope>(nullptr);

  void install(const native_source_work::audio::Geometry& geometry) const {
    native_source_work::audio::Allocation a;
    a.allowance.live = ladder_alloc::network::new_live_flag();
    a.allowance.scope = scope;
    a.allowance.audio_ip_bps = 64'000;
    a.allowance.total_ip_bps = 80'000;
    a.control = control;
    a.settings_generation = 1;
    a.geometry = geometry;
    a.demand_bps = 64'000;
    a.ceiling_bps = 100'000;
    // An 80-byte payload fits under this limit. A 300-byte payload exceeds it as soon as any
    // header is added, which the oversized case relies on.
    a.max_audio_packet_bytes = 300;
    native_source_work::testing::publish_service(work, native_source_work::present(), 1, 1'000'000);
    native_source_work::audio::set_audio_allocation(work, a);
  }
};

// Built without the transport-wide sequence extension. The sequence stage adds that below the tap,
// so the header grows on its way to the wire.
rtp::Packet opus_packet(std::uint16_t seq, std::size_t payload = 80) {
  rtp::Packet p;
  p.header = {.payload_type = 111, .sequence_number = seq, .timestamp = 960, .ssrc = 0xB};
  p.payload = rtp::share(rtp::Bytes(payload, 0x22));
  return p;
}

// The header the wire carries: the packet's with the transport-wide sequence.
std::uint64_t wire_header_size() {
  // Computed rather than written as a constant, so it follows the header encoding. Two zero bytes
  // take the place of the sequence number, as only the size counts.
  rtp::Packet p = opus_packet(1);
  EXPECT_TRUE(p.header.set_extension(kTwccId, std::vector<std::uint8_t>{0, 0}).has_value());
  return p.header.marshal_size();
}

native_source_work::audio::Geometry opus_geometry() {
  // A packet's cost is its wire header, its payload and the two overheads: header + 80 + 16 + 28
  // for the default payload. 16 + 28 = 44 is also the `transport_overhead` configured in `start`.
  // The other fields are the SSRC, the payload type and the extension id that the packet's header
  // has to match.
  return native_source_work::audio::Geometry{{wire_header_size(), 16, 28}, 0xB, {111, kTwccId}};
}

// One audio sample written as the audio writer would: its scope installed
// in the session's slot around the track's write.
Task<Result<std::size_t>> write_sample(const Session& s, rtp::Packet packet,
                                       std::shared_ptr<native_audio::SampleScope> scope) {
  // The guard lives in the coroutine's frame, so the scope stays installed until the write has
  // returned. A null scope leaves the slot empty. `s` is held by reference, so a spawned call has
  // to be awaited before its session is destroyed.
  std::optional<native_audio::SampleSlot::Installed> installed;
  if (scope) installed.emplace(*s.slot, scope);
  co_return co_await s.audio->write(std::move(packet));
}

TEST(TransportWriter, AudioThatCannotBeAdmittedWritesNothingAndSaysWhy) {
  enum class Scope : std::uint8_t { None, Selected, Unselected, Refusing };
  // The defaults describe a packet that would be admitted, and each case changes one thing.
  struct Case {
    const char* name;
    Scope scope = Scope::Selected;
    bool work = true;
    bool allocation = true;
    // Alters the negotiated geometry rather than the packet, before the allocation is installed,
    // so the packet itself stays ordinary.
    std::function<void(native_source_work::audio::Geometry&)> geometry = {};
    std::size_t payload = 80;
    // There are two kinds of outcome: a broken setup is an error, while a refusing scope, a
    // missing allocation or an oversized packet counts as a successful write of 0 bytes.
    const char* error = nullptr;  // none: 0 bytes
  };
  // In the 65'536 case the last overhead is chosen so that header + 80 + 16 + overhead is exactly
  // 65'536, one past the 16-bit limit. In the overflow case an overhead of the largest 64-bit
  // value would wrap the sum round to a small number if the addition were not checked.
  const Case cases[] = {
      {.name = "no scope", .scope = Scope::None, .error = "selected audio lacks sample permission scope"},
      {.name = "unselected", .scope = Scope::Unselected, .error = "selected audio received an unselected sample"},
      {.name = "scope refuses the sample", .scope = Scope::Refusing},
      {.name = "no source work", .work = false, .error = "selected audio has no shared Work owner"},
      {.name = "no audio geometry", .allocation = false},
      {.name = "other SSRC",
       .geometry = [](auto& g) { g.word = 0xC; },
       .error = "selected audio header differs from negotiated geometry"},
      {.name = "other payload type",
       .geometry = [](auto& g) { g.bytes[0] = 112; },
       .error = "selected audio header differs from negotiated geometry"},
      {.name = "other extension id",
       .geometry = [](auto& g) { g.bytes[1] = kTwccId + 1; },
       .error = "selected audio header differs from negotiated geometry"},
      {.name = "other header size",
       .geometry = [](auto& g) { g.words[0] += 4; },
       .error = "selected audio binding differs from negotiated geometry"},
      {.name = "cost reaches 65536",
       .geometry = [](auto& g) { g.words[2] = 65'536 - 16 - (wire_header_size() + 80); },
       .error = "selected audio packet cost overflow"},
      {.name = "overhead overflows",
       .geometry = [](auto& g) { g.words[1] = std::numeric_limits<std::uint64_t>::max(); },
       .error = "selected audio packet cost overflow"},
      {.name = "above the audio budget's largest packet", .payload = 300},
  };
  for (const Case& c : cases) {
    Logged logged;
    run([&c]() -> Task<void> {
      Session s;
      AudioSetup audio;
      auto geometry = opus_geometry();
      if (c.geometry) c.geometry(geometry);
      if (c.allocation) audio.install(geometry);
      if (c.work) s.stats->set_source_work(audio.work);
      co_await s.start();
      std::shared_ptr<native_audio::SampleScope> scope;
      if (c.scope != Scope::None) {
        // The first argument says whether the sample was selected, and the callback is the scope's
        // own consent. `Refusing` is thus a selected sample whose callback says no.
        scope = std::make_shared<native_audio::SampleScope>(c.scope != Scope::Unselected,
                                                            [&c] { return c.scope != Scope::Refusing; });
      }
      auto wrote = co_await write_sample(s, opus_packet(1, c.payload), scope);
      if (c.error) {
        CO_ASSERT_TRUE(!wrote.has_value(), c.name);
        EXPECT_EQ(wrote.error().message, c.error) << c.name;
      } else {
        CO_ASSERT_TRUE(wrote.has_value(), c.name);
        EXPECT_EQ(*wrote, 0U) << c.name;
      }
      EXPECT_EQ(s.physical->count(), 0U) << c.name;
      if (scope) EXPECT_EQ(scope->written(), 0U) << c.name;
      EXPECT_EQ(audio.work.snapshot().total, 0U) << c.name << ": nothing stays charged";
      // Unlike an abandoned original scope, audio that is not admitted leaves the sender running,
      // so the test has to request the stop itself.
      EXPECT_FALSE(s.handle->stop().token.is_cancelled()) << c.name;
      s.handle->request_stop("explicit-stop");
      co_await std::move(*s.coordinator);
    });
  }
}

TEST(TransportWriter, AGrantedAudioPacketIsPacedWrittenAndCounted) {
  Logged logged;
  run([]() -> Task<void> {
    Session s;
    AudioSetup audio;
    audio.install(opus_geometry());
    s.stats->set_source_work(audio.work);
    // Before the coordinator the stack's own path writes it, scope or not.
    auto direct = co_await s.audio->write(opus_packet(1));
    CO_ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(s.physical->count(), 1U);

    co_await s.start();
    // The fake lower writer adds 10 bytes, as the SRTP profile the book is priced for does.
    s.stats->send_book()->lock().book.srtp_bytes = 10;
    auto scope = std::make_shared<native_audio::SampleScope>(true);
    auto wrote = co_await write_sample(s, opus_packet(2), scope);
    CO_ASSERT_TRUE(wrote.has_value(), wrote.error().message);
    CO_ASSERT_EQ(s.physical->count(), 2U);
    // Index 0 is the packet written directly before `start`; the paced one is index 1.
    const auto& written = s.physical->written[1];
    EXPECT_EQ(*wrote, written.packet.marshal_size() + 10) << "the physical writer's count";
    EXPECT_EQ(written.packet.header.sequence_number, 2);
    EXPECT_EQ(written.klass, std::optional(native_rtp_feedback::PhysicalClass::Audio));
    // `opus_packet` sets no extension, so its presence here shows that the paced packet still went
    // through the sequence stage.
    EXPECT_TRUE(written.packet.header.get_extension(kTwccId).has_value());
    EXPECT_EQ(scope->claims(), 1U);
    EXPECT_EQ(scope->written(), 1U);
    EXPECT_EQ(audio.work.snapshot().total, 0U) << "the written packet's bytes are released";
    s.handle->request_stop("explicit-stop");
    auto ended = co_await std::move(*s.coordinator);
    EXPECT_TRUE(ended.has_value());
  });
  EXPECT_EQ(logged.stops("explicit-stop"), 1U);
  EXPECT_EQ(logged.stops("write-attempt-abandoned"), 0U);
}

// The allocator withdraws the audio scope while the packet waits in the
// queue: the release finds its permit gone and writes nothing.
TEST(TransportWriter, AudioWhosePermitIsWithdrawnBeforeReleaseWritesNothing) {
  Logged logged;
  run([]() -> Task<void> {
    Session s;
    AudioSetup audio;
    const auto geometry = opus_geometry();
    audio.install(geometry);
    s.stats->set_source_work(audio.work);
    // The coordinator is installed but not running, so the packet is admitted and charged and then
    // stays in the queue.
    co_await s.start(false);
    auto scope = std::make_shared<native_audio::SampleScope>(true);
    auto pending = platform::runtime::spawn(write_sample(s, opus_packet(3), scope));
    // Gives the spawned write time to run as far as the queue. Without it the charge might be read
    // before the reservation is made.
    co_await platform::runtime::sleep(1ms);
    const std::uint64_t cost = wire_header_size() + 80 + 16 + 28;
    EXPECT_EQ(audio.work.snapshot().total, cost) << "the queued packet is charged once, by its reservation";
    audio.scope->clear();
    // The coordinator starts only after the scope has been cleared, so the permit is already gone
    // when it first looks at the packet.
    s.coordinator.emplace(platform::runtime::spawn(std::move(*s.parked)));
    auto wrote = co_await std::move(pending);
    CO_ASSERT_TRUE(wrote.has_value() && wrote->has_value());
    // Withdrawal is a write of 0 bytes, not an error, and the check after the run shows that it
    // does not count as an abandoned write attempt either.
    EXPECT_EQ(**wrote, 0U);
    EXPECT_EQ(s.physical->count(), 0U);
    EXPECT_EQ(scope->written(), 0U);
    s.handle->request_stop("explicit-stop");
    co_await std::move(*s.coordinator);
  });
  EXPECT_EQ(logged.stops("write-attempt-abandoned"), 0U);
}

TEST(TransportTap, OpusKeepsTheStacksPathWithoutASampleSlot) {
  Logged logged;
  run([]() -> Task<void> {
    Session s;
    // A second tap over the same statistics with its own stream map, so binding 0xB here leaves
    // the entry in the session's own tap alone.
    auto stack_tap = Tap(s.stats).build();
    auto stack_audio = stack_tap->bind_local_stream(audio_stream(), s.physical);
    co_await s.start();
    // No scope, no work: the coordinator's audio path would refuse it.
    auto wrote = co_await stack_audio->write(opus_packet(1));
    CO_ASSERT_TRUE(wrote.has_value());
    EXPECT_EQ(s.physical->count(), 1U);
    // This error comes from the coordinator's audio path, so it serves as proof that the packet
    // was routed there. The only difference from `stack_audio` that matters is that this tap has a
    // slot.
    EXPECT_EQ((co_await s.audio->write(opus_packet(2))).error().message,
              "selected audio lacks sample permission scope");
    // The Opus type in capitals is audio too, and takes the audio path.
    auto capitals = s.tap->bind_local_stream({"AUDIO/OPUS", 0xD, 111, 48'000, twcc()}, s.physical);
    EXPECT_EQ((co_await capitals->write(opus_packet(3))).error().message,
              "selected audio lacks sample permission scope");
    s.handle->request_stop("explicit-stop");
    co_await std::move(*s.coordinator);
  });
}

TEST(FeedbackObserver, RecordsHeardRtcpAndStopsOnWhatCannotBeCaptured) {
  Logged logged;
  run([]() -> Task<void> {
    Session s;
    media::MediaSettings settings;
    // Only the settings' observer is filled in; the test then calls it directly in place of the
    // stack.
    s.tap->install_feedback(settings);
    const std::vector<std::uint8_t> rtcp(8, 0x80);
    settings.rtcp_observer(rtcp, platform::runtime::now());
    EXPECT_TRUE(s.stats->rtcp_heard()->last().has_value());
    co_await s.start();
    // An empty datagram cannot be captured. With a coordinator installed that stops the sender,
    // which is why no stop is requested before the await below.
    settings.rtcp_observer(platform::crypto::ByteView(), platform::runtime::now());
    EXPECT_TRUE(s.handle->stop().token.is_cancelled());
    co_await std::move(*s.coordinator);
  });
  EXPECT_EQ(logged.stops("feedback-capture-failed"), 1U);
}

}  // namespace
}  // namespace tavric_host::native_googcc_transport
