// What a reader of replicated content says when a blob is not yet local:
// its hash, how much of it is here, and how its download stands.
//
//   CoreContentPending p{"ab12", 100, 40, CoreDownloadStatus::Downloading};
//   p.to_string() == "content pending: ab12 (40/100 bytes, downloading)";
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velid_transport_core::content {

enum class CoreDownloadStatus : std::uint8_t { Queued, Downloading, NoProvider, Complete };

// "queued", "downloading", "no_provider", "complete".
std::string_view to_string(CoreDownloadStatus status);

// An error with no underlying cause.
struct CoreContentPending {
  std::string hash;
  std::uint64_t content_len = 0;
  std::uint64_t bytes_local = 0;
  CoreDownloadStatus status = CoreDownloadStatus::Queued;

  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const CoreContentPending&, const CoreContentPending&) = default;
};

}  // namespace velid_transport_core::content
