/*
 * Drives the data channel lane writer over a fake channel on a virtual clock, so timeouts and
 * holds take exact, repeatable times. A typical test builds frames by hand, writes them through a
 * writer, then reads back the messages the channel recorded and the state the writer exposes. The
 * capacity tests add an admission with a feedback book and a route, whose fields are read under
 * the book's mutex; the repair tests add a queue of chunk requests that flush serves. Test bodies
 * are coroutines, so they use EXPECT checks with an explicit co_return where a later line needs
 * the checked value: the fatal ASSERT macros contain a plain return, which a coroutine may not
 * have.
 */
#include "host/carriers/carrier_web_dc/lane_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/carriers/carrier_web_dc/testing/fake_lane_channel.h"
#include "host/carriers/carrier_web_dc/testing/fakes.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/viewer_feedback/dc_repair/testing/fake_outage_recovery.h"
#include "host/viewer_feedback/dc_repair/unit_format.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using carrier::LanePriority;
using testing::FakeHooks;
using testing::FakeLaneChannel;
using Bytes = std::vector<std::uint8_t>;

// Builds one lane frame: a kind byte, the payload length as four big-endian bytes, then the
// payload. A payload of 20,000 is 0x4E20, so its length bytes are 00 00 4E 20 and the frame is
// 20,005 bytes long; write results are compared with that full size, not with the payload.
Bytes frame(lane::FrameKind kind, std::size_t payload, std::uint8_t fill = 0x11) {
  Bytes out{static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(payload >> 24U),
            static_cast<std::uint8_t>(payload >> 16U), static_cast<std::uint8_t>(payload >> 8U),
            static_cast<std::uint8_t>(payload)};
  // Grows the five header bytes by the payload, filling just the new bytes. Tests that need real
  // content overwrite it afterwards from offset 5.
  out.resize(out.size() + payload, fill);
  return out;
}

// Reads the unit's sequence number from the first four bytes of a chunk, big-endian. The chunk
// must hold at least four bytes; nothing is checked here.
std::uint32_t chunk_seq(const Bytes& chunk) {
  return (std::uint32_t{chunk[0]} << 24U) | (std::uint32_t{chunk[1]} << 16U) | (std::uint32_t{chunk[2]} << 8U) |
         chunk[3];
}

// The units a plain (not repair-versioned) lane carried, from the chunk
// headers: (seq, unit bytes) in the order they completed.
std::vector<std::pair<std::uint32_t, Bytes>> reassemble(const std::vector<FakeLaneChannel::Sent>& sent) {
  // Relies on chunks being in send order and at least 8 bytes long. Bytes 4-5 are the chunk's
  // index and 6-7 the unit's chunk count; a unit is reported when its last index arrives, so one
  // that was cut short never shows up in the result.
  std::vector<std::pair<std::uint32_t, Bytes>> units;
  Bytes current;
  for (const auto& m : sent) {
    const std::uint16_t index = static_cast<std::uint16_t>((m.bytes[4] << 8U) | m.bytes[5]);
    const std::uint16_t count = static_cast<std::uint16_t>((m.bytes[6] << 8U) | m.bytes[7]);
    // The first chunk of a unit discards whatever an unfinished unit before it left behind.
    if (index == 0) current.clear();
    current.insert(current.end(), m.bytes.begin() + 8, m.bytes.end());
    // The sum is computed as int, so an index of 65,535 does not wrap to 0 here. The number is
    // taken from the last chunk, as all chunks of a unit should carry the same one.
    if (index + 1 == count) units.emplace_back(chunk_seq(m.bytes), current);
  }
  return units;
}

constexpr std::string_view kLoopbackPair = "(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2";

// An association's admission with a feedback book and a selected route on `pair`, priced.
struct Routed {
  // Tests unpack this struct by position as fb, port, adm, route, so the member order matters to
  // them. The whole struct has to outlive the writer's use of the admission.
  std::shared_ptr<testing::FakeFeedback> fb;
  std::shared_ptr<testing::FakePort> port;  // the admission holds it weakly
  std::shared_ptr<AssociationAdmission> adm;
  std::shared_ptr<SelectedRoute> route;
};

// Wires the pieces in the order pricing needs: feedback and route are bound first, then the pair
// is noted on the route, and only then is the accounting refreshed.
Routed routed(std::string_view pair) {
  Routed r{.fb = std::make_shared<testing::FakeFeedback>(),
           .port = std::make_shared<testing::FakePort>(),
           .adm = nullptr,
           .route = std::make_shared<SelectedRoute>()};
  r.adm = AssociationAdmission::create(r.port);
  r.adm->bind_feedback(r.fb);
  r.adm->bind_route(r.route);
  r.route->note_pair(std::string(pair));
  // Must follow note_pair, so that the accounting is that of the noted pair. A test that moves the
  // route later has to call this again before its next write.
  r.adm->refresh_physical_accounting();
  return r;
}

// A chunked writer with nothing but its priority set; a test adds admission, hooks or repair as it
// needs them. Without an identity there is no envelope, so the reassembled units equal the written
// frames byte for byte.
DcWriter video_lane(const std::shared_ptr<FakeLaneChannel>& ch, std::optional<wire::StreamIdent> ident = std::nullopt) {
  auto w = DcWriter::chunked(ch, std::move(ident));
  w.set_priority(LanePriority::Video);
  return w;
}

// A repair handle whose identity names no source generation. The test of the physical identity
// builds its own handle because it needs one.
std::shared_ptr<dc_repair::LaneHandle> repair_handle() {
  return dc_repair::LaneHandle::create({.identity = {.lane_inc = 5, .sid = 7, .epoch = 3},
                                        .ledger = std::make_shared<dc_repair::testing::FakeLedgerView>(),
                                        .recovery = std::make_shared<dc_repair::testing::FakeOutageRecovery>(),
                                        .version = dc_repair::Version::L4R1});
}

// The owner's check reads a shared flag, so a test can give the write up at any moment, even from
// another task or from a channel callback. The deadline runs from this call and not from the
// write, so the plan is made just before the write it covers.
carrier::MediaWritePlan plan(const std::shared_ptr<std::atomic<bool>>& wanted, rt::Duration life = 1s,
                             std::shared_ptr<carrier::MediaWritePause> pause = nullptr) {
  return carrier::MediaWritePlan{
      .pause = std::move(pause),
      .still_wanted = std::make_shared<const std::function<bool()>>([wanted] { return wanted->load(); }),
      .deadline = rt::now() + life};
}

TEST(DcWriter, InitIsCachedAndGoesBeforeEveryKey) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>();
    auto w = video_lane(ch);
    const Bytes init = frame(lane::FrameKind::Init, 95);  // 100 bytes
    const Bytes key = frame(lane::FrameKind::Key, 20000, 0x22);
    // A key before any INIT goes alone.
    EXPECT_EQ(co_await w.write(key), key.size());
    EXPECT_EQ(co_await w.write(init), init.size());
    // The profile holds the INIT's size on the wire: 100 frame bytes plus one 8-byte chunk header.
    EXPECT_EQ(w.profile()->init_wire_bytes(), 108u);
    EXPECT_EQ(w.profile()->revision(), 1u);
    // An identical INIT is still sent, taking sequence number 2, but it must not count as a new
    // revision, since that would invalidate every annotation taken under the first.
    EXPECT_EQ(co_await w.write(init), init.size());
    EXPECT_EQ(w.profile()->revision(), 1u);  // the same INIT changes nothing
    EXPECT_EQ(co_await w.write(key), key.size());
    const auto units = reassemble(ch->messages());
    EXPECT_EQ(units.size(), 5u);
    // Sequence 3 is the cached INIT that the writer puts before the second key. It is a unit of
    // its own with its own number, while the write still reports only the key's 20,005 bytes.
    const std::vector<std::pair<std::uint32_t, Bytes>> want{{0, key}, {1, init}, {2, init}, {3, init}, {4, key}};
    EXPECT_EQ(units, want);
    // The 20,005-byte key splits into 16,376 and 3,629 bytes, and each chunk gains an 8-byte
    // header: 16,384 and 3,637. The INIT fits one chunk of 108.
    EXPECT_EQ(ch->sizes(), (std::vector<std::size_t>{16384, 3637, 108, 108, 108, 16384, 3637}));

    auto enveloped_ch = std::make_shared<FakeLaneChannel>();
    auto enveloped = video_lane(enveloped_ch, wire::StreamIdent{.sid = 7, .epoch = 3});
    EXPECT_EQ(co_await enveloped.write(init), init.size());
    // The lane identity adds a 14-byte envelope to the unit, so the same INIT now costs 100 + 14 +
    // 8 = 122 bytes.
    EXPECT_EQ(enveloped.profile()->init_wire_bytes(), 122u);
    EXPECT_EQ(enveloped_ch->sizes(), std::vector<std::size_t>{122});
  }());
}

