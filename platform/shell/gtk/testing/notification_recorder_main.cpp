// A desktop notification server for tests: it owns
// org.freedesktop.Notifications on the session bus, accepts every
// notification and writes one line for each on stdout, so a test can see
// what a program showed without a desktop:
//
//   ready
//   notify summary="Viewer connected" body="1 viewer connected"
//
// It runs until it is killed.
#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// GDBus checks incoming calls against this description before on_call runs, so the handler can
// read arguments by position without testing their types. In Notify, counting from 0, argument 3
// is the summary and argument 4 the body.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// fetch_add returns the value before the increment, so the first notification gets id 1 and the
// next 2.
std::atomic<std::uint32_t> next_id{1};

// The text as a quoted field: quotes and backslashes escaped, line breaks as \n.
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    // The backslash goes out first and the character itself follows below. A line break is
    // replaced whole, so a body with several lines still makes one output line: a"b, a line break,
    // then c becomes "a\"b\nc" with its outer quotes.
    if (*p == '"' || *p == '\\') out += '\\';
    if (*p == '\n') {
      out += "\\n";
      continue;
    }
    out += *p;
  }
  return out + '"';
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "Notify") {
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // "&s" borrows the string from params instead of copying it, so nothing is freed here. Both
    // strings are used before the reply, which takes ownership of the invocation.
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    std::printf("notify summary=%s body=%s\n", quoted(summary).c_str(), quoted(body).c_str());
    // Stdout to a pipe is buffered in blocks, so without the flush a reader could wait for a line
    // already printed. Flushing before the reply also means the line is written by the time the
    // sender gets its id.
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id.fetch_add(1)));
  } else if (name == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "notification-recorder", "tavric", "1", "1.2"));
  } else {
    // Of the declared methods only CloseNotification gets here. It has no result, and a null value
    // sends an empty reply; no notification is kept, so there is nothing to close.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// GDBus calls this once connected but before it asks for the name, so the object is already
// registered when clients see the name owned.
void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  auto* info = static_cast<GDBusNodeInfo*>(data);
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
}

// Runs when the name is lost or cannot be had, and also when there is no bus connection at all, so
// the connection argument may be null and is not used.
void on_lost(GDBusConnection*, const gchar*, gpointer loop) {
  std::fputs("notification-recorder: org.freedesktop.Notifications is taken or no session bus\n", stderr);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The bus callback gets the interface, the name callbacks the loop.
  struct Context {
    GDBusNodeInfo* info;
    GMainLoop* loop;
  } context{info, loop};
  // The one user-data pointer reaches all three callbacks, hence the shared context. It lives on
  // main's stack, which holds because main stays in the loop below and gives up the name before
  // returning.
  const guint owner = g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar* name, gpointer data) {
        on_bus(bus, name, static_cast<Context*>(data)->info);
      },
      [](GDBusConnection* bus, const gchar* name, gpointer) { on_name(bus, name, nullptr); },
      [](GDBusConnection* bus, const gchar* name, gpointer data) {
        on_lost(bus, name, static_cast<Context*>(data)->loop);
      },
      &context, nullptr);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(info);
  // Only on_lost quits the loop, so coming here means the name was not held, and the exit status
  // reports failure.
  return 1;
}
