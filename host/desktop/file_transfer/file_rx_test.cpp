/*
 * Feeds FileRx hand-built wire messages and checks the files on disk, the log and the calls made
 * to the platform. The fixture supplies a scratch home folder, a recording log and a fake
 * platform, and feed runs one on_frame to completion before the next message. PacedWriter slows,
 * fails or holds writes, which makes the states with writes in flight reachable; there the tests
 * synchronize on its counters instead of guessing at timing. The last test replaces the fake
 * platform with os::Native over scripted windows.
 */
#include "host/desktop/file_transfer/file_rx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "host/desktop/file_transfer/os.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/accessibility/accessibility.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::file_transfer {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Appends the low `width` bytes of v, most significant first: a value of 10,000 with width 4
// becomes 00 00 27 10.
void put(Bytes& out, std::uint64_t v, int width) {
  for (int i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes offer(std::uint32_t id, std::string_view name, std::uint64_t size,
            std::optional<std::array<float, 4>> drop = {}) {
  // After kind and type come the id (4 bytes), the name's length (4), the name, the size (8) and,
  // if given, four floats as their 4-byte bit patterns. An offer named "a" takes 19 bytes, or 35
  // with a drop point.
  Bytes m{0xF1, 1};
  put(m, id, 4);
  put(m, name.size(), 4);
  m.insert(m.end(), name.begin(), name.end());
  put(m, size, 8);
  if (drop)
    for (const float f : *drop) put(m, std::bit_cast<std::uint32_t>(f), 4);
  return m;
}
Bytes chunk(std::uint32_t id, std::string_view data) {
  // The data has no length field; it runs to the end of the message.
  Bytes m{0xF1, 2};
  put(m, id, 4);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}
Bytes done(std::uint32_t id) {
  Bytes m{0xF1, 3};
  put(m, id, 4);
  return m;
}

// Records what the receiver asks for. The drop folder is returned whatever the coordinates, so a
// test picks it directly and the receiver's own check decides whether it is used.
struct FakePlatform final : TransferPlatform {
  std::optional<fs::path> home_dir;
  std::optional<fs::path> drop;
  std::vector<fs::path> revealed;
  std::vector<fs::path> pasteable;
  std::optional<fs::path> home() override { return home_dir; }
  std::optional<fs::path> resolve_drop_dir(double, double, double, double) override { return drop; }
  void offer_pasteable(const fs::path& f) override { pasteable.push_back(f); }
  void reveal(const fs::path& f) override { revealed.push_back(f); }
};

// The disk behind a writer that can be slow (by chunk), fail at one offset,
// or hold every write until opened; it counts the writes running at once.
struct PacedWriter final : UploadWriter {
  // delay, fail_at and fail_with are read without the mutex, so a test may change them only while
  // no write is running.
  std::function<std::chrono::milliseconds(std::uint64_t offset)> delay = [](std::uint64_t) {
    return std::chrono::milliseconds(0);
  };
  std::optional<std::uint64_t> fail_at;
  int fail_with = ENOSPC;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int running = 0;
  int most_running = 0;
  int finished = 0;

  int write_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) override {
    {
      std::unique_lock lock(mutex);
      // A write counts as running before it blocks on `held`, which lets a test wait until a known
      // number of writes are stuck here.
      most_running = std::max(most_running, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return !held; });
    }
    // The sleep is outside the lock; inside it, the writes would take turns and could not overlap.
    std::this_thread::sleep_for(delay(offset));
    // An empty fail_at equals no offset, so by default the write goes to the real disk writer. A
    // failing write leaves its bytes unwritten.
    const int result = fail_at == offset ? fail_with : disk_writer()->write_at(fd, data, offset);
    std::lock_guard lock(mutex);
    --running;
    // Failed writes count as finished too.
    ++finished;
    changed.notify_all();
    return result;
  }
  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    // Wakes the writes blocked in write_at, which test `held` again only when notified.
    changed.notify_all();
  }
  // Waits (real time) until `ready` holds; false after 20 s.
  bool wait_until(const std::function<bool(const PacedWriter&)>& ready) {
    // `ready` runs with the mutex held: it may read the counters, but calling hold() or release()
    // from it would lock the same mutex twice.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return ready(*this); });
  }
};