// The physical identity's owner: the INIT's "sourceOwner" as written last,
// and the repair handle's source generation once chunk repair is bound.
TEST(DcWriter, PhysicalIdentityNamesTheSourceOwner) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>();
    auto w = video_lane(ch, wire::StreamIdent{.sid = 7, .epoch = 3});
    // Before any INIT is written the owner is unknown, yet the stream's sid and epoch already come
    // from the lane's identity.
    EXPECT_EQ(w.physical_identity().owner, std::nullopt);
    EXPECT_EQ(w.physical_identity().sid, 7u);
    EXPECT_EQ(w.physical_identity().epoch, 3u);
    const auto init = [](std::string_view json) {
      Bytes out = frame(lane::FrameKind::Init, json.size());
      std::copy(json.begin(), json.end(), out.begin() + 5);
      return out;
    };
    // The owner may be given as a string, and a leading plus sign is accepted: "+42" reads as 42.
    const Bytes owned = init(R"({"codec":"avc1","sourceOwner":"+42"})");
    EXPECT_EQ(co_await w.write(owned), owned.size());
    EXPECT_EQ(w.physical_identity().owner, 42u);
    const Bytes unowned = init(R"({"codec":"avc1","sourceOwner":"-42"})");
    EXPECT_EQ(co_await w.write(unowned), unowned.size());
    // A negative owner is no owner, and the value of the earlier INIT is not kept: the last INIT
    // written decides, even when it yields nothing.
    EXPECT_EQ(w.physical_identity().owner, std::nullopt);
    auto handle = dc_repair::LaneHandle::create({.identity = {.lane_inc = 5, .source_gen = 9, .sid = 7, .epoch = 3},
                                                 .ledger = std::make_shared<dc_repair::testing::FakeLedgerView>(),
                                                 .recovery = std::make_shared<dc_repair::testing::FakeOutageRecovery>(),
                                                 .version = dc_repair::Version::L4R1});
    w.set_repair(handle);
    // Writes the INIT that names owner 42 again, so that the two sources disagree and the next
    // check shows which of them is used.
    EXPECT_EQ(co_await w.write(owned), owned.size());
    EXPECT_EQ(w.physical_identity().owner, 9u);  // the repair handle's generation wins
    // A plain writer without an identity counts under lane (0, 0).
    auto plain = DcWriter::plain(std::make_shared<FakeLaneChannel>());
    EXPECT_EQ(plain.physical_identity().sid, 0u);
    EXPECT_EQ(plain.physical_identity().epoch, 0u);
    EXPECT_EQ(plain.physical_identity().owner, std::nullopt);
  }());
}

