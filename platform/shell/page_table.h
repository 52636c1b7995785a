// The program's pages, stored Brotli-compressed and served on the shell's
// custom scheme. A request path resolves as the path, then path + ".html",
// then path + "/index.html", then "index.html", so "host" serves
// "host.html" and "" or an unknown path serves the index.
//
//   PageTable pages;
//   pages.add("index.html", "text/html", brotli_bytes);
//   const Page* page = pages.resolve("/host");   // host.html, else index.html
//   auto html = pages.decoded(*page);             // expected<string, ShellError>
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "platform/shell/types.h"

namespace platform::shell {

struct Page {
  std::string path;  // as stored, without a leading '/'
  std::string content_type;
  std::string brotli;  // the compressed bytes
};

class PageTable {
 public:
  // A decoded page larger than this is refused rather than grown without end.
  static constexpr std::size_t kMaxDecodedBytes = 64u << 20;

  void add(std::string_view path, std::string content_type, std::string brotli);
  // The page a request path names (leading '/' and any query or fragment
  // ignored); null only when the table has no "index.html" to fall back on.
  const Page* resolve(std::string_view request_path) const;
  std::expected<std::string, ShellError> decoded(const Page& page) const;
  bool empty() const noexcept { return pages_.empty(); }

 private:
  std::map<std::string, Page, std::less<>> pages_;
};

}  // namespace platform::shell
