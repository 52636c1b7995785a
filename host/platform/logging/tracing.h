// Process-wide logging set-up of the host program.
//
// The filter comes from `TAVRIC_LOG` (directive syntax in platform/log/filter.h),
// else "info". Lines go to standard output (coloured unless "NO_COLOR" is
// non-empty) and to a file: the one named by `TAVRIC_LOG_FILE`, or else daily
// files "tavric-desktop.YYYY-MM-DD.log" under ~/Library/Logs, 14 kept.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/line_writer.h"
#include "tray-ipc/logs.h"

namespace tavric_host::logging {

inline constexpr std::string_view filter_variable = "TAVRIC_LOG";
inline constexpr std::string_view default_filter = "info";
// The peer-to-peer transport's UDP socket layer is noisy below error.
inline constexpr std::string_view udp_socket_target = "platform::p2p::udp";
inline constexpr std::string_view daily_file_prefix = "tavric-desktop";
inline constexpr std::size_t daily_files_kept = 14;

struct TracingSetup {
  platform::log::Filter filter;
  bool colour = true;
  // Null when there is no file destination.
  std::shared_ptr<platform::log::NonBlockingWriter> file;
};

// Decides the filter, the colours and the file destination from `env`,
// creating the log folder when needed. Never fails: problems with the folder
// or the file leave standard output alone.
TracingSetup plan_tracing(const tavric_tray_ipc::logs::EnvLookup& env);

// The receiver for a plan, writing its console lines to `console`.
std::shared_ptr<platform::log::FormattedReceiver> make_receiver(const TracingSetup& setup, std::FILE* console);

// Installs the process-wide receiver from the process environment. Call once,
// early; a second call is a programming fault that ends the process.
void init_tracing();

}  // namespace tavric_host::logging
