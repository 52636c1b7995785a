#include "tavric-app/shell/share_out.h"

namespace tavric_app::shell {

const std::shared_ptr<tavric_host::file_transfer::ShareOut>& host_share_out() {
  // The shell and the host engine both live as long as the program.
  static const auto* shares =
      new std::shared_ptr<tavric_host::file_transfer::ShareOut>(tavric_host::file_transfer::ShareOut::create());
  return *shares;
}

}  // namespace tavric_app::shell
