/*
 * Tests how captured pixel buffers are held, moved, copied and dropped, and what the per-frame
 * instruments do to them, against a `cv` layer whose `testing` hooks count locks and force
 * failures. Most tests build a small buffer, retain it, then compare reference counts: the local
 * handle accounts for one and each live retention for one more. Recorder tests install a
 * `FakeRecorder` for a scope and match the leases opened with the leases closed. Measurement tests
 * go through a pin file and read back the index it leads to. The last test runs retain, stash,
 * queue and drop on several threads and checks that the totals still balance.
 */
#include "host/capture/capture_mac/pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "host/capture/capture_mac/chroma_au.h"
#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/time_code_strip/time_code_strip.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "media-core/frame/wallclock.h"

#include "tests/support/scratch_dir.h"

namespace tavric_host::capture_mac::pixels {
namespace {

namespace fs = std::filesystem;

// Records the leases the capture path opens and closes.
class FakeRecorder final : public source_recorder::Recorder {
 public:
  // Leases count up from 1, so 0 stays free to mean that no lease was opened, which is what
  // `recorder_lease()` gives while the recorder is off.
  std::uint64_t retain(std::uint32_t surface_id, std::uint32_t fid, std::uint64_t, std::uint32_t,
                       std::uintptr_t) override {
    std::lock_guard lock(mutex);
    const std::uint64_t lease = ++next;
    open[lease] = {surface_id, fid};
    return lease;
  }
  // The count goes up even when the lease is not in `open`. A lease closed twice therefore leaves
  // `released` above `next`, although erasing a missing key changes nothing.
  void release(std::uint64_t lease) override {
    std::lock_guard lock(mutex);
    open.erase(lease);
    ++released;
  }
  // Only the kind and the third argument are kept. For a release event that argument carries the
  // lease, which is how the lease test ties the event to its retention.
  void event(std::uint64_t kind, std::uint64_t, std::uint64_t a, std::uint64_t, std::uint64_t, std::uint64_t) override {
    std::lock_guard lock(mutex);
    events.emplace_back(kind, a);
  }
  // Guards the fields below. Single-threaded tests read them without it; the threaded test takes
  // it before its final checks.
  std::mutex mutex;
  std::uint64_t next = 0;
  std::uint64_t released = 0;
  // Lease to surface id and frame id, for leases not yet closed.
  std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> open;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
};

using source_recorder::testing::ScopedRecorder;

// With `surface` false the buffer has no IOSurface behind it, so `recorder_surface_id` gives 0 for
// it.
cv::PixelBufferHandle bgra(std::uint32_t w, std::uint32_t h, std::size_t stride = 0, bool surface = true) {
  auto buffer = cv::make(w, h, cv::kPixelFormat32BGRA, {.bytes_per_row = stride, .surface_backed = surface});
  EXPECT_TRUE(buffer);
  return std::move(*buffer);
}

// Writes seed + i, modulo 256, over whole rows, padding included, so a copy that skips the padding
// can be told apart. The ASSERT needs a void function and returns from this helper alone; the
// calling test carries on.
void fill(cv::PixelBufferRef pb, std::uint8_t seed) {
  ASSERT_EQ(cv::lock_base_address(pb, 0), cv::kReturnSuccess);
  std::uint8_t* base = cv::base_address(pb);
  const std::size_t bytes = cv::bytes_per_row(pb) * cv::height(pb);
  for (std::size_t i = 0; i < bytes; ++i) {
    base[i] = static_cast<std::uint8_t>(seed + i);
  }
  cv::unlock_base_address(pb, 0);
}

TEST(RetainedPixelBuffer, RetainHoldsOneReferenceUntilDropped) {
  auto pb = bgra(64, 32);
  {
    auto retained = RetainedPixelBuffer::retain(pb.get(), 7, 3);
    // One reference is the handle's, the other the retention's.
    EXPECT_EQ(cv::retain_count(pb.get()), 2u);
    EXPECT_EQ(retained.fid, 7u);
    EXPECT_EQ(retained.gen, 3u);
    EXPECT_EQ(retained.dims(), std::make_pair(64u, 32u));
    EXPECT_EQ(retained.as_ptr(), pb.get());
    EXPECT_FALSE(retained.idle_refresh);
    EXPECT_FALSE(retained.ll_swap_epoch || retained.startup_handoff || retained.warm_startup_token ||
                 retained.idle_source_us || retained.idle_vt_session || retained.refinement_token ||
                 retained.av1_capture_us);
    EXPECT_EQ(retained.recorder_lease(), 0u) << "recorder off";
    // Both objects die at the end of this block. The count falling to exactly 1 afterwards shows
    // that the moved-from object releases nothing.
    RetainedPixelBuffer moved = std::move(retained);
    EXPECT_EQ(cv::retain_count(pb.get()), 2u) << "moving transfers the reference";
  }
  EXPECT_EQ(cv::retain_count(pb.get()), 1u);
}

TEST(RetainedPixelBuffer, MovesCarryEveryTagAndReleaseWhatTheTargetHeld) {
  auto pb = bgra(8, 8);
  auto other_pb = bgra(8, 8);
  auto tagged = RetainedPixelBuffer::retain(pb.get(), 4, 2);
  // The numeric tags all differ, 11 to 18, so a move that mixes up two fields of the same type is
  // caught as well as one that forgets a field. A new tag needs a line here and an entry in both
  // tuples below.
  tagged.ll_swap_epoch = 11;
  tagged.startup_handoff = std::pair<std::uint64_t, std::uint32_t>{12, 13};
  tagged.warm_startup_token = 14;
  tagged.idle_refresh = true;
  tagged.idle_source_us = 15;
  tagged.idle_vt_session = 16;
  tagged.refinement_token = 17;
  tagged.trial_fallback = true;
  tagged.av1_capture_us = 18;
  // Read before the first move, because the checks run on the objects that receive the value.
  const auto sample_time = tagged.sample_time;
  const auto expect_tags = [&](const RetainedPixelBuffer& b) {
    EXPECT_EQ(b.as_ptr(), pb.get());
    EXPECT_EQ(b.sample_time, sample_time);
    EXPECT_EQ(
        std::tuple(b.fid, b.gen, b.ll_swap_epoch, b.startup_handoff, b.warm_startup_token, b.idle_refresh,
                   b.idle_source_us, b.idle_vt_session, b.refinement_token, b.trial_fallback, b.av1_capture_us),
        std::tuple(4u, std::uint64_t{2}, std::optional<std::uint64_t>(11),
                   std::optional<std::pair<std::uint64_t, std::uint32_t>>({12, 13}), std::optional<std::uint64_t>(14),
                   true, std::optional<std::uint64_t>(15), std::optional<std::uintptr_t>(16),
                   std::optional<std::uint64_t>(17), true, std::optional<std::uint64_t>(18)));
  };
  RetainedPixelBuffer constructed(std::move(tagged));
  expect_tags(constructed);
  auto assigned = RetainedPixelBuffer::retain(other_pb.get(), 1, 1);
  // The target already owns `other_pb`, so this covers move assignment over a live buffer: its old
  // reference must go before or as the new one comes in. A plain overwrite of the pointer would
  // leave `other_pb` at 2.
  assigned = std::move(constructed);
  expect_tags(assigned);
  EXPECT_EQ(cv::retain_count(other_pb.get()), 1u) << "the target's own reference is released";
  EXPECT_EQ(cv::retain_count(pb.get()), 2u) << "one reference travels";
}

TEST(RetainedPixelBuffer, RecorderLeasesFollowRetentions) {
  auto recorder = std::make_shared<FakeRecorder>();
  ScopedRecorder scope(recorder);
  auto pb = bgra(16, 16);
  {
    auto retained = RetainedPixelBuffer::retain(pb.get(), 9, 1);
    ASSERT_NE(retained.recorder_lease(), 0u);
    EXPECT_EQ(recorder->open.at(retained.recorder_lease()),
              std::make_pair(recorder_surface_id(pb.get()), std::uint32_t{9}));
    // Saved before the move, since the lease travels with the reference. The inner block that
    // follows drops the new owner at once, while `retained` is still in scope. Exactly one event
    // then shows that retaining and moving record none and that the drop records one.
    const std::uint64_t lease = retained.recorder_lease();
    { auto dropped = std::move(retained); }
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_EQ(recorder->events[0], std::make_pair(source_recorder::RELEASE_BEGIN, lease));
    EXPECT_TRUE(recorder->open.empty());
  }
}

TEST(RetainedPixelBuffer, DropWithRecorderOffRecordsNothing) {
  auto pb = bgra(16, 16);
  // Retained before the recorder is installed, so it carries lease 0. Its drop comes when a
  // recorder is present, and must still neither record an event nor close a lease that was never
  // opened. The unique_ptr lets the test choose the moment of the drop.
  auto retained = std::make_unique<RetainedPixelBuffer>(RetainedPixelBuffer::retain(pb.get(), 1, 1));
  auto recorder = std::make_shared<FakeRecorder>();
  ScopedRecorder scope(recorder);
  retained.reset();
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(recorder->released, 0u);
}

TEST(RetainedPixelBuffer, Av1CopyKeepsTimes) {
  auto pb = bgra(16, 16);
  auto first = RetainedPixelBuffer::retain(pb.get(), 4, 2);
  first.av1_capture_us = 123;
  // Set only to show that the copy leaves it behind.
  first.refinement_token = 5;
  auto copy = first.retain_av1_copy();
  // The handle, `first` and `copy` hold one each.
  EXPECT_EQ(cv::retain_count(pb.get()), 3u);
  EXPECT_EQ(copy.sample_time, first.sample_time);
  EXPECT_EQ(copy.av1_capture_us, 123u);
  EXPECT_EQ(copy.fid, 4u);
  EXPECT_EQ(copy.gen, 2u);
  EXPECT_FALSE(copy.refinement_token) << "only the times are carried";
}

TEST(RetainedPixelBuffer, ReadbackCopiesWholeStrides) {
  // 100 pixels of 4 bytes make 400, so a stride of 448 leaves 48 bytes of padding at the end of
  // each row.
  auto pb = bgra(100, 3, 448);
  fill(pb.get(), 1);
  auto retained = RetainedPixelBuffer::retain(pb.get(), 1, 1);
  // Without `av1_capture_us` the frame's wall-clock time must fall between two readings taken
  // around the call.
  const std::uint64_t before = media_core::frame::wallclock_us();
  const auto frame = retained.readback();
  const std::uint64_t after = media_core::frame::wallclock_us();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->stride, 448u);
  EXPECT_EQ(frame->pixels.size(), 448u * 3);
  EXPECT_EQ(frame->width, 100u);
  EXPECT_EQ(frame->height, 3u);
  EXPECT_EQ(frame->order, media_core::frame::ChannelOrder::Bgra);
  EXPECT_TRUE(frame->damage_rects.empty());
  EXPECT_EQ(frame->timestamp, retained.sample_time);
  // Byte 447 is the last padding byte of the first row: 1 + 447 = 448, which wraps to 192.
  EXPECT_EQ(frame->pixels[447], static_cast<std::uint8_t>(1 + 447)) << "padding is copied too";
  EXPECT_GE(frame->capture_wallclock_us, before);
  EXPECT_LE(frame->capture_wallclock_us, after);
  EXPECT_EQ(cv::testing::lock_count(pb.get()), 0u);