// What the capacity book is told of a frame: a base lane's KEY always, the
// other media kinds and matching PROBE frames only while the session's
// explicit probe runs on the lane; each annotation stays valid only under
// the INIT, feedback and route it was made under.
TEST(DcWriter, CapacityAnnotationTable) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    // Kept in a local because the admission holds its port weakly; dropping it would leave the
    // admission without a port for the rest of the test.
    auto port = std::make_shared<testing::FakePort>();
    auto fb = std::make_shared<testing::FakeFeedback>();
    auto adm = AssociationAdmission::create(port);
    adm->bind_feedback(fb);
    auto route = std::make_shared<SelectedRoute>();
    adm->bind_route(route);
    route->note_pair("(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2");
    const auto init = [](std::string_view json) {
      Bytes out = frame(lane::FrameKind::Init, json.size());
      std::copy(json.begin(), json.end(), out.begin() + 5);
      return out;
    };
    // Takes the length of the whole frame, header included, so that the table can state sizes
    // directly. The length must be at least 9, as the unit word is written at offsets 5 to 8.
    const auto media = [](lane::FrameKind kind, std::size_t length) {
      Bytes out = frame(kind, length - 5);
      // The word is big-endian: 0x0000012C is 300.
      out[5] = 0x00, out[6] = 0x00, out[7] = 0x01, out[8] = 0x2C;  // unit word 300
      return out;
    };
    // Builds a probe marker: three big-endian words at offsets 5 to 16 naming the lane (7, 3) and
    // the probe, then a two-byte sequence at 17 and 18. The length must be at least 18; at exactly
    // 18 the second sequence byte is missing, which makes the malformed marker of the table.
    const auto probe = [](std::size_t length, std::uint32_t id) {
      Bytes out = frame(lane::FrameKind::Probe, length - 5);
      const std::uint32_t words[3] = {7, 3, id};
      for (std::size_t w = 0; w < 3; ++w) {
        // Writes the word's highest byte first: the shift runs 24, 16, 8, 0 as b goes from 0 to 3.
        for (std::size_t b = 0; b < 4; ++b) out[5 + 4 * w + b] = static_cast<std::uint8_t>(words[w] >> (24 - 8 * b));
      }
      out[17] = 0x01;
      if (out.size() > 18) out[18] = 0x02;
      return out;
    };
    const Bytes described = init(R"({"sourceOwner":42,"codec":"avc1","codedWidth":1920,"codedHeight":1080})");
    // A complete description: owner, codec and coded size all end up in the annotated profile
    // checked below.
    const auto lane_with = [&](LanePriority priority, const Bytes& first) -> rt::Task<DcWriter> {
      auto w = video_lane(std::make_shared<FakeLaneChannel>(), wire::StreamIdent{.sid = 7, .epoch = 3});
      w.set_priority(priority);
      EXPECT_EQ(co_await w.write(first), first.size());
      // Set after the INIT has been written, so the first write does not pass through the
      // admission that all three lanes share.
      w.set_admission(adm);
      co_return w;
    };
    auto base = co_await lane_with(LanePriority::Video, described);
    auto enhancement = co_await lane_with(LanePriority::VideoEnhancement, described);
    // Has an owner but no codec, so the lane has no complete profile to annotate even a base KEY
    // with.
    auto undescribed = co_await lane_with(LanePriority::Video, init(R"({"sourceOwner":42,"codedWidth":1})"));

    using Class = CapacityAnnotation::UnitClass;
    struct Case {
      const char* what;
      DcWriter* writer;
      Bytes frame;
      bool probing;
      std::optional<Class> unit_class;  // none: no annotation
    };
    // The size limits lie next to each other: media payload starts at offset 17, after the 5-byte
    // frame header and 12 more bytes. A 17-byte frame is therefore refused, and the 18-byte RKEY
    // with one payload byte is the shortest accepted.
    const Case cases[] = {
        {"a base KEY without a probe", &base, media(lane::FrameKind::Key, 40), false, Class::BaseMedia},
        {"a DELTA without a probe", &base, media(lane::FrameKind::Delta, 40), false, std::nullopt},
        {"a DELTA while probing", &base, media(lane::FrameKind::Delta, 40), true, Class::BaseMedia},
        {"an RKEY while probing", &base, media(lane::FrameKind::Rkey, 18), true, Class::BaseMedia},
        {"a media frame without its payload", &base, media(lane::FrameKind::Key, 17), true, std::nullopt},
        {"a MASK", &base, media(lane::FrameKind::Mask, 40), true, std::nullopt},
        {"an enhancement KEY without a probe", &enhancement, media(lane::FrameKind::Key, 40), false, std::nullopt},
        {"an enhancement KEY while probing", &enhancement, media(lane::FrameKind::Key, 40), true,
         Class::EnhancementMedia},
        {"an INIT without a codec", &undescribed, media(lane::FrameKind::Key, 40), false, std::nullopt},
        {"the probe's marker", &base, probe(19, 11), true, Class::CapacityProbe},
        {"a marker of 18 bytes", &base, probe(18, 11), true, std::nullopt},
        {"another probe's marker", &base, probe(19, 12), true, std::nullopt},
        {"a marker without a probe", &base, probe(19, 11), false, std::nullopt},
        {"an empty frame", &base, Bytes{}, true, std::nullopt},
    };
    for (const auto& c : cases) {
      {
        // The lock covers only the change of the probe and is released before the annotation is
        // taken, whose outcome depends on that probe.
        std::lock_guard lk(fb->mu);
        fb->probe = c.probing ? std::optional(std::array<std::uint32_t, 3>{7, 3, 11}) : std::nullopt;
      }
      const auto a = c.writer->capacity_annotation(c.frame);
      EXPECT_EQ(a.has_value(), c.unit_class.has_value()) << c.what;
      // A mismatch has already been reported by the check above; this only avoids reading an
      // annotation or an expected class that does not exist.
      if (!a || !c.unit_class) continue;
      EXPECT_EQ(a->unit_class, *c.unit_class) << c.what;
      EXPECT_EQ(a->physical.session_value, 77u) << c.what;
      EXPECT_EQ(a->sid, 7u) << c.what;
      EXPECT_EQ(a->epoch, 3u) << c.what;
      EXPECT_TRUE(a->still_valid()) << c.what;
      if (*c.unit_class == Class::CapacityProbe) {
        // The sequence bytes 0x01 and 0x02 are read big-endian, giving 258.
        EXPECT_EQ(a->probe_seq, 0x0102u) << c.what;
        EXPECT_EQ(a->payload_bytes, 0u) << c.what;
        EXPECT_FALSE(a->profile) << c.what;
        EXPECT_FALSE(a->base_key) << c.what;
        continue;
      }
      EXPECT_EQ(a->unit_word, 300u) << c.what;
      // The book counts payload without the 17 leading bytes: a 40-byte frame has 23 and the
      // 18-byte RKEY has 1.
      EXPECT_EQ(a->payload_bytes, c.frame.size() - 17) << c.what;
      // A KEY on the enhancement lane, and a DELTA or RKEY on the base lane, are annotated while
      // probing but are not base keys.
      EXPECT_EQ(a->base_key, c.frame[0] == 1 && c.writer == &base) << c.what;
      EXPECT_EQ(a->profile, (AnnotatedProfile{.owner = 42,
                                              .codec = "avc1",
                                              .width = 1920,
                                              .height = 1080,
                                              .enhancement = c.writer == &enhancement,
                                              .repair_version = false,
                                              .enveloped = true}))
          << c.what;
    }

    // Valid while the INIT and the route are those it was made under.
    {
      // Without the probe only a base KEY is annotated, so the validity checks below rest on the
      // INIT and the route alone.
      std::lock_guard lk(fb->mu);
      fb->probe.reset();
    }
    const auto key = media(lane::FrameKind::Key, 40);
    auto before_route = base.capacity_annotation(key);
    EXPECT_TRUE(before_route && before_route->still_valid());
    if (!before_route) co_return;
    // Only the remote port differs, and that is enough to make a different route. The annotation
    // made before the move does not become valid for the new pair; a new one has to be taken.
    route->note_pair("(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:3");
    EXPECT_FALSE(before_route->still_valid());
    auto after_route = base.capacity_annotation(key);
    EXPECT_TRUE(after_route && after_route->still_valid() && after_route->profile_current());
    if (!after_route) co_return;
    // Raises the profile's revision as a new INIT would. This fails both checks, because the
    // general one includes the profile's.
    base.profile()->changed();
    EXPECT_FALSE(after_route->still_valid());
    EXPECT_FALSE(after_route->profile_current());
    // A writer without a capacity identity is never annotated.
    auto plain = DcWriter::plain(std::make_shared<FakeLaneChannel>());
    // It shares the admission with its live feedback and route, so the missing capacity identity
    // is the one thing that can withhold the annotation.
    plain.set_admission(adm);
    EXPECT_FALSE(plain.capacity_annotation(key));
  }());
}

