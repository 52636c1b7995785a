// A virtual source presented to the engine as a storage backend. The adapter
// declares what the source can narrow by (its pushdown declaration) as the
// backend's capabilities, lowers each fragment to the source's simple query,
// calls the source, coerces the records it returns into typed rows and runs
// the fragment again over them in a private in-memory store, so filters,
// orders, projections and pages the source did not apply are still applied.
//
//   auto backend = VirtualBackend::make("CaptureSources", info, source);
//   backends[backend_id("CaptureSources")] = *backend;  // "virtual:CaptureSources"
//
// Runs inside the runtime, on its clock. Every call is timed and counted in the process-wide handler metrics; a
// failure is reported as one structured error event. The adapter never
// changes after it is built and is shared by all requests.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/backend_virtual/metrics.h"
#include "velid-webdata/backend_virtual/script_log.h"
#include "velid-webdata/backend_virtual/source.h"
#include "velid-webdata/backend_virtual/write.h"
#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/fragment_backend.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/observe/errors.h"
#include "velid-webdata/source_query/pushdown.h"

namespace velid_webdata_user::adapter {

namespace ir = velid_webdata_ir;
using velid_webdata_source_query::pushdown::Pushdown;
using ColumnTypes = std::map<ir::shared_str::SharedStr, ir::types::ScalarType>;

// "virtual:{name}".
ir::source::BackendId backend_id(std::string_view name);
// Capabilities without the mutation part, from the declaration and the
// columns' scalar types.
ir::capabilities::Capabilities derive_capabilities(const Pushdown& pushdown, const ColumnTypes& types);

// The failure of one call.
struct Failure {
  ir::fragment::BackendError error;
  std::optional<velid_webdata_observe::errors::ErrorEvent> event;
  bool logged = false;
  error::Outcome outcome = error::Outcome::Error;

  // Timeout: "statement timed out" (the text is dropped); else a backend error with the text.
  static Failure fail(error::Outcome outcome, std::string text);
  static Failure refusal(std::string text);
};

class VirtualBackend final : public ir::fragment::Backend {
 public:
  using Clock = source::Cx::Clock;
  // When `pushdown` is absent the source's own declaration is taken.
  static std::expected<std::shared_ptr<VirtualBackend>, std::string> make(
      std::string_view name, ir::source::SourceInfo info, std::shared_ptr<source::VirtualSource> source,
      std::optional<Pushdown> pushdown = std::nullopt);

  std::shared_ptr<const ir::capabilities::Capabilities> capabilities() const override { return capabilities_; }
  std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> execute(
      const ir::fragment::Fragment& fragment, std::vector<ir::fragment::InputBatch> inputs,
      const ir::exec::ExecContext& context, ir::fragment::Transaction* transaction) const override;
  // Always a transaction that does nothing: a virtual source takes no part in transactions.
  std::expected<std::unique_ptr<ir::fragment::Transaction>, ir::fragment::BackendError> begin(
      ir::capabilities::IsolationLevel isolation) const override;

  const Pushdown& pushdown() const { return pushdown_; }
  const ir::source::SourceRef& source_ref() const { return source_ref_; }
  const ir::source::SourceInfo& info() const { return info_; }
  const ColumnTypes& column_types() const { return column_types_; }
  const source::WriteSupport& write_support() const { return writes_; }
  const script_log::LogLimits& log_limits() const { return log_limits_; }

 private:
  VirtualBackend() = default;
  using Stream = std::unique_ptr<ir::fragment::RowStream>;
  std::expected<Stream, Failure> read(const ir::fragment::Fragment& fragment,
                                      const velid_webdata_source_query::query::Query& query,
                                      std::vector<ir::fragment::InputBatch> inputs,
                                      const ir::exec::ExecContext& context, source::Cx& cx) const;
  // Computes the write in memory over the rows it touches, then applies its
  // effects to the source row by row (write.cpp).
  std::expected<Stream, Failure> write(const ir::fragment::Fragment& fragment,
                                       const std::vector<ir::fragment::InputBatch>& inputs,
                                       const ir::exec::ExecContext& context, source::Cx& cx) const;
  // Applies a computed write's effects to the source one row at a time
  // (deletes, re-keys, updates, inserts), the timeout checked before each.
  std::expected<write::Answered, Failure> apply(const write::Computed& computed, source::Cx& cx) const;
  Failure source_failure(error::SourceError e) const;
  Failure bad_rows(const record::CoerceError& e, std::string_view what) const;
  Failure too_many(std::size_t count, std::uint64_t budget) const;

  Pushdown pushdown_;
  ir::shared_str::SharedStr name_;
  ir::source::SourceRef source_ref_;
  ir::source::SourceInfo info_;
  std::shared_ptr<source::VirtualSource> source_;
  std::shared_ptr<const ir::capabilities::Capabilities> capabilities_;
  metrics::ScriptMetrics* metrics_ = nullptr;
  ColumnTypes column_types_;
  script_log::LogLimits log_limits_;
  source::WriteSupport writes_;
};

// A list of rows and then the trailer, as a row stream.
std::unique_ptr<ir::fragment::RowStream> rows_stream(std::vector<record::Row> rows, ir::fragment::Trailer trailer);

}  // namespace velid_webdata_user::adapter
