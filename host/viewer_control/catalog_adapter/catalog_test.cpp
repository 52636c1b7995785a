// The catalog adapter's translation and its blocking worker, and the host
// facts' rules.
#include "host/viewer_control/catalog_adapter/catalog.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

#include "host/viewer_control/catalog_adapter/host_facts.h"

namespace tavric_host::catalog_adapter {
namespace {

namespace rt = platform::runtime;

// Display 1 and window 1 share a number, so a lookup by id alone would give the window the
// display's label. The last two checks ask for ids missing from the list and get the kind and
// number instead.
TEST(CatalogAdapterTest, DisplaysAndWindowsWithOneIdLandInTheirOwnListsWithTheirOwnLabels) {
  const ProviderSnapshot snapshot{SourceSel::display(1),
                                  {{SourceSel::display(1), "Studio Display", "5120×2880", 5120, 2880},
                                   {SourceSel::window(1), "Notes", "", 800, 600},
                                   {SourceSel::window(2), "Mail", "Inbox", 1024, 768}}};
  const auto mapped = map_snapshot(snapshot);
  EXPECT_EQ(mapped.current, SourceSel::display(1));
  ASSERT_EQ(mapped.displays.size(), 1U);
  ASSERT_EQ(mapped.windows.size(), 2U);
  EXPECT_EQ(mapped.displays[0].label, "Studio Display \u2014 5120×2880");
  EXPECT_EQ(mapped.windows[0].label, "Notes");
  EXPECT_EQ(mapped.windows[1].label, "Mail \u2014 Inbox");
  EXPECT_EQ(mapped.windows[1].presentation, (std::pair<std::string, std::string>{"Mail", "Inbox"}));
  EXPECT_EQ(primary_label(SourceSel::window(9), snapshot.sources), "Window 9");
  EXPECT_EQ(primary_label(SourceSel::display(4), snapshot.sources), "Display 4");
}

// A provider that holds its snapshot until the test lets it go.
class GatedProvider final : public CatalogProvider {
 public:
  // Serves a single call, since a promise can be fulfilled only once and hands out its future only
  // once. It signals its entry before it blocks, which lets the test act while the snapshot is in
  // progress.
  ProviderSnapshot snapshot() override {
    ++calls;
    entered.set_value();
    released.get_future().wait();
    return ProviderSnapshot{std::nullopt, {{SourceSel::display(1), "Main", "", 1, 1}}};
  }
  // Atomic because the blocking worker raises it and the test's thread reads it.
  std::atomic<int> calls{0};
  std::promise<void> entered;
  std::promise<void> released;
};

TEST(CatalogAdapterTest, AStopDuringTheSnapshotDropsTheAnswer) {
  auto runtime = rt::Runtime::current_thread();
  auto provider = std::make_shared<GatedProvider>();
  ProductionCatalog catalog(provider);
  auto task = runtime.block_on([](ProductionCatalog& port) -> rt::Task<pd::TaskHandle<pd::CatalogOutcome>> {
    co_return port.enumerate();
  }(catalog));
  // Once the provider has been entered, the job is past its first stop check. The stop requested
  // next can therefore be noticed only by the check after the snapshot, which is the one under
  // test.
  provider->entered.get_future().wait();
  task.request_stop();
  provider->released.set_value();
  runtime.block_on([](pd::TaskHandle<pd::CatalogOutcome>& handle) -> rt::Task<void> {
    for (;;) {
      // join() answers at once, and the worker finishes on its own thread at an unknown moment, so
      // the handle is polled with a yield between tries.
      auto joined = handle.join();
      if (!joined.not_yet()) {
        EXPECT_TRUE(joined.lost());
        co_return;
      }
      co_await rt::yield_now();
    }
  }(task));
  // One call shows that the job really took the snapshot and did not leave at the first check.
  EXPECT_EQ(provider->calls.load(), 1);
}

TEST(HostFactsTest, TheSystemHostNameIsCutToItsFirstLabel) {
  // Covers surrounding white space, a repeated ".local" suffix, and names with nothing left after
  // the cut, which become "host".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"studio.local\n", "studio"}, {"studio.lan.example", "studio"}, {".local", "host"},
      {"  mac-mini  ", "mac-mini"}, {"a.local.local", "a"},           {"", "host"},
  };
  for (const auto& [output, label] : cases) EXPECT_EQ(label_from_hostname(output), label) << output;
}

// The verdict is computed on every call; the process logs only the first.
TEST(HostFactsTest, TheContainerSwitchDecidesOnlyForItsFourValuesAndTheFirstVerdictIsLoggedOnce) {
  const auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  {
    // This has to be the first call to is_container in the process, because the log check below
    // expects the one logged verdict to be true.
    platform::env::ScopedVar on("TAVRIC_CONTAINER", "1");
    EXPECT_TRUE(is_container());
  }
  {
    platform::env::ScopedVar off("TAVRIC_CONTAINER", "0");
    platform::env::ScopedVar marker("container", "podman");
    EXPECT_FALSE(is_container());  // even inside a container
  }
  {
    platform::env::ScopedVar other("TAVRIC_CONTAINER", "yes");
    platform::env::ScopedVar marker("container", "podman");
    EXPECT_TRUE(is_container());  // fell through to the markers
  }
  platform::log::testing::reset_global();
  // Three calls, one line. The recording receiver is still held here, so it can be read after the
  // global one has been reset.
  ASSERT_EQ(log->count("container detection settled"), 1u);
  for (const auto& e : log->events()) {
    if (e.payload.starts_with("container detection settled")) {
      EXPECT_EQ(e.target, "tavric_host");
      EXPECT_EQ(e.payload, "container detection settled container=true");
    }
  }
}

}  // namespace
}  // namespace tavric_host::catalog_adapter
