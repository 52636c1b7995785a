// The scripted Mac's virtual camera. Its camera service runs the camera
// extension in process, as the system runs the activated extension, and
// serves the extension's device, "Tavric Desktop Camera", through the
// CoreMediaIO client side: the host's camera producer finds it by its UID,
// starts its sink stream and enqueues the decoded images there, and the
// extension relays each onto its source stream, or sends idle frames when none
// came for half a second. Its queues and timers run on the process's clock.
//
// With TAVRIC_SCRIPTED_VIRTUAL_CAMERA_RECORD=<file> an application of the
// scripted Mac reads the camera: it starts the source stream and writes the
// latest picture it delivered to the file as PNG, at most twice a second
// (each written whole, then moved into place).
//
//   const auto camera = add_scripted_virtual_camera();   // keep it while serving
#pragma once

#include <memory>

namespace tavric_app {

// What the scripted camera keeps alive: the reading application, when there is one.
class ScriptedCamera {
 public:
  virtual ~ScriptedCamera() = default;
};

// Runs the extension and serves its device once a process (a device of its UID
// already in the scripted CoreMediaIO is kept); nothing to keep without the
// recording switch or when the extension does not start (logged).
std::unique_ptr<ScriptedCamera> add_scripted_virtual_camera();

}  // namespace tavric_app