// Descriptors of this process open on the temporary file of an upload of
// `name` (deleted or not).
int open_parts(std::string_view name) {
  int n = 0;
  // Each entry is a link to the open file, and Linux adds " (deleted)" to the target once the file
  // has no name left. That is how a descriptor on a removed temporary file is still found.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can close between the listing and the reading of its link; the error then
    // leaves that entry out of the count.
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec).filename().string();
    if (!ec && target.starts_with(std::string(name) + ".") &&
        (target.ends_with(".part") || target.ends_with(".part (deleted)")))
      ++n;
  }
  return n;
}

class FileRxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.home_dir = home_.path();
    fresh_log();
  }
  // Tests that loop over cases call this again, so the message counts of one case do not run into
  // the next.
  void fresh_log() {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  // The log receiver is global and would otherwise stay installed after the test.
  void TearDown() override { platform::log::testing::reset_global(); }
  fs::path incoming() const { return incoming_dir(home_.path()); }
  // A write that finished has let go of its file: polls, the job's last
  // reference goes just after its outcome.
  static bool writer_wait_for_no_parts(std::string_view name) {
    // Uses the real clock, because the writes finish on pool threads and sleep in real time,
    // whatever the fixture's virtual-time runtime does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (open_parts(name) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // One message, as the lane hands it over.
  void feed(FileRx& rx, const Bytes& message) { runtime_.block_on(rx.on_frame(message)); }
  // Empty data works as well: the offer declares 0 bytes, the chunk starts no write, and done
  // promotes an empty file.
  void upload(FileRx& rx, std::uint32_t id, std::string_view name, std::string_view data) {
    feed(rx, offer(id, name, data.size()));
    feed(rx, chunk(id, data));
    feed(rx, done(id));
  }
  // Every file under the home folder, relative to it.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path()))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), home_.path()).string());
    // Directory iteration has no fixed order, so the list is sorted to make comparisons stable.
    std::sort(out.begin(), out.end());
    return out;
  }
  platform::runtime::Runtime runtime_ = platform::runtime::Runtime::virtual_time();
  test_support::ScratchDir home_{"tavric-upload-home"};
  FakePlatform platform_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(FileRxTest, AnUploadLandsInTheIncomingFolderAndIsOfferedForPasting) {
  FileRx rx(platform_);
  upload(rx, 1, "notes.txt", "hello");
  EXPECT_EQ(test_support::read_file(incoming() / "notes.txt"), "hello");
  EXPECT_EQ(files(), std::vector<std::string>{"Downloads/tavric-desktop/notes.txt"});
  EXPECT_EQ(platform_.revealed, std::vector<fs::path>{incoming() / "notes.txt"});
  // No drop point was sent, so the upload is untargeted and is offered for pasting besides being
  // revealed.
  EXPECT_EQ(platform_.pasteable, std::vector<fs::path>{incoming() / "notes.txt"});
  EXPECT_EQ(rx.session_files(), 1U);
  EXPECT_EQ(rx.session_bytes(), 5U);
}

TEST_F(FileRxTest, NamesAreCutToOneComponentAndNeverReplaceAFile) {
  fs::create_directories(incoming());
  std::ofstream(incoming() / "report.pdf") << "old";
  std::ofstream(incoming() / "report (2).pdf") << "old2";
  std::ofstream(incoming() / "notes") << "old";
  FileRx rx(platform_);
  using namespace std::string_view_literals;
  // The cases share one folder, so their order matters: ". .." leaves no usable name and takes
  // "tavric-upload", which pushes the blank name to "(2)". The sv suffix keeps the text after the
  // embedded NUL. The expected string for that case is split in two because the hex escape would
  // otherwise take in the "b" as another digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"report.pdf", "report (3).pdf"},
      {"notes", "notes (2)"},
      {"../../etc/passwd", "passwd"},
      {". ..", "tavric-upload"},
      {"   ", "tavric-upload (2)"},
      {"..\\..\\win.ini", "win.ini"},
      {".hidden", "hidden"},
      {"a\0b"sv,
       "a\xEF\xBF\xBD"
       "b"},
      {"caf\xC3", "caf\xEF\xBF\xBD"},
  };
  std::uint32_t id = 1;
  for (const auto& [name, stored] : cases) {
    SCOPED_TRACE(std::string(name));
    upload(rx, id++, name, "new");
    EXPECT_EQ(test_support::read_file(incoming() / stored), "new");
  }
  EXPECT_EQ(test_support::read_file(incoming() / "report.pdf"), "old");
  EXPECT_EQ(test_support::read_file(incoming() / "report (2).pdf"), "old2");
  EXPECT_EQ(test_support::read_file(incoming() / "notes"), "old");
  for (const auto& f : files()) EXPECT_TRUE(f.starts_with("Downloads/tavric-desktop/")) << f;
  // Three old files and nine uploads make twelve; a leftover temporary file or a replaced one
  // would change the count.
  EXPECT_EQ(files().size(), 3U + std::size(cases));
}

