/*
 * Checks the page table through its public calls: which stored page each request form reaches,
 * when nothing can be served, and how intact and damaged Brotli data decode. The pages are
 * compressed in the test itself, so the decoder is fed real streams.
 */
#include "platform/shell/page_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace platform::shell {
namespace {

// The buffer starts at the encoder's worst-case size; `size` goes in as that capacity and comes
// back as the bytes written, to which the buffer is then cut.
std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

PageTable table() {
  PageTable pages;
  // "docs" is stored without an extension so that the first candidate, the exact path, can be
  // matched on its own.
  for (const char* path : {"index.html", "host.html", "settings/index.html", "app.js", "docs"})
    pages.add(path, "text/html", brotli(std::string("page ") + path));
  return pages;
}

TEST(PageTable, ResolvesPathThenHtmlThenFolderIndexThenIndex) {
  const PageTable pages = table();
  const struct {
    const char* request;
    const char* served;
  } cases[] = {
      {"host", "host.html"},
      {"/host", "host.html"},
      {"host.html", "host.html"},
      {"", "index.html"},
      {"/", "index.html"},
      {"unknown", "index.html"},
      {"settings", "settings/index.html"},
      {"settings/", "settings/index.html"},
      {"app.js?v=3#top", "app.js"},
      {"docs", "docs"},  // the exact path wins over docs.html and docs/index.html
      {"host/..", "index.html"},
  };
  // Dot segments are not interpreted: "host/.." matches no key, nor do the two names built from
  // it, so it ends at the index.
  for (const auto& c : cases) {
    const Page* page = pages.resolve(c.request);
    // Must be the fatal form, as the next line dereferences the pointer.
    ASSERT_NE(page, nullptr) << c.request;
    EXPECT_EQ(page->path, c.served) << c.request;
  }
}

// With no index the last candidate misses as well, so an unknown path gives null while "host"
// still finds "host.html".
TEST(PageTable, NothingToServeWithoutAnIndex) {
  PageTable pages;
  pages.add("host.html", "text/html", brotli("x"));
  EXPECT_EQ(pages.resolve("elsewhere"), nullptr);
  EXPECT_NE(pages.resolve("host"), nullptr);
}

TEST(PageTable, DecodesStoredBrotliAndRefusesDamagedBytes) {
  // 200,000 bytes need at least 13 chunks of 16,384, so this drives the decoder's loop through its
  // "needs more output" branch.
  const std::string text(200'000, 'a');
  PageTable pages;
  pages.add("index.html", "text/html", brotli(text));
  auto decoded = pages.decoded(*pages.resolve(""));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, text);

  const std::string whole = brotli("<html>hello</html>");
  // One case for each way a stream can be refused: it ends early, it is followed by more bytes, or
  // it does not parse at all.
  const struct {
    std::string bytes;
    const char* error;
  } bad[] = {
      {whole.substr(0, whole.size() - 2), "The page index.html is cut short."},
      {whole + "junk", "The page index.html has bytes after its end."},
      {"not brotli at all, plainly", "The page index.html is not valid Brotli data."},
  };
  for (const auto& b : bad) {
    PageTable damaged;
    damaged.add("index.html", "text/html", b.bytes);
    auto result = damaged.decoded(*damaged.resolve(""));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, b.error);
  }
}

}  // namespace
}  // namespace platform::shell
