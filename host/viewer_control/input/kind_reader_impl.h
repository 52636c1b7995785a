// Internal: the definitions of `KindReader`, included by the files that
// describe a family of kinds and instantiate their readers.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "host/viewer_control/input/kind_reader.h"
#include "strict-json/direct.h"
#include "strict-json/record.h"

namespace tavric_host::input::detail {

// The record a kind's members are read into: the report's members stand
// directly beside "t".
template <class K>
auto& record_of(K& kind) {
  if constexpr (std::is_same_v<K, ClientMessage::NativePresentReport>) {
    return kind.report;
  } else {
    return kind;
  }
}

template <class K>
strict_json::Result<ClientMessage> KindReader<K>::read(strict_json::BufferedValue members) {
  // Read straight into the message inside the result: no intermediate
  // record to move around.
  strict_json::Result<ClientMessage> result(std::in_place, K{});
  K& kind = *result->template get_if<K>();
  if (strict_json::Status st = strict_json::record::read_record_into(members, record_of(kind)); !st) {
    result = std::unexpected(std::move(st.error()));
  }
  return result;
}

template <class K>
bool KindReader<K>::read_direct(strict_json::de::Reader& reader, strict_json::de::ObjectCursor& cursor,
                                strict_json::Document& doc, ClientMessage& out) {
  auto& record = record_of(out.value().template emplace<K>(K{}));
  using Record = std::remove_reference_t<decltype(record)>;
  std::uint64_t seen = 0;
  for (;;) {
    std::string_view key;
    switch (next_member(reader, cursor, key)) {
      case NextMember::Member: break;
      case NextMember::End: return static_cast<bool>(strict_json::record::check_required<Record>(seen));
      case NextMember::Fail: return false;
    }
    // A second tag is an error only the envelope reports.
    if (key.size() == 1 && key[0] == 't') return false;
    switch (strict_json::record::read_member_in_place(key, reader.input(), record, seen)) {
      case strict_json::record::Direct::Taken: continue;
      case strict_json::record::Direct::Failed: return false;
      case strict_json::record::Direct::Buffered: break;
    }
    doc.clear();
    auto value = reader.read_buffered(doc);
    if (!value) return false;
    if (!strict_json::record::read_member(key, doc.at(*value), record, seen)) return false;
  }
}

}  // namespace tavric_host::input::detail

// The names every family's record descriptions use.
namespace strict_json::record {
using tavric_host::input::ClientMessage;
using tavric_host::input::PointerPosition;
using tavric_host::input::RecoveryReference;
using tavric_host::input::SupportVideoTransport;
using tavric_host::input::TouchPoint;
using tavric_host::input::WindowsSignInAction;
namespace dc_outage = tavric_host::dc_outage;
namespace dictation = tavric_host::dictation;
namespace native_present = tavric_host::native_present;
}  // namespace strict_json::record
