#include "velid-transport-core/content/content.h"

#include <fmt/format.h>

namespace velid_transport_core::content {

std::string_view to_string(CoreDownloadStatus status) {
  switch (status) {
    case CoreDownloadStatus::Queued: return "queued";
    case CoreDownloadStatus::Downloading: return "downloading";
    case CoreDownloadStatus::NoProvider: return "no_provider";
    case CoreDownloadStatus::Complete: return "complete";
  }
  return "queued";
}

std::string CoreContentPending::to_string() const {
  return fmt::format("content pending: {} ({}/{} bytes, {})", hash, bytes_local, content_len,
                     content::to_string(status));
}

std::string CoreContentPending::debug() const {
  return fmt::format("CoreContentPending {{ hash: \"{}\", content_len: {}, bytes_local: {}, status: {} }}", hash,
                     content_len, bytes_local, content::to_string(status));
}

}  // namespace velid_transport_core::content
