#include "platform/blobs/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/blobs/internal/files.h"
#include "platform/blobs/internal/sqlite.h"
#include "platform/blobs/outboard.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/select.h"
#include "platform/runtime/thread.h"
#include "platform/runtime/time.h"

namespace platform::blobs {

namespace fs = std::filesystem;
using crypto::Bytes;
using crypto::ByteView;
using internal::Connection;
using internal::Statement;

std::string_view to_string(DownloadStatus status) {
  switch (status) {
    case DownloadStatus::queued: return "queued";
    case DownloadStatus::downloading: return "downloading";
    case DownloadStatus::no_provider: return "no_provider";
    case DownloadStatus::complete: return "complete";
  }
  return "queued";
}

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS blobs (
  hash BLOB PRIMARY KEY,
  size INTEGER,
  status TEXT NOT NULL,
  local_bytes INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS tags (
  name TEXT PRIMARY KEY,
  hash BLOB NOT NULL,
  collection INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

std::optional<DownloadStatus> status_from(std::string_view text) {
  for (auto s :
       {DownloadStatus::queued, DownloadStatus::downloading, DownloadStatus::no_provider, DownloadStatus::complete}) {
    if (to_string(s) == text) return s;
  }
  return std::nullopt;
}

// What the database says of one blob.
struct Row {
  DownloadStatus status;
  std::optional<std::uint64_t> size;
  std::uint64_t local_bytes;
};

std::optional<Row> read_row(Statement& q, const Hash& hash) {
  q.reset();
  q.bind(1, ByteView(hash));
  if (q.step() != SQLITE_ROW) return std::nullopt;
  const auto status = status_from(q.text(1));
  Row row{status.value_or(DownloadStatus::queued), std::nullopt, static_cast<std::uint64_t>(q.int64(2))};
  if (!q.is_null(0)) row.size = static_cast<std::uint64_t>(q.int64(0));
  return row;
}

constexpr const char* kSelectRow = "SELECT size, status, local_bytes FROM blobs WHERE hash = ?1";

// The largest download an in-memory store makes room for in one step; a
// larger claimed size grows as its bytes arrive.
constexpr std::uint64_t kMemoryReserveLimit = std::uint64_t{1} << 30;
// Blobs larger than this are written and hashed a piece at a time.
constexpr std::size_t kStreamedPiece = std::size_t{8} << 20;

// New content on its way in: written to temp/ (or held in memory) before the
// writer thread makes it complete.
struct Prepared {
  Hash hash{};
  std::uint64_t size = 0;
  fs::path temp_content;                     // persistent stores
  fs::path temp_outboard;                    // persistent stores, blobs of more than one group
  std::shared_ptr<const Bytes> content;      // in-memory stores
  std::shared_ptr<const Outboard> outboard;  // in-memory stores
};

// A complete blob of an in-memory store, with its outboard, so serving it
// does not hash it again.
struct MemoryBlob {
  std::shared_ptr<const Bytes> content;
  std::shared_ptr<const Outboard> outboard;
};

}  // namespace

namespace internal {

class StoreState {
 public:
  std::optional<fs::path> dir;
  StoreOptions options;
  Connection writer;        // used on the writer thread only (in memory: under memory_mutex)
  std::mutex memory_mutex;  // in memory: the one connection and the content maps
  std::map<Hash, MemoryBlob> memory_blobs;
  std::map<Hash, Bytes> memory_partials;
  // Downloads whose every byte so far was hashed as it was written (from 0 on,
  // in this run): at the end their outboard is ready without reading them
  // again. Writer thread only.
  struct Hashing {
    std::uint64_t fed = 0;
    OutboardBuilder builder;
    // Fed with the receiver's proven group values instead of the content.
    bool by_values = false;
    std::vector<ChainingValue> values;
  };
  std::map<Hash, Hashing> partial_hashing;

  std::mutex completed_mutex;
  CompletedFn on_completed;

  std::mutex readers_mutex;
  std::vector<Connection> idle_readers;

  std::mutex jobs_mutex;
  std::condition_variable jobs_cv;
  std::deque<std::move_only_function<void()>> jobs;
  bool stopping = false;
  runtime::Thread<void> thread;
  std::atomic<std::uint64_t> temp_counter{0};

  fs::path data(const Hash& h) const { return *dir / "data" / to_hex(h); }
  fs::path outboard_path(const Hash& h) const { return *dir / "data" / (to_hex(h) + ".obao"); }
  fs::path partial(const Hash& h) const { return *dir / "temp" / (to_hex(h) + ".partial"); }
  fs::path fresh_temp(const Hash& h, const char* what) {
    return *dir / "temp" / fmt::format("{}.{}.{}.{}", to_hex(h), ::getpid(), temp_counter++, what);
  }

  // Runs `fn` on the writer thread and waits for its answer.
  template <typename F>
  auto write(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto answer = task.get_future();
    {
      std::lock_guard lock(jobs_mutex);
      if (stopping) return fail(ErrorCode::closed, "The blob store is closed.");
      jobs.emplace_back([t = std::move(task)]() mutable { t(); });
    }
    jobs_cv.notify_one();
    return answer.get();
  }

  void writer_loop() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(jobs_mutex);
        jobs_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      if (dir) {
        job();
      } else {
        std::lock_guard lock(memory_mutex);
        job();
      }
    }
  }

  void stop() {
    {
      std::lock_guard lock(jobs_mutex);
      if (stopping) return;
      stopping = true;
    }
    jobs_cv.notify_all();
    (void)thread.join();
  }

  // Runs `fn` with a read connection of this thread's own for the call.
  template <typename F>
  auto read(F&& fn) -> std::invoke_result_t<F&, const Connection&> {
    if (!dir) {
      std::lock_guard lock(memory_mutex);
      return fn(writer);
    }
    Connection conn;
    {
      std::lock_guard lock(readers_mutex);
      if (!idle_readers.empty()) {
        conn = std::move(idle_readers.back());
        idle_readers.pop_back();
      }
    }
    if (!conn.get()) {
      auto opened = Connection::open((*dir / "blobs.db").string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                     options.cache_size);
      if (!opened) return std::unexpected(opened.error());
      conn = std::move(*opened);
    }
    auto result = fn(conn);
    std::lock_guard lock(readers_mutex);
    idle_readers.push_back(std::move(conn));
    return result;
  }

  // The content of a complete blob, or none if it is gone.
  std::optional<Bytes> content(const Hash& hash) {
    if (!dir) {
      const auto it = memory_blobs.find(hash);
      if (it == memory_blobs.end()) return std::nullopt;
      return *it->second.content;
    }
    return internal::read_file(data(hash));
  }

  // Writer thread: makes every prepared blob complete and sets the tags, in
  // one transaction.
  Result<void> commit(std::vector<Prepared>& blobs, const std::vector<TagInfo>& tags) {
    std::vector<fs::path> renamed;
    std::vector<Hash> superseded_partials;
    const auto cleanup = [&] {
      for (const Prepared& p : blobs) {
        if (dir) {
          std::error_code ec;
          if (!p.temp_content.empty()) fs::remove(p.temp_content, ec);
          if (!p.temp_outboard.empty()) fs::remove(p.temp_outboard, ec);
        }
      }
    };
    if (auto r = writer.exec("BEGIN IMMEDIATE"); !r) {
      cleanup();
      return r;
    }
    const auto rollback = [&](Error e) -> Result<void> {
      (void)writer.exec("ROLLBACK");
      std::error_code ec;
      for (const fs::path& p : renamed) fs::remove(p, ec);
      cleanup();
      return std::unexpected(std::move(e));
    };
    Statement select(writer, kSelectRow);
    Statement insert(writer,
                     "INSERT INTO blobs (hash, size, status, local_bytes) VALUES (?1, ?2, 'complete', ?2) "
                     "ON CONFLICT (hash) DO UPDATE SET size = ?2, status = 'complete', local_bytes = ?2");
    if (!select.ok() || !insert.ok()) return rollback(writer.error("prepare a statement"));
    for (Prepared& p : blobs) {
      const auto row = read_row(select, p.hash);
      if (row && row->status == DownloadStatus::complete) continue;  // stored once
      if (row) superseded_partials.push_back(p.hash);
      if (dir) {
        std::error_code ec;
        fs::rename(p.temp_content, data(p.hash), ec);
        if (ec)
          return rollback(Error{ErrorCode::io, "Could not move a new blob into the store: " + ec.message() + "."});
        renamed.push_back(data(p.hash));
        p.temp_content.clear();  // moved: nothing left in temp/ to clear
        if (!p.temp_outboard.empty()) {
          fs::rename(p.temp_outboard, outboard_path(p.hash), ec);
          if (ec)
            return rollback(Error{ErrorCode::io, "Could not move an outboard into the store: " + ec.message() + "."});
          renamed.push_back(outboard_path(p.hash));
          p.temp_outboard.clear();
        }
      }
      insert.reset();
      insert.bind(1, ByteView(p.hash)).bind(2, static_cast<std::int64_t>(p.size));
      if (insert.step() != SQLITE_DONE) return rollback(writer.error("record a blob"));
    }
    if (auto r = put_tags(tags); !r) return rollback(r.error());
    // The renames must be on disk before the rows that point at them.
    if (dir && !renamed.empty()) {
      if (auto r = internal::sync_dir(*dir / "data"); !r) return rollback(r.error());
    }
    if (auto r = writer.exec("COMMIT"); !r) return rollback(r.error());
    cleanup();  // the temp files of blobs that were already here
    for (const Prepared& p : blobs) {
      if (!dir && !memory_blobs.contains(p.hash)) memory_blobs.emplace(p.hash, MemoryBlob{p.content, p.outboard});
    }
    for (const Hash& h : superseded_partials) drop_partial(h);
    return {};
  }

  Result<void> put_tags(const std::vector<TagInfo>& tags) {
    if (tags.empty()) return {};
    Statement put(writer,
                  "INSERT INTO tags (name, hash, collection) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (name) DO UPDATE SET hash = ?2, collection = ?3");
    for (const TagInfo& t : tags) {
      put.reset();
      put.bind(1, t.name).bind(2, ByteView(t.hash)).bind(3, std::int64_t{t.collection});
      if (put.step() != SQLITE_DONE) return std::unexpected(writer.error("record a tag"));
    }
    return {};
  }

  void drop_partial(const Hash& h) {
    partial_hashing.erase(h);
    if (dir) {
      std::error_code ec;
      fs::remove(partial(h), ec);
    } else {
      memory_partials.erase(h);
    }
  }

  Result<Prepared> prepare(ByteView bytes, internal::Durability durability = internal::Durability::now) {
    if (dir && bytes.size() > kStreamedPiece) return prepare_streamed(bytes, durability);
    Outboard ob = make_outboard(bytes);
    Prepared p;
    p.hash = ob.hash;
    p.size = bytes.size();
    if (!dir) {
      p.content = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
      p.outboard = std::make_shared<const Outboard>(std::move(ob));
      return p;
    }
    p.temp_content = fresh_temp(p.hash, "new");
    if (auto r = internal::write_new_file(p.temp_content, bytes, durability); !r) return std::unexpected(r.error());
    if (!ob.groups.empty()) {
      p.temp_outboard = fresh_temp(p.hash, "obao.new");
      if (auto r = internal::write_new_file(p.temp_outboard, ob.encode(), durability); !r) {
        std::error_code ec;
        fs::remove(p.temp_content, ec);
        return std::unexpected(r.error());
      }
    }
    return p;
  }

  // A large blob is hashed piece by piece as it is written, so hashing and
  // the disk's write-back overlap instead of following one another. Its name
  // in temp/ says nothing of its hash, which is known only at the end.
  Result<Prepared> prepare_streamed(ByteView bytes, internal::Durability durability) {
    Prepared p;
    p.size = bytes.size();
    p.temp_content = *dir / "temp" / fmt::format("add.{}.{}.new", ::getpid(), temp_counter++);
    OutboardBuilder builder;
    if (auto r = internal::write_new_file_in_pieces(
            p.temp_content, bytes, kStreamedPiece, [&](ByteView piece) { builder.update(piece); }, durability);
        !r) {
      return std::unexpected(r.error());
    }
    Outboard ob = std::move(builder).finish();
    p.hash = ob.hash;
    p.temp_outboard = fresh_temp(p.hash, "obao.new");
    if (auto r = internal::write_new_file(p.temp_outboard, ob.encode(), durability); !r) {
      std::error_code ec;
      fs::remove(p.temp_content, ec);
      return std::unexpected(r.error());
    }
    return p;
  }

  // Opening a persistent store: clears what a crash left half done.
  Result<void> recover() {
    std::set<Hash> complete;
    std::map<Hash, std::uint64_t> partial_rows;
    {
      Statement all(writer, "SELECT hash, status, local_bytes FROM blobs");
      while (all.step() == SQLITE_ROW) {
        const Bytes h = all.blob(0);
        if (h.size() != 32) continue;
        Hash hash{};
        std::copy(h.begin(), h.end(), hash.begin());
        if (all.text(1) == "complete") {
          complete.insert(hash);
        } else {
          partial_rows[hash] = static_cast<std::uint64_t>(all.int64(2));
        }
      }
    }
    // A complete row whose file is gone is not complete.
    Statement forget(writer, "DELETE FROM blobs WHERE hash = ?1");
    for (auto it = complete.begin(); it != complete.end();) {
      if (fs::exists(data(*it))) {
        ++it;
        continue;
      }
      forget.reset();
      forget.bind(1, ByteView(*it));
      forget.step();
      it = complete.erase(it);
    }
    std::error_code ec;
    // Files renamed into data/ whose row never committed.
    for (const auto& entry : fs::directory_iterator(*dir / "data", ec)) {
      const std::string name = entry.path().filename().string();
      const auto hash = hash_from_hex(name.substr(0, 64));
      const bool known = hash && complete.contains(*hash) && (name.size() == 64 || name == to_hex(*hash) + ".obao");
      if (!known) fs::remove(entry.path(), ec);
    }
    // temp/ keeps only the prefixes of downloads still recorded, cut to what
    // their rows say was proven and synced.
    Statement reset_prefix(writer, "UPDATE blobs SET local_bytes = ?2 WHERE hash = ?1");
    std::set<Hash> prefixes_seen;
    for (const auto& entry : fs::directory_iterator(*dir / "temp", ec)) {
      const std::string name = entry.path().filename().string();
      const auto hash = hash_from_hex(name.substr(0, 64));
      const auto row = hash ? partial_rows.find(*hash) : partial_rows.end();
      if (row == partial_rows.end() || name != to_hex(*hash) + ".partial" || entry.file_size(ec) < row->second) {
        fs::remove(entry.path(), ec);
        continue;
      }
      fs::resize_file(entry.path(), row->second, ec);
      prefixes_seen.insert(*hash);
    }
    for (const auto& [hash, local] : partial_rows) {
      if (local == 0 || prefixes_seen.contains(hash)) continue;
      reset_prefix.reset();
      reset_prefix.bind(1, ByteView(hash)).bind(2, std::int64_t{0});
      reset_prefix.step();
    }
    return internal::sync_dir(*dir / "data");
  }
};

}  // namespace internal

