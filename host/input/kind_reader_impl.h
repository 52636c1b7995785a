// Internal: the definition of `read_kind`, included by the files that
// describe a family of kinds and instantiate their readers.
#pragma once

#include <type_traits>
#include <utility>

#include "host/input/kind_reader.h"
#include "strict-json/record.h"

namespace tavric_host::input::detail {

template <class K>
strict_json::Result<ClientMessage> read_kind(strict_json::BufferedValue members) {
  // Read straight into the message inside the result: no intermediate
  // record to move around.
  strict_json::Result<ClientMessage> result(std::in_place, K{});
  K& kind = *result->template get_if<K>();
  strict_json::Status st;
  if constexpr (std::is_same_v<K, ClientMessage::NativePresentReport>) {
    // The report's members stand directly beside "t".
    st = strict_json::record::read_record_into(members, kind.report);
  } else {
    st = strict_json::record::read_record_into(members, kind);
  }
  if (!st) result = std::unexpected(std::move(st.error()));
  return result;
}

}  // namespace tavric_host::input::detail
