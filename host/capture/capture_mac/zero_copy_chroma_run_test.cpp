// The chroma worker: what it encodes, when it waits, and what never reaches
// the chroma broadcast.
#include "host/capture/capture_mac/zero_copy_chroma_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "host/media/wire/lane_frame.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/metal/metal.h"
#include "platform/mac/videotoolbox/session.h"

namespace tavric_host::capture_mac::zc_chroma_run {
namespace {

namespace cv = platform::mac::corevideo;
namespace vt = platform::mac::videotoolbox;
namespace broadcast = platform::runtime::broadcast;

TEST(ChromaSwitchesTest, QpCeilingFromTheKnob) {
  const std::pair<std::uint32_t, std::optional<std::uint32_t>> cases[] = {
      {0, std::nullopt}, {16, 16}, {51, 51}, {70, 51}};
  for (const auto& [knob, qp] : cases) EXPECT_EQ(chroma_max_qp(knob), qp) << knob;
}

TEST(TakeNewerSettleTest, TakesOnlyANewerFrameOfTheGeneration) {
  const auto frame = encode_vt_mac::testing::synthetic_frame(16, 16, 1);
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::uint32_t stash_fid;
    std::optional<std::uint32_t> retained;
    bool taken;
  };
  const Case cases[] = {
      {"same fid", 3, 843, 843, false},
      {"other generation", 4, 843, 842, false},
      {"newer, same generation", 3, 843, 842, true},
      {"nothing retained", 3, 843, std::nullopt, true},
      {"newer across the wrap", 3, 5, 0xFFFFFFFEu, true},
      {"older", 3, 841, 842, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pixels::SettleStash stash;
    stash.put(pixels::RetainedPixelBuffer::retain(frame.get(), c.stash_fid, 3));
    const auto got = take_newer_settle(stash, c.retained, c.generation);
    EXPECT_EQ(got.has_value(), c.taken);
    if (got) EXPECT_EQ(got->fid, c.stash_fid);
    // A frame not taken stays for a later request.
    EXPECT_EQ(stash.has(), !c.taken);
  }
}

class ChromaWorkerTest : public ::testing::Test {
 protected:
  // The fixture's chain, rebuilt with an offer registry answering `owner_`.
  void use_offer_registry() {
    chain_ =
        std::make_shared<chain::CaptureChain>(7, chain::ChainOptions{.chroma_owner = [this](std::uint32_t) {
                                                const std::uint64_t owner = owner_.load();
                                                return owner == 0 ? std::nullopt : std::optional<std::uint64_t>(owner);
                                              }});
  }

  std::unique_ptr<ChromaWorker> worker(ChromaSwitches switches = {},
                                       std::chrono::milliseconds idle_poll = std::chrono::milliseconds(0)) {
    return std::make_unique<ChromaWorker>(
        WorkerParts{chain_, slot_, tx_, 2'000'000, last_chroma_fid_, stash_, nullptr}, switches,
        ChromaWorker::Waits{std::chrono::milliseconds(0), std::chrono::milliseconds(0), idle_poll,
                            CHROMA_RELEASE_LINGER, std::chrono::milliseconds(0)});
  }
  void hand(std::uint32_t fid, bool key, std::optional<std::uint64_t> gen = std::nullopt) {
    slot_->put(pixels::RetainedPixelBuffer::retain(frame_.get(), fid, gen.value_or(chain_->generation())), key);
  }
  std::vector<ChromaAu> units() {
    std::vector<ChromaAu> out;
    while (auto au = rx_.try_recv()) out.push_back(*au);
    return out;
  }
  static std::vector<std::uint32_t> fids(const std::vector<ChromaAu>& us) {
    std::vector<std::uint32_t> out;
    out.reserve(us.size());
    for (const auto& u : us) out.push_back(u.fid);
    return out;
  }

