// tavric-dictation: the host's dictation helper on Linux (one utterance a run).
#include <iostream>
#include <string_view>

#include "tavric-app/dictation/helper.h"
#include "tavric-app/dictation/pocketsphinx_recognizer.h"

int main(int argc, char** argv) {
  const bool prepare = argc == 2 && std::string_view(argv[1]) == "--prepare";
  tavric_app::dictation::PocketSphinx engine;
  return tavric_app::dictation::run_helper(std::cin, std::cout, engine, prepare);
}
