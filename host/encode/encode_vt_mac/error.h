// The encoder's error value: a whole sentence naming the failed call and its status.
#pragma once

#include <string>

namespace tavric_host::encode_vt_mac {

struct Error {
  std::string message;
};

}  // namespace tavric_host::encode_vt_mac
