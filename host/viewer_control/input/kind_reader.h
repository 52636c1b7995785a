// Internal to the message decoder: the per-kind record readers that the
// envelope dispatches to, and shared readers of enumerated members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "host/viewer_control/input/client_message.h"
#include "strict-json/de.h"
#include "strict-json/error.h"
#include "strict-json/value.h"

namespace tavric_host::input::detail {

// The readers of kind K, instantiated in the file of K's family.
template <class K>
struct KindReader {
  // Reads the rest of a message (an object without "t", or the positional
  // values after the tag) as kind K.
  static strict_json::Result<ClientMessage> read(strict_json::BufferedValue members);

  // The one-pass form: reads the members after "t" of the object `reader`
  // is in straight into `out`, stopping before the closing brace. `doc` holds
  // one member's value at a time. False declines: the text may still be
  // valid, and only the buffered path says what it holds (or what is wrong
  // with it); `out` and the reader are then of no further use. True means
  // the buffered path would give the same message.
  static bool read_direct(strict_json::de::Reader& reader, strict_json::de::ObjectCursor& cursor,
                          strict_json::Document& doc, ClientMessage& out);
};

// A member naming one of a fixed list of alternatives, written either as the
// name or as an object with that name as its single member, whose value is
// null or an empty object. Gives the name's position in `names`.
strict_json::Result<std::size_t> read_unit_variant(strict_json::BufferedValue value,
                                                   std::initializer_list<std::string_view> names);

// The common case in one pass: an object whose first member is "t", each
// later member read straight into the kind's record, no tree of the whole
// message built. False declines (another form, or anything wrong); true
// means the buffered decode gives the same message.
bool decode_direct(std::string_view json, ClientMessage& out);

enum class NextMember : std::uint8_t { Member, End, Fail };

// `next_member` by the reader's general steps.
NextMember next_member_general(strict_json::de::Reader& reader, strict_json::de::ObjectCursor& cursor,
                               std::string_view& key);

// Steps to the next member of the object `reader` is in: gives its key
// (a view of the input, or of the reader's scratch when it holds escapes)
// with the colon consumed, End before the closing brace, or Fail on any
// error (the error itself is not kept). Compact text takes one step: the
// key's quotation mark right here (after the comma for a later member), a
// key of plain ASCII (no escapes), the colon right after it; anything else takes the
// reader's general steps from the same place.
[[gnu::always_inline]] inline NextMember next_member(strict_json::de::Reader& reader,
                                                     strict_json::de::ObjectCursor& cursor, std::string_view& key) {
  strict_json::read::SliceRead& in = reader.input();
  const char* const data = in.input().data();
  const std::size_t n = in.input().size();
  if (const std::size_t i = in.index(), quote = cursor.first ? i : i + 1;
      quote < n && data[quote] == '"' && (cursor.first || data[i] == ',')) {
    const std::size_t key_start = quote + 1;
    // Member names are a few bytes: a byte loop beats the word-wide scan.
    std::size_t key_end = key_start;
    while (key_end < n) {
      const auto c = static_cast<unsigned char>(data[key_end]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++key_end;
    }
    if (key_end + 1 < n && data[key_end] == '"' && data[key_end + 1] == ':') {
      cursor.first = false;
      in.skip_to(key_end + 2);
      key = std::string_view(data + key_start, key_end - key_start);
      return NextMember::Member;
    }
  }
  if (in.index() < n && data[in.index()] == '}') return NextMember::End;
  return next_member_general(reader, cursor, key);
}

}  // namespace tavric_host::input::detail