  cv::PixelBufferHandle frame_ = encode_vt_mac::testing::synthetic_frame(64, 48, 1);
  // The owner the registry answers, 0 for no offer record; read by the
  // encoder's output thread as well.
  std::atomic<std::uint64_t> owner_{9};
  std::shared_ptr<chain::CaptureChain> chain_ = std::make_shared<chain::CaptureChain>(7);
  std::shared_ptr<zc_sink::ChromaSlot> slot_ = std::make_shared<zc_sink::ChromaSlot>();
  std::shared_ptr<std::atomic<std::uint32_t>> last_chroma_fid_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  pixels::SharedSettleStash stash_ = std::make_shared<pixels::SettleStash>();
  std::pair<broadcast::Sender<ChromaAu>, broadcast::Receiver<ChromaAu>> channel_ = broadcast::channel<ChromaAu>(8);
  broadcast::Sender<ChromaAu>& tx_ = channel_.first;
  broadcast::Receiver<ChromaAu>& rx_ = channel_.second;
};

// The packed picture is the base's size, Cb above Cr in full mode; the
// first unit of a session is a key, and the fid is the base frame's.
TEST_F(ChromaWorkerTest, EncodesHandedFramesAsTheChromaOfTheirFid) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "half");
    auto w = worker({.full = full, .max_qp = 16});
    hand(11, false);
    ASSERT_TRUE(w->turn());
    hand(12, false);
    ASSERT_TRUE(w->turn());
    w->flush();
    const auto got = units();
    ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{11, 12}));
    EXPECT_EQ(got[0].kind, wire::KIND_KEY);
    EXPECT_EQ(got[1].kind, wire::KIND_DELTA);
    for (const auto& u : got) {
      EXPECT_EQ(u.src_w, 64u);
      EXPECT_EQ(u.src_h, full ? 96u : 48u);
      ASSERT_TRUE(u.codec);
      EXPECT_EQ(u.codec->rfind("avc1.", 0), 0u);
      EXPECT_FALSE(u.data.empty());
    }
    EXPECT_EQ(last_chroma_fid_->load(), 12u);
  }
  EXPECT_EQ(chain_->chroma_key().chroma_demand().produced(), 4u);
}

// While no lane admits, nothing is taken: the newest hand-off and the key
// request wait, and the release encodes that frame as a key.
TEST_F(ChromaWorkerTest, HeldWhileNoLaneAdmits) {
  auto w = worker();
  hand(20, false);
  ASSERT_TRUE(w->turn());
  w->flush();
  ASSERT_EQ(fids(units()), (std::vector<std::uint32_t>{20}));

  bool open = false;
  auto lane = chain_->chroma_key().chroma_demand().register_lane([&] { return open; });
  hand(21, false);
  hand(22, false);  // latest wins
  chain_->chroma_key().request_chroma_keyframe();
  ASSERT_TRUE(w->turn());
  w->flush();
  EXPECT_TRUE(units().empty());
  EXPECT_TRUE(chain_->chroma_key().chroma_keyframe_pending());

  open = true;
  ASSERT_TRUE(w->turn());
  w->flush();
  const auto got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{22}));
  EXPECT_EQ(got[0].kind, wire::KIND_KEY);
  EXPECT_FALSE(chain_->chroma_key().chroma_keyframe_pending());
}

// On a still screen a frame is encoded again only for a key: the settle
// frame when it is newer than the retained one, else the retained frame.
TEST_F(ChromaWorkerTest, StillScreenReencodesOnlyForAKey) {
  auto w = worker();
  hand(30, false);
  ASSERT_TRUE(w->turn());
  ASSERT_TRUE(w->turn());  // nothing new and no key: nothing encoded
  w->flush();
  ASSERT_EQ(fids(units()), (std::vector<std::uint32_t>{30}));

  chain_->chroma_key().request_chroma_keyframe();
  ASSERT_TRUE(w->turn());
  w->flush();
  auto got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{30}));
  EXPECT_EQ(got[0].kind, wire::KIND_KEY);

  stash_->put(pixels::RetainedPixelBuffer::retain(frame_.get(), 31, chain_->generation()));
  chain_->chroma_key().request_chroma_keyframe();
  ASSERT_TRUE(w->turn());
  ASSERT_TRUE(w->turn());  // the settle frame is now the retained one
  w->flush();
  got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{31}));
  EXPECT_EQ(got[0].kind, wire::KIND_KEY);
  EXPECT_FALSE(stash_->has());
}

