#include "host/viewer_control/input/decode.h"

#include <array>
#include <utility>

#include "host/viewer_control/input/kind_reader.h"
#include "strict-json/read.h"
#include "strict-json/record.h"
#include "strict-json/unexpected.h"

namespace tavric_host::input {

using strict_json::BufferedValue;
using strict_json::Document;
using strict_json::Error;
using strict_json::Result;
using strict_json::Status;
using strict_json::ValueKind;
using strict_json::error::ErrorCode;

namespace {

// ---- tag table: by length, then a comparison against the few tags of that length

constexpr std::size_t max_tag_length = 32;

struct TagTable {
  // Tag indexes ordered by length; `first[n]` .. `first[n + 1]` have length n.
  std::array<std::uint8_t, ClientMessage::kind_count - 1> by_length{};
  std::array<std::uint8_t, max_tag_length + 2> first{};
};

constexpr TagTable make_tag_table() {
  TagTable t;
  std::size_t at = 0;
  for (std::size_t len = 0; len <= max_tag_length; ++len) {
    t.first[len] = static_cast<std::uint8_t>(at);
    for (std::size_t i = 0; i < client_message_tags.size(); ++i) {
      if (client_message_tags[i].size() == len) t.by_length[at++] = static_cast<std::uint8_t>(i);
    }
  }
  t.first[max_tag_length + 1] = static_cast<std::uint8_t>(at);
  return t;
}

constexpr TagTable tag_table = make_tag_table();
static_assert(tag_table.first[max_tag_length + 1] == client_message_tags.size(), "a tag is longer than the table");

// ---- dispatch ----------------------------------------------------------------

using KindReader = Result<ClientMessage> (*)(BufferedValue);

// Unit kinds and `Unknown`: an object's members are dropped unread; an array
// must hold nothing after the tag.
template <class K>
Result<ClientMessage> read_unit_kind(BufferedValue members) {
  if (members.kind() == ValueKind::Array && members.size() != 0) {
    return std::unexpected(strict_json::record::long_array(members.size(), 0));
  }
  return ClientMessage(K{});
}

// The one-pass form of a unit kind: the members are checked and dropped.
template <class K>
bool read_unit_kind_direct(strict_json::de::Reader& reader, strict_json::de::ObjectCursor& cursor, Document& doc,
                           ClientMessage& out) {
  out.value().template emplace<K>(K{});
  for (;;) {
    std::string_view key;
    switch (detail::next_member(reader, cursor, key)) {
      case detail::NextMember::Member: break;
      case detail::NextMember::End: return true;
      case detail::NextMember::Fail: return false;
    }
    if (key.size() == 1 && key[0] == 't') return false;  // a second tag
    doc.clear();
    if (!reader.read_buffered(doc)) return false;
  }
}

using DirectReader = bool (*)(strict_json::de::Reader&, strict_json::de::ObjectCursor&, Document&, ClientMessage&);

struct Readers {
  KindReader buffered;
  DirectReader direct;
};

template <std::size_t I>
constexpr Readers readers_for() {
  using K = std::variant_alternative_t<I, ClientMessage::Variant>;
  if constexpr (std::is_empty_v<K>) {
    return {&read_unit_kind<K>, &read_unit_kind_direct<K>};
  } else {
    return {&detail::KindReader<K>::read, &detail::KindReader<K>::read_direct};
  }
}

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {readers_for<I>().buffered...};
}

template <std::size_t... I>
constexpr std::array<DirectReader, sizeof...(I)> make_direct_readers(std::index_sequence<I...>) {
  return {readers_for<I>().direct...};
}

constexpr auto kind_readers = make_readers(std::make_index_sequence<ClientMessage::kind_count>{});
constexpr auto direct_readers = make_direct_readers(std::make_index_sequence<ClientMessage::kind_count>{});

constexpr std::string_view envelope_expected = "internally tagged enum ClientMessage";

// The object form: members other than "t" are buffered, in input order, as
// the root object of `doc`.
Status read_object_form(strict_json::de::Reader& reader, Document& doc, std::size_t& tag) {
  doc.push_container(ValueKind::Object);
  std::size_t count = 0;
  bool have_tag = false;
  strict_json::de::ObjectCursor cursor;
  strict_json::read::SliceRead& in = reader.input();
  const char* const data = in.input().data();
  const std::size_t n = in.input().size();
  for (;;) {
    // Compact text first: the key's quotation mark right here (after the
    // comma for a later member), a key without escapes and the colon right
    // after it. The index stays in a register over these steps; anything
    // else (whitespace, escapes, the end, an error) is left to the general
    // steps below from the same place, which decide exactly as before.
    if (const std::size_t i = in.index(), quote = cursor.first ? i : i + 1;
        quote < n && data[quote] == '"' && (cursor.first || data[i] == ',')) {
      const std::size_t key_start = quote + 1;
      const std::size_t key_end = in.scan_plain_ascii(key_start);
      if (key_end + 1 < n && data[key_end] == '"' && data[key_end + 1] == ':') {
        cursor.first = false;
        in.skip_to(key_end + 1);  // after the key, as the general steps leave it
        if (key_end - key_start == 1 && data[key_start] == 't') {
          if (have_tag) return std::unexpected(Error::duplicate_field("t"));
          in.discard();  // the colon
          auto index = read_message_tag(reader);
          if (!index) return std::unexpected(std::move(index.error()));
          tag = *index;
          have_tag = true;
          continue;
        }
        doc.push_string(false, key_start, key_end - key_start);
        in.discard();  // the colon
        if (auto value = reader.read_buffered(doc); !value) return std::unexpected(std::move(value.error()));
        ++count;
        continue;
      }
    }
    auto more = reader.has_next_key(cursor);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    reader.input().discard();  // the key's quotation mark
    auto key = reader.input().parse_str(doc.arena());
    if (!key) return std::unexpected(std::move(key.error()));
    std::string_view key_text = reader.input().text(*key, doc.arena());
    if (key_text.size() == 1 && key_text[0] == 't') {
      // A second "t" fails before its colon or value is read.
      if (have_tag) return std::unexpected(Error::duplicate_field("t"));
      if (auto st = reader.expect_colon(); !st) return st;
      auto index = read_message_tag(reader);
      if (!index) return std::unexpected(std::move(index.error()));
      tag = *index;
      have_tag = true;
      continue;
    }
    doc.push_string(!key->borrowed, key->offset, key->length);
    if (auto st = reader.expect_colon(); !st) return st;
    if (auto value = reader.read_buffered(doc); !value) return std::unexpected(std::move(value.error()));
    ++count;
  }
  if (!have_tag) return std::unexpected(Error::missing_field("t"));
  doc.close(0, count);
  return {};
}

// The positional form: the tag, then the kind's members by position.
Status read_array_form(strict_json::de::Reader& reader, Document& doc, std::size_t& tag) {
  doc.push_container(ValueKind::Array);
  strict_json::de::ArrayCursor cursor;
  auto first = reader.has_next_element(cursor);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::unexpected(Error::missing_field("t"));
  auto index = read_message_tag(reader);
  if (!index) return std::unexpected(std::move(index.error()));
  tag = *index;
  std::size_t count = 0;
  for (;;) {
    auto more = reader.has_next_element(cursor);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto value = reader.read_buffered(doc); !value) return std::unexpected(std::move(value.error()));
    ++count;
  }
  doc.close(0, count);
  return {};
}

}  // namespace

