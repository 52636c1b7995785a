// What the engine needs to call itself: an inner response's body read back
// as a JSON object, and an inner error response turned back into the error
// it answered, so that its code, message, target, details and ETag reach the
// outer caller unchanged.
//
//   auto inner = engine.call_request(request, Method::Get, "/Items?$top=2", ...);
//   if (inner->status >= 400) return std::unexpected(unit::error_of(*inner));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "velid-webdata/catalog/json_doc.h"
#include "velid-webdata/ir/group.h"
#include "velid-webdata/odata/engine/request.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/odata/ops.h"

namespace velid_webdata_odata::unit {

// The body as a JSON object; anything else is an engine fault.
std::expected<velid_webdata_catalog::json_doc::Json, error::ODataError> parse_body(
    const engine::request::Response& response);
// The error an error response carries ("the call failed" without a message).
error::ODataError error_of(const engine::request::Response& response);
// A parameter value written in a URL, already percent-decoded: 'O''Neil' is
// the text O'Neil, 12 the number 12, "x" the text x, and anything that is
// neither a quoted literal nor JSON (abc) the text itself.
velid_webdata_catalog::json_doc::Json url_literal(std::string_view text);

// The last outcome of a group member's action call, shared between the
// group runner and the write pipeline that answers the client from it.
struct Answer {
  std::mutex lock;
  std::optional<std::expected<engine::request::Response, error::ODataError>> outcome;

  void store(std::expected<engine::request::Response, error::ODataError> o) {
    const std::lock_guard<std::mutex> held(lock);
    outcome = std::move(o);
  }
  std::optional<std::expected<engine::request::Response, error::ODataError>> last() {
    const std::lock_guard<std::mutex> held(lock);
    return outcome;
  }
  // The outcome, leaving the slot empty: the write answers from it once.
  std::optional<std::expected<engine::request::Response, error::ODataError>> take() {
    const std::lock_guard<std::mutex> held(lock);
    auto taken = std::move(outcome);
    outcome.reset();
    return taken;
  }
};

// One declared action run as a member of an atomic write group. Each
// attempt of the group runs it again and replaces the answer; a failed call
// fails the member with the backend error "velid-operation-failed".
struct ActionCall final : velid_webdata_ir::group::MemberCall {
  engine::request::Request request;
  ops::Fields params;
  std::optional<std::string> key;  // the bound entity's key filter
  std::shared_ptr<const engine::Engine> engine;
  std::shared_ptr<const ops::OperationHandler> handler;
  velid_webdata_ir::shared_str::SharedStr set;
  velid_webdata_ir::source::BackendId backend_id;
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  std::size_t index = 0;  // the binding's place in the set's bindings

  velid_webdata_ir::source::BackendId backend() const override { return backend_id; }
  std::expected<velid_webdata_ir::group::GraphOutput, velid_webdata_ir::fragment::BackendError> run(
      const velid_webdata_ir::exec::ExecContext& context, std::uint32_t attempt) const override;
};

}  // namespace velid_webdata_odata::unit