// A capture source drawing into a small pool, with the X source's rule: no
// new picture while three of the pool's surfaces are held downstream. The
// base encoder keeps its last two pictures (one in flight, one waiting);
// each picture also goes to the settle stash and the chroma slot. Anything
// else on the chroma side that keeps a pooled surface while waiting for a
// new picture stops the capture for good, since only a new picture would
// replace it.
class PooledCapture {
 public:
  static constexpr std::size_t kHeldAtMost = 3;
  PooledCapture(std::shared_ptr<zc_sink::ChromaSlot> slot, pixels::SharedSettleStash stash,
                std::shared_ptr<chain::CaptureChain> chain)
      : slot_(std::move(slot)), stash_(std::move(stash)), chain_(std::move(chain)) {}
  // False when the pool is exhausted and the picture is dropped.
  bool capture() {
    if (pool_.in_use() >= kHeldAtMost) return false;
    cv::PixelBufferRef raw = nullptr;
    if (pool_.create_pixel_buffer(&raw) != cv::kReturnSuccess) return false;
    auto pb = cv::PixelBufferHandle::adopt(raw);
    if (cv::lock_base_address(raw, 0) == cv::kReturnSuccess) {
      std::memset(cv::base_address(raw), static_cast<int>(next_fid_ * 17), cv::bytes_per_row(raw) * 48);
      cv::unlock_base_address(raw, 0);
    }
    const std::uint32_t fid = next_fid_++;
    stash_->put(pixels::RetainedPixelBuffer::retain(raw, fid, chain_->generation()));
    slot_->put(pixels::RetainedPixelBuffer::retain(raw, fid, chain_->generation()), false);
    base_.push_back(pb);
    if (base_.size() > 2) base_.erase(base_.begin());
    return true;
  }
  std::size_t in_use() const { return pool_.in_use(); }

 private:
  cv::PixelBufferPool pool_{64, 48, cv::kPixelFormat32BGRA};
  std::shared_ptr<zc_sink::ChromaSlot> slot_;
  pixels::SharedSettleStash stash_;
  std::shared_ptr<chain::CaptureChain> chain_;
  std::vector<cv::PixelBufferHandle> base_;
  std::uint32_t next_fid_ = 100;
};

// While the lanes are closed (a capped link) and on a still screen waiting
// for a key, the worker keeps no pooled surface: the source goes on
// capturing, and the newest picture is what the reopened lane gets as its
// key.
TEST_F(ChromaWorkerTest, WaitingChromaNeverStarvesTheCapturePool) {
  auto w = worker();
  PooledCapture source(slot_, stash_, chain_);
  ASSERT_TRUE(source.capture());
  ASSERT_TRUE(w->turn());
  w->flush();
  ASSERT_EQ(fids(units()), (std::vector<std::uint32_t>{100}));

  bool open = false;
  auto lane = chain_->chroma_key().chroma_demand().register_lane([&] { return open; });
  chain_->chroma_key().request_chroma_keyframe();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(source.capture()) << "the capture stalled with " << source.in_use() << " surfaces held";
    ASSERT_TRUE(w->turn());
  }
  EXPECT_TRUE(units().empty());

  open = true;
  ASSERT_TRUE(w->turn());
  w->flush();
  auto got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{108}));
  EXPECT_EQ(got[0].kind, wire::KIND_KEY);
  lane.advance(1);

  // A slow screen: turns without a hand-off let the pooled surfaces go,
  // and a key asked for meanwhile still comes from the last picture.
  ASSERT_TRUE(w->turn());
  std::vector<ChromaAu> slow;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(source.capture()) << "the capture stalled with " << source.in_use() << " surfaces held";
    ASSERT_TRUE(w->turn());
    ASSERT_TRUE(w->turn());
    w->flush();
    for (auto& u : units()) slow.push_back(std::move(u));
    lane.advance(1);
  }
  EXPECT_EQ(fids(slow), (std::vector<std::uint32_t>{109, 110, 111, 112}));
  chain_->chroma_key().request_chroma_keyframe();
  ASSERT_TRUE(w->turn());
  w->flush();
  got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{112}));
  EXPECT_EQ(got[0].kind, wire::KIND_KEY);
}

// What is skipped: a frame of an older source (its key request is consumed
// all the same), frames nobody receives, frames of a retired owner; after a
// skip the next delivered unit still starts on a key.
TEST_F(ChromaWorkerTest, SkipsWhatNobodyMayShow) {
  use_offer_registry();
  auto w = worker();
  chain_->chroma_key().request_chroma_keyframe();
  hand(40, false, chain_->generation() + 1);
  ASSERT_TRUE(w->turn());
  EXPECT_FALSE(chain_->chroma_key().chroma_keyframe_pending());

  {
    auto [lone_tx, lone_rx] = broadcast::channel<ChromaAu>(8);
    auto lonely = std::make_unique<ChromaWorker>(
        WorkerParts{chain_, slot_, lone_tx, 2'000'000, last_chroma_fid_, stash_, nullptr}, ChromaSwitches{},
        ChromaWorker::Waits{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                            CHROMA_RELEASE_LINGER, std::chrono::milliseconds(0)});
    { auto dropped = std::move(lone_rx); }
    hand(41, false);
    ASSERT_TRUE(lonely->turn());
    lonely->flush();
  }

  // A registry that has no owner for the stream: the chain is retired.
  owner_ = 0;
  hand(42, false);
  ASSERT_TRUE(w->turn());
  w->flush();
  EXPECT_TRUE(units().empty());
  EXPECT_EQ(last_chroma_fid_->load(), 0u);

  owner_ = 9;
  hand(43, false);
  ASSERT_TRUE(w->turn());
  w->flush();
  const auto got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{43}));
  EXPECT_EQ(got[0].kind, wire::KIND_KEY);
}

