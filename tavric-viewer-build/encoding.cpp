/*
 * Answers whether an Accept-Encoding value lets a response be sent as brotli, and compresses whole
 * buffers. accepts_br splits the value at commas, lowercases each coding name and leaves the
 * weight of a "br" or "*" item to item_accepted. brotli_encode is independent of that: it runs one
 * encoder over one complete input and returns the finished stream. No state survives a call.
 */
#include "tavric-viewer-build/encoding.h"

#include <brotli/encode.h>

#include <charconv>
#include <memory>
#include <vector>

#include "platform/runtime/panic.h"

namespace tavric_viewer_build::encoding {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first q parameter settles the item and other parameters are skipped. The name must touch its
// '=', so "q =0" is not a weight and the item stays accepted.
bool item_accepted(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view piece = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (piece.starts_with("q=") || piece.starts_with("Q=")) {
      std::string_view num = trim(piece.substr(2));
      // std::from_chars takes no leading plus sign, so "+0.5" would otherwise count as unparsable.
      if (num.starts_with('+')) num.remove_prefix(1);
      float q = 0;
      const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), q);
      if (ec != std::errc() || end != num.data() + num.size() || num.empty()) return true;
      return q > 0;  // NaN is not above 0
    }
  }
  return true;
}

}  // namespace

bool accepts_br(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return false;
  std::string_view rest = *accept_encoding;
  bool answer = false;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto semi = item.find(';');
    std::string coding(trim(item.substr(0, semi)));
    for (char& ch : coding) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (!coding.empty()) {
      const std::string_view params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
      // A named "br" returns at once, overriding any star seen earlier: "*;q=0, br" is true.
      if (coding == "br") return item_accepted(params);
      if (coding == "*") answer = item_accepted(params);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return answer;
}

std::string brotli_encode(std::string_view bytes) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  platform::runtime::assert_that(enc != nullptr, "brotli encoder could not be created");
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, 11);
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, 22);
  std::string out;
  out.reserve(bytes.size() / 3 + 64);
  std::vector<std::uint8_t> buf(65'536);
  std::size_t avail_in = bytes.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // All input is present from the start, so every pass asks for FINISH and drains at most 64 KiB.
  // The loop ends on the encoder's own state, not on avail_in, because output can remain after the
  // input is consumed.
  for (;;) {
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    const bool ok = BrotliEncoderCompressStream(enc.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                                &next_out, nullptr) == BROTLI_TRUE;
    platform::runtime::assert_that(ok, "brotli compression into memory failed");
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    if (BrotliEncoderIsFinished(enc.get()) == BROTLI_TRUE) break;
  }
  return out;
}

}  // namespace tavric_viewer_build::encoding