  // Once set, the recorded capture time takes the place of the clock reading.
  retained.av1_capture_us = 777;
  EXPECT_EQ(retained.readback()->capture_wallclock_us, 777u);
}

// The private copy holds the same pixels (a biplanar picture's both planes)
// in storage of its own: the pooled original goes back to its pool at once.
TEST(RetainedPixelBuffer, PrivateCopyLetsThePoolGo) {
  for (const cv::OSType format : {cv::kPixelFormat32BGRA, cv::kPixelFormat420YpCbCr8BiPlanarFullRange}) {
    SCOPED_TRACE(format);
    cv::PixelBufferPool pool(20, 6, format);
    cv::PixelBufferRef raw = nullptr;
    ASSERT_EQ(pool.create_pixel_buffer(&raw), cv::kReturnSuccess);
    // A BGRA buffer reports 0 planes. Raising that to 1 lets the same loops handle it, with
    // `single` choosing the whole-buffer accessors over the per-plane ones.
    const std::size_t planes = std::max<std::size_t>(cv::plane_count(raw), 1);
    ASSERT_EQ(cv::lock_base_address(raw, 0), cv::kReturnSuccess);
    for (std::size_t p = 0; p < planes; ++p) {
      const bool single = cv::plane_count(raw) == 0;
      std::uint8_t* base = single ? cv::base_address(raw) : cv::base_address_of_plane(raw, p);
      const std::size_t bytes =
          (single ? cv::bytes_per_row(raw) * 6 : cv::bytes_per_row_of_plane(raw, p) * cv::height_of_plane(raw, p));
      // Adding the plane number makes the planes differ, so copying plane 0 into both would show.
      for (std::size_t i = 0; i < bytes; ++i) base[i] = static_cast<std::uint8_t>(i * 7 + p);
    }
    cv::unlock_base_address(raw, 0);
    auto original = RetainedPixelBuffer::retain(raw, 9, 3);
    // Gives back the reference from creation, leaving `original` as the holder. `raw` is still
    // used below as a plain pointer, which is valid only while `original` lives.
    cv::release(raw);
    original.av1_capture_us = 55;
    auto copy = original.private_copy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->fid, 9u);
    EXPECT_EQ(copy->gen, 3u);
    EXPECT_EQ(copy->sample_time, original.sample_time);
    EXPECT_EQ(copy->av1_capture_us, 55u);
    EXPECT_EQ(cv::pixel_format(copy->as_ptr()), format);
    // A different buffer object is not enough, as two could share storage; the storage itself must
    // differ.
    EXPECT_NE(cv::storage_mark(copy->as_ptr()).storage, cv::storage_mark(original.as_ptr()).storage);
    EXPECT_EQ(cv::testing::lock_count(original.as_ptr()), 0u);
    EXPECT_EQ(cv::testing::lock_count(copy->as_ptr()), 0u);
    ASSERT_EQ(cv::lock_base_address(original.as_ptr(), cv::kLockReadOnly), cv::kReturnSuccess);
    ASSERT_EQ(cv::lock_base_address(copy->as_ptr(), cv::kLockReadOnly), cv::kReturnSuccess);
    for (std::size_t p = 0; p < planes; ++p) {
      const bool single = cv::plane_count(raw) == 0;
      const auto* a = single ? cv::base_address(original.as_ptr()) : cv::base_address_of_plane(original.as_ptr(), p);
      const auto* b = single ? cv::base_address(copy->as_ptr()) : cv::base_address_of_plane(copy->as_ptr(), p);
      const std::size_t row = single ? cv::bytes_per_row(raw) : cv::bytes_per_row_of_plane(raw, p);
      const std::size_t rows = single ? 6 : cv::height_of_plane(raw, p);
      // Equal row lengths are a precondition of the memcmp below, which compares row * rows bytes
      // as one block on both sides.
      ASSERT_EQ(row, single ? cv::bytes_per_row(copy->as_ptr()) : cv::bytes_per_row_of_plane(copy->as_ptr(), p));
      EXPECT_EQ(std::memcmp(a, b, row * rows), 0) << "plane " << p;
    }
    cv::unlock_base_address(copy->as_ptr(), cv::kLockReadOnly);
    cv::unlock_base_address(original.as_ptr(), cv::kLockReadOnly);
    // The one buffer in use is `original`; the copy is not counted.
    EXPECT_EQ(pool.in_use(), 1u);
    { auto gone = std::move(original); }
    EXPECT_EQ(pool.in_use(), 0u) << "the copy holds nothing of the pool";
  }
}