// A replaced owner starts a new epoch: a fresh session, on a key.
TEST_F(ChromaWorkerTest, ANewOwnerStartsANewEpochOnAKey) {
  owner_ = 1;
  use_offer_registry();
  auto w = worker();
  hand(50, false);
  ASSERT_TRUE(w->turn());
  hand(51, false);
  ASSERT_TRUE(w->turn());
  w->flush();
  EXPECT_EQ(fids(units()), (std::vector<std::uint32_t>{50, 51}));
  owner_ = 2;
  hand(52, false);
  ASSERT_TRUE(w->turn());
  w->flush();
  const auto got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{52}));
  EXPECT_EQ(got[0].kind, wire::KIND_KEY);
}

// With no session served the chain idles: the chroma session is released
// (not held for nobody), nothing is encoded meanwhile, and the chain's next
// viewer gets a fresh session that starts on a key.
TEST_F(ChromaWorkerTest, IdleReleasesTheSessionAndTheResumeStartsOnAKey) {
  const std::uint64_t before = vt::testing::live_sessions();
  auto w = worker();
  hand(70, false);
  ASSERT_TRUE(w->turn());
  hand(71, false);
  ASSERT_TRUE(w->turn());
  w->flush();
  ASSERT_EQ(fids(units()), (std::vector<std::uint32_t>{70, 71}));
  ASSERT_EQ(vt::testing::live_sessions(), before + 1);

  chain_->run_gate().set_idle(true);
  hand(72, false);
  ASSERT_TRUE(w->turn());
  EXPECT_EQ(vt::testing::live_sessions(), before);
  w->flush();
  EXPECT_TRUE(units().empty());

  chain_->run_gate().set_idle(false);
  hand(73, false);
  ASSERT_TRUE(w->turn());
  w->flush();
  const auto got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{73}));
  EXPECT_EQ(got[0].kind, wire::KIND_KEY);
  EXPECT_EQ(vt::testing::live_sessions(), before + 1);
}

// A worker whose only lane does not want chroma (its viewer's Sharp text is
// off) builds no session for it; the first wanted frame builds one and is a
// key. Once nobody wants chroma for the linger the session goes, a shorter
// closing keeps it, and wanting again starts on a key.
TEST_F(ChromaWorkerTest, SessionsLiveOnlyWhileSomeLaneWantsChroma) {
  struct Case {
    const char* name;
    std::chrono::milliseconds linger;
    bool released;
  };
  const Case cases[] = {{"linger passed", std::chrono::milliseconds(0), true},
                        {"within the linger", std::chrono::hours(1), false}};
  for (const bool full : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(full ? "gpu " : "cpu ") + c.name);
      const std::uint64_t before = vt::testing::live_sessions();
      auto w =
          std::make_unique<ChromaWorker>(WorkerParts{chain_, slot_, tx_, 2'000'000, last_chroma_fid_, stash_, nullptr},
                                         ChromaSwitches{.full = full, .max_qp = 16},
                                         ChromaWorker::Waits{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                                             std::chrono::milliseconds(0), c.linger});
      std::atomic<bool> wanted{false};
      auto lane = chain_->chroma_key().chroma_demand().register_lane([&] { return wanted.load(); });
      for (std::uint32_t fid = 80; fid < 83; ++fid) {
        hand(fid, false);
        ASSERT_TRUE(w->turn());
      }
      w->flush();
      EXPECT_TRUE(units().empty());
      EXPECT_EQ(vt::testing::live_sessions(), before) << "nothing built for nobody";

      wanted = true;
      hand(83, false);
      ASSERT_TRUE(w->turn());
      hand(84, false);
      ASSERT_TRUE(w->turn());
      w->flush();
      auto got = units();
      ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{83, 84}));
      EXPECT_EQ(got[0].kind, wire::KIND_KEY);
      EXPECT_EQ(got[1].kind, wire::KIND_DELTA);
      EXPECT_EQ(vt::testing::live_sessions(), before + 1);

      wanted = false;
      hand(85, false);
      ASSERT_TRUE(w->turn());
      EXPECT_EQ(vt::testing::live_sessions(), c.released ? before : before + 1);
      w->flush();
      EXPECT_TRUE(units().empty());

      wanted = true;
      hand(86, false);
      ASSERT_TRUE(w->turn());
      w->flush();
      got = units();
      ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{86}));
      // A fresh session starts on a key; a kept one goes on.
      EXPECT_EQ(got[0].kind, c.released ? wire::KIND_KEY : wire::KIND_DELTA);
      EXPECT_EQ(vt::testing::live_sessions(), before + 1);
    }
  }
}

