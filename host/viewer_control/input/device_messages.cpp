// Gamepad, dictation, clipboard, Windows sign-in and window messages.
#include <string_view>
#include <tuple>

#include <type_traits>

#include "host/viewer_control/input/kind_reader_impl.h"
#include "strict-json/record.h"
#include "strict-json/unexpected.h"

namespace strict_json::record {

template <>
struct Record<WindowsSignInAction::Click> {
  static constexpr std::string_view expected = "struct variant WindowsSignInAction::Click";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&WindowsSignInAction::Click::x>("x", Presence::required),
                                                 field<&WindowsSignInAction::Click::y>("y", Presence::required));
};

template <>
struct Record<WindowsSignInAction::Key> {
  static constexpr std::string_view expected = "struct variant WindowsSignInAction::Key";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&WindowsSignInAction::Key::key>("key", Presence::required),
                                                 field<&WindowsSignInAction::Key::shift>("shift", Presence::defaulted));
};

// "string or single-key map" naming a dictation step.
template <>
struct Read<dictation::Action> {
  static Status read(BufferedValue v, dictation::Action& out) {
    auto index = tavric_host::input::detail::read_unit_variant(v, {"prepare", "start", "audio", "finish", "cancel"});
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<dictation::Action>(*index);
    return {};
  }
};

// The Windows sign-in step: an object whose "op" names the variant, or an
// array whose first element does. The tag is taken out first, so it may
// stand anywhere; the variant's members are read after it is known.
template <>
struct Read<WindowsSignInAction> {
  static constexpr std::string_view expected = "internally tagged enum WindowsSignInAction";
  static constexpr std::size_t variant_count = 5;

  static Result<std::size_t> read_identifier(BufferedValue v) {
    switch (v.kind()) {
      case ValueKind::String: {
        static constexpr std::string_view names[] = {"open", "close", "frame", "click", "key"};
        for (std::size_t i = 0; i < variant_count; ++i) {
          if (v.as_string() == names[i]) return i;
        }
        return std::unexpected(Error::unknown_variant(v.as_string(), {"open", "close", "frame", "click", "key"}));
      }
      case ValueKind::Unsigned:
        if (v.as_unsigned() < variant_count) return static_cast<std::size_t>(v.as_unsigned());
        return std::unexpected(
            Error::invalid_value(unexpected::unsigned_integer(v.as_unsigned()), "variant index 0 <= i < 5"));
      default: return std::unexpected(type_error(v, "variant identifier"));
    }
  }

  template <class V>
  static Status read_members(BufferedValue v, bool array, ElementIter rest, std::size_t rest_count,
                             WindowsSignInAction& out) {
    V variant{};
    if constexpr (std::is_empty_v<V>) {
      if (array && rest_count != 0) return std::unexpected(long_array(rest_count, 0));
    } else {
      // "op" is not a member of the variant, so the object form skips it.
      Status st = array ? read_positional(rest, rest_count, variant) : read_object(v, variant);
      if (!st) return st;
    }
    out.value = std::move(variant);
    return {};
  }

  static Status read(BufferedValue v, WindowsSignInAction& out) {
    std::size_t index = 0;
    bool array = false;
    ElementIter rest(v.document(), 0);
    std::size_t rest_count = 0;
    if (v.kind() == ValueKind::Object) {
      bool have_tag = false;
      for (auto member : v.members()) {
        if (member.key != "op") continue;
        if (have_tag) return std::unexpected(Error::duplicate_field("op"));
        auto id = read_identifier(member.value);
        if (!id) return std::unexpected(std::move(id.error()));
        index = *id;
        have_tag = true;
      }
      if (!have_tag) return std::unexpected(Error::missing_field("op"));
    } else if (v.kind() == ValueKind::Array) {
      if (v.size() == 0) return std::unexpected(Error::missing_field("op"));
      array = true;
      auto it = v.elements().begin();
      auto id = read_identifier(*it);
      if (!id) return std::unexpected(std::move(id.error()));
      index = *id;
      rest = ++it;
      rest_count = v.size() - 1;
    } else {
      return std::unexpected(type_error(v, expected));
    }
    switch (index) {
      case 0: return read_members<WindowsSignInAction::Open>(v, array, rest, rest_count, out);
      case 1: return read_members<WindowsSignInAction::Close>(v, array, rest, rest_count, out);
      case 2: return read_members<WindowsSignInAction::Frame>(v, array, rest, rest_count, out);
      case 3: return read_members<WindowsSignInAction::Click>(v, array, rest, rest_count, out);
      default: return read_members<WindowsSignInAction::Key>(v, array, rest, rest_count, out);
    }
  }
};

