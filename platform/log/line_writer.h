// Destinations for formatted log lines: one file appended to, a folder of
// daily files, and a non-blocking front that moves disk writes to a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace platform::log {

using TimePoint = std::chrono::system_clock::time_point;

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // `line` ends with its line break.
  virtual void write(TimePoint time, std::string_view line) = 0;
  virtual void flush() = 0;
};

// Creates `folder` and its parents if missing (0777 before the umask); a
// failure is ignored, the caller finds out when it opens a file there.
void create_folder(const std::filesystem::path& folder);

// Appends to one file for the life of the process; never rotates.
class AppendFileWriter final : public LineWriter {
 public:
  // Creates the parent folder and the file (0666 before the umask) when
  // missing. Null when the file cannot be opened.
  static std::unique_ptr<AppendFileWriter> open(const std::filesystem::path& path);
  ~AppendFileWriter() override;
  void write(TimePoint time, std::string_view line) override;
  void flush() override;

 private:
  explicit AppendFileWriter(std::FILE* file) : file_(file) {}
  std::FILE* file_;
};

// One file a day (UTC) named "<prefix>.YYYY-MM-DD.<suffix>" in `folder`; when a
// day's file starts, the oldest files beyond `max_files` are deleted. The day
// comes from each line's time stamp, so tests can drive it with any clock.
class RollingDailyWriter final : public LineWriter {
 public:
  // Null when the folder cannot be created or read.
  static std::unique_ptr<RollingDailyWriter> create(std::filesystem::path folder, std::string prefix,
                                                    std::string suffix, std::size_t max_files);
  ~RollingDailyWriter() override;
  void write(TimePoint time, std::string_view line) override;
  void flush() override;

  static std::string file_name_for(std::string_view prefix, std::string_view suffix, TimePoint time);

 private:
  RollingDailyWriter(std::filesystem::path folder, std::string prefix, std::string suffix, std::size_t max_files)
      : folder_(std::move(folder)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), max_files_(max_files) {}
  void roll(TimePoint time);
  void prune();

  std::filesystem::path folder_;
  std::string prefix_;
  std::string suffix_;
  std::size_t max_files_;
  std::int64_t day_ = 0;  // days since the epoch of the open file
  std::FILE* file_ = nullptr;
};

// Queues lines for a background thread that writes them to `inner`. A full
// queue drops the line: a caller never waits for the disk.
class NonBlockingWriter {
 public:
  static constexpr std::size_t default_capacity = 128'000;

  explicit NonBlockingWriter(std::unique_ptr<LineWriter> inner, std::size_t capacity = default_capacity);
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // False when the queue was full and the line was dropped.
  bool try_write(TimePoint time, std::string line);
  // Waits until every queued line is written and flushed.
  void drain();
  std::size_t dropped() const;

 private:
  void run();

  std::unique_ptr<LineWriter> inner_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::pair<TimePoint, std::string>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::size_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace platform::log
