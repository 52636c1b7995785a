// The Mac's side of uploads: the home folder (HOME, only when absolute), the
// folder a drop points at (the document of the window under the point,
// through Accessibility), the clipboard offer with its notification, and
// the Finder's reveal.
//
//   os::Native platform;
//   FileRx rx(platform);
#pragma once

#include <filesystem>
#include <optional>

#include "host/desktop/file_transfer/file_rx.h"

namespace tavric_host::file_transfer::os {

class Native final : public TransferPlatform {
 public:
  std::optional<std::filesystem::path> home() override;
  std::optional<std::filesystem::path> resolve_drop_dir(double x, double y, double width, double height) override;
  void offer_pasteable(const std::filesystem::path& file) override;
  void reveal(const std::filesystem::path& file) override;
};

namespace mac_ax {
// The folder of the document shown by the window at the drop point, the
// point given in a view of `width` × `height` mapped onto the main display:
// the document itself when it is a folder, else its parent; none otherwise.
std::optional<std::filesystem::path> resolve_drop_dir(double x, double y, double width, double height);
}  // namespace mac_ax

}  // namespace tavric_host::file_transfer::os
