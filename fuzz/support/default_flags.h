// libFuzzer flags a fuzz target runs with unless its command line says
// otherwise, for its LLVMFuzzerInitialize (libFuzzer calls it before it
// reads the flags; a flag given later on the command line wins).
//
//   extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
//     tavric_fuzz::default_flags(argc, argv, {"-entropic=0"});
//     return 0;
//   }
//
// `-entropic=0` is for a target whose every input covers tens of thousands
// of edges, so that entropic scheduling's book of rare features (searched
// for each feature an input hits) costs it most of its time: with it off,
// such a target runs an order of magnitude more inputs a second.
#pragma once

#include <initializer_list>
#include <vector>

namespace tavric_fuzz {

inline void default_flags(int* argc, char*** argv, std::initializer_list<const char*> flags) {
  static std::vector<char*> args;
  // The program's name, these flags, then the command line's own.
  args.assign(*argv, *argv + 1);
  for (const char* f : flags) {
    args.push_back(const_cast<char*>(f));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  args.insert(args.end(), *argv + 1, *argv + *argc);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
}

}  // namespace tavric_fuzz
