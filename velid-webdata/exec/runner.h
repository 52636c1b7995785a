// The fragment-graph runner: where callers enter query execution. It opens a
// graph's root fragment on its backend after producing, depth first, every
// input the root needs: a producer is collected in full and handed over as a
// batch, streamed straight into a residual consumer, or reduced to distinct
// key tuples sent to a semi-join consumer in chunks. Rows held between
// fragments count against `limits.residual_rows`; the request deadline is
// checked on every 256th row; every fragment of a run sees one current time.
//
//   exec::BackendMap backends;
//   backends.map.emplace(ir::source::BackendId{"mem"}, store);
//   auto out = exec::run_graph(graph, backends, ctx);   // rows and trailer, or a BackendError
//
// A run happens on the calling thread (and later on whichever thread reads
// the returned stream); it starts no threads. Must run inside a runtime: the
// deadline is read from the runtime's clock.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>

#include "velid-webdata/exec/budget.h"
#include "velid-webdata/exec/stream.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/fragment_backend.h"
#include "velid-webdata/ir/group.h"

namespace velid_webdata_exec {

// How the runner finds backends by id.
class Backends {
 public:
  virtual ~Backends() = default;
  virtual const ir::fragment::Backend* backend(const ir::source::BackendId& id) const = 0;
};

class BackendMap final : public Backends {
 public:
  const ir::fragment::Backend* backend(const ir::source::BackendId& id) const override;
  std::map<ir::source::BackendId, std::shared_ptr<const ir::fragment::Backend>> map;
};

// An open transaction of one backend: every fragment on that backend runs in it.
struct InTransaction {
  ir::source::BackendId backend;
  ir::fragment::Transaction* transaction = nullptr;
};

using Output = std::expected<ir::group::GraphOutput, ir::fragment::BackendError>;
using Opened = std::expected<std::unique_ptr<stream::GraphStream>, ir::fragment::BackendError>;

Opened run_graph_stream_in(const ir::fragment::FragmentGraph& graph, const Backends& backends,
                           const ir::exec::ExecContext& ctx, std::optional<InTransaction> tx);
Opened run_graph_stream(const ir::fragment::FragmentGraph& graph, const Backends& backends,
                        const ir::exec::ExecContext& ctx);
Output run_graph_in(const ir::fragment::FragmentGraph& graph, const Backends& backends,
                    const ir::exec::ExecContext& ctx, std::optional<InTransaction> tx);
Output run_graph(const ir::fragment::FragmentGraph& graph, const Backends& backends, const ir::exec::ExecContext& ctx);

// Reads a row stream to its trailer: the rows and the trailer, or the first error.
Output collect(ir::fragment::RowStream& stream);

}  // namespace velid_webdata_exec