// A private copy written over an earlier one: its surface is reused only
// where the earlier copy is that surface's one holder and matches in size,
// format and rows; the pixels and tags are then the newer picture's alone,
// and a surface someone else still holds keeps its pixels.
TEST(RetainedPixelBuffer, PrivateCopyReusesOnlyASurfaceItAloneHolds) {
  // The handle dies when the lambda returns, so the retention it hands back is the surface's one
  // holder, as the reuse case requires. The seed doubles as fid and generation. With seeds 9 and
  // 40 every byte of the two pictures differs, by 31 modulo 256, so leftovers of the spare would
  // be seen.
  const auto filled = [](std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
    auto made = cv::make(w, h, cv::kPixelFormat32BGRA, {.surface_backed = true});
    EXPECT_TRUE(made);
    cv::lock_base_address(made->get(), 0);
    const std::size_t bytes = cv::bytes_per_row(made->get()) * h;
    for (std::size_t i = 0; i < bytes; ++i) cv::base_address(made->get())[i] = static_cast<std::uint8_t>(seed + i * 3);
    cv::unlock_base_address(made->get(), 0);
    return RetainedPixelBuffer::retain(made->get(), seed, seed);
  };
  const auto bytes_of = [](const RetainedPixelBuffer& b) {
    cv::lock_base_address(b.as_ptr(), cv::kLockReadOnly);
    const std::uint8_t* base = cv::base_address(b.as_ptr());
    std::vector<std::uint8_t> out(base, base + (cv::bytes_per_row(b.as_ptr()) * cv::height(b.as_ptr())));
    cv::unlock_base_address(b.as_ptr(), cv::kLockReadOnly);
    return out;
  };
  // Each row changes one condition of reuse and states whether the spare's surface should be
  // taken.
  struct Case {
    const char* what;
    std::uint32_t spare_w, spare_h;
    bool spare_shared;  // someone else holds the spare's surface too
    bool no_spare;
    bool reused;
  };
  const Case cases[] = {
      {"the one holder, same size", 24, 10, false, false, true},
      {"held elsewhere too", 24, 10, true, false, false},
      {"another width", 20, 10, false, false, false},
      {"another height", 24, 11, false, false, false},
      {"no spare", 24, 10, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto newer = filled(24, 10, 9);
    newer.av1_capture_us = 77;
    auto spare = filled(c.spare_w, c.spare_h, 40);
    // A tag the newer picture does not have, to catch a copy that inherits from the spare.
    spare.idle_refresh = true;
    // Kept as a bare pointer because `spare` is emptied when its surface is reused.
    const cv::PixelBufferRef spare_surface = spare.as_ptr();
    const auto spare_bytes = bytes_of(spare);
    std::optional<RetainedPixelBuffer> other;
    // Brings the surface to two holders, which rules out reuse although the size matches.
    if (c.spare_shared) other.emplace(spare.retain_av1_copy());
    auto copy = newer.private_copy_reusing(c.no_spare ? nullptr : &spare);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->as_ptr() == spare_surface, c.reused);
    EXPECT_EQ(spare.as_ptr() == nullptr, c.reused) << "the spare gives up its surface only when it is reused";
    EXPECT_NE(copy->as_ptr(), newer.as_ptr());
    EXPECT_EQ(bytes_of(*copy), bytes_of(newer));
    EXPECT_EQ(copy->fid, 9u);
    EXPECT_EQ(copy->gen, 9u);
    EXPECT_EQ(copy->sample_time, newer.sample_time);
    EXPECT_EQ(copy->av1_capture_us, 77u);
    EXPECT_FALSE(copy->idle_refresh) << "no tag of the spare carries over";
    // Holds for a reused surface as well: the spare's reference has passed to the copy and none
    // was added.
    EXPECT_EQ(cv::retain_count(copy->as_ptr()), 1u);
    if (other) EXPECT_EQ(bytes_of(*other), spare_bytes) << "a surface held elsewhere is not written over";
    if (!c.reused && !c.no_spare) EXPECT_EQ(bytes_of(spare), spare_bytes);
  }
}

