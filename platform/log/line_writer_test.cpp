/*
 * Tests the file writers against real files in scratch folders, and the non-blocking front against
 * a fake writer that can be held still. Time is passed in with each line, so fifteen days of
 * rolling run at once. The queue test depends on its order of steps: hold the writer thread, fill
 * the queue, see one line refused, then release and drain.
 */
#include "platform/log/line_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/scratch_dir.h"

namespace platform::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::read_file;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Midnight UTC of the given date plus h, with no dependence on the machine's time zone.
TimePoint day(int y, unsigned m, unsigned d, std::chrono::hours h = 0h) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + h;
}

TEST(RollingDailyWriterTest, NamesFilesByUtcDay) {
  // At 23:00 UTC, zones east of UTC are already on the next date, so a name built from local time
  // would fail there.
  EXPECT_EQ(RollingDailyWriter::file_name_for("tavric-desktop", "log", day(2026, 3, 7, 23h)),
            "tavric-desktop.2026-03-07.log");
}

TEST(RollingDailyWriterTest, KeepsTheNewestFourteenFilesOverFifteenDays) {
  test_support::ScratchDir tmp("tavric-log");
  const fs::path folder = tmp.path() / "Library" / "Logs";
  // Files that merely look alike are not the writer's to delete.
  fs::create_directories(folder);
  std::ofstream(folder / "tavric-desktop.notes.log") << "keep";
  std::ofstream(folder / "other.2026-01-01.log") << "keep";

  auto writer = RollingDailyWriter::create(folder, "tavric-desktop", "log", 14);
  ASSERT_NE(writer, nullptr);
  // Day 0 is January 25 and day 14 is February 8, so the run also crosses a month end.
  const auto start = day(2026, 1, 25);
  for (int i = 0; i < 15; ++i) {
    writer->write(start + std::chrono::days(i), "morning\n");
    // Same day as the line before, so it must join the open file without a roll.
    writer->write(start + std::chrono::days(i) + 20h, "evening\n");
  }
  writer->flush();

  const auto names = names_in(folder);
  // Fourteen daily files remain of fifteen, plus the two foreign files made above.
  EXPECT_EQ(names.size(), 14u + 2u);
  EXPECT_FALSE(names.contains("tavric-desktop.2026-01-25.log")) << "the oldest day is deleted";
  EXPECT_TRUE(names.contains("tavric-desktop.2026-01-26.log"));
  EXPECT_TRUE(names.contains("tavric-desktop.2026-02-08.log"));
  EXPECT_TRUE(names.contains("tavric-desktop.notes.log"));
  EXPECT_TRUE(names.contains("other.2026-01-01.log"));
  EXPECT_EQ(read_file(folder / "tavric-desktop.2026-02-08.log"), "morning\nevening\n");
}

TEST(RollingDailyWriterTest, FailsWhenTheFolderCannotBeMade) {
  test_support::ScratchDir tmp("tavric-log");
  // A regular file stands where a parent folder is needed, so creating the folder fails.
  // create_folder() ignores that error and create() has to notice it.
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_EQ(RollingDailyWriter::create(tmp.path() / "file" / "Logs", "p", "log", 14), nullptr);
}

TEST(AppendFileWriterTest, CreatesTheFolderAndAppendsAcrossReopens) {
  test_support::ScratchDir tmp("tavric-log");
  const fs::path file = tmp.path() / "a" / "b" / "host.log";
  // Each pass destroys its writer, so the second open meets an existing file and must add to it,
  // not truncate it.
  for (std::string_view line : {"first\n", "second\n"}) {
    auto writer = AppendFileWriter::open(file);
    ASSERT_NE(writer, nullptr);
    writer->write(TimePoint{}, line);
    writer->flush();
  }
  EXPECT_EQ(read_file(file), "first\nsecond\n");
  EXPECT_EQ(AppendFileWriter::open(tmp.path()), nullptr) << "a folder is not a log file";
}

// Blocks inside write() until released, so the queue can be filled deterministically.
class GateWriter final : public LineWriter {
 public:
  // Records the line before blocking, so a held line is already in lines. Waiting gives up the
  // mutex, which lets wait_inside() and release() take it.
  void write(TimePoint, std::string_view line) override {
    std::unique_lock lock(mutex);
    lines.emplace_back(line);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
  }
  void flush() override {}
  void wait_inside() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return inside; });
  }
  void release() {
    std::lock_guard lock(mutex);
    // Stays true, so later writes pass straight through.
    released = true;
    changed.notify_all();
  }
  std::mutex mutex;
  // Serves both the "inside" and the "released" condition, hence notify_all() and a predicate on
  // every wait.
  std::condition_variable changed;
  bool inside = false;
  bool released = false;
  std::vector<std::string> lines;
};

TEST(NonBlockingWriterTest, DropsLinesWhenTheQueueIsFullInsteadOfWaiting) {
  auto gate = std::make_unique<GateWriter>();
  // Stays valid after the move because writer owns the gate until the test ends.
  GateWriter* inner = gate.get();
  NonBlockingWriter writer(std::move(gate), 2);
  ASSERT_TRUE(writer.try_write(TimePoint{}, "a"));
  inner->wait_inside();  // the writer thread holds "a"; the queue is empty again
  EXPECT_TRUE(writer.try_write(TimePoint{}, "b"));
  EXPECT_TRUE(writer.try_write(TimePoint{}, "c"));
  // "b" and "c" fill the capacity of 2; "a" no longer counts, since the thread has taken it out of
  // the queue.
  EXPECT_FALSE(writer.try_write(TimePoint{}, "d"));
  EXPECT_EQ(writer.dropped(), 1u);
  // Must come before drain(), which would otherwise wait forever on the held write.
  inner->release();
  writer.drain();
  std::lock_guard lock(inner->mutex);
  EXPECT_EQ(inner->lines, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace platform::log