template <>
struct Record<ClientMessage::Clipboard> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Clipboard";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Clipboard::text>("text", Presence::required));
};

template <>
struct Record<ClientMessage::Dictation> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Dictation";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Dictation::id>("id", Presence::required),
                                                 field<&ClientMessage::Dictation::action>("action", Presence::required),
                                                 field<&ClientMessage::Dictation::pcm>("pcm", Presence::defaulted));
};

template <>
struct Record<ClientMessage::RdpTransfer> {
  static constexpr std::string_view expected = "struct variant ClientMessage::RdpTransfer";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::RdpTransfer::op>("op", Presence::required),
                                                 field<&ClientMessage::RdpTransfer::id>("id", Presence::required));
};

template <>
struct Record<ClientMessage::WindowsSignIn> {
  static constexpr std::string_view expected = "struct variant ClientMessage::WindowsSignIn";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::WindowsSignIn::id>("id", Presence::required),
                      field<&ClientMessage::WindowsSignIn::action>("action", Presence::required));
};

template <>
struct Record<ClientMessage::Gpad> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Gpad";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Gpad::i>("i", Presence::defaulted),
                                                 field<&ClientMessage::Gpad::b>("b", Presence::defaulted),
                                                 field<&ClientMessage::Gpad::lt>("lt", Presence::defaulted),
                                                 field<&ClientMessage::Gpad::rt>("rt", Presence::defaulted),
                                                 field<&ClientMessage::Gpad::lx>("lx", Presence::defaulted),
                                                 field<&ClientMessage::Gpad::ly>("ly", Presence::defaulted),
                                                 field<&ClientMessage::Gpad::rx>("rx", Presence::defaulted),
                                                 field<&ClientMessage::Gpad::ry>("ry", Presence::defaulted),
                                                 field<&ClientMessage::Gpad::g>("g", Presence::defaulted));
};

template <>
struct Record<ClientMessage::GpadArrive> {
  static constexpr std::string_view expected = "struct variant ClientMessage::GpadArrive";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::GpadArrive::i>("i", Presence::defaulted),
                      field<&ClientMessage::GpadArrive::rumble>("rumble", Presence::defaulted),
                      field<&ClientMessage::GpadArrive::g>("g", Presence::defaulted));
};

template <>
struct Record<ClientMessage::GpadDepart> {
  static constexpr std::string_view expected = "struct variant ClientMessage::GpadDepart";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::GpadDepart::i>("i", Presence::defaulted),
                                                 field<&ClientMessage::GpadDepart::g>("g", Presence::defaulted));
};

template <>
struct Record<ClientMessage::XrLog> {
  static constexpr std::string_view expected = "struct variant ClientMessage::XrLog";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::XrLog::k>("k", Presence::defaulted),
                                                 field<&ClientMessage::XrLog::d>("d", Presence::defaulted));
};

template <>
struct Record<ClientMessage::Refocus> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Refocus";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Refocus::sid>("sid", Presence::defaulted),
                                                 field<&ClientMessage::Refocus::gen>("gen", Presence::defaulted));
};

template <>
struct Record<ClientMessage::WindowResize> {
  static constexpr std::string_view expected = "struct variant ClientMessage::WindowResize";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::WindowResize::sid>("sid", Presence::required),
                                                 field<&ClientMessage::WindowResize::gen>("gen", Presence::required),
                                                 field<&ClientMessage::WindowResize::w>("w", Presence::required),
                                                 field<&ClientMessage::WindowResize::h>("h", Presence::required),
                                                 field<&ClientMessage::WindowResize::op>("op", Presence::required));
};

}  // namespace strict_json::record

namespace tavric_host::input::detail {

template struct KindReader<ClientMessage::Clipboard>;
template struct KindReader<ClientMessage::Dictation>;
template struct KindReader<ClientMessage::RdpTransfer>;
template struct KindReader<ClientMessage::WindowsSignIn>;
template struct KindReader<ClientMessage::Gpad>;
template struct KindReader<ClientMessage::GpadArrive>;
template struct KindReader<ClientMessage::GpadDepart>;
template struct KindReader<ClientMessage::XrLog>;
template struct KindReader<ClientMessage::Refocus>;
template struct KindReader<ClientMessage::WindowResize>;

}  // namespace tavric_host::input::detail
