#include "platform/shell/gtk/loader/gtk_loader.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

namespace platform::shell::gtk {

namespace {

constexpr const char* kModuleName = "libtavric-shell-gtk.so";
constexpr const char* kEntry = "tavric_shell_gtk_create";

}  // namespace

std::filesystem::path gtk_module_path() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = program.parent_path() / kModuleName;
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  return TAVRIC_SHELL_GTK_MODULE;
}

std::expected<std::unique_ptr<Backend>, ShellError> load_gtk_shell(const std::filesystem::path& module) {
  const std::filesystem::path path = module.empty() ? gtk_module_path() : module;
  // Never closed: GTK and its libraries cannot be unloaded once started.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // The shell is loaded once, on the main thread, before any other thread
    // opens a library, so the reason read here is this open's.
    const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): see above
    return std::unexpected(ShellError{"The desktop shell's GTK module " + path.string() +
                                      " could not be loaded: " + (why ? why : "no reason given") + "."});
  }
  using Create = Backend* (*)();
  auto* create = reinterpret_cast<Create>(::dlsym(handle, kEntry));
  if (create == nullptr)
    return std::unexpected(
        ShellError{"The desktop shell's GTK module " + path.string() + " has no " + kEntry + " entry."});
  return std::unique_ptr<Backend>(create());
}

}  // namespace platform::shell::gtk
