/*
 * Answers the web app's access questions by asking the given `LocalControl` anew at each call; it
 * keeps only a reference, so no answer is stored here.
 */
#include "host/web/local_control/web_gates.h"

namespace tavric_host::local_control {
namespace {

class ControlsView final : public web_app::AccessRoutes {
 public:
  explicit ControlsView(const LocalControl& c) : c_(c) {}
  bool lan() override { return c_.lan_open(); }
  bool edge_ingress_open() override { return c_.edge_ingress_open(); }

 private:
  const LocalControl& c_;
};

}  // namespace

std::shared_ptr<web_app::AccessRoutes> web_access_routes(const LocalControl& controls) {
  return std::make_shared<ControlsView>(controls);
}

}  // namespace tavric_host::local_control
