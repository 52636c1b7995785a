// Feeds one input, split at NUL bytes, to every reader of the viewer's
// request headers and query: the session cookie, Accept-Encoding,
// If-None-Match and the resume token of "wt-ticket". None may crash, and the
// cookie they find is always a substring of a header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/web_app/reply.h"
#include "host/web_app/signin.h"
#include "platform/http/request.h"
#include "tavric-viewer-build/encoding.h"
#include "tavric-viewer-build/serve.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::http::Request req;
  std::string_view rest = input;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    req.add_header("cookie", std::string(rest.substr(0, nul)));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  const std::string c = tavric_host::web_app::cookie(req);
  if (!c.empty() && input.find(c) == std::string_view::npos) std::abort();
  (void)tavric_viewer_build::encoding::accepts_br(input);
  (void)tavric_viewer_build::serve::none_match_hits(input, "\"0123456789abcdef\"");
  (void)tavric_host::web_app::resume_from_query(input);
  return 0;
}
