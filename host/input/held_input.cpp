#include "host/input/held_input.h"

namespace tavric_host::input {

ReferenceHeld& held() {
  static ReferenceHeld* ledger = new ReferenceHeld();  // lives for the process: threads may query it at exit
  return *ledger;
}

}  // namespace tavric_host::input
