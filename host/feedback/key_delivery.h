// The encoder plan's note that a viewer received a handed full key.
//
// The plan lives with the encoders, above this module; the composition
// installs what the note does (it wakes the plan's waiters and the chain
// ladder's heartbeat). Without a listener the note does nothing.
//
//   install_key_delivered_listener([] { chain_ladder_kick(); });
//   note_key_delivered();  // from the hub, with no lock of its own held
#pragma once

#include <functional>

namespace tavric_host::feedback {

using KeyDeliveredListener = std::function<void()>;

// Replaces the process-wide listener; an empty one removes it.
void install_key_delivered_listener(KeyDeliveredListener listener);

// Runs the installed listener, outside the listener table's lock.
void note_key_delivered();

}  // namespace tavric_host::feedback
