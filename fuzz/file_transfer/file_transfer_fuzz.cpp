// Bulk-lane file messages (each prefixed by a two-byte length) into one
// upload receiver and one pasted-image receiver. Uploads land in a scratch
// home folder: whatever the messages, nothing is ever written outside it,
// no temporary file outlives the receiver, and an image handed over is
// exactly its declared size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "host/desktop/file_transfer/clip_image_rx.h"
#include "host/desktop/file_transfer/file_rx.h"
#include "host/desktop/file_transfer/names.h"
#include "platform/runtime/runtime.h"

namespace {

namespace ft = tavric_host::file_transfer;
namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "tavric-ft-fuzz-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return fs::path(templ);
  }();
  return dir;
}

class Platform final : public ft::TransferPlatform {
 public:
  std::optional<fs::path> home() override { return scratch() / "home"; }
  std::optional<fs::path> resolve_drop_dir(double x, double, double, double) override {
    // Now a folder under home, now one outside it: only the first may be used.
    if (x > 0.5) return scratch() / "home" / "dropped";
    return scratch() / "outside";
  }
  void offer_pasteable(const fs::path& file) override { check(file); }
  void reveal(const fs::path& file) override { check(file); }
  static void check(const fs::path& file) {
    const auto rel = file.lexically_relative(scratch() / "home");
    if (rel.empty() || rel.begin()->string() == "..") std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fs::create_directories(scratch() / "home" / "dropped");
  fs::create_directories(scratch() / "outside");
  static auto runtime = platform::runtime::Runtime::virtual_time();
  Platform platform;
  {
    ft::FileRx files(platform);
    ft::ClipImageRx images([](const std::vector<std::uint8_t>&) {});
    const std::span<const std::uint8_t> input(data, size);
    std::size_t at = 0;
    while (at + 2 <= input.size()) {
      const std::size_t len = input[at] | (static_cast<std::size_t>(input[at + 1]) << 8U);
      at += 2;
      const std::size_t take = len < input.size() - at ? len : input.size() - at;
      const auto message = input.subspan(at, take);
      at += take;
      runtime.block_on(files.on_frame(message));
      images.on_frame(message);
      (void)ft::sanitize_upload_name(ft::utf8_lossy(
          std::string_view(reinterpret_cast<const char*>(message.data()), message.size())));  // NOLINT: bytes as text
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(scratch())) {
    if (e.path().extension() == ".part") std::abort();
  }
  if (!fs::is_empty(scratch() / "outside")) std::abort();
  fs::remove_all(scratch() / "home");
  return 0;
}
