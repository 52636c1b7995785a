/*
 * Brings text to NFC through ICU and compares names by that form. normalize_identifier does the
 * conversion, from UTF-8 to UTF-16 and back, and the other public functions build on it. They
 * share one normaliser, fetched on first use.
 */
#include "velid-transport-core/contract/nfc.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace velid_transport_core::contract {

namespace {

const icu::Normalizer2& nfc() {
  // Initialised once, even with concurrent first calls; ICU owns the object, so it is never
  // deleted.
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) std::abort();  // ICU's data is part of the library
    return n;
  }();
  return *instance;
}

}  // namespace

std::string normalize_identifier(std::string_view text) {
  // ASCII is its own NFC form: no trip through UTF-16.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::string(text);
  // ICU reads ill-formed UTF-8 as U+FFFD per maximal subpart, deterministically.
  const icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = nfc().normalize(in, status);
  // If normalising fails, the text goes on unnormalised, since callers get no error.
  if (U_FAILURE(status)) out = in;
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::vector<char32_t> nfc_codepoints(std::string_view text) {
  const std::string norm = normalize_identifier(text);
  std::vector<char32_t> out;
  // A code point takes at least one byte, so this capacity suffices.
  out.reserve(norm.size());
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(norm.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(norm.data());
  while (i < n) {
    UChar32 c = 0;
    // The macro advances i past the sequence and gives a negative value for ill-formed input.
    U8_NEXT(s, i, n, c);
    out.push_back(static_cast<char32_t>(c < 0 ? 0xFFFD : c));
  }
  return out;
}

std::string nfc_key(std::string_view text) { return normalize_identifier(text); }

bool nfc_less(std::string_view a, std::string_view b) { return nfc_key(a) < nfc_key(b); }

}  // namespace velid_transport_core::contract
