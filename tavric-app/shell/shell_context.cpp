#include "tavric-app/shell/shell_context.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "tavric-app/shell/embedded.h"

namespace tavric_app::shell {

namespace {

// The updater's signed-manifest endpoints and the key every update must
// verify against (a minisign public-key file, base64). The key here is this
// build's placeholder: a release build carries the release signing key.
constexpr std::string_view kUpdaterConfig =
    R"({"updater":{"endpoints":[)"
    R"("https://downloads.ilvex.com/tavric-desktop/preview/latest-{{target}}-{{arch}}.json",)"
    R"("https://code.ilvex.com/agents/tavric-desktop/releases/download/updater/latest-{{target}}-{{arch}}.json"],)"
    R"("pubkey":"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkQ0QjVCQzI2RjQ2MUE3OApSV1I0R2tadndsdExiZEhSb3ljSDk2L0NTRk9vMzdJUFJHNmpHTGFIZzgvL3BQZkpiU2x3VFBpNwo=",)"
    R"("windows":{"installMode":"quiet"}}})";

struct Job {
  std::optional<ShellContext> result;
};

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void* build(void* arg) {
  auto* job = static_cast<Job*>(arg);
  ::pthread_setname_np(::pthread_self(), "shell-context");
  try {
    job->result = make_shell_context();
  } catch (const std::exception&) {
    job->result.reset();
  }
  return nullptr;
}

}  // namespace

ShellContext make_shell_context() {
  ShellContext ctx;
  ctx.product_name = kProductName;
  ctx.bundle_id = kBundleId;
  ctx.version = kVersion;
  ctx.package_name = kPackageName;
  ctx.description = kDescription;
  ctx.plugin_config_json = kUpdaterConfig;
  ctx.permissions = make_permission_table();
  for (const auto& page : embedded::kPages) {
    ctx.pages.add(page.key.substr(1), std::string(page.content_type),
                  std::string(reinterpret_cast<const char*>(page.brotli), page.size));
  }
  const auto icon = embedded::window_icon_rgba();
  ctx.window_icon.width = 32;
  ctx.window_icon.height = 32;
  ctx.window_icon.rgba.resize(icon.size());
  std::ranges::transform(icon, ctx.window_icon.rgba.begin(), [](unsigned char b) { return static_cast<std::byte>(b); });
  return ctx;
}

std::expected<ShellContext, ContextFailure> make_shell_context_on_thread(std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(ContextFailure{.thread_not_started = true, .reason = os_text(rc)});
  }
  Job job;
  pthread_t thread{};
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = ::pthread_create(&thread, &attr, build, &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(ContextFailure{.thread_not_started = true, .reason = os_text(rc)});
  ::pthread_join(thread, nullptr);
  if (!job.result) {
    return std::unexpected(ContextFailure{.reason = "the generated shell context failed during its creation"});
  }
  return std::move(*job.result);
}

}  // namespace tavric_app::shell
