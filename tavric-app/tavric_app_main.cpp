/*
 * Makes two set-up calls, then passes the arguments on as views and returns the result.
 */
#include <string_view>
#include <vector>

#include "tavric-app/main.h"

int main(int argc, char** argv) {
  tavric_app::keep_large_blocks_mapped();
  tavric_app::keep_huge_pages_off();
  std::vector<std::string_view> args(argv, argv + argc);
  return tavric_app::main(args);
}