// What the session's capacity book learns of a lane's writes: while the
// explicit probe runs on the lane, every committed media or marker write at
// its wire size (the INIT sent before a KEY counts in the write's total,
// not in its last unit); and after every base key handed whole, its source
// geometry, probe or not.
TEST(DcWriterCapacity, ProbeWritesAreRegisteredAtTheirWireSizeAndBaseKeysNoteTheirGeometry) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    const Routed net = routed(kLoopbackPair);
    const auto& [fb, port, adm, route] = net;
    const std::string json = R"({"sourceOwner":42,"codec":"avc1","codedWidth":1920,"codedHeight":1080})";
    Bytes init = frame(lane::FrameKind::Init, json.size());
    std::copy(json.begin(), json.end(), init.begin() + 5);
    // Unlike the helper in the annotation table, this one takes the payload size, so the frame is
    // 5 bytes longer than the argument.
    const auto media = [](lane::FrameKind kind, std::size_t payload) {
      Bytes out = frame(kind, payload);
      out[5] = 0x00, out[6] = 0x00, out[7] = 0x01, out[8] = 0x2C;  // frame id 300
      return out;
    };
    Bytes marker = frame(lane::FrameKind::Probe, 14);
    // The probe's three words in wire form, big-endian: 7 and 3 name the lane, 11 the probe. They
    // have to equal the array that set_probe puts in the book, otherwise the marker belongs to
    // another probe and is not counted.
    const std::uint8_t words[12] = {0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 11};
    std::copy(std::begin(words), std::end(words), marker.begin() + 5);
    marker[17] = 0x01, marker[18] = 0x02;
    const auto set_probe = [&](bool on) {
      std::lock_guard lk(fb->mu);
      fb->probe = on ? std::optional(std::array<std::uint32_t, 3>{7, 3, 11}) : std::nullopt;
    };
    using Notes = std::pair<std::size_t, std::size_t>;  // units registered, geometries noted
    // Takes the book's mutex itself, so it must not be called from a block that already holds it.
    const auto notes = [&] {
      std::lock_guard lk(fb->mu);
      return Notes(fb->units.size(), fb->geometries.size());
    };
    // Every lane made here has the same identity (7, 3), so the probe matches the base and the
    // enhancement lane alike and only their priority tells them apart.
    const auto lane_of = [&](LanePriority priority) {
      auto w = video_lane(std::make_shared<FakeLaneChannel>(), wire::StreamIdent{.sid = 7, .epoch = 3});
      w.set_priority(priority);
      w.set_admission(adm);
      return w;
    };
    auto base = lane_of(LanePriority::Video);
    set_probe(true);
    {
      auto w = co_await base.write(init);
      EXPECT_TRUE(w) << (w ? "" : w.error().text);
    }
    EXPECT_EQ(notes(), Notes(0, 0)) << "an INIT is neither";

    // A 30,000-byte KEY under a plan: the INIT copy (one chunk) and the key
    // (two chunks), each behind its 14-byte envelope.
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    // The frame is 30,005 bytes, and 30,019 with its envelope, which makes chunks of 16,376 and
    // 13,643 bytes.
    const Bytes key = media(lane::FrameKind::Key, 30'000);
    base.prepare_media_write(plan(wanted));
    EXPECT_EQ(co_await base.write(key), key.size());
    // One envelope and one chunk header: the INIT is 75 bytes, so 97 on the wire.
    const std::uint64_t init_wire = init.size() + 14 + 8;
    // One envelope and two chunk headers: 30,005 + 14 + 16 = 30,035, which makes 30,132 for the
    // whole write.
    const std::uint64_t key_wire = key.size() + 14 + 16;
    {
      // Held to the end of the block, which awaits nothing. A writer that reports to the book must
      // not run while a test holds this lock.
      std::lock_guard lk(fb->mu);
      EXPECT_EQ(fb->units.size(), 1u);
      EXPECT_EQ(fb->geometries.size(), 1u);
      // Stops before the elements are indexed, since the failed size checks above do not end the
      // test.
      if (fb->units.size() != 1 || fb->geometries.size() != 1) co_return;
      const CapacityUnitNote& u = fb->units[0];
      EXPECT_EQ(u.probe, (std::array<std::uint32_t, 3>{7, 3, 11}));
      EXPECT_EQ(u.unit_class, 0u);
      EXPECT_EQ(u.unit_word, 300u);
      EXPECT_EQ(u.physical.session_value, 77u);
      EXPECT_EQ(u.total_wire, init_wire + key_wire);
      EXPECT_EQ(u.last_unit_wire, key_wire);
      // 30,005 - 17 = 29,988 bytes of media, with neither the INIT copy nor any framing in it.
      EXPECT_EQ(u.payload, key.size() - 17);
      EXPECT_EQ(u.profile, (AnnotatedProfile{.owner = 42,
                                             .codec = "avc1",
                                             .width = 1920,
                                             .height = 1080,
                                             .enhancement = false,
                                             .repair_version = false,
                                             .enveloped = true}));
      // The notes carry checks that are called later rather than results: both still hold here
      // although the write has already completed.
      EXPECT_TRUE(u.plan_live && u.plan_live());
      EXPECT_TRUE(u.still_valid && u.still_valid());
      const SourceGeometryNote& g = fb->geometries[0];
      EXPECT_EQ(g.payload, key.size() - 17);
      EXPECT_EQ(g.total_wire, init_wire + key_wire);
      EXPECT_EQ(g.sid, 7u);
      EXPECT_EQ(g.epoch, 3u);
      EXPECT_EQ(g.unit_word, 300u);
      // Both notes describe the same write, so their physical identity and profile must agree for
      // the book to match them up.
      EXPECT_EQ(g.physical, u.physical);
      EXPECT_EQ(g.profile, *u.profile);
      EXPECT_TRUE(g.init_current && g.init_current());
      // The plan covered only the write that has finished, so clearing its flag does not stop the
      // marker written next on the same lane.
      wanted->store(false);
      EXPECT_FALSE(u.plan_live()) << "the book's check follows the plan's owner";
    }

    // The probe's marker: no payload, no profile, no plan.
    EXPECT_EQ(co_await base.write(marker), marker.size());
    {
      std::lock_guard lk(fb->mu);
      EXPECT_EQ(fb->units.size(), 2u);
      if (fb->units.size() == 2) {
        const CapacityUnitNote& u = fb->units[1];
        EXPECT_EQ(u.unit_class, 2u);
        EXPECT_EQ(u.probe_seq, 0x0102u);
        EXPECT_EQ(u.payload, 0u);
        // One chunk: 19 bytes of marker, 14 of envelope and 8 of header make 41. No INIT is sent
        // ahead of a marker, so the total equals the last unit.
        EXPECT_EQ(u.total_wire, marker.size() + 14 + 8);
        EXPECT_EQ(u.last_unit_wire, u.total_wire);
        EXPECT_FALSE(u.profile);
        EXPECT_FALSE(u.plan_live);
      }
      EXPECT_EQ(fb->geometries.size(), 1u) << "a marker is no key";
    }

    // Without a probe a DELTA is neither, a base KEY still notes its geometry.
    set_probe(false);
    // 100 payload bytes and the 5-byte header: the result never includes envelopes or chunk
    // headers.
    EXPECT_EQ(co_await base.write(media(lane::FrameKind::Delta, 100)), 105u);
    EXPECT_EQ(notes(), Notes(2, 1));
    // Written without a plan: noting the geometry depends neither on a plan nor on a probe.
    EXPECT_EQ(co_await base.write(key), key.size());
    EXPECT_EQ(notes(), Notes(2, 2));

    // An enhancement lane's KEY counts while probing, with its own profile,
    // and leaves no source geometry.
    set_probe(true);
    auto enhancement = lane_of(LanePriority::VideoEnhancement);
    EXPECT_EQ(co_await enhancement.write(init), init.size());
    enhancement.prepare_media_write(plan(std::make_shared<std::atomic<bool>>(true)));
    EXPECT_EQ(co_await enhancement.write(key), key.size());
    {
      std::lock_guard lk(fb->mu);
      // This is the third registration, after the key and the marker; the INIT written just before
      // added none. The geometry count stays at the two base keys.
      EXPECT_EQ(fb->units.size(), 3u);
      EXPECT_EQ(fb->geometries.size(), 2u);
      if (fb->units.size() == 3) {
        EXPECT_EQ(fb->units[2].unit_class, 1u);
        EXPECT_TRUE(fb->units[2].profile && fb->units[2].profile->enhancement);
      }
    }
  }());
}

// A write whose commit the admission refuses sends nothing and registers
// nothing with the probe's book.
TEST(DcWriterCapacity, ARefusedCommitRegistersNothing) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    const Routed net = routed(kLoopbackPair);
    const auto& [fb, port, adm, route] = net;
    fb->probe = std::array<std::uint32_t, 3>{7, 3, 11};
    auto ch = std::make_shared<FakeLaneChannel>();
    auto w = video_lane(ch, wire::StreamIdent{.sid = 7, .epoch = 3});
    w.set_admission(adm);
    const std::string json = R"({"codec":"avc1","codedWidth":64,"codedHeight":64})";
    Bytes init = frame(lane::FrameKind::Init, json.size());
    std::copy(json.begin(), json.end(), init.begin() + 5);
    EXPECT_EQ(co_await w.write(init), init.size());
    // Taken after the INIT, so that the comparison below sees just what the refused write sent.
    const std::size_t sent_before = ch->sizes().size();
    // A plan whose budget is below the write's wire bytes.
    auto p = plan(std::make_shared<std::atomic<bool>>(true));
    // The key alone needs 1,005 + 14 + 8 = 1,027 wire bytes and the INIT copy before it 54 + 14 +
    // 8 = 76, so 100 cannot cover the write.
    p.work_budget = 100;
    w.prepare_media_write(p);
    auto written = co_await w.write(frame(lane::FrameKind::Key, 1'000));
    EXPECT_FALSE(written);
    // Not even the INIT copy has gone out, although it is small enough for the budget by itself:
    // the write is admitted as a whole or not at all.
    EXPECT_EQ(ch->sizes().size(), sent_before);
    std::lock_guard lk(fb->mu);
    EXPECT_TRUE(fb->units.empty());
    EXPECT_TRUE(fb->geometries.empty());
  }());
}

