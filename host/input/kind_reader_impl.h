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
  if constexpr (std::is_same_v<K, ClientMessage::NativePresentReport>) {
    // The report's members stand directly beside "t".
    using Report = decltype(K::report);  // dependent, so only the receipts' file instantiates it
    auto report = strict_json::record::read_record<Report>(members);
    if (!report) return std::unexpected(std::move(report.error()));
    return ClientMessage(K{std::move(*report)});
  } else {
    auto kind = strict_json::record::read_record<K>(members);
    if (!kind) return std::unexpected(std::move(kind.error()));
    return ClientMessage(std::move(*kind));
  }
}

}  // namespace tavric_host::input::detail
