// The GTK module's loader: a module that is not there, or is not the
// module, is an error that names the file and why, never a back-end.
#include "platform/shell/gtk/loader/gtk_loader.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::shell::gtk {
namespace {

TEST(GtkLoaderTest, AModuleThatCannotBeUsedIsAnErrorNamingIt) {
  struct Case {
    const char* name;
    std::filesystem::path module;
    const char* says;
  };
  const Case cases[] = {
      {"missing", "/nonexistent/libtavric-shell-gtk.so", "could not be loaded"},
      // A library without the entry: the C library itself.
      {"no entry", "libc.so.6", "has no tavric_shell_gtk_create entry"},
  };
  for (const auto& c : cases) {
    auto loaded = load_gtk_shell(c.module);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_NE(loaded.error().message.find(c.module.string()), std::string::npos) << loaded.error().message;
    EXPECT_NE(loaded.error().message.find(c.says), std::string::npos) << loaded.error().message;
  }
}

TEST(GtkLoaderTest, TheModuleIsWhereTheBuildPutIt) {
  EXPECT_TRUE(std::filesystem::exists(gtk_module_path())) << gtk_module_path();
  EXPECT_EQ(gtk_module_path().filename(), "libtavric-shell-gtk.so");
}

}  // namespace
}  // namespace platform::shell::gtk