// While no lane has registered, sessions are built only once chroma has been
// wanted for the build settle without a break. A viewer's session takes its
// chroma units a moment before its lane registers (closed, with Sharp text
// off), and a chain without any lane admits: the worker built the H.264
// session for that moment and kept it through the release linger. A lane
// that wants chroma has the newest frame as a key at once; a consumer that
// forwards without a lane gets it once the settle has passed.
TEST_F(ChromaWorkerTest, SessionsWaitUntilChromaWasWantedForTheSettle) {
  constexpr auto kSettle = std::chrono::milliseconds(40);
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "gpu" : "cpu");
    const std::uint64_t before = vt::testing::live_sessions();
    ChromaWorker::Waits waits{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                              std::chrono::hours(1)};
    waits.build_settle = kSettle;
    auto w =
        std::make_unique<ChromaWorker>(WorkerParts{chain_, slot_, tx_, 2'000'000, last_chroma_fid_, stash_, nullptr},
                                       ChromaSwitches{.full = full, .max_qp = 16}, waits);
    // No lane yet: the demand admits, for a moment.
    hand(110, false);
    ASSERT_TRUE(w->turn());
    EXPECT_EQ(vt::testing::live_sessions(), before) << "built before any lane said it wants chroma";
    // The lane registers closed, past the settle: still nothing.
    std::atomic<bool> wanted{false};
    auto lane = chain_->chroma_key().chroma_demand().register_lane([&] { return wanted.load(); });
    std::this_thread::sleep_for(kSettle * 2);
    hand(111, false);
    ASSERT_TRUE(w->turn());
    w->flush();
    EXPECT_TRUE(units().empty());
    EXPECT_EQ(vt::testing::live_sessions(), before);
    // The lane wants chroma: built at once, the newest frame as a key (a
    // registered lane that asks does not wait for the settle).
    wanted = true;
    hand(113, false);
    ASSERT_TRUE(w->turn());
    w->flush();
    auto got = units();
    ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{113}));
    EXPECT_EQ(got[0].kind, wire::KIND_KEY);
    EXPECT_EQ(vt::testing::live_sessions(), before + 1);
    // Built, the settle no longer holds anything back.
    hand(114, false);
    ASSERT_TRUE(w->turn());
    w->flush();
    got = units();
    ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{114}));
    EXPECT_EQ(got[0].kind, wire::KIND_DELTA);
  }
}

TEST_F(ChromaWorkerTest, WithNoLaneAtAllChromaIsBuiltOnceTheSettleHasPassed) {
  constexpr auto kSettle = std::chrono::milliseconds(40);
  const std::uint64_t before = vt::testing::live_sessions();
  ChromaWorker::Waits waits{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                            std::chrono::hours(1)};
  waits.build_settle = kSettle;
  auto w = std::make_unique<ChromaWorker>(WorkerParts{chain_, slot_, tx_, 2'000'000, last_chroma_fid_, stash_, nullptr},
                                          ChromaSwitches{.max_qp = 16}, waits);
  hand(120, false);
  ASSERT_TRUE(w->turn());
  EXPECT_EQ(vt::testing::live_sessions(), before);
  std::this_thread::sleep_for(kSettle * 2);
  hand(121, false);
  ASSERT_TRUE(w->turn());
  w->flush();
  const auto got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{121}));
  EXPECT_EQ(got[0].kind, wire::KIND_KEY);
  EXPECT_EQ(vt::testing::live_sessions(), before + 1);
}

