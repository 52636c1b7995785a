// The GTK shell back-end, loaded only when it is wanted.
//
// GTK 3, WebKitGTK and the libraries under them map some 35 MB into a
// process as soon as they are linked, used or not. A host without a display
// runs the headless back-end and never needs them, so the GTK back-end lives
// in a module of its own, libtavric-shell-gtk.so beside the program, which
// the program loads when it has a display:
//
//   auto shell = platform::shell::gtk::load_gtk_shell();
//   if (!shell) return fail(shell.error().message);
//   builder.run(**shell, argv, cwd);
//
// A program that loads it links this library, which also exports to the
// module what the module takes from the program (exports.list).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "platform/shell/backend.h"

namespace platform::shell::gtk {

// The module's file: beside the running program, else where the build put it.
std::filesystem::path gtk_module_path();

// A GtkShell with the default options, from the module at `module` (none: the
// one `gtk_module_path` names). The module stays loaded until the process
// ends. Fails, naming the file and the loader's reason, when it cannot be
// loaded or has no entry.
std::expected<std::unique_ptr<Backend>, ShellError> load_gtk_shell(const std::filesystem::path& module = {});

}  // namespace platform::shell::gtk
