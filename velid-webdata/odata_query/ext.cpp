#include "velid-webdata/odata_query/ext.h"

#include <string>
#include <string_view>

namespace velid_webdata_odata_query::ext {
namespace {

constexpr std::string_view kMarkerPrefix = "\x01velid:";
constexpr std::string_view kMarkerMode = "ci";

std::string marker_name() {
  std::string name(kMarkerPrefix);
  name += kMarkerMode;
  return name;
}

}  // namespace

namespace collation = velid_webdata_ir::collation;

collation::Collation Wanted::marker() {
  return collation::named(velid_webdata_ir::shared_str::SharedStr(marker_name()), collation::CaseMode::Sensitive);
}

bool Wanted::of(const collation::Collation& c) {
  return c.kind == collation::Collation::Kind::Named && c.name.view() == marker_name();
}

}  // namespace velid_webdata_odata_query::ext