// Each way to get no frame must also leave the lock count at 0. The null base address matters most
// here, since the lock has succeeded by then and the early return has to undo it.
TEST(RetainedPixelBuffer, ReadbackYieldsNothingAndUnlocks) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    bool lock_fails, null_base;
  };
  const Case cases[] = {
      {"lock fails", 8, 8, true, false},
      {"null base address", 8, 8, false, true},
      {"zero width", 0, 8, false, false},
      {"zero height", 8, 0, false, false},
  };
  for (const auto& c : cases) {
    auto pb = bgra(c.w, c.h);
    cv::testing::set_lock_fails(pb.get(), c.lock_fails);
    cv::testing::set_null_base_address(pb.get(), c.null_base);
    auto retained = RetainedPixelBuffer::retain(pb.get(), 1, 1);
    EXPECT_FALSE(retained.readback()) << c.name;
    EXPECT_EQ(cv::testing::lock_count(pb.get()), 0u) << c.name;
  }
}

TEST(Pixels, SurfaceIds) {
  auto with = bgra(8, 8);
  auto without = bgra(8, 8, 0, false);
  EXPECT_NE(recorder_surface_id(with.get()), 0u);
  EXPECT_EQ(recorder_surface_id(without.get()), 0u);
  EXPECT_EQ(recorder_surface_id(nullptr), 0u);
  EXPECT_EQ(VERIFY_AREA_BUDGET, 1'048'576u);
  EXPECT_EQ(KCV_LOCK_READ_ONLY, 1u);
}

