#include "host/policy/native_googcc_root/activation.h"

#include <utility>

namespace tavric_host::native_googcc_root {
namespace {

using platform::runtime::Task;
using platform::runtime::watch::Receiver;

// Takes the receiver, not the activation, so the activation's holders alone
// decide when the channel closes.
Task<std::expected<void, std::string>> wait_for(Receiver<Activation::Decision> rx) {
  for (;;) {
    {
      const auto value = rx.borrow_and_update();
      if (value->kind == Activation::Decision::Kind::Activated) co_return std::expected<void, std::string>{};
      if (value->kind == Activation::Decision::Kind::Failed) co_return std::unexpected(value->text);
    }
    if (!(co_await rx.changed())) co_return std::unexpected(std::string("native activation closed"));
  }
}

}  // namespace

std::shared_ptr<Activation> Activation::make() { return std::make_shared<Activation>(); }

// The receiver made with the channel goes at once: receivers come from `ready`.
Activation::Activation() : tx_(platform::runtime::watch::channel<Decision>(Decision{}).first) {}

void Activation::set_activated() { tx_.send_replace(Decision{Decision::Kind::Activated, {}}); }

void Activation::set_failed(std::string text) { tx_.send_replace(Decision{Decision::Kind::Failed, std::move(text)}); }

Activation::Decision Activation::current() const { return *tx_.borrow(); }

Task<std::expected<void, std::string>> Activation::ready() const { return wait_for(tx_.subscribe()); }

}  // namespace tavric_host::native_googcc_root