// While no lane admits, a fresh hand-off stays in the slot for a while
// before it is copied out (the base encoder is reading that surface then);
// either way the reopened lane gets it as a key.
TEST_F(ChromaWorkerTest, AHeldHandOffIsCopiedOutOnlyAfterItWaited) {
  for (const bool waited : {true, false}) {
    SCOPED_TRACE(waited ? "waited" : "fresh");
    auto w = std::make_unique<ChromaWorker>(
        WorkerParts{chain_, slot_, tx_, 2'000'000, last_chroma_fid_, stash_, nullptr}, ChromaSwitches{},
        ChromaWorker::Waits{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                            CHROMA_RELEASE_LINGER, waited ? std::chrono::milliseconds(0) : std::chrono::hours(1)});
    bool open = false;
    auto lane = chain_->chroma_key().chroma_demand().register_lane([&] { return open; });
    hand(90, false);
    ASSERT_TRUE(w->turn());
    ASSERT_TRUE(w->turn());
    EXPECT_EQ(slot_->has(), !waited);
    open = true;
    ASSERT_TRUE(w->turn());
    w->flush();
    const auto got = units();
    ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{90}));
    EXPECT_EQ(got[0].kind, wire::KIND_KEY);
  }
}

TEST_F(ChromaWorkerTest, EndsWhenTheChainStops) {
  auto w = worker();
  hand(60, false);
  chain_->request_stop();
  EXPECT_FALSE(w->turn());
  w->flush();
  EXPECT_TRUE(units().empty());
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_chroma_run

namespace tavric_host::capture_mac::zc_chroma_run {
namespace {
namespace mtl = platform::mac::metal;

class ChromaGpuPathTest : public ChromaWorkerTest {
 protected:
  void TearDown() override {
    mtl::testing::clear_faults();
    vt::testing::clear_faults();
  }
  static void metal_faults(const std::function<void(mtl::testing::Faults&)>& edit) {
    mtl::testing::Faults f;
    edit(f);
    mtl::testing::set_faults(f);
  }
};

// A GPU pass that does not complete costs that frame only: nothing stale is
// encoded, and the next frame is packed and delivered.
TEST_F(ChromaGpuPathTest, FailedCommandBufferSkipsThatFrameOnly) {
  auto w = worker();
  metal_faults([](auto& f) { f.command_buffer_errors_next = 1; });
  hand(40, false);
  ASSERT_TRUE(w->turn());
  hand(41, false);
  ASSERT_TRUE(w->turn());
  w->flush();
  const auto got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{41}));
  EXPECT_EQ(got[0].kind, wire::KIND_KEY);
  EXPECT_EQ(got[0].src_h, 96u);
}

// Full mode packs on the GPU, so a missing Metal device skips frames (and
// the packer is tried again on the next one); half mode packs on the CPU
// whatever the GPU can do.
TEST_F(ChromaGpuPathTest, FullModeNeedsThePackerHalfModeDoesNot) {
  metal_faults([](auto& f) { f.no_device = true; });
  {
    auto half = worker({.full = false, .max_qp = 16});
    hand(50, false);
    ASSERT_TRUE(half->turn());
    half->flush();
    EXPECT_EQ(fids(units()), (std::vector<std::uint32_t>{50}));
  }
  auto full = worker();
  hand(51, false);
  ASSERT_TRUE(full->turn());
  full->flush();
  EXPECT_TRUE(units().empty());
  mtl::testing::clear_faults();
  hand(52, false);
  ASSERT_TRUE(full->turn());
  full->flush();
  EXPECT_EQ(fids(units()), (std::vector<std::uint32_t>{52}));
}

// A scaled base is scaled on the GPU before packing; once GPU scaling
// fails, that frame is dropped and scaled frames pack on the CPU from then on.
TEST_F(ChromaGpuPathTest, ScaledFramesScaleOnTheGpuUntilThatFails) {
  chain_->set_target_dims(chain_->generation(), 32, 24);
  auto w = worker();
  hand(60, false);
  ASSERT_TRUE(w->turn());
  w->flush();
  auto got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{60}));
  EXPECT_EQ(got[0].src_w, 32u);
  EXPECT_EQ(got[0].src_h, 48u);

  vt::testing::Faults broken;
  broken.transfer_status = -12902;
  vt::testing::set_faults(broken);
  hand(61, false);
  ASSERT_TRUE(w->turn());
  hand(62, false);
  ASSERT_TRUE(w->turn());
  w->flush();
  got = units();
  ASSERT_EQ(fids(got), (std::vector<std::uint32_t>{62}));
  EXPECT_EQ(got[0].src_w, 32u);
  EXPECT_EQ(got[0].src_h, 48u);
}

