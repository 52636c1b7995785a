// Serves "GET /" with a small fixed body over HTTPS (HTTP/1.1 and HTTP/2)
// for the load comparison with nginx. Usage:
//   http_bench_server <cert.pem> <key.pem> <port> [worker threads]
// Prints "listening <port>" once bound; stops on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/http/server.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/signal.h"

using namespace platform;

namespace {
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kBody = "hello, world\n";

runtime::Task<int> run(http::TlsConfig tls, std::string address) {
  http::Router root;
  root.goal(http::handler_fn([](http::Request&, http::Response& res) -> runtime::Task<void> {
    res.set_body(kBody, "text/plain");
    co_return;
  }));
  auto server = co_await http::Server::bind(address, http::fixed_config_stream(std::move(tls)),
                                            std::make_shared<const http::Router>(std::move(root)));
  if (!server) {
    std::cerr << server.error().message << "\n";
    co_return 1;
  }
  std::cout << "listening " << server->local_port() << std::endl;
  runtime::SignalStream interrupt(SIGINT);
  runtime::SignalStream terminate(SIGTERM);
  auto control = server->control();
  auto ev = co_await runtime::select_biased(server->serve(), interrupt.recv(), terminate.recv());
  if (ev.index() != 0) control.abort();
  co_return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: http_bench_server <cert.pem> <key.pem> <port> [worker threads]\n";
    return 2;
  }
  http::TlsConfig tls{read_file(argv[1]), read_file(argv[2])};
  unsigned workers = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 0;
  runtime::Runtime rt = runtime::Runtime::multi_thread(workers);
  return rt.block_on(run(std::move(tls), std::string("[::]:") + argv[3]));
}
