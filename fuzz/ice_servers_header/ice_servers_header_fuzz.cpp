// The edge's ICE servers header as any bytes: never more than four entries,
// and every entry kept holds only UDP "turn:" URLs and bounded secrets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/sessions/signaling_expose/ice_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavric_host::signaling_expose;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto list = edge_ice_servers_from_value(value);
  if (list.size() > kIceMaxEntries) std::abort();
  for (const auto& e : list) {
    if (e.urls.empty() || e.username.empty() || e.credential.empty()) std::abort();
    if (e.username.size() > kIceSecretMaxBytes || e.credential.size() > kIceSecretMaxBytes) std::abort();
    for (const auto& u : e.urls)
      if (!u.starts_with("turn:") || u.size() > kIceUrlMaxBytes || u.find("transport=tcp") != std::string::npos)
        std::abort();
  }
  return 0;
}
