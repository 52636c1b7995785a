#include "velid/rpc/node_identity.h"

#include <algorithm>
#include <array>

namespace velid::node_info {

namespace {
constexpr std::array<std::string_view, 4> kStatusTexts{"starting", "ready", "degraded", "draining"};
}

std::string_view status_text(Status s) { return kStatusTexts.at(static_cast<std::size_t>(s)); }

Status status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts.at(i) == text) return static_cast<Status>(i);
  }
  return Status::Starting;
}

Status NodeIdentityHandle::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void NodeIdentityHandle::set_status(Status s) {
  {
    std::lock_guard lock(mu_);
    if (status_ == s) return;
    status_ = s;
  }
  changed_.notify_one();
}

platform::runtime::Task<void> NodeIdentityHandle::changed() const { co_await changed_.notified(); }

void NodeIdentityHandle::advertise_services(std::vector<AdvertisedService> services) {
  std::lock_guard lock(mu_);
  services_ = std::move(services);
}

void NodeIdentityHandle::withdraw_services(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  std::erase_if(services_, [&](const AdvertisedService& s) {
    return std::find(names.begin(), names.end(), s.name) != names.end();
  });
}

std::vector<AdvertisedService> NodeIdentityHandle::services() const {
  std::lock_guard lock(mu_);
  return services_;
}

void NodeIdentityHandle::set_pseudo_services(std::vector<std::string> keys) {
  std::lock_guard lock(mu_);
  pseudo_ = std::move(keys);
}

std::vector<std::string> NodeIdentityHandle::pseudo_services() const {
  std::lock_guard lock(mu_);
  return pseudo_;
}

NodeIdentity NodeIdentityHandle::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

}  // namespace velid::node_info
