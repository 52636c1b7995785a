// What every document call does with a store's answer: a job of the
// blocking pool that did not finish, or a refusal of the store, becomes the
// framework's transport error; author texts are parsed the store's way.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "platform/docs/keys.h"
#include "platform/runtime/blocking_pool.h"
#include "velid/docs/docs.h"

namespace velid::docs::internal {

template <typename T, typename E>
Result<T> settled(platform::runtime::JoinResult<std::expected<T, E>> r, std::string_view what) {
  if (!r) return std::unexpected(error::Error::transport(fmt::format("{} did not finish", what)));
  if (!*r) return std::unexpected(error::Error::transport((*r).error().message));
  return std::move(**r);
}

inline Result<platform::docs::AuthorId> author_of(std::string_view text) {
  auto id = platform::docs::parse_author_id(text);
  if (!id) return std::unexpected(error::Error::transport(id.error().message));
  return *id;
}

}  // namespace velid::docs::internal
