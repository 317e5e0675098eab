#pragma once
// GeoCodes: the country codes found for one side of a connection (GEOIP rules keep them in
// the connection's record so that later rules need no lookup of their own). A connection
// mostly has one code, so two are kept in place and only longer lists allocate: the first
// GEOIP rule of a connection costs one database lookup and nothing more.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace korvel::constant {

class GeoCodes {
 public:
  GeoCodes() = default;
  GeoCodes(std::vector<std::string> codes) {  // NOLINT(implicit): written like a list
    for (auto& c : codes) push_back(std::move(c));
  }
  GeoCodes(std::initializer_list<std::string> codes) {
    for (const auto& c : codes) push_back(c);
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const std::string& operator[](size_t i) const {
    return i < kInline ? inline_[i] : more_[i - kInline];
  }
  template <typename... Args>
  std::string& emplace_back(Args&&... args) {
    std::string& slot = n_ < kInline ? inline_[n_] : more_.emplace_back();
    slot.assign(std::forward<Args>(args)...);
    ++n_;
    return slot;
  }
  void push_back(std::string code) { emplace_back(std::move(code)); }
  void clear() {
    for (auto& s : inline_) s.clear();
    more_.clear();
    n_ = 0;
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    const_iterator(const GeoCodes* c, size_t i) : c_(c), i_(i) {}
    const std::string& operator*() const { return (*c_)[i_]; }
    const std::string* operator->() const { return &(*c_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    const GeoCodes* c_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, n_}; }

  std::vector<std::string> ToVector() const { return {begin(), end()}; }
  friend bool operator==(const GeoCodes& a, const GeoCodes& b) {
    if (a.n_ != b.n_) return false;
    for (size_t i = 0; i < a.n_; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  friend bool operator==(const GeoCodes& a, const std::vector<std::string>& b) {
    return a == GeoCodes(b);
  }

 private:
  static constexpr size_t kInline = 2;
  std::array<std::string, kInline> inline_;
  uint32_t n_ = 0;
  std::vector<std::string> more_;
};

}  // namespace korvel::constant
