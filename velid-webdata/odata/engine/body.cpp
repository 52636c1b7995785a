/*
 * Each call to next() pulls rows into buffer_ until it reaches the chunk size or the body is done,
 * then hands the text out. tail and end_with both set done_ and drop the stream, so no row is
 * pulled after either. An error is handed out once, and the call after it answers none.
 */
#include "velid-webdata/odata/engine/body.h"

#include <utility>
#include <variant>

#include "velid-webdata/odata/exec.h"

namespace velid_webdata_odata::engine::body {

namespace {

// A chunk is handed out once it holds this much; the check comes before each row.
constexpr std::size_t kChunkBytes = 65536;

}  // namespace

velid_webdata_exec::stream::Item CollectionBody::pull() {
  if (!s_.ahead.empty()) {
    auto item = std::move(s_.ahead.front());
    s_.ahead.pop_front();
    return item;
  }
  if (!s_.stream) return std::nullopt;
  return s_.stream->next();
}

std::optional<error::ODataError> CollectionBody::end_with(error::ODataError e) {
  done_ = true;
  s_.stream.reset();
  s_.ahead.clear();
  return e;
}

std::optional<error::ODataError> CollectionBody::tail(bool more) {
  done_ = true;
  s_.stream.reset();
  s_.ahead.clear();
  // The exchange empties the probe as it is taken, so it can finish only once.
  if (auto probe = std::exchange(s_.probe, std::nullopt)) probe->finish(seen_, written_);
  std::optional<std::string> link;
  if (more) {
    auto next = s_.next.link(last_cursor_);
    if (!next) return std::move(next.error());
    link = std::move(*next);
  }
  s_.writer.collection_tail(buffer_, s_.count ? total_ : std::nullopt, link);
  return std::nullopt;
}

std::optional<streaming::Chunk> CollectionBody::next() {
  if (!started_) {
    started_ = true;
    buffer_ = s_.writer.collection_head(s_.shape, std::nullopt);
  }
  while (!done_ && buffer_.size() < kChunkBytes) {
    auto item = pull();
    std::optional<error::ODataError> failed;
    if (!item) {
      failed = end_with(error::ODataError::bug("the row stream ended without a trailer"));
    } else if (!*item) {
      failed = end_with(exec::noted(item->error(), s_.guard.get()));
    } else if (auto* row = std::get_if<velid_webdata_ir::fragment::Row>(&**item)) {
      ++seen_;
      if (overflowed_) continue;
      // With a page size of 2, the third row lands here while written_ is 2, which proves that
      // another page exists.
      if (s_.page_size && written_ == *s_.page_size) {
        if (s_.count) {
          overflowed_ = true;  // drained on for the count
          continue;
        }
        failed = tail(true);
      } else {
        if (written_ > 0) buffer_ += ',';
        if (auto ok = s_.writer.entity_body(buffer_, plan_, s_.shape, *row, true); !ok) {
          failed = end_with(std::move(ok.error()));
        } else {
          ++written_;
          // Taken from a written row and never from the surplus one, so the next page starts right
          // after the last row answered.
          if (!s_.next.finished) last_cursor_ = paging::NextPage::cursor_of(*row, s_.next.columns);
        }
      }
    } else {
      const auto& trailer = std::get<velid_webdata_ir::fragment::Trailer>(**item);
      if (s_.count && !trailer.count) {
        failed = end_with(error::ODataError::bug("the engine reported no count for $count=true"));
      } else {
        total_ = trailer.count;
        failed = tail(overflowed_);
      }
    }
    if (failed) {
      // Drops text not yet handed out, and leaves the buffer empty so that the next call ends the
      // body.
      buffer_.clear();
      return streaming::Chunk(std::unexpected(std::move(*failed)));
    }
  }
  if (buffer_.empty()) return std::nullopt;
  return streaming::Chunk(std::exchange(buffer_, {}));
}

}  // namespace velid_webdata_odata::engine::body