TEST(Pixels, ChromaPlaneSize) {
  // With true the height doubles, 1080 to 2160, and the width stays; with false the size is
  // unchanged.
  EXPECT_EQ(chroma_plane_size(1920, 1080, true), std::make_pair(1920u, 2160u));
  EXPECT_EQ(chroma_plane_size(1920, 1080, false), std::make_pair(1920u, 1080u));
}

// Gives each test a pin that is already told to record a run named "run", and a way to read the
// index that run writes.
class MeasureSampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the pin is built on the same path, so the command is there from the start.
    // The temporary stream is closed at the end of the statement, which flushes the text.
    std::ofstream(dir_ / "pin") << "record run\n";
    pin_ = std::make_unique<measure_pin::MeasurePin>(measure_pin::Config{dir_ / "pin", dir_, false});
  }
  void TearDown() override { pin_.reset(); }
  // Gives an empty string when the file does not exist. A check that an entry is absent therefore
  // means something only after an earlier check has found one.
  std::string index() {
    std::ifstream file(dir_ / "run.src.jsonl");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Declaration order matters: `dir_` is initialised from `scratch_`, and `pin_` comes last so
  // that it would be destroyed before the directory it uses.
  test_support::ScratchDir scratch_{"pixels-measure"};
  fs::path dir_ = scratch_.path();
  std::unique_ptr<measure_pin::MeasurePin> pin_;
};

