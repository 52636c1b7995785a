// The scripted Mac's virtual microphone. With TAVRIC_SCRIPTED_VIRTUAL_MIC=1
// its audio server loads the built plug-in and serves the plug-in's own
// device, "Tavric Desktop Microphone": the host's microphone sink finds it by
// name, its output stream is pulled through the plug-in's IO cycle at the
// device's rate, and the plug-in's input gives back what was played. Without
// the switch the scripted audio has no such device and viewers are not offered
// the microphone.
//
// With TAVRIC_SCRIPTED_VIRTUAL_MIC_RECORD=<file> as well, an application of
// the scripted Mac records the device's input, as one recording from the
// default input would: its first channel goes to the file as 32-bit floats
// (little-endian, 48 kHz), from the first IO cycle on.
//
//   const auto mic = add_scripted_virtual_mic();   // keep it while serving
#pragma once

#include <memory>

namespace tavric_app {

// What the scripted microphone keeps alive: the recording, when there is one.
class ScriptedMicrophone {
 public:
  virtual ~ScriptedMicrophone() = default;
};

// Serves the plug-in's device once a process (a device of that name already
// in the scripted audio is kept); nothing without the switch or when the
// plug-in does not load (logged).
std::unique_ptr<ScriptedMicrophone> add_scripted_virtual_mic();

}  // namespace tavric_app
