#include "velid-transport-core/tunnel/registries.h"

#include <fmt/format.h>

namespace velid_transport_core::tunnel {

std::string SocketAddr::to_string() const {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::optional<std::vector<SocketAddr>> TunnelRegistry::redeem(const TunnelTicket& ticket) {
  std::optional<Entry> entry;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return std::nullopt;
    entry.emplace(std::move(it->second));
    entries_.erase(it);  // a ticket is redeemable once, valid or not
  }
  if (platform::runtime::now() < entry->expires_at) return std::move(entry->targets);
  return std::nullopt;
}

void TunnelRegistry::insert(const TunnelTicket& ticket, std::vector<SocketAddr> targets,
                            platform::runtime::Instant expires_at) {
  std::lock_guard lk(mu_);
  entries_.insert_or_assign(ticket, Entry{std::move(targets), expires_at});
}

std::shared_ptr<LocalTunnelAcceptor> LocalTargetRegistry::get(const std::string& service_id) const {
  std::lock_guard lk(mu_);
  auto it = acceptors_.find(service_id);
  return it == acceptors_.end() ? nullptr : it->second;
}

void LocalTargetRegistry::register_acceptor(const std::string& service_id,
                                            std::shared_ptr<LocalTunnelAcceptor> acceptor) {
  std::shared_ptr<LocalTunnelAcceptor> previous;
  std::lock_guard lk(mu_);
  auto& entry = acceptors_[service_id];
  previous = std::exchange(entry, std::move(acceptor));
}

std::shared_ptr<ServiceSlot> AdmissionState::slot(const std::string& service_id) {
  std::lock_guard lk(mu_);
  auto& s = slots_[service_id];
  if (!s) s = std::make_shared<ServiceSlot>();
  return s;
}

}  // namespace velid_transport_core::tunnel
