// The primary base lane's start-up on virtual time: the capabilities wait
// and its five failures at their bounds, the codec alignment, and the seed a
// new viewer gets (only a key of the codec family it wants, framed as the
// lane frames every unit, the INIT first).
#include "host/lanes/lane_pump/dc_primary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::dc_primary {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// One flag of the handshake raised at a time after the wait began.
enum class Flag : std::uint8_t { caps, open, closed, hello, promised };
struct Raise {
  rt::Duration at;
  Flag flag;
};

std::atomic<bool>& flag_of(CapsHandshake& h, Flag f) {
  switch (f) {
    case Flag::caps: return h.caps_received;
    case Flag::open: return h.control_open;
    case Flag::closed: return h.control_closed;
    case Flag::hello: return h.hello_received;
    case Flag::promised: return h.caps_promised;
  }
  return h.caps_received;
}

struct CapsCase {
  std::string_view what;
  std::vector<Raise> raises;  // in time order; at 0 means before the wait
  std::optional<std::string_view> error;
  rt::Duration ends_at;
};

TEST(PrimaryCapsWait, EachHandshakeEndsAtItsBoundWithItsOutcome) {
  const std::vector<CapsCase> cases = {
      {"a hello that promised nothing is served 600 ms after it",
       {{0ms, Flag::open}, {100ms, Flag::hello}},
       std::nullopt,
       700ms},
      {"promised capabilities are waited for",
       {{0ms, Flag::open}, {0ms, Flag::promised}, {0ms, Flag::hello}, {5s, Flag::caps}},
       std::nullopt,
       5s},
      {"capabilities without a hello end the wait", {{0ms, Flag::open}, {250ms, Flag::caps}}, std::nullopt, 250ms},
      {"no hello on an open control channel", {{0ms, Flag::open}}, kHelloMissing, 20s},
      {"a control channel that never opens", {}, kControlNeverOpened, 20s},
      {"promised capabilities that never come: 20 s from the start, not from the hello",
       {{0ms, Flag::open}, {3s, Flag::promised}, {3s, Flag::hello}},
       kCapsMissing,
       20s},
      {"closed before the wait", {{0ms, Flag::closed}}, kControlClosedBeforeDecision, 0ms},
      {"closed before the hello", {{0ms, Flag::open}, {1s, Flag::closed}}, kControlClosedBeforeDecision, 1s},
      {"closed while promised capabilities are awaited",
       {{0ms, Flag::open}, {0ms, Flag::promised}, {500ms, Flag::hello}, {2s, Flag::closed}},
       kControlClosedBeforeCaps,
       2s},
  };
  for (const CapsCase& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const CapsCase& c) -> rt::Task<void> {
      CapsHandshake h;
      std::size_t next = 0;
      for (; next < c.raises.size() && c.raises[next].at == 0ms; ++next) flag_of(h, c.raises[next].flag).store(true);
      const rt::Instant began = rt::now();
      rt::JoinHandle<Outcome> waiting = rt::spawn(wait_for_caps(h));
      for (; next < c.raises.size(); ++next) {
        co_await rt::sleep_until(began + c.raises[next].at);
        flag_of(h, c.raises[next].flag).store(true);
      }
      auto joined = co_await std::move(waiting);
      if (!joined) {
        ADD_FAILURE() << "the wait did not finish";
        co_return;
      }
      const Outcome got = std::move(*joined);
      const rt::Duration took = rt::now() - began;
      if (c.error) {
        EXPECT_FALSE(got.has_value());
        if (!got) EXPECT_EQ(got.error(), *c.error);
      } else {
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
      }
      // The wait polls every 10 ms: it ends within one poll of its moment.
      EXPECT_GE(took, c.ends_at);
      EXPECT_LE(took, c.ends_at + 10ms);
    }(c));
  }
}

TEST(PrimarySeed, OnlyAKeyOfTheWantedCodecFamilySeeds) {
  struct Row {
    std::optional<std::string> codec;
    bool want_hevc;
    bool usable;
  };
  const std::vector<Row> rows = {
      {"hev1.1.6.L93.B0", false, false}, {"hev1.1.6.L93.B0", true, true},
      {"hvc1.1.6.L93.B0", true, true},   {"avc1.640028", false, true},
      {"avc1.640028", true, false},      {std::nullopt, false, true},
      {std::nullopt, true, false},       {"hev", true, false},
      {"av01.0.08M.08", false, true},
  };
  for (const Row& r : rows) {
    video_au::BaseAu key;
    key.kind = wire::KIND_KEY;
    key.codec = r.codec;
    EXPECT_EQ(seed_usable(key, r.want_hevc), r.usable) << r.codec.value_or("(none)") << " want_hevc=" << r.want_hevc;
  }
  video_au::BaseAu bare;
  EXPECT_EQ(seed_codec(bare), "avc1.640028") << "a key that names no codec is H.264's";
}

