#include "host/capture/native_capture_source/identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/media/chain_api/testing/fake_chains.h"

namespace tavric_host::native_capture_source {
namespace {

using chain_api::SourceSel;
using chain_api::testing::FakeChain;

TEST(Identity, AdmitsOnlyTheSameSourceAtTheSameGeneration) {
  struct Case {
    std::string name;
    std::optional<SourceSel> taken;
    std::uint64_t taken_generation;
    std::optional<SourceSel> now;
    bool admitted;
  };
  // The chain stands at generation 5.
  const std::vector<Case> cases{
      {"same display", SourceSel::display(7), 5, SourceSel::display(7), true},
      {"same window", SourceSel::window(42), 5, SourceSel::window(42), true},
      {"both absent", std::nullopt, 5, std::nullopt, true},
      {"other display", SourceSel::display(7), 5, SourceSel::display(8), false},
      {"display against a window of its id", SourceSel::display(7), 5, SourceSel::window(7), false},
      {"absent against a display", std::nullopt, 5, SourceSel::display(7), false},
      {"display against nothing shown", SourceSel::display(7), 5, std::nullopt, false},
      {"older generation", SourceSel::display(7), 4, SourceSel::display(7), false},
      {"nothing shown at an older generation", std::nullopt, 4, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChain chain(0);
    if (c.now) chain.set_source(*c.now);
    chain.generation_value.store(5);
    const Identity identity{.source = c.taken, .generation = c.taken_generation};
    EXPECT_EQ(identity.admits(chain), c.admitted);
  }
}

TEST(Identity, ASourceSwitchOrARebuildEndsWhatWasTaken) {
  FakeChain chain(0);
  chain.set_source(SourceSel::display(1));
  const Identity before_switch = Identity::of(chain);
  EXPECT_TRUE(before_switch.admits(chain));

  chain.set_source(SourceSel::window(9));  // moves the generation too
  EXPECT_FALSE(before_switch.admits(chain));
  const Identity before_rebuild = Identity::of(chain);
  EXPECT_TRUE(before_rebuild.admits(chain));

  chain.generation_value.fetch_add(1);  // the same source rebuilt
  EXPECT_FALSE(before_rebuild.admits(chain));
  EXPECT_TRUE(Identity::of(chain).admits(chain));
}

}  // namespace
}  // namespace tavric_host::native_capture_source
