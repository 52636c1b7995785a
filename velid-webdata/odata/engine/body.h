// The streamed body of a collection read: the head, then the rows as they
// come from the executing read, written one entity at a time into chunks of
// at least 64 KiB, then the tail with the count and the next link. Rows past
// the page are dropped unwritten (with $count the stream is still drained
// for the count). A backend error, a row that cannot be written or a stream
// that ends without its trailer ends the body with that error. A read probe
// adds the rows seen and written and the read's times to its shape's
// statistics when the body ends with its tail.
//
//   CollectionBody body(std::move(state));
//   while (auto chunk = body.next()) { ... }   // text, or the error that ends it
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/exec/stream.h"
#include "velid-webdata/odata/engine/streaming.h"
#include "velid-webdata/odata/json.h"
#include "velid-webdata/odata/paging.h"
#include "velid-webdata/odata/shape_stats.h"
#include "velid-webdata/odata/timeout_block.h"
#include "velid-webdata/planner/planner.h"

namespace velid_webdata_odata::engine::body {

struct BodyState {
  json::Writer writer;
  lower::Shape shape;
  std::optional<std::uint64_t> page_size;  // a paged read: rows past it go to the next page
  paging::NextPage next;                   // the link after a full page
  bool count = false;                      // $count=true: the trailer's count goes in the tail
  // The read ahead of the first chunk, then the rest of the stream.
  std::deque<velid_webdata_exec::stream::Item> ahead;
  // Kept alive while its stream is read.
  std::shared_ptr<const velid_webdata_planner::Planned> planned;
  std::unique_ptr<velid_webdata_exec::stream::GraphStream> stream;
  // Shown every execution failure first (a statement timeout blocks the shape).
  std::shared_ptr<const timeout_block::TimeoutGuard> guard;
  // Adds the read's rows and times to its shape's statistics when the body ends.
  std::optional<shape_stats::ReadProbe> probe;
};

class CollectionBody {
 public:
  explicit CollectionBody(BodyState state) : s_(std::move(state)), plan_(s_.writer.plan(s_.shape)) {}
  std::optional<streaming::Chunk> next();

 private:
  velid_webdata_exec::stream::Item pull();
  std::optional<error::ODataError> tail(bool more);
  std::optional<error::ODataError> end_with(error::ODataError e);

  BodyState s_;
  json::Plan plan_;  // the shape's member names, encoded once for every row
  std::string buffer_;
  bool started_ = false;
  bool done_ = false;
  bool overflowed_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t seen_ = 0;
  std::optional<std::uint64_t> total_;
  std::optional<std::vector<velid_webdata_ir::value::Value>> last_cursor_;  // of the last row written
};

}  // namespace velid_webdata_odata::engine::body