TEST_F(MeasureSampleTest, FormatsAndCadence) {
  auto luma = cv::make(320, 200, cv::kPixelFormat420YpCbCr8BiPlanarFullRange);
  measure_sample_pb(luma->get(), 1, 1'000'000, pin_.get());
  EXPECT_NE(index().find("{\"fid\":1,\"fmt\":\"y8\",\"W\":320,\"H\":200"), std::string::npos);
  EXPECT_EQ(cv::testing::lock_count(luma->get()), 0u);

  // 400,000 after the sample just taken is too soon; the next call, 1,000,000 after it, is due
  // again.
  measure_sample_pb(luma->get(), 2, 1'400'000, pin_.get());
  EXPECT_EQ(index().find("\"fid\":2"), std::string::npos) << "not due yet";

  auto other = cv::make(64, 64, cv::kPixelFormat32BGRA);
  measure_sample_pb(other->get(), 3, 2'000'000, pin_.get());
  EXPECT_NE(index().find("{\"fid\":3,\"fmt\":\"bgra\",\"W\":64,\"H\":64"), std::string::npos);

  // Comes 1,000,000 after the last sample, a gap that was enough above, so it is the null buffer
  // and not the cadence that keeps fid 4 out.
  measure_sample_pb(nullptr, 4, 3'000'000, pin_.get());
  EXPECT_EQ(index().find("\"fid\":4"), std::string::npos);
}