std::size_t match_tag(std::string_view text) {
  if (text.size() > max_tag_length) return ClientMessage::unknown_index;
  for (std::size_t k = tag_table.first[text.size()]; k < tag_table.first[text.size() + 1]; ++k) {
    std::size_t index = tag_table.by_length[k];
    // Same length already: the first byte sorts out most candidates.
    const std::string_view tag = client_message_tags[index];
    if (tag[0] == text[0] && strict_json::record::same_name(tag, text)) {
      return index;
    }
  }
  return ClientMessage::unknown_index;
}

Result<std::size_t> read_message_tag(strict_json::de::Reader& reader) {
  int c = reader.skip_whitespace();
  if (c == -1) return std::unexpected(reader.peek_error(ErrorCode::EndInValue));
  if (c != '"') return std::unexpected(reader.peek_invalid_type("variant identifier"));
  reader.input().discard();
  reader.scratch().clear();
  auto text = reader.input().parse_str(reader.scratch());
  if (!text) return std::unexpected(std::move(text.error()));
  return match_tag(reader.input().text(*text, reader.scratch()));
}

detail::NextMember detail::next_member_general(strict_json::de::Reader& reader, strict_json::de::ObjectCursor& cursor,
                                               std::string_view& key) {
  auto more = reader.has_next_key(cursor);
  if (!more) return NextMember::Fail;
  if (!*more) return NextMember::End;
  strict_json::read::SliceRead& in = reader.input();
  in.discard();  // the key's quotation mark
  reader.scratch().clear();
  auto text = in.parse_str(reader.scratch());
  if (!text) return NextMember::Fail;
  key = in.text(*text, reader.scratch());
  if (!reader.expect_colon()) return NextMember::Fail;
  return NextMember::Member;
}