// The stream's offer record with the viewers' vote set by the test.
class VotedOffers final : public ChromaOffers {
 public:
  std::uint64_t begin_owner(std::uint32_t sid) override { return registry.begin_owner(sid); }
  bool note(std::uint32_t sid, std::uint64_t owner, std::uint32_t width, std::uint32_t height,
            std::optional<std::string> codec) override {
    return registry.note(sid, owner, width, height, std::move(codec));
  }
  adaptive::ChromaCodecChoice codec_choice(std::uint32_t sid, std::uint32_t width, std::uint32_t height) override {
    std::lock_guard lock(mu_);
    return registry.codec_choice(sid, width, height, true, vote_);
  }
  bool has_offer(std::uint32_t sid, std::uint32_t width, std::uint32_t height) override {
    return registry.offer(sid, width, height).has_value();
  }
  // The viewers accept the current offer.
  void accept(std::uint32_t sid) {
    const auto snap = registry.snapshot(sid);
    ASSERT_TRUE(snap) << "nothing offered";
    std::lock_guard lock(mu_);
    vote_ = adaptive::ChromaVote{snap->width, snap->height, snap->token};
  }

  adaptive::ChromaOfferRegistry registry;

 private:
  std::mutex mu_;
  std::optional<adaptive::ChromaVote> vote_;
};

class ChromaHevcTest : public ChromaGpuPathTest {
 protected:
  void SetUp() override {
    chain_ = std::make_shared<chain::CaptureChain>(
        7, chain::ChainOptions{.chroma_owner = [o = offers_](std::uint32_t sid) { return o->registry.owner(sid); }});
    (void)offers_->registry.begin_owner(7);  // the stream's record exists
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    ChromaGpuPathTest::TearDown();
  }
  std::unique_ptr<ChromaWorker> hevc_worker(ChromaSwitches switches = {}) {
    return std::make_unique<ChromaWorker>(
        WorkerParts{chain_, slot_, tx_, 2'000'000, last_chroma_fid_, stash_, offers_}, switches,
        ChromaWorker::Waits{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                            CHROMA_RELEASE_LINGER, std::chrono::milliseconds(0)});
  }
  // One fresh frame through the worker, every pending unit delivered.
  std::vector<ChromaAu> step(ChromaWorker& w, std::uint32_t fid) {
    hand(fid, false);
    EXPECT_TRUE(w.turn());
    w.flush();
    return units();
  }
  // (fid, kind, codec family) of each unit.
  static std::vector<std::tuple<std::uint32_t, std::uint8_t, std::string>> shape(const std::vector<ChromaAu>& us) {
    std::vector<std::tuple<std::uint32_t, std::uint8_t, std::string>> out;
    out.reserve(us.size());
    for (const auto& u : us) out.emplace_back(u.fid, u.kind, u.codec ? u.codec->substr(0, 4) : "");
    return out;
  }
  bool offered() const { return offers_->registry.snapshot(7).has_value(); }

  std::shared_ptr<VotedOffers> offers_ = std::make_shared<VotedOffers>();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

using Shape = std::vector<std::tuple<std::uint32_t, std::uint8_t, std::string>>;

// The probe's first key qualifies HEVC: its codec is offered (H.264 stays
// meanwhile) and a chroma key is asked for; once the viewers accept the
// offer the layer is rebuilt as HEVC on that key. On both pack paths.
TEST_F(ChromaHevcTest, AQualifiedOfferBecomesTheLayerOnceVoted) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "gpu" : "cpu");
    const std::uint64_t before = vt::testing::live_sessions();
    auto w = hevc_worker({.full = full, .max_qp = 16});
    EXPECT_EQ(shape(step(*w, 1)), (Shape{{1, wire::KIND_KEY, "avc1"}}));
    EXPECT_EQ(vt::testing::live_sessions(), before + 2) << "H.264 beside the probe";
    EXPECT_EQ(shape(step(*w, 2)), (Shape{{2, wire::KIND_DELTA, "avc1"}}));
    const auto offer = offers_->registry.snapshot(7);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->codec.rfind("hvc1.", 0), 0U);
    EXPECT_EQ(offer->height, full ? 96U : 48U);
    EXPECT_EQ(vt::testing::live_sessions(), before + 1) << "the probe is dropped once qualified";
    offers_->accept(7);
    EXPECT_EQ(shape(step(*w, 3)), (Shape{{3, wire::KIND_KEY, "hvc1"}}));
    EXPECT_EQ(shape(step(*w, 4)), (Shape{{4, wire::KIND_DELTA, "hvc1"}}));
    EXPECT_EQ(log_->count("VT HEVC"), 0U);
  }
}

