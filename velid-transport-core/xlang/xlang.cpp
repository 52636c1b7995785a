#include "velid-transport-core/xlang/xlang.h"

namespace velid_transport_core::xlang {

platform::serial::Limits framework_limits() {
  platform::serial::Limits l;
  l.max_graph_memory_bytes = 134'217'728;  // 128 MiB of declared lists and held values per read
  l.max_unbacked_container_items = 8192;   // list elements not backed by remaining bytes
  l.max_fields_per_type = 512;
  l.max_type_defs_per_message = 4096;
  l.max_type_nesting = 10;  // generic arguments inside generic arguments of one declared field type
  l.max_generics = 3;       // a map's key and value, and one more
  l.max_depth = 5;          // nesting of structs and dynamically typed values
  return l;
}

platform::serial::Registry new_xser() { return platform::serial::Registry(framework_limits()); }

}  // namespace velid_transport_core::xlang
