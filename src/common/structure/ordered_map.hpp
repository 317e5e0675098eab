#pragma once
// OrderedMap, the option decoder's map type, on its own so that option records can hold one
// without including the decoder.

#include <cstddef>
#include <utility>
#include <vector>

namespace korvel::structure {

// A map that keeps the order in which its keys were written.
template <typename K, typename V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  const V* Find(const K& key) const {
    for (const auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  // Inserts or replaces, keeping the first position of a key.
  V& Set(K key, V value) {
    for (auto& [k, v] : items_) {
      if (k == key) {
        v = std::move(value);
        return v;
      }
    }
    items_.emplace_back(std::move(key), std::move(value));
    return items_.back().second;
  }
  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<value_type> items_;
};

}  // namespace korvel::structure
