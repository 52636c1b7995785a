// The shared state behind a Store and its Doc handles: the connections, the
// writer thread, the keys held in memory and the event channels. Internal to
// platform::docs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/docs/internal/sqlite.h"
#include "platform/docs/store.h"
#include "platform/runtime/thread.h"

namespace platform::docs::internal {

// A key range: keys >= lo and, when hi is set, < hi.
struct KeyRange {
  crypto::Bytes lo;
  std::optional<crypto::Bytes> hi;
};
KeyRange prefix_range(crypto::ByteView prefix);

// The columns author, key, hash, len, ts (in that order) of a row.
Entry entry_from_row(const Statement& row, const NamespaceId& ns, int first_column = 0);

class StoreState {
 public:
  StoreOptions options;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ContentStore> content;

  Connection writer;        // the writer thread's (in memory: under memory_mutex)
  std::mutex memory_mutex;  // in memory: the one connection, shared with readers
  std::mutex readers_mutex;
  std::vector<std::unique_ptr<Connection>> idle_readers;  // each keeps its prepared statements

  std::mutex jobs_mutex;
  std::condition_variable jobs_cv;
  std::deque<std::move_only_function<void()>> jobs;
  bool stopping = false;  // under jobs_mutex
  std::atomic<bool> closed{false};
  runtime::Thread<void> thread;

  // Keys, as the database holds them; changed on the writer thread after a
  // commit, read anywhere.
  mutable std::mutex keys_mutex;
  std::map<AuthorId, Author> authors;
  std::optional<AuthorId> default_author;
  std::map<NamespaceId, std::optional<NamespaceSecret>> namespaces;
  std::map<NamespaceId, runtime::broadcast::Sender<Event>> events;

  bool persistent() const { return options.dir.has_value(); }
  std::filesystem::path db_path() const { return *options.dir / "docs.db"; }
  std::filesystem::path default_author_path() const { return *options.dir / "default-author"; }

  Result<void> check_open() const {
    if (closed.load()) return fail(ErrorCode::closed, "The document store is closed.");
    return {};
  }

  // Runs `fn` on the writer thread and waits for its answer.
  template <typename F>
  auto write(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto answer = task.get_future();
    {
      std::lock_guard lock(jobs_mutex);
      if (stopping) return fail(ErrorCode::closed, "The document store is closed.");
      jobs.emplace_back([t = std::move(task)]() mutable { t(); });
    }
    jobs_cv.notify_one();
    return answer.get();
  }

  // Runs `fn` with a read connection of its own for the call.
  template <typename F>
  auto read(F&& fn) -> std::invoke_result_t<F&, const Connection&> {
    if (auto open = check_open(); !open) return std::unexpected(open.error());
    if (!persistent()) {
      std::lock_guard lock(memory_mutex);
      if (!writer.get()) return fail(ErrorCode::closed, "The document store is closed.");
      return fn(writer);
    }
    auto conn = take_reader();
    if (!conn) return std::unexpected(conn.error());
    auto result = fn(**conn);
    std::lock_guard lock(readers_mutex);
    idle_readers.push_back(std::move(*conn));
    return result;
  }

  // In memory, the writer thread takes this around its use of the
  // connection (and only there: never across the clock's `now`).
  std::unique_lock<std::mutex> lock_db() {
    return persistent() ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(memory_mutex);
  }

  void writer_loop();
  void stop();
  Result<std::unique_ptr<Connection>> take_reader();

  // Sends to the namespace's subscribers, if any.
  void publish(const NamespaceId& ns, const Event& event);
  runtime::broadcast::Sender<Event>& sender_locked(const NamespaceId& ns);

  // Writer thread: the entry's row, replacing that author's entry under its key.
  Result<void> upsert(const SignedEntry& e);
};

// Signs every entry with both keys; a large batch is split over two threads,
// since its signatures are most of what a durable batch costs besides the sync.
Result<void> sign_all(std::span<SignedEntry> entries, const NamespaceSecret& ns, const Author& author);

// Writes `text` to `path` through a temporary file, fsynced and renamed,
// owner-only.
Result<void> publish_file(const std::filesystem::path& path, std::string_view text);

}  // namespace platform::docs::internal
