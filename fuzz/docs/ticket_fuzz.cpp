// The document ticket reader, fed arbitrary text: it never crashes, and
// whatever it accepts writes back as the same text in lower case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/docs/ticket.h"

using namespace platform::docs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto ticket = DocTicket::parse(text);
  if (!ticket) return 0;
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ticket->to_string() != lower) std::abort();
  return 0;
}
