/*
 * Checks the dump against real files in a temporary home: when it turns on, what it appends, and
 * that a link at its path is not followed. The tests set HOME before calling from_env, because the
 * state folder is looked up inside that call.
 */
#include "host/encode/av1_worker/damage_dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/platform/state_dir/state_dir.h"
#include "platform/env/env.h"

namespace tavric_host::av1_worker {
namespace {

namespace fs = std::filesystem;
using platform::env::ScopedVar;

// Named from the process id and the running test, so runs side by side do not share a folder.
// Build it inside a test body: current_test_info() is null outside a running test.
struct TempHome {
  fs::path dir = fs::temp_directory_path() / ("av1-dump-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempHome() { fs::create_directories(dir); }
  ~TempHome() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DamageDump, OnlyExactlyOneDumpsAndNeverToANamedPath) {
  TempHome home;
  ScopedVar h("HOME", home.dir.string());
  const fs::path prefix = home.dir / "elsewhere";
  // The near misses matter most: " 1" shows that the value is not trimmed, and the path shows that
  // it is not used as a file prefix.
  for (const std::optional<std::string>& v :
       std::vector<std::optional<std::string>>{std::nullopt, "", "0", "true", " 1", prefix.string()}) {
    ScopedVar d("TAVRIC_DAMAGE_DUMP", v);
    EXPECT_FALSE(DamageDump::from_env().has_value()) << (v ? *v : "(unset)");
  }
  EXPECT_FALSE(fs::exists(prefix.string() + ".rects"));
  EXPECT_FALSE(fs::exists(prefix.string() + ".bgra"));
  // The switch is on from here, so the missing home is the only thing left that can yield none.
  ScopedVar no_home("HOME", std::nullopt);
  ScopedVar on("TAVRIC_DAMAGE_DUMP", "1");
  EXPECT_FALSE(DamageDump::from_env().has_value());  // no state folder: nothing
}

TEST(DamageDump, AppendsRectanglesAndPixelsToOwnerOnlyFilesInTheStateFolder) {
  TempHome home;
  ScopedVar h("HOME", home.dir.string());
  ScopedVar on("TAVRIC_DAMAGE_DUMP", "1");
  const ::mode_t old_mask = ::umask(0);  // the files' own mode, whatever the process's mask
  auto dump = DamageDump::from_env();
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ(dump->rects_path().parent_path(), *state_dir::state_dir());

  // Two pixels in a stride of 8 bytes; two appends of these 8 bytes give the 16 expected below.
  media_core::frame::Frame f;
  f.width = 2;
  f.height = 1;
  f.stride = 8;
  f.pixels = media_core::frame::SharedBytes(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  f.damage_rects = {{0, 0, 1, 1}};
  const std::vector<media_core::frame::DamageRect> gathered = {{1, 0, 1, 1}};
  dump->append(f, gathered);
  // Without rectangles the line is still written, as its number and a space, and the pixels are
  // appended again.
  f.damage_rects.clear();
  dump->append(f, {});
  ::umask(old_mask);

  EXPECT_EQ(slurp(dump->rects_path()), "0 0,0,1,1;1,0,1,1\n1 \n");
  EXPECT_EQ(slurp(dump->pixels_path()).size(), 16u);
  for (const auto& p : {dump->rects_path(), dump->pixels_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST(DamageDump, DoesNotWriteThroughALink) {
  TempHome home;
  ScopedVar h("HOME", home.dir.string());
  ScopedVar on("TAVRIC_DAMAGE_DUMP", "1");
  auto dump = DamageDump::from_env();
  ASSERT_TRUE(dump.has_value());
  const fs::path target = home.dir / "victim";
  { std::ofstream(target) << "keep"; }
  // The link can only be placed after from_env, which creates the state folder it sits in.
  fs::create_symlink(target, dump->rects_path());
  // The frame has no pixels, so the rectangle file is the only one this append tries to open.
  media_core::frame::Frame f;
  dump->append(f, {});
  EXPECT_EQ(slurp(target), "keep");
}

}  // namespace
}  // namespace tavric_host::av1_worker
