// Typed values a transport attaches to a request for handlers that need more
// than HTTP: the QUIC connection of an HTTP/3 request, the authenticated
// relay peer of a relayed request, ... One value per type; inserting again
// replaces it.
//
//   req.extensions().insert(QuicConnectionRef{conn});
//   if (auto* q = req.extensions().get<QuicConnectionRef>()) { ... }
#pragma once

#include <memory>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace platform::http {

class Extensions {
 public:
  template <typename T>
  void insert(T value) {
    map_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <typename T>
  void insert_shared(std::shared_ptr<T> value) {
    map_[std::type_index(typeid(T))] = std::move(value);
  }
  // The value of type T, or null.
  template <typename T>
  T* get() const noexcept {
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // Shares ownership, for a handler that keeps the value past the request.
  template <typename T>
  std::shared_ptr<T> get_shared() const noexcept {
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  template <typename T>
  bool contains() const noexcept {
    return map_.contains(std::type_index(typeid(T)));
  }
  template <typename T>
  void remove() {
    map_.erase(std::type_index(typeid(T)));
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace platform::http
