// Internal to the message decoder: the per-kind record readers that the
// envelope dispatches to, and shared readers of enumerated members.
#pragma once

#include <initializer_list>
#include <string_view>

#include "host/input/client_message.h"
#include "strict-json/error.h"
#include "strict-json/value.h"

namespace tavric_host::input::detail {

// Reads the rest of a message (an object without "t", or the positional
// values after the tag) as kind K. Instantiated in the file of K's family.
template <class K>
strict_json::Result<ClientMessage> read_kind(strict_json::BufferedValue members);

// A member naming one of a fixed list of alternatives, written either as the
// name or as an object with that name as its single member, whose value is
// null or an empty object. Gives the name's position in `names`.
strict_json::Result<std::size_t> read_unit_variant(strict_json::BufferedValue value,
                                                   std::initializer_list<std::string_view> names);

}  // namespace tavric_host::input::detail
