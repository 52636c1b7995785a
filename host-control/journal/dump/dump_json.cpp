// The dump document's JSON form: its members in the document's order, from
// the field tables (internal/dump_fields.h), with the fixed "model" after
// "as_of" and the effects, which the document pairs with their ages,
// between the streams and the sources.
#include <string>
#include <utility>

#include "host-control/journal/dump/dump.h"
#include "host-control/journal/dump/internal/dump_fields.h"

namespace tavric_host_control::journal::dump {

namespace internal {

namespace {

// A clock reading, or the poisoned clock's mark.
constexpr auto kAt = debug::table("At", journal::internal::itself<ids::Timestamp>("at"));
constexpr auto kClockPoisoned = debug::table("ClockPoisoned");

}  // namespace

void dump_observed(Writer& out, const std::optional<ids::Timestamp>& observed) {
  if (observed) {
    journal::internal::write_arm(out, kAt, *observed);
  } else {
    journal::internal::write_arm(out, kClockPoisoned, observed);
  }
}

}  // namespace internal

namespace {

void write_capture_model(internal::Writer& out, const DumpDocument& /*document*/) { out.string(kCaptureModel); }

// The capture's model, a fixed member of the document beside its table's.
constexpr auto kModel = debug::table("DumpDocument", journal::internal::whole("model", &write_capture_model));

}  // namespace

std::string to_json(const DumpDocument& d) {
  using journal::internal::field_index;
  using journal::internal::write_members;
  constexpr auto kSections = field_index<DumpDocument>("sections");
  constexpr auto kEffects = field_index<DumpDocument>("effects");
  constexpr auto kSources = field_index<Sections>("sources");
  internal::Writer out;
  out.begin_object();
  write_members<0, 1>(out, d);
  journal::internal::write_form_members<0, 1>(out, kModel, d);
  write_members<1, kSections>(out, d);
  write_members<0, kSources>(out, d.sections);
  write_members<kEffects, kEffects + 1>(out, d);
  write_members<kSources, debug::field_count<Sections>()>(out, d.sections);
  out.end_object();
  return std::move(out).take();
}

}  // namespace tavric_host_control::journal::dump