// Records what the lane was given, each message whole; fails the write that
// would start message `fail_write_at` (0-based, that write only), or the flush.
struct LaneRecord {
  std::vector<std::uint8_t> bytes;
  std::optional<std::size_t> fail_write_at;
  bool fail_flush = false;
  std::size_t writes = 0;
  std::size_t flushes = 0;

  rt::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> b) {
    if (fail_write_at && writes++ == *fail_write_at) co_return std::unexpected(carrier::LaneIoError{"lane gone"});
    bytes.insert(bytes.end(), b.begin(), b.end());
    co_return b.size();
  }
  rt::Task<std::expected<void, carrier::LaneIoError>> flush() {
    ++flushes;
    if (fail_flush) co_return std::unexpected(carrier::LaneIoError{"flush failed"});
    co_return std::expected<void, carrier::LaneIoError>{};
  }
};

struct Message {
  std::uint8_t kind;
  std::vector<std::uint8_t> payload;
};

std::vector<Message> messages(const std::vector<std::uint8_t>& bytes) {
  std::vector<Message> out;
  for (std::size_t at = 0; at + 5 <= bytes.size();) {
    const std::size_t n = std::size_t{bytes[at + 1]} << 24 | std::size_t{bytes[at + 2]} << 16 |
                          std::size_t{bytes[at + 3]} << 8 | bytes[at + 4];
    if (at + 5 + n > bytes.size()) break;
    out.push_back({bytes[at], std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                                                        bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + n))});
    at += 5 + n;
  }
  return out;
}

video_au::BaseAu cached_key(std::optional<std::string> codec, bool with_mask) {
  video_au::BaseAu key;
  key.kind = wire::KIND_KEY;
  key.fid = 41;
  key.ts_us = 0x0102030405060708ULL;
  key.src_gen = 7;
  key.width = 1280;
  key.height = 720;
  key.codec = std::move(codec);
  const std::vector<std::uint8_t> data(300, 0xAB);
  key.data = media_core::frame::SharedBytes::copy_of(data);
  if (with_mask) key.damage_mask = media_core::frame::DamageMask::full(1280, 720);
  return key;
}

struct Script {
  bool wants_hevc = false;
  bool hevc_built = false;
  std::optional<video_au::BaseAu> key;
  std::vector<std::string> forced;
  std::vector<std::pair<std::uint32_t, std::size_t>> handed;
  // When set, the encoder comes round to the wish this long after a renegotiation.
  std::optional<rt::Duration> rebuild_after;
  std::optional<rt::Instant> renegotiated_at;

  StartupHooks hooks() {
    return StartupHooks{
        .wants_hevc = [this] { return wants_hevc; },
        .hevc_built =
            [this] {
              if (rebuild_after && renegotiated_at && rt::now() - *renegotiated_at >= *rebuild_after)
                hevc_built = wants_hevc;
              return hevc_built;
            },
        .force_key =
            [this](std::string_view why) {
              forced.emplace_back(why);
              if (why == kRenegotiateReason) renegotiated_at = rt::now();
            },
        .cached_key = [this] { return key; },
        .handed = [this](std::uint32_t fid, std::size_t bytes, std::uint64_t) { handed.emplace_back(fid, bytes); }};
  }
};

CapsHandshake& served_handshake() {
  static CapsHandshake h;
  h.control_open = true;
  h.hello_received = true;
  h.caps_received = true;
  return h;
}

TEST(PrimarySeed, ANewViewerGetsTheInitTheKeysMaskAndTheKeyInThatOrder) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Script script{.key = cached_key(std::nullopt, true)};
    LaneRecord lane;
    auto seeding = seed_primary(lane, SeedInputs{.handshake = &served_handshake(),
                                                 .hooks = script.hooks(),
                                                 .lane = {.sid = 0, .epoch = 3},
                                                 .chroma444 = true});
    const SeedResult seeded = co_await std::move(seeding);
    if (!seeded || !*seeded) {
      ADD_FAILURE() << "no seed";
      co_return;
    }
    EXPECT_EQ((*seeded)->codec, "avc1.640028");
    EXPECT_EQ((*seeded)->width, 1280U);
    EXPECT_EQ((*seeded)->fid, 41U);
    const std::vector<Message> sent = messages(lane.bytes);
    if (sent.size() != 3) {
      ADD_FAILURE() << sent.size() << " messages";
      co_return;
    }
    EXPECT_EQ(sent[0].kind, wire::KIND_INIT);
    const std::string init(sent[0].payload.begin(), sent[0].payload.end());
    EXPECT_NE(init.find(R"("role":"base")"), std::string::npos) << init;
    EXPECT_NE(init.find(R"("codec":"avc1.640028")"), std::string::npos) << init;
    EXPECT_NE(init.find(R"("chroma444":true)"), std::string::npos) << init;
    EXPECT_NE(init.find(R"("epoch":3)"), std::string::npos) << init;
    EXPECT_EQ(sent[1].kind, wire::KIND_MASK);
    EXPECT_EQ(sent[2].kind, wire::KIND_KEY);
    EXPECT_EQ(sent[2].payload.size(), 300U + 12U) << "frame id and time stamp lead the key's data";
    EXPECT_EQ(sent[2].payload[3], 41U);
    EXPECT_EQ(sent[2].payload[4], 0x01U);
    EXPECT_EQ(sent[2].payload[11], 0x08U);
    EXPECT_EQ(script.handed.size(), 1U);
    if (!script.handed.empty())
      EXPECT_EQ(script.handed[0], (std::pair<std::uint32_t, std::size_t>{41U, 300U + 17U}))
          << "a unit is data + 17 bytes";
    EXPECT_EQ(lane.flushes, 1U);
    EXPECT_TRUE(script.forced.empty()) << "the seeding itself forces nothing";
  }());
}

