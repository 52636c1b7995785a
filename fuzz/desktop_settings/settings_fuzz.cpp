// The desktop settings file and the installer's settings file are read from
// disk as they are: any bytes must read or be refused cleanly, and a record
// read back from its own written form must be the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavric-app/install_options/install_options.h"
#include "tray-ipc/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace settings = tavric_tray_ipc::settings;
  if (auto s = settings::parse(text)) {
    for (const auto& form : {settings::to_json(*s), settings::to_compact_json(*s)}) {
      auto again = settings::parse(form);
      if (!again || *again != *s) std::abort();
    }
  }
  (void)tavric_app::install_options::parse_install_settings(text);
  return 0;
}