// A probe that never yields a key gives up after four frames, once: H.264
// stays for that epoch and nothing is offered; a new size probes again.
TEST_F(ChromaHevcTest, AProbeWithoutAKeyKeepsH264UntilTheNextEpoch) {
  vt::testing::Faults f;
  f.only_codec = vt::Codec::Hevc;
  for (std::uint64_t n = 0; n < 8; ++n) f.drop_in_callback.insert(n);
  vt::testing::set_faults(f);
  const std::uint64_t before = vt::testing::live_sessions();
  auto w = hevc_worker();
  Shape got;
  for (std::uint32_t fid = 1; fid <= 7; ++fid) {
    const auto s = shape(step(*w, fid));
    got.insert(got.end(), s.begin(), s.end());
  }
  ASSERT_EQ(got.size(), 7U);
  for (const auto& [fid, kind, codec] : got) EXPECT_EQ(codec, "avc1") << fid;
  EXPECT_EQ(log_->count("VT HEVC chroma probe produced no qualified key AU; keeping H264"), 1U);
  EXPECT_FALSE(offered());
  EXPECT_EQ(vt::testing::live_sessions(), before + 1) << "no probe after giving up";
  chain_->set_target_dims(chain_->generation(), 32, 24);
  EXPECT_EQ(shape(step(*w, 8)), (Shape{{8, wire::KIND_KEY, "avc1"}}));
  EXPECT_EQ(vt::testing::live_sessions(), before + 2) << "a new epoch qualifies again";
}

// Any HEVC failure falls back to H.264 on a key, withdraws the offer and
// leaves HEVC alone for the rest of the epoch.
TEST_F(ChromaHevcTest, HevcFailuresFallBackToH264AndWithdrawTheOffer) {
  struct Case {
    const char* name;
    std::function<void(vt::testing::Faults&)> fault;
    const char* warning;
  };
  const Case cases[] = {
      {"probe create", [](auto& f) { f.create_status = vt::kErrCouldNotFindVideoEncoder; },
       "VT HEVC chroma qualification failed; H264 remains active"},
      {"qualified build", [](auto& f) { f.create_status = vt::kErrCouldNotFindVideoEncoder; },
       "qualified VT HEVC chroma build failed; downgrading this source to H264"},
      {"qualified submit", [](auto& f) { f.encode_status[0] = vt::kErrVideoEncoderMalfunction; },
       "SCK zero-copy chroma submit error"},
  };
  std::uint32_t fid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool at_probe = std::string_view(c.name) == "probe create";
    vt::testing::Faults f;
    f.only_codec = vt::Codec::Hevc;
    c.fault(f);
    if (at_probe) vt::testing::set_faults(f);
    const std::uint64_t before = vt::testing::live_sessions();
    auto w = hevc_worker();
    EXPECT_EQ(shape(step(*w, fid + 1)), (Shape{{fid + 1, wire::KIND_KEY, "avc1"}}));
    fid += 1;
    if (!at_probe) {
      (void)step(*w, fid + 1);
      offers_->accept(7);
      vt::testing::set_faults(f);
      EXPECT_EQ(shape(step(*w, fid + 2)), Shape{}) << "the failing frame is skipped";
      EXPECT_FALSE(offered()) << "the offer is withdrawn";
      EXPECT_EQ(shape(step(*w, fid + 3)), (Shape{{fid + 3, wire::KIND_KEY, "avc1"}}));
      fid += 3;
    }
    EXPECT_EQ(shape(step(*w, fid + 1)), (Shape{{fid + 1, wire::KIND_DELTA, "avc1"}}));
    fid += 1;
    EXPECT_EQ(log_->count(c.warning), 1U);
    EXPECT_FALSE(offered());
    EXPECT_EQ(vt::testing::live_sessions(), before + 1) << "no probe for the rest of the epoch";
    vt::testing::clear_faults();
    w.reset();
    (void)units();
  }
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_chroma_run