TEST_F(FileRxTest, SizeAndQuotaLimitsRefuseTheOfferAndLeaveTheUploadInProgress) {
  FileRx rx(platform_);
  // The limit itself is accepted; the offer one byte above it is refused further down.
  feed(rx, offer(1, "big.bin", kMaxUpload));
  ASSERT_TRUE(rx.part_path());
  const auto part = *rx.part_path();
  EXPECT_TRUE(part.filename().string().starts_with("big.bin."));
  EXPECT_TRUE(part.filename().string().ends_with(".part"));
  feed(rx, offer(2, "bigger.bin", kMaxUpload + 1));
  EXPECT_EQ(log_->count("file upload rejected — too large"), 1U);
  // The refused offer is turned away before the running upload is touched, so the same temporary
  // file is still in use.
  EXPECT_EQ(rx.part_path(), part);
  feed(rx, chunk(1, "abc"));
  feed(rx, done(1));  // short: discarded, nothing promoted
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(files().empty());

  // Empty files use up the file count without touching the byte quota. The upload discarded above
  // took no place in it: all 1,024 pass, and the offer after them gives the single quota warning.
  for (std::uint32_t i = 0; i < kSessionMaxFiles; ++i) upload(rx, 10 + i, "f" + std::to_string(i), "");
  EXPECT_EQ(rx.session_files(), kSessionMaxFiles);
  feed(rx, offer(5000, "one-more", 0));
  EXPECT_FALSE(rx.part_path());
  EXPECT_EQ(log_->count("file upload rejected — session upload quota exceeded"), 1U);
}

