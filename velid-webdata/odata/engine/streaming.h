// A read's answer as it is produced: the headers and status known up front,
// and the body as a source of text chunks that may end in an error. A
// collection streams its rows this way; every other read is one chunk.
// `into_response` collects the body; an error chunk replaces whatever was
// collected by that error's response, so a client never sees half a body.
//
//   StreamingResponse s = engine.serve(request).value();
//   Response r = std::move(s).into_response(request);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/odata/engine/request.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::engine::streaming {

using Chunk = std::expected<std::string, error::ODataError>;
// The next chunk, or none once the body has ended.
using ChunkSource = std::move_only_function<std::optional<Chunk>()>;

struct StreamingResponse {
  std::vector<std::pair<std::string_view, std::string>> headers;  // names are static texts
  ChunkSource body;
  std::uint16_t status = 200;
  // Why the body is produced whole rather than streamed ("a count", ...).
  std::optional<std::string_view> note;

  // A source that yields `text` as one chunk (nothing for an empty text).
  static ChunkSource whole(std::string text);
  request::Response into_response(const request::Request& request) &&;
};

}  // namespace velid_webdata_odata::engine::streaming