Store::Store(std::unique_ptr<internal::StoreState> state) : state_(std::move(state)) {}

Store::~Store() {
  (void)sync();
  state_->stop();
}

Result<std::unique_ptr<Store>> Store::open(const StoreOptions& options) {
  auto state = std::make_unique<internal::StoreState>();
  state->options = options;
  state->dir = options.dir;
  std::string path = ":memory:";
  if (options.dir) {
    for (const fs::path& d : {*options.dir, *options.dir / "data", *options.dir / "temp"}) {
      if (auto r = internal::make_private_dir(d); !r) return std::unexpected(r.error());
    }
    path = (*options.dir / "blobs.db").string();
    // Created owner-only first: SQLite gives its -wal and -shm files the database's mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
      if (fd >= 0) ::close(fd);
      return fail(ErrorCode::io, "Could not create the blob database " + path + ".");
    }
    ::close(fd);
  }
  auto writer =
      Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, options.cache_size);
  if (!writer) return std::unexpected(writer.error());
  state->writer = std::move(*writer);
  if (options.dir) {
    if (auto r = state->writer.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = state->writer.exec(kSchema); !r) return std::unexpected(r.error());
  if (options.dir) {
    if (auto r = state->recover(); !r) return std::unexpected(r.error());
  }
  auto* raw = state.get();
  state->thread = runtime::spawn_thread("blobs-writer", [raw] { raw->writer_loop(); });
  return std::unique_ptr<Store>(new Store(std::move(state)));
}

