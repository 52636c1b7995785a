// The identifier order of contracts: names compare by the Unicode scalar
// values of their NFC forms, element by element, a proper prefix first. The
// names themselves are never changed; only the comparison normalises.
//
//   nfc_less("ab", "b") == true;
//   nfc_less("\u00e9", "e\u0301") == false;   // equal after NFC, either way
//   nfc_less("\U0001F600", "\uFFFD") == false;   // code points, not UTF-16 units
//
// Sorts that use this order are stable, so names equal after NFC keep the
// order they were given in. Text that is not UTF-8 has each invalid byte read
// as U+FFFD, the same on every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velid_transport_core::contract {

// The Unicode NFC form of `text`.
std::string normalize_identifier(std::string_view text);

// The scalar values of the NFC form of `text`.
std::vector<char32_t> nfc_codepoints(std::string_view text);

// Whether `a` sorts strictly before `b` in NFC order.
bool nfc_less(std::string_view a, std::string_view b);

// The NFC key of a name, computed once so a sort compares keys only. Keys
// compare as their UTF-8 bytes, which orders them as their code points.
std::string nfc_key(std::string_view text);

}  // namespace velid_transport_core::contract