TEST(PrimarySeed, AKeyOfTheOtherCodecFamilyIsNeverSeeded) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    for (const auto& [codec, wants] :
         std::vector<std::pair<std::string, bool>>{{"hev1.1.6.L93.B0", false}, {"avc1.640028", true}}) {
      Script script{.wants_hevc = wants, .hevc_built = wants, .key = cached_key(codec, false)};
      LaneRecord lane;
      auto seeding = seed_primary(lane, SeedInputs{.handshake = &served_handshake(), .hooks = script.hooks()});
      const SeedResult seeded = co_await std::move(seeding);
      EXPECT_TRUE(seeded.has_value() && !seeded->has_value()) << codec;
      EXPECT_TRUE(lane.bytes.empty()) << codec << ": nothing written";
    }
  }());
}

TEST(PrimarySeed, AViewerWantingAnotherCodecRenegotiatesOnceAndWaitsAtMost400ms) {
  struct Row {
    std::string_view what;
    std::optional<rt::Duration> rebuild_after;
    rt::Duration waited;
  };
  const std::vector<Row> rows = {{"the encoder rebuilds in 100 ms", 100ms, 100ms},
                                 {"the encoder never rebuilds", std::nullopt, 400ms}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.what));
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Row& r) -> rt::Task<void> {
      Script script{.wants_hevc = true,
                    .hevc_built = false,
                    .key = cached_key("hev1.1.6.L93.B0", false),
                    .rebuild_after = r.rebuild_after};
      LaneRecord lane;
      const rt::Instant began = rt::now();
      auto seeding = seed_primary(lane, SeedInputs{.handshake = &served_handshake(), .hooks = script.hooks()});
      const SeedResult seeded = co_await std::move(seeding);
      const rt::Duration took = rt::now() - began;
      EXPECT_EQ(script.forced, std::vector<std::string>{std::string(kRenegotiateReason)});
      EXPECT_GE(took, r.waited);
      EXPECT_LE(took, r.waited + 10ms);
      // The cached HEVC key seeds the HEVC viewer either way: the wish decides, not the encoder.
      EXPECT_TRUE(seeded.has_value() && seeded->has_value());
    }(r));
  }
}

TEST(PrimarySeed, WriteFailuresOfTheInitOrKeyFailTheStartUpAndOfTheMaskOrFlushDoNot) {
  struct Row {
    std::string_view what;
    std::optional<std::size_t> fail_write_at;
    bool fail_flush;
    bool ok;
  };
  const std::vector<Row> rows = {{"the INIT write", 0, false, false},
                                 {"the mask write", 1, false, true},
                                 {"the key write", 2, false, false},
                                 {"the flush", std::nullopt, true, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.what));
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Row& r) -> rt::Task<void> {
      Script script{.key = cached_key("avc1.640028", true)};
      LaneRecord lane{.fail_write_at = r.fail_write_at, .fail_flush = r.fail_flush};
      auto seeding = seed_primary(lane, SeedInputs{.handshake = &served_handshake(), .hooks = script.hooks()});
      const SeedResult seeded = co_await std::move(seeding);
      EXPECT_EQ(seeded.has_value(), r.ok);
      if (!seeded) EXPECT_EQ(seeded.error(), "lane gone");
    }(r));
  }
}

TEST(PrimarySeed, ACapabilitiesFailureEndsTheStartUpBeforeAnythingIsWritten) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    CapsHandshake h;
    h.control_open = true;
    Script script{.key = cached_key(std::nullopt, false)};
    LaneRecord lane;
    auto seeding = seed_primary(lane, SeedInputs{.handshake = &h, .hooks = script.hooks()});
    const SeedResult seeded = co_await std::move(seeding);
    EXPECT_FALSE(seeded.has_value());
    if (!seeded) EXPECT_EQ(seeded.error(), kHelloMissing);
    EXPECT_TRUE(lane.bytes.empty());
    EXPECT_TRUE(script.forced.empty());
  }());
}

}  // namespace
}  // namespace tavric_host::lane_pump::dc_primary