Result<void> Store::sync() {
  return state_->write([this]() -> Result<void> {
    if (!state_->dir) return {};
    return state_->writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  });
}

Result<Hash> Store::add_bytes(ByteView content, std::optional<std::string> tag) {
  if (content.empty()) {
    // The empty blob is never stored: every store answers it.
    if (tag) {
      auto r = set_tag(*tag, empty_hash());
      if (!r) return std::unexpected(r.error());
    }
    return empty_hash();
  }
  auto prepared = state_->prepare(content);
  if (!prepared) return std::unexpected(prepared.error());
  const Hash hash = prepared->hash;
  std::vector<TagInfo> tags;
  if (tag) tags.push_back({std::move(*tag), hash, false});
  std::vector<Prepared> blobs;
  blobs.push_back(std::move(*prepared));
  auto r = state_->write([&] { return state_->commit(blobs, tags); });
  if (!r) return std::unexpected(r.error());
  return hash;
}

Result<Hash> Store::add_collection(std::span<const std::pair<std::string, ByteView>> files) {
  std::vector<Prepared> blobs;
  std::vector<CollectionEntry> entries;
  const auto discard = [&] {
    std::error_code ec;
    for (const Prepared& p : blobs) {
      if (!p.temp_content.empty()) fs::remove(p.temp_content, ec);
      if (!p.temp_outboard.empty()) fs::remove(p.temp_outboard, ec);
    }
  };
  for (const auto& [name, bytes] : files) {
    if (bytes.empty()) {
      entries.push_back({name, empty_hash()});
      continue;
    }
    auto p = state_->prepare(bytes, internal::Durability::with_batch);
    if (!p) {
      discard();
      return std::unexpected(p.error());
    }
    entries.push_back({name, p->hash});
    blobs.push_back(std::move(*p));
  }
  auto index = state_->prepare(encode_collection(entries), internal::Durability::with_batch);
  if (!index) {
    discard();
    return std::unexpected(index.error());
  }
  blobs.push_back(std::move(*index));
  // One flush for the whole batch: every new file is on disk before the
  // transaction that names them.
  if (state_->dir) {
    if (auto r = internal::sync_filesystem(*state_->dir / "temp"); !r) {
      discard();
      return std::unexpected(r.error());
    }
  }
  const Hash hash = blobs.back().hash;
  const std::vector<TagInfo> tags{{collection_tag(hash), hash, true}};
  auto r = state_->write([&] { return state_->commit(blobs, tags); });
  if (!r) return std::unexpected(r.error());
  return hash;
}

