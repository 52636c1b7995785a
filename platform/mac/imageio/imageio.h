// Image files of pixel buffers, as ImageIO's image destinations write them:
// one 32-bit BGRA image as a "public.png" file.
//
//   if (imageio::write_png(dir / ".latest.png.tmp", image)) std::filesystem::rename(...);
//
// The file is created readable and writable by its owner only, and an
// existing link at the path is not followed.
#pragma once

#include <filesystem>

#include "platform/mac/corevideo/pixel_buffer.h"

namespace platform::mac::imageio {

// False when the image is not BGRA, cannot be read, or the file cannot be
// written whole (a partial file is removed).
bool write_png(const std::filesystem::path& path, corevideo::PixelBufferRef image);

}  // namespace platform::mac::imageio
