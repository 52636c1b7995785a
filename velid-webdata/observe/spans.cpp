#include "velid-webdata/observe/spans.h"

#include "platform/log/log.h"

namespace velid_webdata_observe::spans {

namespace {

constexpr platform::log::Callsite kSite{"velid_webdata_observe::spans", platform::log::Level::info};

bool spans_enabled() {
  static platform::log::Interest interest;
  return interest.enabled(kSite);
}

}  // namespace

std::optional<std::string_view> Span::field(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

bool Span::record(std::string_view name, std::string value) {
  if (!enabled_) return false;
  for (auto& [key, held] : fields_) {
    if (key != name) continue;
    held = std::move(value);
    return true;
  }
  return false;
}

Span handler(std::string_view handler, std::string_view kind) {
  if (!spans_enabled()) return {};
  return Span("velid_webdata.handler",
              {{"handler", std::string(handler)}, {"kind", std::string(kind)}, {"outcome", {}}});
}

void record_outcome(Span& span, std::string_view outcome) { span.record("outcome", std::string(outcome)); }

Span execute_fragment(std::size_t fragment, const velid_webdata_ir::source::BackendId& backend) {
  if (!spans_enabled()) return {};
  return Span("velid_webdata.execute.fragment",
              {{"fragment", std::to_string(fragment)}, {"backend", velid_webdata_ir::source::to_string(backend)}});
}

}  // namespace velid_webdata_observe::spans
