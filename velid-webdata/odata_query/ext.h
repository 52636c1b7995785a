// The system's extension functions. So far: the collation marker that the
// case-insensitive extension calls leave on their nodes. It stands for "the
// collation declared for the property, made case-insensitive" and is resolved
// by the lowering once the property is known.
#pragma once

#include "velid-webdata/ir/collation.h"

namespace velid_webdata_odata_query::ext {

struct Wanted {
  // A named collation "\x01velid:ci", case mode sensitive. The leading 0x01
  // byte keeps it apart from every collation name a catalog can declare.
  static velid_webdata_ir::collation::Collation marker();
  static bool of(const velid_webdata_ir::collation::Collation& c);
};

}  // namespace velid_webdata_odata_query::ext
