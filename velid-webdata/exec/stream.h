// The row stream of a graph run and the pieces it is made of: the streaming
// plan (which producers flow straight into a residual consumer, which are
// collected, and which residual operators buffer), the wrappers that carry a
// streamed producer's effects and first error to the run's result through the
// shared late record, and `GraphStream`, the root's rows followed by one
// trailer holding the write effects of the whole run.
//
//   auto s = run_graph_stream(graph, backends, ctx);
//   while (auto item = (*s)->next()) { ... }   // rows, then the trailer; or one error
//
// The streams start no threads; whichever thread reads the graph stream
// advances all of them. The late record is locked only for one read or update.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/exec/budget.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/fragment_backend.h"

namespace velid_webdata_exec::stream {

namespace ir = velid_webdata_ir;
using ir::fragment::FragmentId;
using Item = std::optional<std::expected<ir::fragment::StreamItem, ir::fragment::BackendError>>;

struct Streamed {
  FragmentId producer;
  FragmentId consumer;
  ir::plan::InputId input;
  friend bool operator==(const Streamed&, const Streamed&) = default;
};

// Why a binding is collected instead of streamed.
enum class Reason : std::uint8_t {
  SharedProducer = 0,   // read by more than one binding
  NotResidual = 1,      // the consumer runs on another backend
  ScansStored = 2,      // the residual consumer reads a stored source itself
  NotOnePass = 3,       // the consumer cannot read this input once, in order
  ProducerExpands = 4,  // the producer holds an Expand
  ProducerWrites = 5,   // the producer's root writes, invokes, checks or batches
  Semijoin = 6,
};

struct Materialised {
  std::optional<std::uint64_t> rows;  // set once the producer was collected
  FragmentId producer;
  std::uint32_t consumer = 0;
  ir::plan::InputId input;
  Reason reason = Reason::SharedProducer;
  friend bool operator==(const Materialised&, const Materialised&) = default;
};

// A residual operator that holds all its input rows.
struct Buffer {
  std::string name;  // "Join", "Aggregate", "Window" or "Sort"
  std::uint32_t fragment = 0;
  ir::id::PlanId node;
  bool bounded = false;  // a Sort read directly by an offset Page with a take (top-K)
  friend bool operator==(const Buffer&, const Buffer&) = default;
};

struct Streaming {
  std::vector<Streamed> streamed;
  std::vector<Materialised> materialised;
  std::vector<Buffer> buffers;
  bool is_streamed(FragmentId consumer, ir::plan::InputId input) const;
};

// Decided before anything runs; `consumers` counts the bindings of either
// kind that read each producer.
Streaming plan(const ir::fragment::FragmentGraph& graph, const std::map<FragmentId, std::uint32_t>& consumers);

// What streamed producers report after the fact: their trailers' effects and
// the first error any of them met.
struct Late {
  std::mutex mu;
  std::vector<ir::exec::WriteEffects> effects;
  std::optional<ir::fragment::BackendError> error;
};

// A streamed producer as its residual consumer reads it: rows are counted
// against the run's deadline and a copy of its row budget, the trailer's
// effects go to the late record, and the first error is recorded there.
class ProducerStream final : public ir::fragment::RowStream {
 public:
  ProducerStream(Deadline deadline, Budget budget, std::uint32_t ticks, std::unique_ptr<ir::fragment::RowStream> inner,
                 std::shared_ptr<Late> late)
      : deadline_(deadline), budget_(budget), ticks_(ticks), inner_(std::move(inner)), late_(std::move(late)) {}
  Item next() override;

 private:
  Item failed(ir::fragment::BackendError e);

  Deadline deadline_;
  Budget budget_;
  std::uint32_t ticks_;
  std::unique_ptr<ir::fragment::RowStream> inner_;
  std::shared_ptr<Late> late_;
};

// The residual run over streamed producers: when it fails after a producer
// failed, the caller gets the producer's error, not the consumer's.
class Rethrow final : public ir::fragment::RowStream {
 public:
  Rethrow(std::unique_ptr<ir::fragment::RowStream> inner, std::shared_ptr<Late> late)
      : inner_(std::move(inner)), late_(std::move(late)) {}
  Item next() override;

 private:
  std::unique_ptr<ir::fragment::RowStream> inner_;
  std::shared_ptr<Late> late_;
};

// The root's rows, then one trailer whose effects are, in order, those of the
// collected producers and semi-join runs, of the streamed producers and of
// the root; or one error. Nothing after either, nor after the root ended.
class GraphStream final : public ir::fragment::RowStream {
 public:
  GraphStream(std::vector<ir::exec::WriteEffects> effects, Streaming streaming, Deadline deadline, Budget budget,
              std::uint32_t ticks, std::shared_ptr<Late> late, std::unique_ptr<ir::fragment::RowStream> inner)
      : effects_(std::move(effects)),
        streaming_(std::move(streaming)),
        deadline_(deadline),
        budget_(budget),
        ticks_(ticks),
        late_(std::move(late)),
        inner_(std::move(inner)) {}
  Item next() override;

  // Carried for the caller (diagnostics); nothing here reads it once the root is open.
  const Streaming& streaming() const { return streaming_; }
  // The runner's row count when the root was opened.
  const Budget& budget() const { return budget_; }

 private:
  std::vector<ir::exec::WriteEffects> effects_;
  Streaming streaming_;
  Deadline deadline_;
  Budget budget_;
  std::uint32_t ticks_;
  std::shared_ptr<Late> late_;
  std::unique_ptr<ir::fragment::RowStream> inner_;
};

}  // namespace velid_webdata_exec::stream
