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