TEST(DcWriter, EnvelopeNamesTheStreamAndCountsUnits) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>();
    auto w = video_lane(ch, wire::StreamIdent{.sid = 7, .epoch = 3});
    // Gives the two counters different starting points, so a mix-up of the chunk header's unit
    // sequence with the envelope's would show.
    w.set_sequences(0, 9);
    const Bytes delta = frame(lane::FrameKind::Delta, 30);
    EXPECT_EQ(co_await w.write(delta), delta.size());
    EXPECT_EQ(co_await w.write(delta), delta.size());
    const auto sent = ch->messages();
    EXPECT_EQ(sent.size(), 2u);
    if (sent.size() != 2) co_return;
    // The 14 envelope bytes are two leading bytes, then sid 7, epoch 3 and the envelope sequence
    // as big-endian words.
    const Bytes head9{0xFC, 0x00, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 9};
    const Bytes head10{0xFC, 0x00, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 10};
    // The chunk header takes bytes 0 to 7 and the envelope 8 to 21, so the frame itself starts at
    // 22.
    EXPECT_EQ(Bytes(sent[0].bytes.begin() + 8, sent[0].bytes.begin() + 22), head9);
    EXPECT_EQ(Bytes(sent[0].bytes.begin() + 22, sent[0].bytes.end()), delta);
    EXPECT_EQ(Bytes(sent[1].bytes.begin() + 8, sent[1].bytes.begin() + 22), head10);
    // Each write used one envelope and one unit number: 9 + 2 = 11 and 0 + 2 = 2.
    EXPECT_EQ(w.envelope_seq(), 11u);
    EXPECT_EQ(w.unit_seq(), 2u);
  }());
}

TEST(DcWriter, RepairOwnerSequenceExhaustion) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>();
    auto w = video_lane(ch);
    auto handle = repair_handle();
    w.set_repair(handle);
    // With a repair handle bound, a unit starting at this number is already refused, before the
    // 32-bit counter can wrap and a number can name two units.
    w.set_sequences(0xFFFFFFFE, 0);
    // An empty write sends nothing and takes no number, so it succeeds even where the next real
    // unit is refused.
    EXPECT_EQ(co_await w.write(std::span<const std::uint8_t>()), 0u);
    auto refused = co_await w.write(frame(lane::FrameKind::Delta, 10));
    EXPECT_FALSE(refused);
    if (!refused) EXPECT_EQ(refused.error().text, "repair owner sequence exhausted");
    // Exhaustion ends repair for the lane for good: the handle is closed along with the refused
    // write, and nothing reaches the channel.
    EXPECT_TRUE(handle->is_closed());
    EXPECT_TRUE(ch->sizes().empty());
    // Without repair the sequence simply runs on.
    auto plain = video_lane(ch);
    plain.set_sequences(0xFFFFFFFE, 0);
    EXPECT_TRUE(co_await plain.write(frame(lane::FrameKind::Delta, 10)));
  }());
}

TEST(DcWriter, InvalidChunkGeometrySendsNothing) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>();
    // Stamped for the other repair version than the good unit, so its length is fine and only its
    // stamp fails. The 27-byte unit covers the other case, being one byte short of the 28 that a
    // repair-versioned chunk header has beyond the plain 8.
    Bytes l4r1 = dc_repair::stamp(dc_repair::Version::L4R1, Bytes(40, 1), 1, 0, 0);
    const Bytes good = dc_repair::stamp(dc_repair::Version::L4R2, Bytes(40, 1), 1, 0, 0);
    for (const Bytes& bad : {Bytes(27, 0), l4r1}) {
      // The good unit comes first on purpose. That the channel stays empty shows that all units
      // are checked before the first chunk of any is sent.
      UnitWrite uw{.units = {{0, good}, {1, bad}},
                   .channel = ch,
                   .paced_us = std::make_shared<std::atomic<std::uint64_t>>(0),
                   .backlog_bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
                   .repair_version = true};
      auto r = co_await send_units(std::move(uw));
      EXPECT_FALSE(r);
      if (r) continue;
      EXPECT_EQ(r.error().text, "invalid negotiated chunk geometry");
      EXPECT_EQ(r.error().kind, carrier::IoErrorKind::invalid_data);
    }
    EXPECT_TRUE(ch->sizes().empty());
  }());
}

TEST(DcWriter, RetiredWriteHoldsTheLaneUntilAbandoned) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>();
    auto w = video_lane(ch);
    // The owner has given up before the write starts, so the write is retired without handing over
    // a byte.
    auto wanted = std::make_shared<std::atomic<bool>>(false);
    w.prepare_media_write(plan(wanted));
    const Bytes delta = frame(lane::FrameKind::Delta, 10);
    auto retired = co_await w.write(delta);
    EXPECT_FALSE(retired);
    if (!retired) EXPECT_TRUE(carrier::media_write_retired(retired.error()));
    // Runs twice to show that asking again consumes nothing: write keeps naming the unread receipt
    // and flush keeps reporting the retirement until abandon_inflight is called.
    for (int i = 0; i < 2; ++i) {
      auto again = co_await w.write(delta);
      EXPECT_FALSE(again);
      if (!again) EXPECT_EQ(again.error().text, "media retirement receipt not consumed");
      auto flushed = co_await w.flush();
      EXPECT_FALSE(flushed);
      if (!flushed) EXPECT_TRUE(carrier::media_write_retired(flushed.error()));
    }
    const auto receipt = w.abandon_inflight();
    EXPECT_TRUE(receipt);
    if (receipt) {
      // The receipt counts the frame's own 15 bytes as framed, though none of them reached the
      // channel.
      EXPECT_EQ(receipt->framed_bytes, delta.size());
      // The three counts are unsigned and added up, so one comparison with zero covers them all.
      EXPECT_EQ(receipt->admitted_bytes + receipt->admitted_init_bytes + receipt->uncertain_bytes, 0u);
    }
    EXPECT_FALSE(w.abandon_inflight());  // idle: nothing to report
    // A retired write is not a lane failure: the profile stays open and the lane takes the same
    // frame again without a plan.
    EXPECT_FALSE(w.profile()->retired());
    EXPECT_EQ(co_await w.write(delta), delta.size());
    EXPECT_EQ(ch->sizes().size(), 1u);
  }());
}

// A unit priced for one selected route is retired when the ICE agent moves
// to another pair as the unit enters the stream (as it may in a session's
// first moments); its receipt says the route moved, which the receipt of a
// unit its owner gave up does not.
TEST(DcWriter, ARetirementReceiptSaysWhetherTheRouteMoved) {
  struct Case {
    const char* name;
    bool move_route;  // else the owner gives the unit up
  };
  // Each case gets a runtime of its own, so neither clock nor tasks carry over.
  for (const Case c : {Case{"the route moves", true}, Case{"the owner gives the unit up", false}}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      const Routed net = routed("(local) udp host 192.0.2.2:1 <-> (remote) udp prflx 192.0.2.2:2");
      const auto& [fb, port, adm, route] = net;
      auto ch = std::make_shared<FakeLaneChannel>();
      auto w = video_lane(ch, wire::StreamIdent{.sid = 7, .epoch = 3});
      w.set_admission(adm);
      auto wanted = std::make_shared<std::atomic<bool>>(true);
      // Makes the channel run before_reserve when the unit enters the stream. By then the unit has
      // been admitted for the first pair, which is the moment the test needs for the route to
      // move.
      ch->reserve_custody = true;
      // Captures the test's locals by reference, so the hook may run only while this coroutine's
      // frame exists.
      ch->before_reserve = [&] {
        if (c.move_route) {
          route->note_pair("(local) udp host fd00::2:1 <-> (remote) udp prflx fd00::2:2");
        } else {
          wanted->store(false);
        }
      };
      w.prepare_media_write(plan(wanted));
      const Bytes delta = frame(lane::FrameKind::Delta, 10);
      auto retired = co_await w.write(delta);
      EXPECT_FALSE(retired) << c.name;
      if (!retired) EXPECT_TRUE(carrier::media_write_retired(retired.error())) << c.name;
      const auto receipt = w.abandon_inflight();
      EXPECT_TRUE(receipt) << c.name;
      if (!receipt) co_return;
      EXPECT_EQ(receipt->framed_bytes, delta.size()) << c.name;
      EXPECT_EQ(receipt->route_moved, c.move_route) << c.name;
      // The next unit is priced for the route it starts on.
      adm->refresh_physical_accounting();
      // Left in place, the hook would clear the flag once more in the second case and retire this
      // write as well.
      ch->before_reserve = nullptr;
      wanted->store(true);
      w.prepare_media_write(plan(wanted));
      EXPECT_EQ(co_await w.write(delta), delta.size()) << c.name;
    }(c));
  }
}

