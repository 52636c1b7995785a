// Why a widening request cannot be built: the include plans' input faults.
#pragma once

#include <cstdint>
#include <string>

#include "velid-webdata/ir/shared_str.h"

namespace velid_webdata_rewrite::include {

struct WideningError {
  enum class Kind : std::uint8_t {
    NotAScan,
    ParentOrder,
    JoinWithoutKeys,
    UnsupportedJoinKind,
    MissingSource,
    SummaryWithoutKeys,
    // A summary whose shape cannot be built: a nested summary together with
    // joins or a filter, or joins together with a filter.
    SummaryShape,
  };
  Kind kind = Kind::NotAScan;
  std::uint32_t position = 0;  // ParentOrder, JoinWithoutKeys, UnsupportedJoinKind, SummaryWithoutKeys
  velid_webdata_ir::shared_str::SharedStr name;  // MissingSource: the column; SummaryShape: the detail text

  static WideningError of(Kind k, std::uint32_t n = 0) { return {k, n, {}}; }
  static WideningError missing_source(velid_webdata_ir::shared_str::SharedStr column) {
    return {Kind::MissingSource, 0, std::move(column)};
  }
  static WideningError summary_shape(const char* detail) { return {Kind::SummaryShape, 0, detail}; }

  // "join 0 names a parent that does not come before it", ...
  std::string message() const;
  friend bool operator==(const WideningError&, const WideningError&) = default;
};

}  // namespace velid_webdata_rewrite::include
