#include "host/platform/logging/tracing.h"

#include <cstdlib>

#include "platform/log/receiver.h"

namespace tavric_host::logging {

namespace logs = tavric_tray_ipc::logs;
using platform::log::Filter;
using platform::log::Level;

TracingSetup plan_tracing(const logs::EnvLookup& env) {
  TracingSetup setup;
  const auto text = env(filter_variable);
  auto parsed = text ? Filter::parse(*text) : Filter::parse(default_filter);
  setup.filter = parsed ? std::move(*parsed) : Filter(Level::info);
  setup.filter.add_directive(udp_socket_target, Level::error);

  const auto no_color = env("NO_COLOR");
  setup.colour = !no_color || no_color->empty();

  std::unique_ptr<platform::log::LineWriter> writer;
  if (auto file = logs::override_file(env)) {
    writer = platform::log::AppendFileWriter::open(*file);
  } else if (auto folder = logs::directory(env)) {
    writer =
        platform::log::RollingDailyWriter::create(*folder, std::string(daily_file_prefix), "log", daily_files_kept);
  }
  if (writer) setup.file = std::make_shared<platform::log::NonBlockingWriter>(std::move(writer));
  return setup;
}

std::shared_ptr<platform::log::FormattedReceiver> make_receiver(const TracingSetup& setup, std::FILE* console) {
  return std::make_shared<platform::log::FormattedReceiver>(console, setup.colour, setup.file);
}

void init_tracing() {
  TracingSetup setup = plan_tracing(logs::process_env);
  const bool with_file = setup.file != nullptr;
  if (!platform::log::install_global(make_receiver(setup, stdout), setup.filter)) {
    std::fputs(with_file ? "failed to set global default subscriber\n" : "Unable to install global subscriber\n",
               stderr);
    std::abort();
  }
}

}  // namespace tavric_host::logging