TEST_F(FileRxTest, TemporaryFilesGoWithANewOfferACancelAnOverrunAndTheLaneEnd) {
  const auto no_part = [&] {
    for (const auto& f : files())
      if (f.ends_with(".part")) return false;
    return true;
  };
  {
    FileRx rx(platform_);
    feed(rx, offer(1, "a", 10));
    const auto first = *rx.part_path();
    feed(rx, offer(2, "b", 10));
    EXPECT_FALSE(fs::exists(first)) << "a newer offer deletes the older upload";
    // Upload 2 is active, so the chunk and the done for id 1 fall through without ending it.
    feed(rx, chunk(1, "xx"));  // another id: nothing
    feed(rx, done(1));
    ASSERT_TRUE(rx.part_path());
    feed(rx, Bytes{0xF1, 4, 0, 0, 0, 9});  // a cancel names any id
    EXPECT_FALSE(rx.part_path());
    feed(rx, offer(3, "c", 2));
    // Three bytes against a declared two: the chunk is refused whole and the upload ends there,
    // before any done.
    feed(rx, chunk(3, "xyz"));
    EXPECT_FALSE(rx.part_path());
    EXPECT_EQ(log_->count("file upload aborted — chunks exceed declared size"), 1U);
    feed(rx, offer(4, "d", 5));
    feed(rx, chunk(4, "xy"));
    // Shows that a temporary file exists just before the receiver is destroyed, so the check after
    // the scope proves that the destructor removed it.
    EXPECT_FALSE(no_part());
  }
  EXPECT_TRUE(no_part()) << "the lane's end takes the unfinished upload with it";
  EXPECT_TRUE(files().empty());
}

// Chunks of 1,000 bytes, each its own pattern, so a chunk out of place shows.
std::string pattern_chunk(std::size_t index, std::size_t size = 1'000) {
  std::string out(size, '\0');
  // The letters run from 'A' through a cycle of 53, and each chunk starts 7 further on: chunk 0 at
  // 'A', chunk 1 at 'H'. Starts repeat only 53 chunks apart, more than any test here sends, so
  // swapped chunks change the file.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('A' + (index * 7 + i) % 53);
  return out;
}

TEST_F(FileRxTest, ChunksLandInOrderWhateverThePaceOfTheDisk) {
  using std::chrono::milliseconds;
  // Has to equal pattern_chunk's default size, since the delays below derive a chunk's index from
  // its offset.
  constexpr std::uint64_t kChunk = 1'000;
  struct Case {
    const char* what;
    std::size_t chunks;
    std::function<milliseconds(std::uint64_t)> delay;
  };
  // In the third case there are 13 chunks, and those at offsets 0, 4,000, 8,000 and 12,000 take 12
  // ms against 1 ms for the others. Later chunks can therefore finish first, and the file is right
  // only if each is written at its own offset.
  const Case cases[] = {
      {"one chunk", 1, [](std::uint64_t) { return milliseconds(3); }},
      {"as many as may be in flight", kUploadWritesAhead, [](std::uint64_t) { return milliseconds(3); }},
      {"earlier chunks slower than later ones", 3 * kUploadWritesAhead + 1,
       [](std::uint64_t offset) { return milliseconds(offset / kChunk % kUploadWritesAhead == 0 ? 12 : 1); }},
      {"every chunk slow", 20, [](std::uint64_t) { return milliseconds(4); }},
      {"a fast disk", 40, [](std::uint64_t) { return milliseconds(0); }},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new writer for each case starts its counters at zero, which the checks on finished and
    // most_running rely on.
    auto writer = std::make_shared<PacedWriter>();
    writer->delay = c.delay;
    FileRx rx(platform_, writer);
    std::string expected;
    for (std::size_t i = 0; i < c.chunks; ++i) expected += pattern_chunk(i);
    const std::string name = "paced" + std::to_string(id) + ".bin";
    feed(rx, offer(id, name, expected.size()));
    for (std::size_t i = 0; i < c.chunks; ++i) feed(rx, chunk(id, pattern_chunk(i)));
    feed(rx, done(id));
    EXPECT_EQ(test_support::read_file(incoming() / name), expected);
    EXPECT_EQ(writer->finished, static_cast<int>(c.chunks)) << "done waits for every write";
    // That the writes do overlap is shown with the disk held (the next test):
    // by the clock alone a loaded machine can finish each before the next comes.
    EXPECT_LE(writer->most_running, static_cast<int>(kUploadWritesAhead));
    EXPECT_FALSE(rx.part_path());
    ++id;
  }
  // No polling is needed: on_done closes the descriptor itself once the writes settled, even if a
  // job has yet to let go of its reference.
  for (std::uint32_t i = 1; i < id; ++i) EXPECT_EQ(open_parts("paced" + std::to_string(i) + ".bin"), 0);
}