TEST(DcWriter, AbandoningAnUntouchedShortLifetimeDeltaRollsSequencesBack) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    // Untouched: the only chunk waited for room and nothing was handed.
    {
      // The second argument is the lane's message lifetime in milliseconds. At 150 an untouched
      // unit may give its sequence numbers back; the last block shows that 1000 does not allow it.
      auto ch = std::make_shared<FakeLaneChannel>("video-0", 150);
      auto w = video_lane(ch, wire::StreamIdent{.sid = 1, .epoch = 1});
      // This much buffered data leaves no room for a chunk, so the send waits before it has handed
      // anything over.
      ch->set_buffered(300'000);
      const Bytes delta = frame(lane::FrameKind::Delta, 100);
      auto dropped = co_await rt::timeout(5ms, w.write(delta));
      EXPECT_FALSE(dropped);  // the call was dropped; the write stays in flight
      // The number is taken when the write starts, not when the chunk goes out, which is why
      // abandoning has to return it.
      EXPECT_EQ(w.unit_seq(), 1u);
      const auto receipt = w.abandon_inflight();
      EXPECT_TRUE(receipt && receipt->admitted_bytes == 0);
      // Nothing carried the number, so reusing it leaves no gap that a viewer would take for a
      // lost unit. The envelope sequence goes back with it.
      EXPECT_EQ(w.unit_seq(), 0u);
      EXPECT_EQ(w.envelope_seq(), 0u);
      ch->set_buffered(0);
      EXPECT_EQ(co_await w.write(delta), delta.size());
      const auto sent = ch->messages();
      EXPECT_EQ(sent.size(), 1u);
      if (!sent.empty()) {
        EXPECT_EQ(chunk_seq(sent[0].bytes), 0u);
        // Offset 21 is the last byte of the envelope, the low byte of its sequence.
        EXPECT_EQ(sent[0].bytes[8 + 13], 0u);  // envelope sequence 0 again
      }
    }
    // Touched: the first chunk waited, then passed; the second is held.
    {
      auto ch = std::make_shared<FakeLaneChannel>("video-0", 150);
      auto w = video_lane(ch, wire::StreamIdent{.sid = 1, .epoch = 1});
      ch->set_buffered(300'000);
      // Fills the buffer again after each send, so that exactly one chunk passes. The raw pointer
      // avoids a cycle: a shared pointer stored in the channel's own callback would keep the
      // channel alive forever.
      ch->after_send = [raw = ch.get()] { raw->buffered_bytes = 300'000; };
      // The channel is passed as a parameter and not captured: the closure is destroyed at the end
      // of this statement, while parameters are copied into the coroutine's frame and live as long
      // as the task.
      auto drain = rt::spawn([](std::shared_ptr<FakeLaneChannel> c) -> rt::Task<void> {
        co_await rt::sleep(3ms);
        c->set_buffered(0);
      }(ch));
      // With its envelope the unit is 20,019 bytes: a first chunk of 16,376 and a second of 3,643.
      const Bytes delta = frame(lane::FrameKind::Delta, 20000);
      auto dropped = co_await rt::timeout(10ms, w.write(delta));
      EXPECT_FALSE(dropped);
      // The call never returned, yet the first chunk is the transport's.
      EXPECT_EQ(w.inflight_handed(), 16384u);
      const auto receipt = w.abandon_inflight();
      EXPECT_TRUE(receipt && receipt->admitted_bytes == 16384);
      EXPECT_EQ(w.inflight_handed(), 0u);
      // Sequence 0 has been on the wire with the first chunk, so the next unit must not use it
      // again. Any admitted byte rules out the rollback.
      EXPECT_EQ(w.unit_seq(), 1u);
      EXPECT_EQ(w.envelope_seq(), 1u);
      (void)co_await std::move(drain);
    }
    // A 1000 ms lane never rolls back.
    {
      auto ch = std::make_shared<FakeLaneChannel>("video-0", 1000);
      auto w = video_lane(ch, wire::StreamIdent{.sid = 1, .epoch = 1});
      ch->set_buffered(300'000);
      // As untouched as the first block's unit; only the lane's lifetime differs.
      auto dropped = co_await rt::timeout(5ms, w.write(frame(lane::FrameKind::Delta, 100)));
      EXPECT_FALSE(dropped);
      EXPECT_TRUE(w.abandon_inflight());
      EXPECT_EQ(w.unit_seq(), 1u);
    }
  }());
}

TEST(DcWriter, ADroppedWriteResumesOnlyWithItsOwnBuffer) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>();
    auto w = video_lane(ch);
    const Bytes first = frame(lane::FrameKind::Delta, 300, 0x01);
    ch->hold(true);
    // The timeout drops the write call, but the send stays in the writer, waiting on the held
    // channel.
    EXPECT_FALSE(co_await rt::timeout(5ms, w.write(first)));
    ch->hold(false);
    // The next call with the same buffer reports the write that was in flight.
    EXPECT_EQ(co_await w.write(first), first.size());
    // One message for two calls: the second call reported the send in flight and did not start
    // another.
    EXPECT_EQ(ch->sizes().size(), 1u);

    ch->hold(true);
    EXPECT_FALSE(co_await rt::timeout(5ms, w.write(first)));
    // Another frame of the same length must not be reported as written,
    // even once the earlier send goes through.
    auto release = rt::spawn([](std::shared_ptr<FakeLaneChannel> c) -> rt::Task<void> {
      co_await rt::sleep(5ms);
      c->hold(false);
    }(ch));
    // Same kind and length as the buffer in flight, different content, so a comparison by size
    // alone would wrongly accept it.
    const Bytes second = frame(lane::FrameKind::Delta, 300, 0x02);
    auto mixed = co_await w.write(second);
    EXPECT_FALSE(mixed);
    // This must not look like a retirement, which a caller would answer with abandon_inflight and
    // then go on using the lane.
    if (!mixed) EXPECT_FALSE(carrier::media_write_retired(mixed.error()));
    EXPECT_TRUE(w.profile()->retired());  // a lane failure
    (void)co_await std::move(release);
    // Lets the time of the release pass, then checks that neither the held send nor the second
    // frame went out afterwards.
    co_await rt::sleep(5ms);
    EXPECT_EQ(ch->sizes().size(), 1u);
  }());
}

