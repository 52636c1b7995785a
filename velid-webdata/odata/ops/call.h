// Operation path segments: "Velid.Data.V1.DeletePreview()", "Shop.Reorder(Qty=2)".
// `split_call` cuts a segment into namespace, name and argument text;
// `resolve` finds the operation of a set it calls. The engine's own
// operations are called through the service namespace ("VelidData" or
// "Velid.Data.V1"); every other operation through any other namespace.
//
//   auto r = ops::resolve(catalog, *catalog.set("Items"), "Shop.Reorder(Qty=2)", true);
//   // r->op.name == "Reorder", *r->args == "Qty=2"
//
// Also the refusals every operation call shares, and the splitting of a
// call's argument text into (name, value) pairs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/catalog/ops.h"
#include "velid-webdata/catalog/service_catalog.h"
#include "velid-webdata/odata/engine/request.h"
#include "velid-webdata/odata/engine/streaming.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::ops {

// A qualified call: "A.B.Fn(x=1)" is namespace "A.B", name "Fn", args "x=1".
struct SplitCall {
  std::string ns;
  std::string name;
  std::optional<std::string> args;  // none without parentheses
  friend bool operator==(const SplitCall&, const SplitCall&) = default;
};

// The callee must be `ns.name`, every dot-separated part non-empty and made
// of letters, digits (Unicode included) or `_`; a "(" needs its ")" last.
std::optional<SplitCall> split_call(std::string_view segment);

// The operation a (percent-decoded) segment calls, with its argument text.
struct Resolved {
  velid_webdata_catalog::ops::Op op;
  std::optional<std::string> args;
};

// The service namespaces through which the engine's own operations are called.
bool service_namespace(std::string_view ns);

// The first operation of the set with that name, bound as asked (`entity`:
// after one entity rather than the collection) and in the namespace kind
// the call uses; none when nothing matches.
std::optional<Resolved> resolve(const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog,
                                const velid_webdata_catalog::entity_set::EntitySet& set, std::string_view segment,
                                bool entity);

// 405 for calling a function with another method than GET, or an action
// with another than POST; the Allow header names the right one.
error::ODataError wrong_method(const velid_webdata_catalog::ops::Op& op);

// A whole response as a stream of one chunk.
engine::streaming::StreamingResponse into_streaming(engine::request::Response response);

// "a=1,b='x,y'" as ("a", "1"), ("b", "'x,y'"): split at top-level commas
// (outside quotes and brackets), each piece at its first "=", names and
// values trimmed. An empty or blank text holds no pairs; a piece without a
// name or "=" is refused.
std::expected<std::vector<std::pair<std::string, std::string>>, error::ODataError> split_args(std::string_view text);

}  // namespace velid_webdata_odata::ops
