#include "platform/mac/imageio/imageio.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

namespace platform::mac::imageio {

namespace cv = platform::mac::corevideo;

namespace {

// libpng reports errors by longjmp; nothing with a destructor lives across it.
bool encode(std::FILE* file, const std::uint8_t* base, std::size_t stride, std::uint32_t w, std::uint32_t h) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // NOLINTNEXTLINE(cert-err52-cpp): libpng's error path is its longjmp
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  for (std::uint32_t y = 0; y < h; ++y) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): libpng's row type is non-const
    png_write_row(png, const_cast<png_bytep>(base + (y * stride)));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool write_png(const std::filesystem::path& path, cv::PixelBufferRef image) {
  if (image == nullptr || cv::pixel_format(image) != cv::kPixelFormat32BGRA) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A file left there earlier keeps its own mode through O_TRUNC: the picture is the owner's only all the same.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return false;
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = cv::lock_base_address(image, cv::kLockReadOnly) == cv::kReturnSuccess;
  if (ok) {
    const std::uint8_t* base = cv::base_address(image);
    ok = base != nullptr && encode(file, base, cv::bytes_per_row(image), cv::width(image), cv::height(image));
    cv::unlock_base_address(image, cv::kLockReadOnly);
  }
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) std::filesystem::remove(path);
  return ok;
}

}  // namespace platform::mac::imageio
