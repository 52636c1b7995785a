// One encoded unit of the 4:4:4 chroma enhancement layer (video_au/chroma_au.h),
// under the name the capture side has always used.
#pragma once

#include "host/media/video_au/chroma_au.h"

namespace tavric_host::capture_mac {

using ChromaAu = video_au::ChromaAu;
using video_au::chroma_plane_size;

}  // namespace tavric_host::capture_mac
