// Decoding a viewer's control message from its JSON text.
//
// Two forms are accepted: an object whose member "t" names the kind (it may
// stand anywhere among the members), or an array whose first element is the
// tag and whose further elements are the kind's members in declaration
// order. Unknown tags decode as `Unknown`; undeclared members are ignored;
// malformed JSON, a repeated member, a missing required member or a value of
// the wrong kind or range fail the whole message with one error. The call
// keeps nothing after it returns.
#pragma once

#include <cstddef>
#include <string_view>

#include "host/viewer_control/input/client_message.h"
#include "strict-json/de.h"
#include "strict-json/error.h"

namespace tavric_host::input {

// One control frame payload or feedback datagram.
strict_json::Result<ClientMessage> decode_client_message(std::string_view json);

// Reads the value of "t" (or the positional form's first element) and gives
// the declaration index; a text outside the table gives the index of
// `Unknown`. Only a value that is not a string fails.
strict_json::Result<std::size_t> read_message_tag(strict_json::de::Reader& reader);

// The declaration index of a decoded tag text; case-sensitive.
std::size_t match_tag(std::string_view text);

}  // namespace tavric_host::input

namespace strict_json::de {

template <>
struct Deserialize<tavric_host::input::ClientMessage> {
  static Result<tavric_host::input::ClientMessage> read(Reader& reader);
};

}  // namespace strict_json::de