Result<std::vector<std::optional<Bytes>>> Store::get_complete(std::span<const Hash> hashes) {
  // Which are complete, in one read transaction; then their content.
  auto complete = state_->read([&](const Connection& db) -> Result<std::vector<bool>> {
    std::vector<bool> out(hashes.size(), false);
    Statement q(db, kSelectRow);
    if (!q.ok()) return std::unexpected(db.error("prepare a statement"));
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (hashes[i] == empty_hash()) continue;
      const auto row = read_row(q, hashes[i]);
      out[i] = row && row->status == DownloadStatus::complete;
    }
    return out;
  });
  if (!complete) return std::unexpected(complete.error());
  std::vector<std::optional<Bytes>> answers(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] == empty_hash()) {
      answers[i] = Bytes{};
    } else if ((*complete)[i]) {
      if (!state_->dir) {
        std::lock_guard lock(state_->memory_mutex);
        answers[i] = state_->content(hashes[i]);
      } else {
        answers[i] = state_->content(hashes[i]);  // none if collected since
      }
    }
  }
  return answers;
}

namespace {

// Reads a blob's file through its descriptor, closed with the last reader.
BlobReader file_reader(int fd) {
  const auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return [owned](std::uint64_t offset, std::span<std::uint8_t> out) -> Result<void> {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(*owned, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(ErrorCode::io, "Could not read a stored blob.");
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
}

BlobReader memory_reader(std::shared_ptr<const Bytes> content) {
  return [content = std::move(content)](std::uint64_t offset, std::span<std::uint8_t> out) -> Result<void> {
    if (offset > content->size() || out.size() > content->size() - offset) {
      return fail(ErrorCode::invalid_input, "The read is past the end of the blob.");
    }
    if (!out.empty()) std::memcpy(out.data(), content->data() + offset, out.size());
    return {};
  };
}

}  // namespace

Result<std::optional<BlobSource>> Store::open_blob(const Hash& hash) {
  if (hash == empty_hash()) {
    return BlobSource{make_outboard({}), memory_reader(std::make_shared<const Bytes>())};
  }
  auto st = status(hash);
  if (!st) {
    if (st.error().code == ErrorCode::not_found) return std::nullopt;
    return std::unexpected(st.error());
  }
  if (st->status != DownloadStatus::complete || !st->size) return std::nullopt;
  const std::uint64_t size = *st->size;
  if (!state_->dir) {
    MemoryBlob blob;
    {
      std::lock_guard lock(state_->memory_mutex);
      const auto it = state_->memory_blobs.find(hash);
      if (it == state_->memory_blobs.end()) return std::nullopt;
      blob = it->second;
    }
    return BlobSource{blob.outboard ? *blob.outboard : make_outboard(*blob.content), memory_reader(blob.content)};
  }
  const int fd = ::open(state_->data(hash).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // collected since
  BlobReader read = file_reader(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != size) {
    return fail(ErrorCode::corrupt, "The stored file of " + to_hex(hash) + " has the wrong size.");
  }
  Bytes stored;
  if (group_count(size) > 1) {
    auto ob = internal::read_file(state_->outboard_path(hash));
    if (!ob) return std::nullopt;  // collected since
    stored = std::move(*ob);
  }
  auto ob = Outboard::decode(hash, size, stored);
  if (!ob) return std::unexpected(ob.error());
  return BlobSource{std::move(*ob), std::move(read)};
}

Result<BlobStatus> Store::status(const Hash& hash) {
  if (hash == empty_hash()) return BlobStatus{DownloadStatus::complete, 0, 0};
  return state_->read([&](const Connection& db) -> Result<BlobStatus> {
    Statement q(db, kSelectRow);
    const auto row = read_row(q, hash);
    if (!row) return fail(ErrorCode::not_found, "The store holds no blob " + to_hex(hash) + ".");
    return BlobStatus{row->status, row->local_bytes, row->size};
  });
}

Result<std::vector<std::optional<BlobStatus>>> Store::statuses(std::span<const Hash> hashes) {
  return state_->read([&](const Connection& db) -> Result<std::vector<std::optional<BlobStatus>>> {
    std::vector<std::optional<BlobStatus>> out(hashes.size());
    Statement q(db, kSelectRow);
    if (!q.ok()) return std::unexpected(db.error("prepare a statement"));
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (hashes[i] == empty_hash()) {
        out[i] = BlobStatus{DownloadStatus::complete, 0, 0};
      } else if (const auto row = read_row(q, hashes[i])) {
        out[i] = BlobStatus{row->status, row->local_bytes, row->size};
      }
    }
    return out;
  });
}

Result<void> Store::set_download_status(const Hash& hash, DownloadStatus status) {
  if (status == DownloadStatus::complete) {
    return fail(ErrorCode::invalid_input, "A blob becomes complete only when all its bytes are proven.");
  }
  if (hash == empty_hash()) return {};
  return state_->write([&]() -> Result<void> {
    Statement put(state_->writer,
                  "INSERT INTO blobs (hash, size, status, local_bytes) VALUES (?1, NULL, ?2, 0) "
                  "ON CONFLICT (hash) DO UPDATE SET status = ?2 WHERE status != 'complete'");
    put.bind(1, ByteView(hash)).bind(2, std::string(to_string(status)));
    if (put.step() != SQLITE_DONE) return std::unexpected(state_->writer.error("record a download"));
    return {};
  });
}

Result<BlobStatus> Store::write_verified(const Hash& hash, std::uint64_t size, std::uint64_t offset, ByteView bytes) {
  return write_prefix(hash, size, offset, bytes, std::nullopt);
}

Result<BlobStatus> Store::write_proven(const Hash& hash, std::uint64_t size, std::uint64_t offset, ByteView bytes,
                                       std::span<const ChainingValue> values) {
  return write_prefix(hash, size, offset, bytes, values);
}

namespace {

// Whether `values` are one per group of `bytes` at `offset` of a blob of `size`.
bool values_fit(std::uint64_t size, std::uint64_t offset, std::size_t bytes, std::size_t values) {
  if (offset % kGroupLen != 0) return false;
  if (offset + bytes < size && bytes % kGroupLen != 0) return false;  // only the last group may be short
  return values == (bytes + kGroupLen - 1) / kGroupLen || (size == 0 && values == 1);
}

}  // namespace

void Store::set_on_completed(CompletedFn on_completed) {
  std::lock_guard lock(state_->completed_mutex);
  state_->on_completed = std::move(on_completed);
}

Result<BlobStatus> Store::write_prefix(const Hash& hash, std::uint64_t size, std::uint64_t offset, ByteView bytes,
                                       std::optional<std::span<const ChainingValue>> values) {
  if (hash == empty_hash()) return BlobStatus{DownloadStatus::complete, 0, 0};
  bool completed = false;
  auto written = write_to_prefix(hash, size, offset, bytes, values, completed);
  if (completed) {
    CompletedFn tell;
    {
      std::lock_guard lock(state_->completed_mutex);
      tell = state_->on_completed;
    }
    if (tell) tell(hash);
  }
  return written;
}

Result<BlobStatus> Store::write_to_prefix(const Hash& hash, std::uint64_t size, std::uint64_t offset, ByteView bytes,
                                          std::optional<std::span<const ChainingValue>> values, bool& completed) {
  return state_->write([&]() -> Result<BlobStatus> {
    auto& s = *state_;
    Statement q(s.writer, kSelectRow);
    const auto row = read_row(q, hash);
    if (row && row->status == DownloadStatus::complete) return BlobStatus{row->status, row->local_bytes, row->size};
    const std::uint64_t local = row ? row->local_bytes : 0;
    if (offset != local || bytes.size() > size || offset > size - bytes.size()) {
      return fail(ErrorCode::invalid_input,
                  fmt::format("Proven bytes must continue the prefix at {} within the size {}.", local, size));
    }
    const std::uint64_t end = offset + bytes.size();
    auto hashing = s.partial_hashing.find(hash);
    if (offset == 0) {
      internal::StoreState::Hashing fresh;
      fresh.by_values = values.has_value();
      hashing = s.partial_hashing.insert_or_assign(hash, std::move(fresh)).first;
    }
    const bool fits = values && values_fit(size, offset, bytes.size(), values->size());
    if (hashing != s.partial_hashing.end() && hashing->second.fed == offset && hashing->second.by_values == fits) {
      if (fits) {
        hashing->second.values.insert(hashing->second.values.end(), values->begin(), values->end());
      } else {
        hashing->second.builder.update(bytes);
      }
      hashing->second.fed = end;
    } else if (hashing != s.partial_hashing.end()) {
      s.partial_hashing.erase(hashing);  // hashed from the file at the end
    }
    // The prefix first, synced; then the row that counts it.
    if (s.dir) {
      if (auto r = internal::write_at(s.partial(hash), offset, bytes); !r) return std::unexpected(r.error());
    } else {
      Bytes& prefix = s.memory_partials[hash];
      // Room for the whole at once when it is of a believable size, so a big
      // download is not copied again each time it outgrows its buffer.
      if (prefix.capacity() < size && size <= kMemoryReserveLimit) {
        prefix.reserve(size);
        internal::advise_huge_pages(prefix.data(), prefix.capacity());
      }
      prefix.resize(offset);
      prefix.insert(prefix.end(), bytes.begin(), bytes.end());
    }
    if (end < size) {
      Statement put(s.writer,
                    "INSERT INTO blobs (hash, size, status, local_bytes) VALUES (?1, ?2, 'downloading', ?3) "
                    "ON CONFLICT (hash) DO UPDATE SET size = ?2, status = 'downloading', local_bytes = ?3");
      put.bind(1, ByteView(hash)).bind(2, static_cast<std::int64_t>(size)).bind(3, static_cast<std::int64_t>(end));
      if (put.step() != SQLITE_DONE) return std::unexpected(s.writer.error("record a download"));
      return BlobStatus{DownloadStatus::downloading, end, size};
    }
    // All here: the whole must hash right before it counts as complete.
    OutboardBuilder builder;
    Prepared p;
    p.hash = hash;
    p.size = size;
    bool hashed = false;
    std::optional<Outboard> from_values;
    if (const auto h = s.partial_hashing.find(hash); h != s.partial_hashing.end()) {
      hashed = h->second.fed == size;
      if (hashed && h->second.by_values) {
        // The receiver proved every group: the values only have to make the hash.
        Outboard ob;
        ob.size = size;
        ob.hash = hash;
        if (group_count(size) > 1) ob.groups = std::move(h->second.values);
        const bool right = group_count(size) > 1 ? crypto::blake3_root_of_leaves(ob.groups) == hash
                                                 : h->second.values.size() == 1 && h->second.values[0] == hash;
        if (right) from_values = std::move(ob);
        hashed = right;
      } else if (hashed) {
        builder = std::move(h->second.builder);
      }
      s.partial_hashing.erase(h);
    }
    if (from_values || hashed) {
      // Every byte went through the builder, or its group's proof, as it was written.
    } else if (s.dir) {
      if (auto r = internal::read_pieces(s.partial(hash), 1 << 20, [&](ByteView piece) { builder.update(piece); });
          !r) {
        return std::unexpected(r.error());
      }
    } else {
      builder.update(s.memory_partials[hash]);
    }
    Outboard ob = from_values ? std::move(*from_values) : std::move(builder).finish();
    if (ob.hash != hash || ob.size != size) {
      s.drop_partial(hash);
      Statement put(s.writer, "UPDATE blobs SET local_bytes = 0, size = NULL WHERE hash = ?1");
      put.bind(1, ByteView(hash));
      put.step();
      return fail(ErrorCode::corrupt, "The downloaded bytes do not hash to " + to_hex(hash) + "; they were dropped.");
    }
    if (s.dir) {
      p.temp_content = s.fresh_temp(hash, "new");
      std::error_code ec;
      fs::rename(s.partial(hash), p.temp_content, ec);
      if (ec) return fail(ErrorCode::io, "Could not move a finished download: " + ec.message() + ".");
      if (!ob.groups.empty()) {
        p.temp_outboard = s.fresh_temp(hash, "obao.new");
        if (auto r = internal::write_new_file(p.temp_outboard, ob.encode()); !r) return std::unexpected(r.error());
      }
    } else {
      p.content = std::make_shared<const Bytes>(std::move(s.memory_partials[hash]));
      p.outboard = std::make_shared<const Outboard>(std::move(ob));
      s.memory_partials.erase(hash);
    }
    std::vector<Prepared> blobs{std::move(p)};
    if (auto r = s.commit(blobs, {}); !r) return std::unexpected(r.error());
    completed = true;
    return BlobStatus{DownloadStatus::complete, size, size};
  });
}

Result<void> Store::set_tag(const std::string& name, const Hash& hash) {
  return state_->write([&] { return state_->put_tags({{name, hash, false}}); });
}

Result<void> Store::delete_tag(const std::string& name) {
  return state_->write([&]() -> Result<void> {
    Statement del(state_->writer, "DELETE FROM tags WHERE name = ?1");
    del.bind(1, name);
    if (del.step() != SQLITE_DONE) return std::unexpected(state_->writer.error("delete a tag"));
    if (sqlite3_changes(state_->writer.get()) == 0) return fail(ErrorCode::not_found, "No tag " + name + ".");
    return {};
  });
}

Result<std::optional<TagInfo>> Store::get_tag(const std::string& name) {
  return state_->read([&](const Connection& db) -> Result<std::optional<TagInfo>> {
    Statement q(db, "SELECT hash, collection FROM tags WHERE name = ?1");
    q.bind(1, name);
    if (q.step() != SQLITE_ROW) return std::nullopt;
    TagInfo t{name, {}, q.int64(1) != 0};
    const Bytes h = q.blob(0);
    if (h.size() == 32) std::copy(h.begin(), h.end(), t.hash.begin());
    return t;
  });
}

Result<std::vector<TagInfo>> Store::list_tags() {
  return state_->read([&](const Connection& db) -> Result<std::vector<TagInfo>> {
    Statement q(db, "SELECT name, hash, collection FROM tags ORDER BY name");
    std::vector<TagInfo> out;
    while (q.step() == SQLITE_ROW) {
      TagInfo t{q.text(0), {}, q.int64(2) != 0};
      const Bytes h = q.blob(1);
      if (h.size() == 32) std::copy(h.begin(), h.end(), t.hash.begin());
      out.push_back(std::move(t));
    }
    return out;
  });
}

Result<CollectReport> Store::collect_garbage(const ProtectFn& protect) {
  return state_->write([&]() -> Result<CollectReport> {
    auto& s = *state_;
    if (auto r = s.writer.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    std::set<Hash> live;
    std::vector<Hash> collections;
    {
      Statement tags(s.writer, "SELECT hash, collection FROM tags");
      while (tags.step() == SQLITE_ROW) {
        const Bytes h = tags.blob(0);
        if (h.size() != 32) continue;
        Hash hash{};
        std::copy(h.begin(), h.end(), hash.begin());
        live.insert(hash);
        if (tags.int64(1) != 0) collections.push_back(hash);
      }
    }
    for (const Hash& c : collections) {
      const auto bytes = s.content(c);
      if (!bytes) continue;
      const auto entries = decode_collection(*bytes);
      if (!entries) continue;
      for (const CollectionEntry& e : *entries) live.insert(e.hash);
    }
    std::vector<Hash> doomed;
    {
      Statement all(s.writer, "SELECT hash FROM blobs");
      while (all.step() == SQLITE_ROW) {
        const Bytes h = all.blob(0);
        Hash hash{};
        if (h.size() == 32) std::copy(h.begin(), h.end(), hash.begin());
        if (h.size() != 32 || (!live.contains(hash) && !(protect && protect(hash)))) doomed.push_back(hash);
      }
    }
    Statement del(s.writer, "DELETE FROM blobs WHERE hash = ?1");
    for (const Hash& h : doomed) {
      del.reset();
      del.bind(1, ByteView(h));
      if (del.step() != SQLITE_DONE) {
        (void)s.writer.exec("ROLLBACK");
        return std::unexpected(s.writer.error("remove a blob"));
      }
    }
    if (auto r = s.writer.exec("COMMIT"); !r) {
      (void)s.writer.exec("ROLLBACK");
      return std::unexpected(r.error());
    }
    // The rows are gone first: a crash now leaves files that opening removes.
    for (const Hash& h : doomed) {
      if (s.dir) {
        std::error_code ec;
        fs::remove(s.data(h), ec);
        fs::remove(s.outboard_path(h), ec);
      } else {
        s.memory_blobs.erase(h);
      }
      s.drop_partial(h);
    }
    return CollectReport{doomed.size()};
  });
}

runtime::Task<void> Store::run_collection(std::chrono::nanoseconds interval, ProtectFn protect,
                                          runtime::CancellationToken stop) {
  // The pass holds its own copy: an aborted task does not wait for a pass in flight.
  const auto shared = std::make_shared<const ProtectFn>(std::move(protect));
  auto tick = runtime::interval_at(runtime::now() + interval, interval, runtime::MissedTick::delay);
  for (;;) {
    auto ev = co_await runtime::select_biased(stop.cancelled(), tick.tick());
    if (ev.index() == 0) co_return;
    auto pass = runtime::spawn_blocking([this, shared] { return collect_garbage(*shared); });
    (void)co_await pass;
  }
}

}  // namespace platform::blobs
