// Shared helpers of the encoder tests: synthetic frames, a unit collector and
// temporary stream files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/encode/encode_vt_mac/encoder.h"
#include "platform/mac/corevideo/pixel_buffer.h"

namespace tavric_host::encode_vt_mac::testing {

// A BGRA picture with a moving gradient and a bright square, different per index.
inline platform::mac::corevideo::PixelBufferHandle synthetic_frame(std::uint32_t w, std::uint32_t h, int index) {
  namespace cv = platform::mac::corevideo;
  cv::PixelBufferAttributes attrs;
  attrs.surface_backed = true;
  auto pb = cv::make(w, h, cv::kPixelFormat32BGRA, attrs);
  cv::lock_base_address(pb->get(), 0);
  std::uint8_t* base = cv::base_address(pb->get());
  // Rows may be padded beyond w * 4 bytes, so each row is found through the buffer's own stride.
  std::size_t stride = cv::bytes_per_row(pb->get());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = base + (y * stride) + (std::size_t{x} * 4);
      // The 16-pixel square moves right by 2 pixels per index and wraps at the width: with w = 64,
      // index 5 covers columns 10 to 25 and index 32 starts at 0 again. Near the right edge it is
      // cut off, not wrapped.
      bool square = x >= static_cast<std::uint32_t>(index * 2) % w &&
                    x < static_cast<std::uint32_t>(index * 2) % w + 16 && y >= h / 3 && y < h / 3 + 16;
      // The cast wraps modulo 256; adding the index changes this channel in every pixel from one
      // frame to the next.
      p[0] = static_cast<std::uint8_t>(x * 2 + static_cast<std::uint32_t>(index));
      p[1] = static_cast<std::uint8_t>(y * 2);
      p[2] = square ? 250 : static_cast<std::uint8_t>(x + y);
      p[3] = 255;
    }
  }
  cv::unlock_base_address(pb->get(), 0);
  return *pb;
}

// Gathers units that may arrive on another thread than the one calling `take`, hence the mutex.
// The sink captures `this`, so the collector must outlive every copy of it.
class Collector {
 public:
  OnAu sink() {
    return [this](VtAu au) {
      std::lock_guard lock(mu_);
      aus_.push_back(std::move(au));
    };
  }
  std::vector<VtAu> take() {
    std::lock_guard lock(mu_);
    // Leaves an empty vector behind, so the next call returns only what arrived since.
    return std::exchange(aus_, {});
  }

 private:
  std::mutex mu_;
  std::vector<VtAu> aus_;
};

class TempFile {
 public:
  explicit TempFile(const std::string& suffix) {
    // `mkstemp` creates the unsuffixed file, which reserves a unique name; the suffixed path
    // appears on disk only once something writes it. That is why the destructor removes two names.
    char tmpl[] = "/tmp/tavric-vt-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    base_ = tmpl;
    path_ = base_ + suffix;
  }
  ~TempFile() {
    std::remove(path_.c_str());
    std::remove(base_.c_str());
  }
  const std::string& path() const { return path_; }
  void write(const std::vector<std::uint8_t>& bytes) const {
    std::ofstream f(path_, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::string base_;
  std::string path_;
};

// The NAL units of an Annex B buffer with 4-byte start codes.
inline std::vector<std::vector<std::uint8_t>> annex_b_units(const std::vector<std::uint8_t>& d) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t i = 0;
  auto is_start = [&](std::size_t k) {
    return k + 4 <= d.size() && d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 0 && d[k + 3] == 1;
  };
  while (i < d.size()) {
    // Can only fail at offset 0, since the scan below stops at a start code or at the end. Data
    // with leading bytes before the first start code thus gives an empty list.
    if (!is_start(i)) return {};
    std::size_t b = i + 4;
    // 00 00 00 01 67 00 00 00 01 68 gives {67} and {68}. Two start codes in a row give an empty
    // unit, and a 3-byte start code stays inside its unit.
    std::size_t e = b;
    while (e < d.size() && !is_start(e)) ++e;
    out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(b), d.begin() + static_cast<std::ptrdiff_t>(e));
    i = e;
  }
  return out;
}

}  // namespace tavric_host::encode_vt_mac::testing
