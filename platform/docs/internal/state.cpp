/*
 * Runs queued jobs on one writer thread, lends out read connections, and moves entries between
 * rows and memory. Work enters through the jobs queue, is drained by writer_loop, and ends with
 * stop, which refuses new jobs, joins the thread and then drops the connections, in that order.
 * Each lock is released before another is taken here. Batch signing and the durable file write
 * stand apart and touch none of this shared state.
 */
#include "platform/docs/internal/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/runtime/panic.h"

namespace platform::docs::internal {

namespace fs = std::filesystem;

KeyRange prefix_range(crypto::ByteView prefix) {
  KeyRange r{crypto::Bytes(prefix.begin(), prefix.end()), std::nullopt};
  // The smallest key above every key with this prefix: drop trailing 0xff
  // bytes and count the last one up. All 0xff (or empty): no upper bound.
  crypto::Bytes hi = r.lo;
  while (!hi.empty() && hi.back() == 0xff) hi.pop_back();
  // The prefix 61 ff gives the bound 62: the ff is dropped and 61 counted up, so 61 ff 00 is
  // inside and 62 is not.
  if (!hi.empty()) {
    ++hi.back();
    r.hi = std::move(hi);
  }
  return r;
}

Entry entry_from_row(const Statement& row, const NamespaceId& ns, int c) {
  Entry e;
  e.namespace_id = ns;
  const auto author = row.blob_view(c);
  // The length check keeps the copy within the fixed 32-byte array; a blob of another size leaves
  // the default id.
  if (author.size() == 32) std::copy(author.begin(), author.end(), e.author.bytes.begin());
  const auto key = row.blob_view(c + 1);
  e.key.assign(key.begin(), key.end());
  const auto hash = row.blob_view(c + 2);
  if (hash.size() == 32) std::copy(hash.begin(), hash.end(), e.hash.bytes.begin());
  // SQLite integers are signed, so the cast undoes the one made in upsert and gives back the same
  // 64 bits.
  e.len = static_cast<std::uint64_t>(row.int64(c + 3));
  e.timestamp = static_cast<std::uint64_t>(row.int64(c + 4));
  return e;
}

void StoreState::writer_loop() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(jobs_mutex);
      jobs_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
      // Only an empty queue ends the loop, so jobs queued before stop still run and their waiting
      // callers get an answer.
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    // Run with the lock released, so other threads can queue work meanwhile.
    job();
  }
}

void StoreState::stop() {
  closed.store(true);
  {
    std::lock_guard lock(jobs_mutex);
    if (stopping) return;
    stopping = true;
  }
  jobs_cv.notify_all();
  // The join comes before the writer connection is dropped, since remaining jobs may still use it.
  if (thread.joinable()) (void)thread.join();
  {
    std::lock_guard lock(memory_mutex);
    // Assigning an empty connection closes the old one. In-memory readers share it under this
    // mutex and afterwards find a null handle.
    writer = Connection();
  }
  std::lock_guard lock(readers_mutex);
  idle_readers.clear();
}

Result<std::unique_ptr<Connection>> StoreState::take_reader() {
  {
    std::lock_guard lock(readers_mutex);
    if (!idle_readers.empty()) {
      auto c = std::move(idle_readers.back());
      idle_readers.pop_back();
      return c;
    }
  }
  // SQLite's own connection mutex can be left out because a connection is lent to one reader at a
  // time.
  auto opened = Connection::open(db_path().string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, options.cache_size);
  if (!opened) return std::unexpected(opened.error());
  return std::make_unique<Connection>(std::move(*opened));
}

// Takes no lock itself: `events` is guarded by keys_mutex, which the caller must hold. A map node
// stays put, so the reference survives later inserts.
runtime::broadcast::Sender<Event>& StoreState::sender_locked(const NamespaceId& ns) {
  auto it = events.find(ns);
  if (it == events.end()) {
    auto [tx, rx] = runtime::broadcast::channel<Event>(kEventBuffer);
    it = events.emplace(ns, std::move(tx)).first;
  }
  return it->second;
}

void StoreState::publish(const NamespaceId& ns, const Event& event) {
  std::lock_guard lock(keys_mutex);
  const auto it = events.find(ns);
  if (it != events.end()) (void)it->second.send(event);  // no subscriber left: nothing to do
}

Result<void> StoreState::upsert(const SignedEntry& s) {
  const Entry& e = s.entry;
  // Overwrites the author's row under this key without comparing timestamps, so a caller to whom
  // age matters must compare first.
  Statement put(writer,
                "INSERT INTO entries (namespace, author, key, hash, len, ts, ns_sig, author_sig) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (namespace, key, author) DO UPDATE SET "
                "hash = excluded.hash, len = excluded.len, ts = excluded.ts, ns_sig = excluded.ns_sig, "
                "author_sig = excluded.author_sig");
  if (!put.ok()) return std::unexpected(writer.error("prepare an entry write"));
  put.bind(1, e.namespace_id.view())
      .bind(2, e.author.view())
      .bind(3, e.key)
      .bind(4, e.hash.view())
      .bind(5, static_cast<std::int64_t>(e.len))
      .bind(6, static_cast<std::int64_t>(e.timestamp))
      .bind(7, s.namespace_signature)
      .bind(8, s.author_signature);
  if (put.step() != SQLITE_DONE) return std::unexpected(writer.error("write an entry"));
  return {};
}

Result<void> sign_all(std::span<SignedEntry> entries, const NamespaceSecret& ns, const Author& author) {
  const auto sign_part = [&ns, &author](std::span<SignedEntry> part) -> Result<void> {
    for (auto& e : part) {
      auto s = sign_entry(e.entry, ns, author);
      if (!s) return std::unexpected(s.error());
      e = std::move(*s);
    }
    return {};
  };
  constexpr std::size_t kSplitFrom = 32;
  if (entries.size() < kSplitFrom) return sign_part(entries);
  // With 33 entries this thread signs 16 and the helper 17. The helper works through references to
  // this frame, so it is joined before any return, even when the first half failed. After an error
  // some entries may already be signed.
  const std::size_t half = entries.size() / 2;
  auto helper = runtime::spawn_thread("docs-signer", [&] { return sign_part(entries.subspan(half)); });
  auto first = sign_part(entries.first(half));
  auto second = helper.join();
  if (!first) return first;
  if (!second) runtime::panic("the entry signing thread panicked: " + second.error().text());
  return *second;
}

Result<void> publish_file(const fs::path& path, std::string_view text) {
  const fs::path temp = fs::path(path).concat(".tmp");
  const auto io_fail = [&] { return fail(ErrorCode::io, "Could not write " + path.string() + "."); };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io_fail();
  // The mode given to open applies only when the file is created; a leftover temporary file keeps
  // its old one until this call.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t at = 0;
  while (ok && at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) ok = false;
    at += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // The data is synced before the rename, so a crash cannot put the final name on a half-written
  // file.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(temp, path, ec);
  if (!ok || ec) {
    fs::remove(temp, ec);
    return io_fail();
  }
  // Syncing the directory makes the rename itself durable. A failure here is reported although the
  // new file is already in place; a directory that cannot be opened is passed over.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ok = ::fsync(dir) == 0;
    ::close(dir);
    if (!ok) return io_fail();
  }
  return {};
}

}  // namespace platform::docs::internal
