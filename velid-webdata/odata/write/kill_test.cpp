#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using velid_webdata_catalog::refusal::Method;

ServiceCatalog orders_catalog() {
  EntitySet orders = EntitySet::make("Orders", {"mem"});
  orders.properties = {Property::required("Id", EdmType::int64()), Property::make("Note", EdmType::string())};
  orders.key = {"Id"};
  cat::Navigation lines_nav;
  lines_nav.name = "Lines";
  lines_nav.target = "Lines";
  lines_nav.pairs = {{"Id", "OrderId"}};
  lines_nav.many = true;
  orders.navigations = {lines_nav};
  orders.writes.owned = {"Lines"};
  EntitySet lines = EntitySet::make("Lines", {"mem"});
  lines.properties = {Property::required("OrderId", EdmType::int64()), Property::required("No", EdmType::int64()),
                      Property::required("Qty", EdmType::int64())};
  lines.key = {"OrderId", "No"};
  return ServiceCatalog{}.with(std::move(orders)).with(std::move(lines));
}

// The memory store, telling the test over a pipe when a group has written
// an order and is about to write its lines, and then waiting there for
// good once `hold` is set: the process is in the middle of a group.
class Pausing final : public ir::fragment::Backend {
 public:
  Pausing(store::MemStore s, int tell, int wait) : store_(std::move(s)), tell_(tell), wait_(wait) {}
  bool hold = false;

  std::shared_ptr<const ir::capabilities::Capabilities> capabilities() const override { return store_.capabilities(); }
  std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> execute(
      const ir::fragment::Fragment& fragment, std::vector<ir::fragment::InputBatch> inputs,
      const ir::exec::ExecContext& context, ir::fragment::Transaction* transaction) const override {
    const auto* insert = fragment.plan.node(fragment.root).get<ir::plan::node::Insert>();
    if (hold && insert != nullptr && insert->target.name.view() == "Lines") {
      const char mid = 'm';
      (void)!::write(tell_, &mid, 1);
      char never = 0;
      (void)!::read(wait_, &never, 1);
      ::_exit(4);
    }
    return store_.execute(fragment, std::move(inputs), context, transaction);
  }
  std::expected<std::unique_ptr<ir::fragment::Transaction>, ir::fragment::BackendError> begin(
      ir::capabilities::IsolationLevel level) const override {
    return store_.begin(level);
  }

 private:
  store::MemStore store_;
  int tell_;
  int wait_;
};

// The child: commits one deep insert, says so, then stops inside the next
// group, after its order's row and before its lines. Its working folder and
// temporary folder are the scratch folder, so anything it kept would be there.
[[noreturn]] void run_child(const std::filesystem::path& dir, int tell, int wait) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked child has this one thread
  if (::chdir(dir.c_str()) != 0 || ::setenv("TMPDIR", dir.c_str(), 1) != 0) ::_exit(2);
  const ServiceCatalog catalog = orders_catalog();
  store::Snapshot snap;
  for (const char* s : {"Orders", "Lines"}) {
    const ir::source::SourceRef ref{s, {"mem"}};
    snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)));
  }
  auto backend = std::make_shared<Pausing>(store::MemStore::from_snapshot(std::move(snap)), tell, wait);
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"}, backend);
  auto engine = Engine::try_new(ServiceConfig::make("tavric"), orders_catalog(), std::move(backends));
  if (!engine) ::_exit(2);
  const auto post = [&](const char* body) {
    return testing::send_minimal(**engine, Method::Post, "/Orders", body).status;
  };
  if (post(R"j({"Id":1,"Lines":[{"No":1,"Qty":5},{"No":2,"Qty":6},{"No":3,"Qty":7}]})j") != 204) ::_exit(3);
  const char committed = 'c';
  (void)!::write(tell, &committed, 1);
  backend->hold = true;
  (void)post(R"j({"Id":2,"Lines":[{"No":1,"Qty":5},{"No":2,"Qty":6},{"No":3,"Qty":7}]})j");
  ::_exit(3);
}

// The memory store keeps its tables in the process only: a writer killed in
// the middle of a group leaves no file behind, nothing to recover or roll back.
TEST(KillTest, AWriterKilledInTheMiddleOfAGroupLeavesNothing) {
  const test_support::ScratchDir scratch("tavric-webdata-kill");
  int tell[2];
  int wait[2];
  ASSERT_EQ(::pipe(tell), 0);
  ASSERT_EQ(::pipe(wait), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(tell[0]);
    ::close(wait[1]);
    run_child(scratch.path(), tell[1], wait[0]);
  }
  ::close(tell[1]);
  ::close(wait[0]);
  std::string heard;
  char c = 0;
  while (heard.size() < 2 && ::read(tell[0], &c, 1) == 1) heard += c;
  EXPECT_EQ(heard, "cm") << "the child did not reach the middle of its second group";
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(tell[0]);
  ::close(wait[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

}  // namespace
}  // namespace velid_webdata_odata::write
