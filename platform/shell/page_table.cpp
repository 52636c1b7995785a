/*
 * Keeps compressed pages in a map and turns a request path into a stored page, then a stored page
 * into text. Adding and resolving go through the same trimming, so a stored path and a request
 * that differ only in outer slashes or a query meet at one key. Lookup hands out a pointer into
 * the map, and each decode decompresses afresh without caching.
 */
#include "platform/shell/page_table.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace platform::shell {

namespace {

// The query is cut before the slashes, so "/settings/?tab=1" loses its last slash too and becomes
// "settings". The result points into the caller's text.
std::string_view trimmed(std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

void PageTable::add(std::string_view path, std::string content_type, std::string brotli) {
  std::string key(trimmed(path));
  // Adding the same trimmed path again replaces the page in place, so a pointer from an earlier
  // resolve then sees the new content.
  pages_.insert_or_assign(key, Page{key, std::move(content_type), std::move(brotli)});
}

const Page* PageTable::resolve(std::string_view request_path) const {
  const std::string path(trimmed(request_path));
  const std::array<std::string, 4> candidates = {
      path, path + ".html", path.empty() ? std::string("index.html") : path + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    // An empty request skips its first candidate, then misses on ".html" and reaches "index.html".
    if (candidate.empty()) continue;
    if (auto it = pages_.find(candidate); it != pages_.end()) return &it->second;
  }
  return nullptr;
}

std::expected<std::string, ShellError> PageTable::decoded(const Page& page) const {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(ShellError{"The page decoder could not be created."});
  std::string out;
  std::array<std::uint8_t, 16384> chunk{};
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(page.brotli.data());
  std::size_t avail_in = page.brotli.size();
  // The decoder advances next_in and avail_in itself, so input carries over between passes while
  // each pass refills the 16 KiB chunk from its start.
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    // Checked after each chunk, so the output overshoots the limit by at most one chunk before it
    // is refused.
    if (out.size() > kMaxDecodedBytes)
      return std::unexpected(ShellError{"The page " + page.path + " is larger than the shell serves."});
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::unexpected(ShellError{"The page " + page.path + " has bytes after its end."});
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered on the first pass, so a wish for more means the stream is
    // truncated.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return std::unexpected(ShellError{"The page " + page.path + " is cut short."});
    return std::unexpected(ShellError{"The page " + page.path + " is not valid Brotli data."});
  }
}

}  // namespace platform::shell
