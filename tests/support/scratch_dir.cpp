/*
 * Creates a uniquely named folder, writes and reads files in it as raw bytes, and deletes the
 * whole tree in the destructor. When creation fails path_ stays empty, and the destructor then
 * removes nothing.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace test_support {

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::write(const std::string& name, const void* data, std::size_t size) const {
  const auto file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return file.string();
}

std::string ScratchDir::read(const std::string& name) const { return read_file(path_ / name); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace test_support
