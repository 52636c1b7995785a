// Feeds one input, split at NUL bytes, to every reader of the viewer's
// request headers and query: the session cookie, Accept-Encoding,
// If-None-Match, the resume token of "wt-ticket", and the ticket and single
// values of the WebTransport endpoints' queries. None may crash; the cookie
// and the ticket they find are substrings of the input, and a single value is
// never empty and never holds "%".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/web/web_app/reply.h"
#include "host/web/web_app/signin.h"
#include "host/web/web_app/wt_endpoint.h"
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
  if (auto t = tavric_host::web_app::ticket_from_query(input)) {
    if (t->data() < input.data() || t->data() + t->size() > input.data() + input.size()) std::abort();
  }
  if (auto v = tavric_host::web_app::single_query_value(input, "cap")) {
    if (v->empty() || v->find('%') != std::string::npos) std::abort();
  }
  if (auto r = tavric_host::web_app::resume_from_query(input); r && tavric_host::web_app::resume_token_usable(*r)) {
    if (r->size() < 8 || r->size() > 128) std::abort();
  }
  return 0;
}
