/*
 * Writes finished log lines to disk, either to one growing file or to one file per UTC day with
 * old days removed. The non-blocking front holds lines in a bounded queue, and its own thread
 * takes them in batches, passes them to the wrapped writer and flushes once per batch. One mutex
 * guards the queue, the flags and the drop count, and is released during disk work. The file
 * writers take no lock themselves.
 */
#include "platform/log/line_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace platform::log {
namespace {

std::FILE* open_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  // fdopen() takes over the descriptor only on success, so it must be closed here on failure.
  if (file == nullptr) ::close(fd);
  return file;
}

// floor rounds towards the past, so times before 1970 also land on the right day.
std::int64_t utc_day(TimePoint time) { return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count(); }

// "<prefix>.YYYY-MM-DD.<suffix>"
bool is_daily_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // Checking the length first keeps the indexing below in range. With "tavric-desktop" and "log" a
  // name must have 14 + 1 + 10 + 1 + 3 = 29 characters, which already rules out
  // "tavric-desktop.notes.log" with 24.
  if (name.size() != prefix.size() + 1 + 10 + 1 + suffix.size()) return false;
  if (!name.starts_with(prefix) || name[prefix.size()] != '.') return false;
  if (!name.ends_with(suffix) || name[name.size() - suffix.size() - 1] != '.') return false;
  const std::string_view date = name.substr(prefix.size() + 1, 10);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : !std::isdigit(static_cast<unsigned char>(date[i]))) return false;
  }
  return true;
}

}  // namespace

void create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // mode 0777 before the umask
}

std::unique_ptr<AppendFileWriter> AppendFileWriter::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) create_folder(path.parent_path());
  std::FILE* file = open_append(path);
  if (file == nullptr) return nullptr;
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<AppendFileWriter>(new AppendFileWriter(file));
}

AppendFileWriter::~AppendFileWriter() { std::fclose(file_); }

void AppendFileWriter::write(TimePoint, std::string_view line) { std::fwrite(line.data(), 1, line.size(), file_); }

void AppendFileWriter::flush() { std::fflush(file_); }

std::unique_ptr<RollingDailyWriter> RollingDailyWriter::create(std::filesystem::path folder, std::string prefix,
                                                               std::string suffix, std::size_t max_files) {
  create_folder(folder);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return nullptr;
  // Creating files in a folder takes both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return nullptr;
  // A limit of 0 is raised to 1, otherwise prune() would delete the file that roll() has just
  // opened.
  return std::unique_ptr<RollingDailyWriter>(new RollingDailyWriter(
      std::move(folder), std::move(prefix), std::move(suffix), std::max<std::size_t>(max_files, 1)));
}

RollingDailyWriter::~RollingDailyWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string RollingDailyWriter::file_name_for(std::string_view prefix, std::string_view suffix, TimePoint time) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), suffix);
}

void RollingDailyWriter::write(TimePoint time, std::string_view line) {
  // A null file_ also triggers a roll, so after a failed open each later line tries again; lines
  // that find no file are lost. Any change of day rolls, including a step back to an earlier one.
  if (file_ == nullptr || utc_day(time) != day_) roll(time);
  if (file_ != nullptr) std::fwrite(line.data(), 1, line.size(), file_);
}

void RollingDailyWriter::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

void RollingDailyWriter::roll(TimePoint time) {
  if (file_ != nullptr) std::fclose(file_);
  day_ = utc_day(time);
  // Assigned even when the open fails, so file_ never keeps pointing at the stream closed above.
  // Opening comes before prune() so that the new day's file counts towards the limit.
  file_ = open_append(folder_ / file_name_for(prefix_, suffix_, time));
  prune();
}

void RollingDailyWriter::prune() {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // If the folder cannot be opened the iterator starts at its end, so nothing is found and nothing
  // is deleted.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    if (is_daily_name(entry.path().filename().native(), prefix_, suffix_)) files.push_back(entry.path());
  }
  if (files.size() <= max_files_) return;
  // The date in the name sorts the files oldest first.
  std::sort(files.begin(), files.end());
  // With 15 files and a limit of 14, i = 0 gives 14 < 15 and removes the oldest, then i = 1 gives
  // 15 < 15 and stops.
  for (std::size_t i = 0; i + max_files_ < files.size(); ++i) std::filesystem::remove(files[i], ec);
}

// thread_ is declared last in the class, so the mutex, queue and flags exist before run() starts
// to use them. Keep it last.
NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineWriter> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity), thread_([this] { run(); }) {}

NonBlockingWriter::~NonBlockingWriter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the thread cannot miss it between testing its wait condition and
    // going to sleep. Lines still queued are written before join() returns.
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool NonBlockingWriter::try_write(TimePoint time, std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Only waiting lines count. A batch the thread has already taken is outside the limit, so up
    // to capacity_ more can queue behind it.
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    // A busy writer takes the whole queue when it comes back; only an idle one
    // needs waking, which keeps the futex call off most events.
    wake = queue_.empty() && !busy_;
    queue_.emplace_back(time, std::move(line));
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  if (wake) wake_.notify_one();
  return true;
}

void NonBlockingWriter::drain() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, since the last batch may still be on its way to disk; busy_
  // covers that time, flush included.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

std::size_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void NonBlockingWriter::run() {
  ::pthread_setname_np(::pthread_self(), "tavric-logfile");
  std::deque<std::pair<TimePoint, std::string>> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Leaves only when the queue is empty, so a stop request never discards accepted lines.
    if (queue_.empty() && stop_) break;
    // batch is empty here, so the swap empties the queue in constant time however many lines wait.
    batch.swap(queue_);
    busy_ = true;
    // Callers can go on queueing while the disk is slow.
    lock.unlock();
    for (const auto& [time, line] : batch) inner_->write(time, line);
    inner_->flush();
    batch.clear();
    lock.lock();
    busy_ = false;
    // Lines that arrived during the write are taken on the next pass, so waiters in drain() are
    // not woken yet.
    if (queue_.empty()) idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}

}  // namespace platform::log
