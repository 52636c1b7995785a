// File helpers for the store: owner-only files written and synced whole,
// read whole or in part. Internal to platform::blobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/blobs/error.h"
#include "platform/crypto/bytes.h"

namespace platform::blobs::internal {

// Whether a new file is fsynced on its own, or left for one sync_filesystem()
// over a whole batch (one flush in place of one a file).
enum class Durability { now, with_batch };
// Creates `path` (which must not exist) mode 0600 with `bytes`, fsynced unless
// the batch syncs it.
Result<void> write_new_file(const std::filesystem::path& path, crypto::ByteView bytes,
                            Durability durability = Durability::now);
// The same, `piece` bytes at a time: each piece's write-back to the disk is
// started as soon as it is written, and `written` is told the piece, so the
// caller's work on it (hashing) runs while the disk writes. The final sync
// then waits only for what is still in flight.
Result<void> write_new_file_in_pieces(const std::filesystem::path& path, crypto::ByteView bytes, std::size_t piece,
                                      const std::function<void(crypto::ByteView)>& written,
                                      Durability durability = Durability::now);
// Writes `bytes` at `offset` of `path` (created 0600 if absent), truncates
// the file there and fsyncs it.
Result<void> write_at(const std::filesystem::path& path, std::uint64_t offset, crypto::ByteView bytes);
std::optional<crypto::Bytes> read_file(const std::filesystem::path& path);
// Reads the file in pieces of at most `piece` bytes.
Result<void> read_pieces(const std::filesystem::path& path, std::size_t piece,
                         const std::function<void(crypto::ByteView)>& take);
Result<void> sync_dir(const std::filesystem::path& dir);
// Flushes every file of the filesystem holding `dir` (syncfs): a batch's new
// files, durable before the rows that name them.
Result<void> sync_filesystem(const std::filesystem::path& dir);
// Asks for huge pages under the whole pages of [data, data + size): a big
// buffer about to be filled then takes one page fault per 2 MiB, not per
// 4 KiB. Only advice: nothing changes where the kernel will not.
void advise_huge_pages(void* data, std::size_t size);
// Creates `dir` if absent and makes it owner-only.
Result<void> make_private_dir(const std::filesystem::path& dir);

}  // namespace platform::blobs::internal