TEST_F(FileRxTest, TheLaneWaitsWhileTheDiskIsBehind) {
  auto writer = std::make_shared<PacedWriter>();
  FileRx rx(platform_, writer);
  const std::size_t chunks = kUploadWritesAhead + 1;
  feed(rx, offer(1, "held.bin", chunks * 1'000));
  // Creating the temporary file does not go through the writer, so holding after the offer blocks
  // just the chunk writes.
  writer->hold();
  for (std::size_t i = 0; i < kUploadWritesAhead; ++i) feed(rx, chunk(1, pattern_chunk(i)));
  // The chunks return once their jobs are spawned; this waits until the pool threads have all four
  // inside the writer.
  ASSERT_TRUE(writer->wait_until([](const PacedWriter& w) { return w.running == int{kUploadWritesAhead}; }));
  std::atomic<bool> released{false};
  // The release has to come from another thread, because the next feed blocks this one. The flag
  // is set before the release, so if the chunk returned on account of the release, the flag is
  // already true.
  std::thread disk([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
    writer->release();
  });
  feed(rx, chunk(1, pattern_chunk(kUploadWritesAhead)));
  EXPECT_TRUE(released) << "a chunk past the writes in flight was taken while the disk held them all";
  disk.join();
  feed(rx, done(1));
  std::string expected;
  for (std::size_t i = 0; i < chunks; ++i) expected += pattern_chunk(i);
  EXPECT_EQ(test_support::read_file(incoming() / "held.bin"), expected);
}

TEST_F(FileRxTest, AFailedWriteEndsTheUploadOnceAndTheNextOneGoesThrough) {
  constexpr std::size_t kChunks = 12;
  struct Case {
    const char* what;
    std::uint64_t fail_at;
    int error;
  };
  // fail_at names the offset at which a chunk starts: 5,000 is the sixth of twelve and 11,000 the
  // last. No chunk follows the last one to pick up its outcome, so that failure may first appear
  // while done drains the writes.
  const Case cases[] = {
      {"the first chunk, disk full", 0, ENOSPC},
      {"a middle chunk, an I/O error", 5'000, EIO},
      {"the last chunk, seen only at done", (kChunks - 1) * 1'000, EDQUOT},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_log();
    auto writer = std::make_shared<PacedWriter>();
    writer->delay = [](std::uint64_t) { return std::chrono::milliseconds(2); };
    writer->fail_at = c.fail_at;
    writer->fail_with = c.error;
    FileRx rx(platform_, writer);
    feed(rx, offer(id, "lost.bin", kChunks * 1'000));
    // Once the failure is noticed there is no active upload, so the remaining chunks and the done
    // are ignored and add no further warnings.
    for (std::size_t i = 0; i < kChunks; ++i) feed(rx, chunk(id, pattern_chunk(i)));
    feed(rx, done(id));
    EXPECT_EQ(log_->count("file upload write failed: " + std::error_code(c.error, std::generic_category()).message()),
              1U);
    EXPECT_EQ(log_->count("file upload write failed"), 1U) << "one failure, told once";
    EXPECT_EQ(log_->count("file upload complete"), 0U);
    EXPECT_FALSE(rx.part_path());
    EXPECT_TRUE(files().empty());
    // A failed upload uses none of the session's quota.
    EXPECT_EQ(rx.session_files(), 0U);
    ++id;

    // The writes after the failed one may still be running into the deleted file.
    ASSERT_TRUE(writer->wait_until([](const PacedWriter& w) { return w.running == 0; }));
    // Changed only after the wait above saw no write running, since the writer reads fail_at
    // without its lock.
    writer->fail_at.reset();
    upload(rx, id, "next.bin", pattern_chunk(0));
    EXPECT_EQ(test_support::read_file(incoming() / "next.bin"), pattern_chunk(0));
    // Removed so that the next case again finds an empty home folder and a free name.
    fs::remove(incoming() / "next.bin");
    ++id;
  }
  // Polls, unlike after a completed upload: a failed one is discarded without an explicit close,
  // so its descriptor goes with the last job that holds it.
  EXPECT_TRUE(writer_wait_for_no_parts("lost.bin"));
}

TEST_F(FileRxTest, AnUploadEndedWithWritesInFlightLeavesNoFileAndNoWriteBehind) {
  enum class End { lane, cancel, newer_offer };
  const std::pair<const char*, End> cases[] = {
      {"the lane ends", End::lane},
      {"the viewer cancels", End::cancel},
      {"a newer offer", End::newer_offer},
  };
  for (const auto& [what, end] : cases) {
    SCOPED_TRACE(what);
    fresh_log();
    auto writer = std::make_shared<PacedWriter>();
    // Held in an optional so that one case can destroy the receiver while its writes are still
    // stuck.
    std::optional<FileRx> rx(std::in_place, platform_, writer);
    feed(*rx, offer(1, "cut.bin", 10'000));
    writer->hold();
    // Three writes stay below the limit of four, so feeding them does not wait on the held disk.
    for (std::size_t i = 0; i < 3; ++i) feed(*rx, chunk(1, pattern_chunk(i)));
    ASSERT_TRUE(writer->wait_until([](const PacedWriter& w) { return w.running == 3; }));
    switch (end) {
      case End::lane: rx.reset(); break;
      case End::cancel: feed(*rx, Bytes{0xF1, 4, 0, 0, 0, 1}); break;
      // The newer upload has a temporary file of its own at this point, which is why the checks
      // below look for the "cut.bin" prefix and not for an empty folder.
      case End::newer_offer: feed(*rx, offer(2, "newer.bin", 0)); break;
    }
    for (const auto& f : files()) EXPECT_FALSE(f.starts_with("Downloads/tavric-desktop/cut.bin")) << f;
    // The cut is told once, naming the file and how much of it came.
    std::size_t told = 0;
    for (const auto& line : log_->lines()) {
      // The received figure counts queued bytes: three chunks of 1,000 give 3000 although the
      // writer still holds all of them.
      if (!line.starts_with("file upload cut: ")) continue;
      ++told;
      EXPECT_NE(line.find("cut.bin"), std::string::npos) << line;
      EXPECT_NE(line.find("received=3000"), std::string::npos) << line;
      EXPECT_NE(line.find("declared=10000"), std::string::npos) << line;
    }
    EXPECT_EQ(told, 1U);
    writer->release();
    EXPECT_TRUE(writer->wait_until([](const PacedWriter& w) { return w.finished == 3 && w.running == 0; }));
    EXPECT_TRUE(writer_wait_for_no_parts("cut.bin")) << "a write in flight kept the deleted file open";
    for (const auto& f : files()) EXPECT_FALSE(f.starts_with("Downloads/tavric-desktop/cut.bin")) << f;
    // In the newer-offer case this discards "newer.bin" and logs another cut, so it has to come
    // after the messages were counted.
    rx.reset();
    std::error_code ec;
    fs::remove_all(incoming(), ec);
  }
}

// The lane's reader handing over an upload: every message but the last, then
// the last one given up after a while (the lane's end while it waits).
platform::runtime::Task<bool> hand_over_then_give_up(FileRx& rx, const std::vector<Bytes>& first, const Bytes& last) {
  for (const auto& m : first) co_await rx.on_frame(m);
  // When the time runs out, on_frame is given up while suspended waiting for the oldest write. The
  // result is then empty, so true means that the last message was still waiting.
  auto waited = co_await platform::runtime::timeout(std::chrono::milliseconds(100), rx.on_frame(last));
  co_return !waited.has_value();
}

TEST_F(FileRxTest, TheLaneEndingWhileAChunkWaitsForTheDiskLeavesNothingBehind) {
  auto writer = std::make_shared<PacedWriter>();
  writer->hold();
  // Declares 10,000 bytes while the five chunks bring 5,000, so the last chunk can be held up by
  // the busy writer but not by the size check.
  std::vector<Bytes> first{offer(1, "waiting.bin", 10'000)};
  for (std::size_t i = 0; i < kUploadWritesAhead; ++i) first.push_back(chunk(1, pattern_chunk(i)));
  const Bytes last = chunk(1, pattern_chunk(kUploadWritesAhead));
  {
    auto lane = platform::runtime::Runtime::current_thread();
    std::optional<FileRx> rx(std::in_place, platform_, writer);
    EXPECT_TRUE(lane.block_on(hand_over_then_give_up(*rx, first, last))) << "the last chunk did not wait";
    EXPECT_TRUE(writer->wait_until([](const PacedWriter& w) { return w.running == int{kUploadWritesAhead}; }));
    // The receiver goes while four writes are held. Its temporary file has to be gone at once,
    // without waiting for them.
    rx.reset();
    EXPECT_TRUE(files().empty()) << "the temporary file outlived the lane";
    writer->release();
    EXPECT_TRUE(writer->wait_until([](const PacedWriter& w) { return w.running == 0; }));
  }
  // The fifth write would have been spawned after the wait in on_chunk, so giving up that wait
  // means its job was not created.
  EXPECT_EQ(writer->finished, int{kUploadWritesAhead}) << "the chunk given up was never written";
  EXPECT_TRUE(writer_wait_for_no_parts("waiting.bin"));
  EXPECT_TRUE(files().empty());
}

TEST_F(FileRxTest, DropFoldersMustLieUnderHomeOutsideLibraryAndDotFolders) {
  const auto docs = home_.path() / "My Docs";
  fs::create_directories(docs);
  fs::create_directories(home_.path() / "Library" / "LaunchAgents");
  fs::create_directories(home_.path() / ".ssh");
  test_support::ScratchDir elsewhere("tavric-upload-elsewhere");
  // The link's own name looks harmless; the folder can be refused only if the check follows the
  // link to its target.
  fs::create_symlink(home_.path() / ".ssh", home_.path() / "keys");
  const std::pair<fs::path, fs::path> cases[] = {
      {docs, docs},
      {home_.path() / "Library" / "LaunchAgents", incoming()},
      {home_.path() / ".ssh", incoming()},
      {home_.path() / "keys", incoming()},  // a link into a dot-folder
      {elsewhere.path(), incoming()},
  };
  FileRx rx(platform_);
  std::uint32_t id = 1;
  for (const auto& [drop, stored] : cases) {
    SCOPED_TRACE(drop.string());
    platform_.drop = drop;
    platform_.pasteable.clear();
    // The fake ignores the point, but the view must have a positive width and height for the drop
    // folder to be considered.
    feed(rx, offer(id, "drop.txt", 1, std::array<float, 4>{10, 10, 100, 100}));
    feed(rx, chunk(id, "x"));
    feed(rx, done(id++));
    EXPECT_TRUE(fs::exists(stored / "drop.txt"));
    // The clipboard list is empty exactly when the file went to the dropped folder; the four
    // refused folders fall back to the incoming one, and those files are offered for pasting.
    EXPECT_EQ(platform_.pasteable.empty(), stored == docs) << "a targeted upload leaves the clipboard alone";
    // Four of the cases store into the incoming folder, so without this the second of them would
    // become "drop (2).txt".
    fs::remove(stored / "drop.txt");
  }
  platform_.drop = docs;
  // A permitted folder is on offer, but the zero width keeps it from being used. With a declared
  // size of 0 the upload completes without a chunk.
  feed(rx, offer(id, "zero-view.txt", 0, std::array<float, 4>{10, 10, 0, 100}));
  feed(rx, done(id++));
  EXPECT_TRUE(fs::exists(incoming() / "zero-view.txt"));
}

TEST_F(FileRxTest, WithoutAnAbsoluteHomeUploadsAreRefused) {
  platform_.home_dir.reset();
  FileRx rx(platform_);
  feed(rx, offer(1, "a", 1));
  EXPECT_FALSE(rx.part_path());
  EXPECT_EQ(log_->count("file upload rejected — HOME is not an absolute path"), 1U);

  // The fake's missing home stands for what os::Native reports when HOME is empty or relative, so
  // that half of the rule is checked here.
  os::Native native;
  for (const char* home : {"", "relative/home"}) {
    platform::env::ScopedVar set("HOME", std::string(home));
    EXPECT_FALSE(native.home()) << home;
  }
  platform::env::ScopedVar set("HOME", home_.path().string());
  EXPECT_EQ(native.home(), home_.path());
}

// The Mac's side: the window under the drop shows a folder (its document's
// file URL), the upload is stored there and shown in the Finder.
TEST_F(FileRxTest, ADropOnAWindowShowingAFolderStoresThereAndRevealsIt) {
  namespace cg = platform::mac::coregraphics;
  namespace ax = platform::mac::accessibility;
  // The scripted displays and windows are global, so they are cleared before use and again at the
  // end.
  cg::testing::reset();
  ax::testing::reset();
  cg::testing::add_display({.id = 1, .bounds = {0, 0, 1000, 1000}, .pixel_width = 1000, .pixel_height = 1000});
  const auto docs = home_.path() / "My Docs";
  fs::create_directories(docs);
  const auto finder = cg::testing::add_window({.owner_pid = 300, .bounds = {0, 0, 500, 500}});
  // The document is a URL, so its %20 has to be decoded before it names the folder "My Docs".
  ax::testing::script_window(finder, {.document = "file://" + home_.path().string() + "/My%20Docs/"});
  const auto agents = home_.path() / "Library" / "LaunchAgents";
  fs::create_directories(agents);
  const auto other = cg::testing::add_window({.owner_pid = 301, .bounds = {500, 500, 500, 500}});
  ax::testing::script_window(other, {.document = "file://" + agents.string()});

  platform::mac::tools::testing::FakeTools tools;
  platform::env::ScopedVar set("HOME", home_.path().string());
  os::Native native;
  FileRx rx(native);
  // The point scales from the view to the display: 100 of 400 on a side of 1,000 is 250, inside
  // the window covering 0 to 500. For the second upload 300 of 400 gives 750, inside the other
  // window.
  feed(rx, offer(1, "a.txt", 1, std::array<float, 4>{100, 100, 400, 400}));  // (250, 250): the folder's window
  feed(rx, chunk(1, "a"));
  feed(rx, done(1));
  feed(rx, offer(2, "b.txt", 1, std::array<float, 4>{300, 300, 400, 400}));  // (750, 750): LaunchAgents
  feed(rx, chunk(2, "b"));
  feed(rx, done(2));
  EXPECT_EQ(test_support::read_file(docs / "a.txt"), "a");
  // The second window was found, but its folder lies under Library, so the file went to the
  // incoming folder instead.
  EXPECT_FALSE(fs::exists(agents / "b.txt"));
  EXPECT_EQ(test_support::read_file(incoming() / "b.txt"), "b");

  // The launch of the tool may reach the log after done returned, so the log is polled for up to
  // 20 s of real time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const platform::mac::tools::testing::LogEntry reveal{"open", {"-R", (docs / "a.txt").string()}};
  for (;;) {
    const auto log = tools.log();
    if (std::find(log.begin(), log.end(), reveal) != log.end()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no open -R of the stored file";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cg::testing::reset();
  ax::testing::reset();
}

}  // namespace
}  // namespace tavric_host::file_transfer
