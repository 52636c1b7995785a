// The program's one share-out: what the tray (or its headless stand-in)
// shares goes to every viewer session the host engine serves.
//
//   host_share_out()->share_file("/Users/a/report.pdf");     // the tray
//   sessions.shares = host_share_out();                       // the engine
#pragma once

#include <memory>

#include "host/desktop/file_transfer/share_out.h"

namespace tavric_app::shell {

const std::shared_ptr<tavric_host::file_transfer::ShareOut>& host_share_out();

}  // namespace tavric_app::shell
