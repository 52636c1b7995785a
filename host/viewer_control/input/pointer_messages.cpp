// Pointer, keyboard, text and touch input messages.
#include <string_view>
#include <tuple>

#include "host/viewer_control/input/kind_reader_impl.h"
#include "strict-json/record.h"
#include "strict-json/unexpected.h"

namespace strict_json::record {

template <>
struct Record<PointerPosition> {
  static constexpr std::string_view expected = "struct PointerPosition";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field<&PointerPosition::x>("x", Presence::required), field<&PointerPosition::y>("y", Presence::required),
      field<&PointerPosition::w>("w", Presence::required), field<&PointerPosition::h>("h", Presence::required));
};

template <>
struct Record<TouchPoint> {
  static constexpr std::string_view expected = "struct TouchPoint";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&TouchPoint::id>("id", Presence::required), field<&TouchPoint::s>("s", Presence::required),
                      field<&TouchPoint::x>("x", Presence::required), field<&TouchPoint::y>("y", Presence::required));
};

template <>
struct Record<ClientMessage::PointerMove> {
  static constexpr std::string_view expected = "struct variant ClientMessage::PointerMove";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::PointerMove::x>("x", Presence::required),
                                                 field<&ClientMessage::PointerMove::y>("y", Presence::required),
                                                 field<&ClientMessage::PointerMove::w>("w", Presence::required),
                                                 field<&ClientMessage::PointerMove::h>("h", Presence::required),
                                                 field<&ClientMessage::PointerMove::sid>("sid", Presence::defaulted));
};

template <>
struct Record<ClientMessage::PointerMoveRel> {
  static constexpr std::string_view expected = "struct variant ClientMessage::PointerMoveRel";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::PointerMoveRel::dx>("dx", Presence::required),
                      field<&ClientMessage::PointerMoveRel::dy>("dy", Presence::required),
                      field<&ClientMessage::PointerMoveRel::sid>("sid", Presence::defaulted));
};

template <>
struct Record<ClientMessage::PointerButton> {
  static constexpr std::string_view expected = "struct variant ClientMessage::PointerButton";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::PointerButton::b>("b", Presence::required),
                                                 field<&ClientMessage::PointerButton::s>("s", Presence::required),
                                                 field<&ClientMessage::PointerButton::sid>("sid", Presence::defaulted));
};

template <>
struct Record<ClientMessage::PointerClick> {
  static constexpr std::string_view expected = "struct variant ClientMessage::PointerClick";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::PointerClick::b>("b", Presence::defaulted),
                                                 field<&ClientMessage::PointerClick::n>("n", Presence::defaulted),
                                                 field<&ClientMessage::PointerClick::x>("x", Presence::required),
                                                 field<&ClientMessage::PointerClick::y>("y", Presence::required),
                                                 field<&ClientMessage::PointerClick::w>("w", Presence::required),
                                                 field<&ClientMessage::PointerClick::h>("h", Presence::required),
                                                 field<&ClientMessage::PointerClick::sid>("sid", Presence::defaulted));
};

template <>
struct Record<ClientMessage::PointerAxis> {
  static constexpr std::string_view expected = "struct variant ClientMessage::PointerAxis";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::PointerAxis::axis>("axis", Presence::required),
                                                 field<&ClientMessage::PointerAxis::v>("v", Presence::required),
                                                 field<&ClientMessage::PointerAxis::sid>("sid", Presence::defaulted),
                                                 field<&ClientMessage::PointerAxis::at>("at", Presence::defaulted));
};

template <>
struct Record<ClientMessage::Key> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Key";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Key::c>("c", Presence::required),
                                                 field<&ClientMessage::Key::s>("s", Presence::required));
};

template <>
struct Record<ClientMessage::Mods> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Mods";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Mods::d>("d", Presence::required),
                                                 field<&ClientMessage::Mods::l>("l", Presence::defaulted),
                                                 field<&ClientMessage::Mods::k>("k", Presence::defaulted),
                                                 field<&ClientMessage::Mods::g>("g", Presence::defaulted));
};

template <>
struct Record<ClientMessage::Text> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Text";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Text::text>("text", Presence::required));
};

template <>
struct Record<ClientMessage::Touch> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Touch";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Touch::sid>("sid", Presence::defaulted),
                                                 field<&ClientMessage::Touch::w>("w", Presence::required),
                                                 field<&ClientMessage::Touch::h>("h", Presence::required),
                                                 field<&ClientMessage::Touch::pts>("pts", Presence::required));
};

template <>
struct Record<ClientMessage::KbdLayout> {
  static constexpr std::string_view expected = "struct variant ClientMessage::KbdLayout";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::KbdLayout::layout>("layout", Presence::required),
                      field<&ClientMessage::KbdLayout::variant>("variant", Presence::defaulted));
};

}  // namespace strict_json::record

namespace tavric_host::input::detail {

template struct KindReader<ClientMessage::PointerMove>;
template struct KindReader<ClientMessage::PointerMoveRel>;
template struct KindReader<ClientMessage::PointerButton>;
template struct KindReader<ClientMessage::PointerClick>;
template struct KindReader<ClientMessage::PointerAxis>;
template struct KindReader<ClientMessage::Key>;
template struct KindReader<ClientMessage::Mods>;
template struct KindReader<ClientMessage::Text>;
template struct KindReader<ClientMessage::Touch>;
template struct KindReader<ClientMessage::KbdLayout>;

}  // namespace tavric_host::input::detail
