// The request's `Prefer` header: the service's own preferences read into one
// record (malformed values refused with 400 "InvalidRequest" at "Prefer"),
// and whether "odata.include-annotations" can be echoed in
// `Preference-Applied` (only when it asks for every annotation this service
// writes).
//
//   auto p = prefer::parse("velid.timezone=\"Europe/London\", velid.max-affected=5");
//   p->timezone;                                          // "Europe/London"
//   prefer::include_annotations_applied("odata.include-annotations=*");
//   // "odata.include-annotations=\"*\""
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::prefer {

enum class CacheSyncStrategy : std::uint8_t { None, Refetch, RequestValuesPlusSequences, ResponseValues };

struct Preferences {
  std::optional<std::uint64_t> max_affected;
  std::optional<std::string> timezone;  // as received, quotes stripped
  std::optional<CacheSyncStrategy> cache_sync;
};

// A preference of the header: absent, present without a value, or present
// with one (a slice of the header).
struct Found {
  bool present = false;
  std::optional<std::string_view> value;
};

std::expected<Preferences, error::ODataError> parse(std::optional<std::string_view> header);
Found find(std::string_view header, std::string_view name);
std::optional<std::string> include_annotations_applied(std::optional<std::string_view> header);

}  // namespace velid_webdata_odata::prefer
