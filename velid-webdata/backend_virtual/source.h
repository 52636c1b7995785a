// What a host implements to publish rows to the query engine: a virtual
// source. The engine calls it through `adapter::VirtualBackend`, which asks
// `pushdown` and `writes` once when it is built, calls `fetch` for every read
// and evaluates again in memory whatever the source left undone.
//
//   class Sources final : public VirtualSource {
//     std::expected<std::vector<Record>, SourceError> fetch(const Query&, Cx&) override {
//       return all_rows();  // the engine filters, orders and pages them
//     }
//     ...
//   };
//
// Sources are shared by all requests and must accept concurrent calls, each
// with its own call context.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "velid-webdata/backend_virtual/error.h"
#include "velid-webdata/backend_virtual/record.h"
#include "velid-webdata/backend_virtual/script_log.h"
#include "velid-webdata/source_query/pushdown.h"
#include "velid-webdata/source_query/query.h"

namespace velid_webdata_user::source {

using error::SourceError;
using record::Record;

struct WriteSupport {
  bool insert = false;
  bool update = false;
  bool delete_ = false;
  bool any() const { return insert || update || delete_; }
  friend bool operator==(const WriteSupport&, const WriteSupport&) = default;
};

// The context of one call into a source: its log sink, when it started and
// how long it may take, and how many host calls it made.
class Cx {
 public:
  using Clock = std::chrono::steady_clock;
  Cx(script_log::LogSink sink, Clock::time_point start, Clock::duration timeout)
      : sink_(std::move(sink)), start_(start), timeout_(timeout) {}

  script_log::LogSink& log() { return sink_; }
  Clock::time_point start() const { return start_; }
  Clock::duration timeout() const { return timeout_; }
  // True once more than the timeout has passed since the start.
  bool expired(Clock::time_point now) const { return now - start_ > timeout_; }
  void host_call() { ++host_calls_; }
  std::uint64_t host_calls() const { return host_calls_; }
  const std::optional<record::Row>& bound_row() const { return bound_row_; }

  struct Finished {
    script_log::Counters log;
    std::uint64_t host_calls = 0;
  };
  Finished finish() && { return {std::move(sink_).finish(), host_calls_}; }

 private:
  script_log::LogSink sink_;
  Clock::time_point start_;
  Clock::duration timeout_;
  std::uint64_t host_calls_ = 0;
  std::optional<record::Row> bound_row_;  // never set by the virtual adapter
};

class VirtualSource {
 public:
  virtual ~VirtualSource() = default;
  virtual std::expected<std::vector<Record>, SourceError> fetch(const velid_webdata_source_query::query::Query& query,
                                                                Cx& cx) = 0;
  virtual velid_webdata_source_query::pushdown::Pushdown pushdown() = 0;
  virtual WriteSupport writes() = 0;
  virtual std::expected<Record, SourceError> add(Record record, Cx& cx) = 0;
  virtual std::expected<Record, SourceError> update(Record key, Record changes, Cx& cx) = 0;
  virtual std::expected<void, SourceError> remove(Record key, Cx& cx) = 0;
  // True when the source checks a write's conditions itself (update_if, remove_if).
  virtual bool conditional_writes() = 0;
  virtual std::expected<Record, SourceError> update_if(Record key, Record changes, Record expected, Cx& cx) = 0;
  virtual std::expected<void, SourceError> remove_if(Record key, Record expected, Cx& cx) = 0;
};

// A source that takes no writes: every write answers "unsupported" for its
// operation, and it checks no conditions.
class ReadOnlySource : public VirtualSource {
 public:
  WriteSupport writes() override { return {}; }
  std::expected<Record, SourceError> add(Record, Cx&) override {
    return std::unexpected(SourceError::unsupported("add"));
  }
  std::expected<Record, SourceError> update(Record, Record, Cx&) override {
    return std::unexpected(SourceError::unsupported("update"));
  }
  std::expected<void, SourceError> remove(Record, Cx&) override {
    return std::unexpected(SourceError::unsupported("remove"));
  }
  bool conditional_writes() override { return false; }
  std::expected<Record, SourceError> update_if(Record, Record, Record, Cx&) override {
    return std::unexpected(SourceError::unsupported("update_if"));
  }
  std::expected<void, SourceError> remove_if(Record, Record, Cx&) override {
    return std::unexpected(SourceError::unsupported("remove_if"));
  }
};

}  // namespace velid_webdata_user::source