// Only when every step succeeds is the message taken; on any doubt the
// buffered decode reads the text again from its start and decides.
bool detail::decode_direct(std::string_view json, ClientMessage& out) {
  if (json.empty() || json[0] != '{') return false;
  strict_json::de::Reader reader(json);
  // Nested values count the object's own level, as in the buffered path.
  if (!reader.enter()) return false;
  reader.input().discard();
  strict_json::de::ObjectCursor cursor;
  std::string_view key;
  if (detail::next_member(reader, cursor, key) != detail::NextMember::Member) return false;
  if (key.size() != 1 || key[0] != 't') return false;
  auto tag = read_message_tag(reader);
  if (!tag) return false;
  Document doc(json);
  if (!direct_readers[*tag](reader, cursor, doc, out)) return false;
  reader.leave();
  return reader.end_map() && reader.finish();
}

Result<ClientMessage> decode_client_message(std::string_view json) {
  Result<ClientMessage> result(std::in_place, ClientMessage::Unknown{});
  if (!detail::decode_direct(json, *result)) result = strict_json::de::from_trait<ClientMessage>(json);
  return result;
}

}  // namespace tavric_host::input

namespace strict_json::de {

using tavric_host::input::ClientMessage;

Result<ClientMessage> Deserialize<ClientMessage>::read(Reader& reader) {
  Document doc(reader.input().input());
  int c = reader.skip_whitespace();
  switch (c) {
    case -1: return std::unexpected(reader.peek_error(error::ErrorCode::EndInValue));
    case '{':
    case '[': {
      if (auto st = reader.enter(); !st) return std::unexpected(std::move(st.error()));
      reader.input().discard();
      std::size_t tag = ClientMessage::unknown_index;
      Status body = c == '{' ? tavric_host::input::read_object_form(reader, doc, tag)
                             : tavric_host::input::read_array_form(reader, doc, tag);
      reader.leave();
      // The closing bracket is attempted even after a failure; the first
      // error wins, and a positionless one gets the position reached.
      Status close = c == '{' ? reader.end_map() : reader.end_seq();
      if (!body) return std::unexpected(reader.fix_position(std::move(body.error())));
      if (!close) return std::unexpected(reader.fix_position(std::move(close.error())));
      // Record errors carry no position: the text has been read completely.
      return tavric_host::input::kind_readers[tag](doc.root());
    }
    case '"':
    case '-':
    case 't':
    case 'f':
    case 'n':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto value = reader.read_buffered(doc);
      if (!value) return std::unexpected(std::move(value.error()));
      return std::unexpected(reader.fix_position(
          Error::invalid_type(unexpected::describe(doc.at(*value)), tavric_host::input::envelope_expected)));
    }
    default: return std::unexpected(reader.peek_error(error::ErrorCode::ValueExpected));
  }
}

}  // namespace strict_json::de
