// The blob store's two local hot paths, each run as one process so that
// scripts/blobs_bench.sh can time it beside the tools a user would otherwise
// reach for:
//   blobs_bench add-file <store folder> <file>
//       maps the file and adds it (hash, outboard, store); prints its hash,
//       which the script checks against b3sum's.
//   blobs_bench add-batch <store folder> <folder of files>
//       reads every file of the folder and adds them in one batch (a
//       collection: one transaction); prints how many were added.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/blobs/hash.h"
#include "platform/blobs/store.h"

namespace {

namespace fs = std::filesystem;
using platform::blobs::Store;
using platform::crypto::Bytes;
using platform::crypto::ByteView;

bool read_whole(const fs::path& path, Bytes& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  out.resize(size);
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return at == out.size();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "blobs_bench: %s\n", what.c_str());
  return 1;
}

// The file is mapped, not read: a caller holding a file's bytes hands them over
// as they are, and the bench measures the store, not a copy into a buffer.
int add_file(const fs::path& store_dir, const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + file.string());
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0) return fail("cannot size " + file.string());
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return fail("cannot map " + file.string());
  const ByteView content(static_cast<const std::uint8_t*>(map), size);
  auto store = Store::open({.dir = store_dir});
  if (!store) return fail(store.error().message);
  auto hash = (*store)->add_bytes(content);
  if (!hash) return fail(hash.error().message);
  std::printf("%s\n", platform::blobs::to_hex(*hash).c_str());
  ::munmap(map, size);
  return 0;
}

int add_batch(const fs::path& store_dir, const fs::path& folder) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(folder)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> contents(paths.size());
  std::vector<std::pair<std::string, ByteView>> files;
  files.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!read_whole(paths[i], contents[i])) return fail("cannot read " + paths[i].string());
    files.emplace_back(paths[i].filename().string(), ByteView(contents[i]));
  }
  auto store = Store::open({.dir = store_dir});
  if (!store) return fail(store.error().message);
  auto hash = (*store)->add_collection(files);
  if (!hash) return fail(hash.error().message);
  std::printf("%zu\n", files.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "add-file") return add_file(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "add-batch") return add_batch(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: blobs_bench add-file <store folder> <file>\n"
               "       blobs_bench add-batch <store folder> <folder of files>\n");
  return 2;
}