TEST(BurnTcStrip, DrawsIntoPlaneZeroUnderAWriteLock) {
  auto pb = bgra(200, 8);
  {
    // The block ends this override before the one below switches the strip on.
    time_code_strip::testing::ScopedEnabled off(false);
    burn_time_code_strip(pb.get(), 5);
    EXPECT_EQ(cv::testing::write_locks_taken(pb.get()), 0u) << "costs nothing when off";
  }
  time_code_strip::testing::ScopedEnabled on(true);
  burn_time_code_strip(pb.get(), 0);
  EXPECT_EQ(cv::testing::write_locks_taken(pb.get()), 1u);
  EXPECT_EQ(cv::testing::lock_count(pb.get()), 0u);
  ASSERT_EQ(cv::lock_base_address(pb.get(), cv::kLockReadOnly), cv::kReturnSuccess);
  // Row 7 is the bottom one of 8.
  const std::uint8_t* row = cv::base_address(pb.get()) + 7 * cv::bytes_per_row(pb.get());
  // Four bytes a pixel: columns 2 and 5.
  EXPECT_EQ(row[8], 255) << "sync column 0";
  EXPECT_EQ(row[20], 0) << "sync column 1";
  cv::unlock_base_address(pb.get(), cv::kLockReadOnly);

  auto luma = cv::make(256, 16, cv::kPixelFormat420YpCbCr8BiPlanarVideoRange);
  burn_time_code_strip(luma->get(), 0);
  ASSERT_EQ(cv::lock_base_address(luma->get(), cv::kLockReadOnly), cv::kReturnSuccess);
  // The bottom row of 16, at 256 bytes a row. Luma takes one byte a pixel, so column 2 is byte 2
  // here where it was byte 8 in BGRA.
  const std::uint8_t* luma_row = cv::base_address_of_plane(luma->get(), 0) + std::ptrdiff_t{15} * 256;
  EXPECT_EQ(luma_row[2], 255);
  EXPECT_EQ(cv::base_address_of_plane(luma->get(), 1)[0], 0) << "chroma untouched";
  cv::unlock_base_address(luma->get(), cv::kLockReadOnly);

  // When the lock fails there is nothing to draw into and nothing to unlock, so the count must
  // stay at 0.
  auto failing = bgra(200, 8);
  cv::testing::set_lock_fails(failing.get(), true);
  burn_time_code_strip(failing.get(), 0);
  EXPECT_EQ(cv::testing::lock_count(failing.get()), 0u);
}

TEST(SettleStash, HoldsAtMostOneAndReleasesTheReplaced) {
  auto pb = bgra(8, 8);
  SettleStash stash;
  EXPECT_FALSE(stash.has());
  stash.put(RetainedPixelBuffer::retain(pb.get(), 1, 1));
  // The same surface under another fid, so the count tells whether the first retention was let go:
  // the handle and the stash make 2, a leaked one would make 3.
  stash.put(RetainedPixelBuffer::retain(pb.get(), 2, 1));
  EXPECT_EQ(cv::retain_count(pb.get()), 2u) << "the replaced buffer was released";
  EXPECT_EQ(stash.fid(), 2u);
  auto taken = stash.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->fid, 2u);
  EXPECT_FALSE(stash.take());
}

