// The camera service of the scripted Mac: it runs a camera extension's
// provider in process, as the system runs an activated camera extension, and
// serves the provider's devices to applications through the client side
// (client.h), each stream under the extension's stream UID's device.
//
// - A sink stream: an application's start asks the extension to authorise one
//   client and start the stream; each buffer the application enqueues on the
//   stream's queue (of the sink's buffer queue size) is handed to the
//   extension when it asks for the next consumption, one at a time; a stop
//   stops the extension's stream and fails the consumption it still waits on.
// - A source stream: an application's start starts the extension's stream
//   (its timers run on the process's host clock); every buffer the extension
//   sends goes on the stream's queue for the application, the newest kept.
//
//   auto service = service::CameraService::serve(provider_source->provider());
//   auto id = service->device_ids().at(0);   // listed by client::object_ids
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mac/coremediaio/client.h"
#include "platform/mac/coremediaio/cmio.h"
#include "platform/mac/dispatch/queue.h"

namespace platform::mac::coremediaio::service {

class CameraService final : public client::served::Server, public std::enable_shared_from_this<CameraService> {
 public:
  // Publishes every device of the provider; null without a provider.
  static std::shared_ptr<CameraService> serve(std::shared_ptr<Provider> provider);

  CameraService(const CameraService&) = delete;
  CameraService& operator=(const CameraService&) = delete;
  ~CameraService() override;

  const std::vector<client::ObjectID>& device_ids() const noexcept { return devices_; }
  // The queue the service hands sink buffers to the extension on.
  const std::shared_ptr<dispatch::Queue>& queue() const noexcept { return queue_; }

  OSStatus start_stream(client::ObjectID stream) override;
  OSStatus stop_stream(client::ObjectID stream) override;
  void enqueued(client::ObjectID stream) override;

  struct Token {};
  CameraService(Token /*unused*/, std::shared_ptr<Provider> provider);

 private:
  struct Served {
    std::shared_ptr<Stream> stream;
    Client client;  // a sink's, while it runs
  };
  void publish();
  void hand_over(client::ObjectID stream);
  std::shared_ptr<Stream> stream_of(client::ObjectID stream, Client* client = nullptr);

  std::shared_ptr<Provider> provider_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::vector<client::ObjectID> devices_;
  std::mutex mutex_;
  std::map<client::ObjectID, Served> streams_;
};

}  // namespace platform::mac::coremediaio::service
