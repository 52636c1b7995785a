// The entry of libtavric-shell-gtk.so, the GTK back-end as a module the
// program loads when it has a display (loader/gtk_loader.h). What the
// back-end takes from the program itself (the runtime's threads and panics,
// the shell's page table and replies) it finds in the program that loads it,
// so there is one runtime and one log, not a copy of each in the module.
#include <memory>

#include "platform/shell/gtk/gtk_shell.h"

extern "C" __attribute__((visibility("default"))) platform::shell::Backend* tavric_shell_gtk_create() {
  return std::make_unique<platform::shell::gtk::GtkShell>().release();
}
