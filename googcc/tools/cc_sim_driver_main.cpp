// Feeds command lines from stdin to one controller session through the C
// interface and writes one line per reply to stdout: "0 <json>" on success,
// "<code> <error text>" otherwise. Used by the link model in cc_sim.py.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "googcc/native/session/bridge_abi.h"

int main() {
  std::ios::sync_with_stdio(false);
  TavricGoogccHandle* handle = tavric_googcc_create();
  if (handle == nullptr) {
    std::cout << "2 session could not be created\n" << std::flush;
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const uint8_t* out = nullptr;
    size_t out_length = 0;
    const int code =
        tavric_googcc_step(handle, reinterpret_cast<const uint8_t*>(line.data()), line.size(), &out, &out_length);
    if (code == kTavricGoogccOk) {
      std::cout << "0 ";
      std::cout.write(reinterpret_cast<const char*>(out), static_cast<std::streamsize>(out_length));
      // A reply carries no line break of its own.
      if (out_length == 0 || out[out_length - 1] != '\n') {
        std::cout << '\n';
      }
    } else {
      const char* error = tavric_googcc_error(handle);
      std::cout << code << ' ' << (error != nullptr ? error : "") << '\n';
    }
    std::cout << std::flush;
  }
  tavric_googcc_destroy(handle);
  return 0;
}