TEST(DcWriter, KeyRetiresTheBacklogEvenOfAWriteCompletedLater) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    // Replaces the process-wide log receiver, so it has to be put back at the end of the test or
    // later tests would log into this one.
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    auto ch = std::make_shared<FakeLaneChannel>("video-0", 1000, 5);
    auto hooks = std::make_shared<FakeHooks>();
    auto w = video_lane(ch);
    w.set_hooks(hooks);
    const Bytes delta = frame(lane::FrameKind::Delta, 300);
    ch->hold(true);
    EXPECT_FALSE(co_await rt::timeout(5ms, w.write(delta)));
    ch->hold(false);
    EXPECT_TRUE(co_await w.flush());  // completed by a later call: still counted
    // The backlog counts frame bytes, 305 here, without the chunk header.
    EXPECT_EQ(w.backlog_bytes(), delta.size());
    hooks->retire = 4096;
    const Bytes key = frame(lane::FrameKind::Key, 50);
    EXPECT_EQ(co_await w.write(key), key.size());
    // Only the KEY asked the hooks to retire the backlog, naming the channel's stream 5; the DELTA
    // before it did not.
    EXPECT_EQ(hooks->backlog_calls, std::vector<std::uint16_t>{5});
    EXPECT_EQ(w.backlog_bytes(), key.size());  // the key's own bytes are the new backlog
    EXPECT_EQ(log->count("webrtc: superseding key retired queued stream backlog at commit label=\"video-0\" stream=5 "
                         "retired_bytes=4096"),
              1u)
        << (log->lines().empty() ? "" : log->lines().back());
    // Nothing retired: nothing logged, the counter still reset.
    hooks->retire = 0;
    EXPECT_EQ(co_await w.write(key), key.size());
    EXPECT_EQ(hooks->backlog_calls.size(), 2u);
    EXPECT_EQ(log->count("webrtc: superseding key"), 1u);
    platform::log::testing::reset_global();
  }());
}

TEST(DcWriter, PausedChunkEndsWhenItsOwnerGivesUp) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>();
    auto w = video_lane(ch);
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    // The pause never lifts, and the plan's deadline is a second away, so only the owner's flag
    // can end this write.
    auto pause = std::make_shared<carrier::MediaWritePause>([] { return true; });
    w.prepare_media_write(plan(wanted, 1s, pause));
    auto give_up = rt::spawn([](std::shared_ptr<std::atomic<bool>> flag) -> rt::Task<void> {
      co_await rt::sleep(25ms);
      flag->store(false);
    }(wanted));
    const rt::Instant start = rt::now();
    auto r = co_await w.write(frame(lane::FrameKind::Delta, 10));
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().text, "media owner retired");
    // The flag falls at 25 ms, so a paused write must notice within 10 ms that it is no longer
    // wanted, without waiting for the pause or the deadline.
    EXPECT_LE(rt::now() - start, 35ms);
    EXPECT_TRUE(pause->retired());
    EXPECT_TRUE(ch->sizes().empty());
    (void)co_await std::move(give_up);
  }());
}

TEST(DcWriter, RecoveryTimingAndAbandonedChunks) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>("video-0", 1000, 9);
    auto w = video_lane(ch);
    // Without hooks neither value is known, and both are reported as absent rather than as zero.
    EXPECT_FALSE(w.recovery_timing());
    EXPECT_FALSE(w.sctp_abandoned_chunks());
    auto hooks = std::make_shared<FakeHooks>();
    hooks->abandoned = 12;
    w.set_hooks(hooks);
    // The first value equals the channel's lifetime of 1000 ms; the 3 s are used as long as the
    // hooks know no round-trip time.
    EXPECT_EQ(w.recovery_timing(), (carrier::RecoveryTiming{1s, 3s}));
    hooks->rtt = 40ms;
    EXPECT_EQ(w.recovery_timing(), (carrier::RecoveryTiming{1s, 40ms}));
    EXPECT_EQ(w.sctp_abandoned_chunks(), 12u);
    // Drops the only strong reference. The writer holds its hooks weakly, so the timing disappears
    // with them.
    hooks.reset();
    EXPECT_FALSE(w.recovery_timing());
    // The body awaits nothing; without this statement the lambda would not be a coroutine and
    // could not return a Task.
    co_return;
  }());
}

TEST(DcWriter, ShutdownClosesOnceAndRepeatsAFailure) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>();
    auto w = video_lane(ch);
    EXPECT_TRUE(co_await w.shutdown());
    EXPECT_TRUE(co_await w.shutdown());
    // The second shutdown reports the first one's outcome without touching the channel.
    EXPECT_EQ(ch->closes, 1);
    EXPECT_TRUE(w.profile()->retired());

    auto failing = std::make_shared<FakeLaneChannel>();
    failing->close_error = carrier::LaneIoError{"SCTP stream reset failed", false, carrier::IoErrorKind::broken_pipe};
    auto f = video_lane(failing);
    // The outcome is kept as an error too: the second call repeats text and kind although the
    // channel is closed only once.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await f.shutdown();
      EXPECT_FALSE(r);
      if (r) continue;
      EXPECT_EQ(r.error().text, "SCTP stream reset failed");
      EXPECT_EQ(r.error().kind, carrier::IoErrorKind::broken_pipe);
    }
    EXPECT_EQ(failing->closes, 1);

    // A write in flight is finished first.
    auto busy = std::make_shared<FakeLaneChannel>();
    auto b = video_lane(busy);
    busy->hold(true);
    EXPECT_FALSE(co_await rt::timeout(5ms, b.write(frame(lane::FrameKind::Delta, 10))));
    auto release = rt::spawn([](std::shared_ptr<FakeLaneChannel> c) -> rt::Task<void> {
      co_await rt::sleep(5ms);
      c->hold(false);
    }(busy));
    // The write dropped at 5 ms is still held by the writer. Shutdown waits for its release, so
    // its single message is sent before the close.
    EXPECT_TRUE(co_await b.shutdown());
    EXPECT_EQ(busy->sizes().size(), 1u);
    EXPECT_EQ(busy->closes, 1);
    (void)co_await std::move(release);
  }());
}

TEST(DcWriter, UnchunkedWriterSendsTheBufferAsIs) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>("control", std::nullopt);
    auto w = DcWriter::plain(ch);
    w.set_priority(LanePriority::Control);
    EXPECT_EQ(co_await w.write(Bytes(40'000, 3)), 40'000u);
    EXPECT_EQ(co_await w.write(std::span<const std::uint8_t>()), 0u);
    // 40,000 = 16,384 + 16,384 + 7,232. The pieces carry no header, so they add up to the buffer,
    // and the empty write added no message.
    EXPECT_EQ(ch->sizes(), (std::vector<std::size_t>{16384, 16384, 7232}));
    // An unchunked writer has no media write to abandon and no recovery timing, since both belong
    // to chunked lanes.
    EXPECT_FALSE(w.abandon_inflight());
    EXPECT_FALSE(w.recovery_timing());
  }());
}

TEST(DcWriter, EnhancementLaneCountsInThePacerWhileAlive) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto port = std::make_shared<testing::FakePort>();
    auto adm = AssociationAdmission::create(port);
    auto pacer = DcPacer::create(adm, true, 1.25, 25.0);
    {
      auto w = DcWriter::chunked(std::make_shared<FakeLaneChannel>(), std::nullopt);
      w.set_priority(LanePriority::VideoEnhancement);
      w.set_pacer(pacer, true);
      EXPECT_EQ(pacer->enhancement_lanes(), 1u);
      // The count moves with the writer. Both objects are destroyed at the end of the block, and
      // the count must fall by one, not by two.
      DcWriter moved = std::move(w);
      EXPECT_EQ(pacer->enhancement_lanes(), 1u);
    }
    EXPECT_EQ(pacer->enhancement_lanes(), 0u);
    co_return;
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc

