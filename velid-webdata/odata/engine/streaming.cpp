#include "velid-webdata/odata/engine/streaming.h"

#include "velid-webdata/odata/engine.h"

namespace velid_webdata_odata::engine::streaming {

ChunkSource StreamingResponse::whole(std::string text) {
  return [text = std::move(text), sent = false]() mutable -> std::optional<Chunk> {
    if (sent || text.empty()) return std::nullopt;
    sent = true;
    return std::move(text);
  };
}

request::Response StreamingResponse::into_response(const request::Request& request) && {
  request::Response out;
  while (body) {
    std::optional<Chunk> chunk = body();
    if (!chunk) break;
    if (!*chunk) return error_response(request, chunk->error());
    out.body += **chunk;
  }
  out.headers = std::move(headers);
  out.status = status;
  return out;
}

}  // namespace velid_webdata_odata::engine::streaming
