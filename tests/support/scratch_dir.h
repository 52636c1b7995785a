// Test support: a fresh folder for the files a test writes or hands to a tool,
// removed with everything in it when the test is done.
//
//   test_support::ScratchDir dir("tavric-crypto");
//   std::string key = dir.write("key.der", der.data(), der.size());
//   EXPECT_EQ(test_support::read_file(dir.path() / "out.txt"), "expected");
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

class ScratchDir {
 public:
  // A new folder under the system's temporary folder, named from `prefix`.
  explicit ScratchDir(std::string_view prefix = "tavric-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file in the folder and returns its path.
  std::string write(const std::string& name, const void* data, std::size_t size) const;
  std::string write(const std::string& name, std::string_view text) const {
    return write(name, text.data(), text.size());
  }
  // The bytes of a file in the folder ("" when it cannot be read).
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// The bytes of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace test_support