namespace tavric_host::carrier_web_dc {
namespace {

// One retained unit and the queue of the viewer's requests for it.
class FakeRepairSource final : public RepairSource {
 public:
  // Notes the time of construction as the moment the unit was retained; a chunk's expiry is
  // measured from it, so the source is built right before the flush under test.
  explicit FakeRepairSource(Bytes unit) : unit_(std::move(unit)), retained_at(rt::now()) {}
  bool pending() const override { return !queue.empty(); }
  // Reading the mark clears it, so each mark set by a test starts at most one request.
  bool take_dispatch_mark() override { return std::exchange(mark, false); }
  std::optional<RepairRequest> next_request() override {
    if (queue.empty()) return std::nullopt;
    auto r = queue.front();
    queue.erase(queue.begin());
    return r;
  }
  // The chunk is dereferenced unchecked, so tests may ask only for indexes the unit has: 0 to 2
  // for the three-chunk unit. A set refusal takes effect here, before anything is cut.
  std::expected<RepairCut, dc_repair::Refusal> cut(const RepairRequest& request, std::uint16_t index,
                                                   rt::Instant) override {
    if (refusal) return std::unexpected(*refusal);
    return RepairCut{*dc_repair::chunk(dc_repair::Version::L4R1, request.ticket.seq, index, unit_), retained_at};
  }
  // Never refuses, so in these tests a refusal comes from cut, from the channel or from expiry.
  std::optional<dc_repair::Refusal> validate(const dc_repair::Ticket&) override { return std::nullopt; }
  void charge(const dc_repair::Ticket&, std::uint64_t bytes) override { charged.push_back(bytes); }
  // Records one entry for each finished request: an empty one for success, otherwise the reason it
  // ended.
  void finish(const dc_repair::Ticket&, std::optional<dc_repair::Refusal> outcome) override {
    finished.push_back(outcome);
  }

  Bytes unit_;
  rt::Instant retained_at;
  std::vector<RepairRequest> queue;
  bool mark = false;
  std::optional<dc_repair::Refusal> refusal;
  std::vector<std::uint64_t> charged;
  std::vector<std::optional<dc_repair::Refusal>> finished;
};

// Two full chunks and 10 bytes, 32,762 in all, so the last message is 18 bytes with its header.
Bytes three_chunk_unit() {
  Bytes unit(2 * 16376 + 10);
  // 251 does not divide the chunk size, so the chunks start with different values (0, 61 and 122)
  // and a chunk sent under the wrong index cannot compare equal.
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(i % 251);
  return unit;
}

TEST(DcWriterRepair, ResendsTheAskedChunksInOrder) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = std::make_shared<FakeLaneChannel>();
    auto w = video_lane(ch);
    const Bytes unit = three_chunk_unit();
    auto source = std::make_shared<FakeRepairSource>(unit);
    w.set_repair_source(source);
    const dc_repair::Ticket ticket{.seq = 4};
    // The first request skips chunk 1, so the test sees whether only the listed indexes are sent
    // and in their order.
    source->queue = {{ticket, {0, 2}}, {ticket, {1}}};
    // Queued requests but no mark: nothing starts.
    EXPECT_TRUE(co_await w.flush());
    EXPECT_TRUE(ch->sizes().empty());
    source->mark = true;
    EXPECT_TRUE(co_await w.flush());
    const auto sent = ch->messages();
    EXPECT_EQ(sent.size(), 2u);
    if (sent.size() == 2) {
      EXPECT_EQ(sent[0].bytes, *dc_repair::chunk(dc_repair::Version::L4R1, 4, 0, unit));
      EXPECT_EQ(sent[1].bytes, *dc_repair::chunk(dc_repair::Version::L4R1, 4, 2, unit));
    }
    // Charged by message size, header included: 16,376 + 8 and 10 + 8.
    EXPECT_EQ(source->charged, (std::vector<std::uint64_t>{16384, 18}));
    EXPECT_EQ(source->finished, (std::vector<std::optional<dc_repair::Refusal>>{std::nullopt}));
    EXPECT_EQ(source->queue.size(), 1u);  // the second waits for the next mark
    EXPECT_EQ(w.unit_seq(), 0u);          // repairs take no sequence numbers
    EXPECT_EQ(w.backlog_bytes(), 0u);
    // A refused request sends nothing and the flush succeeds.
    source->refusal = dc_repair::Refusal::Acknowledged;
    source->mark = true;
    EXPECT_TRUE(co_await w.flush());
    EXPECT_EQ(ch->sizes().size(), 2u);
    EXPECT_EQ(source->finished.back(), dc_repair::Refusal::Acknowledged);
  }());
}

TEST(DcWriterRepair, ChannelErrorFailsTheLaneAndLateChunksExpire) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    const dc_repair::Ticket ticket{.seq = 1};
    {
      auto ch = std::make_shared<FakeLaneChannel>();
      auto w = video_lane(ch);
      auto source = std::make_shared<FakeRepairSource>(three_chunk_unit());
      w.set_repair_source(source);
      source->queue = {{ticket, {1}}};
      source->mark = true;
      // The channel itself fails, and this is what turns a repair into a lane failure: the request
      // ends as Send and the profile is retired.
      ch->fail_with = carrier::LaneIoError{"DataChannel is not open"};
      auto failed = co_await w.flush();
      EXPECT_FALSE(failed);
      if (!failed) EXPECT_EQ(failed.error().text, "DC repair transport send failed");
      EXPECT_EQ(source->finished, (std::vector<std::optional<dc_repair::Refusal>>{dc_repair::Refusal::Send}));
      EXPECT_TRUE(w.profile()->retired());
    }
    {
      auto ch = std::make_shared<FakeLaneChannel>();
      auto w = video_lane(ch);
      auto source = std::make_shared<FakeRepairSource>(three_chunk_unit());
      w.set_repair_source(source);
      source->queue = {{ticket, {0}}};
      source->mark = true;
      // The chunk can never leave, so the flush lasts until the unit is too old to be worth
      // repairing and then gives the request up.
      ch->hold(true);
      const rt::Instant start = rt::now();
      EXPECT_TRUE(co_await w.flush());
      EXPECT_EQ(rt::now() - start, 1s);  // a second after the unit was retained
      EXPECT_EQ(source->finished, (std::vector<std::optional<dc_repair::Refusal>>{dc_repair::Refusal::Expired}));
      // Nothing was handed over, so nothing is charged, and the lane stays usable: expiry is the
      // request's outcome, not the lane's.
      EXPECT_TRUE(source->charged.empty());
      EXPECT_FALSE(w.profile()->retired());
      ch->hold(false);
    }
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc

namespace tavric_host::carrier_web_dc {
namespace {

// Hints in which only the chroma target is set; 0 stands for no target in the cases below.
std::shared_ptr<chain_api::ChainHints> chain_with_chroma_target(std::uint32_t bps) {
  auto hints = std::make_shared<chain_api::ChainHints>();
  hints->chroma_bitrate.store(bps);
  return hints;
}

TEST(DcWriterLifetime, EnhancementUnitsLiveLongEnoughToLeaveAtTheirRate) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    struct Case {
      LanePriority lane;
      std::uint32_t rate;
      std::optional<std::uint32_t> lifetime;
    };
    // At 8 Mbit/s the unit's 800,000 bits take 100 ms to leave, and its messages get 300 ms
    // instead of the channel's 150. Without a target they keep the 150. A base video lane ignores
    // the chroma target and sets no lifetime of its own on a message.
    const Case cases[] = {{LanePriority::VideoEnhancement, 8'000'000, 300},
                          {LanePriority::VideoEnhancement, 0, 150},
                          {LanePriority::Video, 8'000'000, std::nullopt}};
    for (const Case& c : cases) {
      auto ch = std::make_shared<FakeLaneChannel>("video-0", 150);
      auto w = DcWriter::chunked(ch, std::nullopt);
      w.set_priority(c.lane);
      w.set_hints(chain_with_chroma_target(c.rate));
      const Bytes unit = frame(lane::FrameKind::Delta, 100'000 - 5);  // a 100,000-byte unit
      EXPECT_EQ(co_await w.write(unit), unit.size());
      const auto sent = ch->messages();
      // There is no envelope, so 100,000 bytes fill six chunks of 16,376 and leave 1,744 for a
      // seventh.
      EXPECT_EQ(sent.size(), 7u);
      // Every chunk of a unit must carry the same lifetime, as a unit that loses one chunk early
      // cannot be put together from the rest.
      for (const auto& m : sent) EXPECT_EQ(m.lifetime_ms, c.lifetime) << lane_priority_name(c.lane);
    }
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc
