// Tracing spans of the engine: the span around one run of a virtual source's
// handler ("velid_webdata.handler": `handler`, `kind`, `outcome`) and the
// span of one plan fragment's execution ("velid_webdata.execute.fragment":
// `fragment`, `backend`), both at info under "velid_webdata_observe::spans".
// A span is the engine's own record of its name and declared fields; one
// created while the log's filter leaves out info for that target is
// disabled, and recording into it changes nothing.
//
//   auto span = spans::handler("CaptureSources", "virtual_source");   // outcome declared, empty
//   spans::record_outcome(span, "ok");
//   span.field("outcome");                                           // "ok"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/ir/source.h"

namespace velid_webdata_observe::spans {

class Span {
 public:
  Span() = default;  // disabled
  Span(std::string_view name, std::vector<std::pair<std::string_view, std::string>> fields)
      : name_(name), fields_(std::move(fields)), enabled_(true) {}

  bool enabled() const { return enabled_; }
  std::string_view name() const { return name_; }
  // A declared field's value (empty until recorded); none when the span
  // does not declare it or is disabled.
  std::optional<std::string_view> field(std::string_view name) const;
  // Records a declared field of an enabled span; false otherwise.
  bool record(std::string_view name, std::string value);

 private:
  std::string_view name_;
  std::vector<std::pair<std::string_view, std::string>> fields_;
  bool enabled_ = false;
};

Span handler(std::string_view handler, std::string_view kind);
// Leaves a disabled span, or one without `outcome`, unchanged.
void record_outcome(Span& span, std::string_view outcome);
Span execute_fragment(std::size_t fragment, const velid_webdata_ir::source::BackendId& backend);

}  // namespace velid_webdata_observe::spans
