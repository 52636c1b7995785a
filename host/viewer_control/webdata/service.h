// The host's one web-data query, "CaptureSources": the rows of the source
// cache served read-only by the query engine. `WebDataService::start` builds
// the engine once; `query` answers one request target with a status and a
// body of at most 32,768 bytes.
//
//   auto svc = WebDataService::start(cache);
//   auto [status, body] = (*svc)->query("/CaptureSources?$orderby=kind,id&$top=32");
//
// The set's columns: kind, id, source_kind, can_resize, label, subtitle,
// width and height, keyed by (kind, id). width and height are published as
// Edm.Int64, widened from the rows' 32 bits.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/viewer_control/webdata/catalog_rows.h"
#include "velid-webdata/backend_virtual/source.h"

namespace velid_webdata_odata::engine {
class Engine;
}

namespace tavric_host::webdata {

inline constexpr std::size_t kBodyLimit = 32768;
inline constexpr std::string_view kTooLargeBody = R"({"error":{"message":"reply too large"}})";

struct QueryAnswer {
  std::uint16_t status = 200;
  std::string body;
  friend bool operator==(const QueryAnswer&, const QueryAnswer&) = default;
};

// The engine's row source: every cached row, whatever the query asks (the
// engine filters, orders and pages). Takes no writes.
class SourcesCatalog final : public velid_webdata_user::source::ReadOnlySource {
 public:
  explicit SourcesCatalog(CacheHandle cache) : cache_(std::move(cache)) {}
  std::expected<std::vector<velid_webdata_user::record::Record>, velid_webdata_user::error::SourceError> fetch(
      const velid_webdata_source_query::query::Query& query, velid_webdata_user::source::Cx& cx) override;
  velid_webdata_source_query::pushdown::Pushdown pushdown() override { return {}; }

 private:
  CacheHandle cache_;
};

// "%" and two hex digits become that byte; any other "%" stays. Bytes that
// are not UTF-8 once decoded give back the text undecoded.
std::string decode_path(std::string_view path);

class WebDataService {
 public:
  // Blocking; the error is the text of what failed to build.
  static std::expected<std::shared_ptr<WebDataService>, std::string> start(CacheHandle cache);
  // Blocking; never fails.
  QueryAnswer query(std::string_view request) const;

  // Queries handed to the blocking pool and not finished yet.
  std::atomic<std::uint32_t>& in_flight() const { return in_flight_; }

 private:
  explicit WebDataService(std::shared_ptr<const velid_webdata_odata::engine::Engine> engine)
      : engine_(std::move(engine)) {}
  std::shared_ptr<const velid_webdata_odata::engine::Engine> engine_;
  mutable std::atomic<std::uint32_t> in_flight_{0};
};

// For the push writer of a session that is not the control principal: a
// "wd_reply" frame becomes the 403 "catalog permission required" reply of
// the same id; any other frame (one that does not parse included) nothing.
std::optional<std::vector<std::uint8_t>> refusal_for_frame(const std::vector<std::uint8_t>& frame);

}  // namespace tavric_host::webdata