// Capture, settle and worker threads retain, hand over and drop the same
// surfaces; every reference and every recorder lease must balance exactly.
TEST(RetainedPixelBuffer, ExactCountsAcrossThreads) {
  auto recorder = std::make_shared<FakeRecorder>();
  ScopedRecorder scope(recorder);
  std::vector<cv::PixelBufferHandle> surfaces;
  surfaces.reserve(3);
  for (int i = 0; i < 3; ++i) {
    surfaces.push_back(bgra(32, 32));
  }
  auto stash = std::make_shared<SettleStash>();
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<RetainedPixelBuffer> queue;
  // Guarded by `queue_mutex`, like the queue.
  bool done = false;
  constexpr int kFrames = 3000;

  std::jthread worker([&] {
    for (;;) {
      std::unique_lock lock(queue_mutex);
      // Wakes for work or for the end. Returning only on an empty queue means that frames still
      // waiting when `done` is set are drained first, so their references and leases are closed
      // too.
      queue_cv.wait(lock, [&] { return done || !queue.empty(); });
      if (queue.empty()) {
        return;
      }
      RetainedPixelBuffer buffer = std::move(queue.front());
      queue.pop_front();
      // Unlocked before the copy and both drops, so they run alongside the capture threads instead
      // of holding them up.
      lock.unlock();
      auto copy = buffer.retain_av1_copy();
      EXPECT_EQ(copy.fid, buffer.fid);
    }
  });
  // Never waits: a take from an empty stash gives nothing. What it does take is dropped at once,
  // racing with the puts that replace the slot.
  std::jthread settle([&] {
    for (int i = 0; i < kFrames; ++i) {
      auto taken = stash->take();
    }
  });
  std::vector<std::jthread> capture;
  capture.reserve(2);
  for (int t = 0; t < 2; ++t) {
    capture.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        // At the same i the two threads pick neighbouring surfaces, and over the run both go
        // through all three, so each surface is retained and dropped from several threads.
        cv::PixelBufferRef pb = surfaces[static_cast<std::size_t>(i + t) % surfaces.size()].get();
        stash->put(RetainedPixelBuffer::retain(pb, static_cast<std::uint32_t>(i), 1));
        auto retained = RetainedPixelBuffer::retain(pb, static_cast<std::uint32_t>(i), 1);
        std::lock_guard lock(queue_mutex);
        queue.push_back(std::move(retained));
        queue_cv.notify_one();
      }
    });
  }
  // Destroying the jthreads joins them. This has to come before `done` is set, or the worker could
  // find the queue empty and leave while frames are still being pushed.
  capture.clear();
  settle.join();
  {
    std::lock_guard lock(queue_mutex);
    // Set under the mutex so that the change cannot fall between the worker's test of the
    // condition and its wait, which would lose the wake-up.
    done = true;
  }
  queue_cv.notify_all();
  worker.join();
  // A last put may have come after the settle thread's final take. Its buffer would otherwise hold
  // a reference and an open lease through the checks below.
  stash->take();

  for (const auto& surface : surfaces) {
    EXPECT_EQ(cv::retain_count(surface.get()), 1u);
  }
  std::lock_guard lock(recorder->mutex);
  EXPECT_TRUE(recorder->open.empty());
  // Together with the empty map this rules out both a lease left open and one closed twice.
  EXPECT_EQ(recorder->released, recorder->next);
  // Three retentions a frame, two capture threads and 3000 frames each come to 18,000 leases.
  // Moves through the stash and the queue must add none.
  EXPECT_EQ(recorder->next, 3u * 2 * kFrames) << "stash, queue and AV1 copy per frame";
}

}  // namespace
}  // namespace tavric_host::capture_mac::pixels
