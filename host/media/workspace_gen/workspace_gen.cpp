#include "host/media/workspace_gen/workspace_gen.h"

namespace tavric_host::workspace_gen {
namespace rt = platform::runtime;
namespace {

// Created on first use; its sender lives to process exit, so it never closes.
rt::watch::Sender<std::uint64_t>& channel() {
  static auto* c = new auto(rt::watch::channel<std::uint64_t>(0));  // NOLINT(cppcoreguidelines-owning-memory)
  return c->first;
}

}  // namespace

void publish() {
  channel().send_modify([](std::uint64_t& g) { ++g; });
}

std::uint64_t current() { return *channel().borrow(); }

rt::watch::Receiver<std::uint64_t> watch() { return channel().subscribe(); }

}  // namespace tavric_host::workspace_gen
