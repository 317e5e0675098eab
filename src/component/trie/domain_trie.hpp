#pragma once
// DomainTrie<T>: a label trie over domain patterns with one value per pattern.
// Patterns: "example.com" (exact), "*.example.com" (exactly one extra label),
// ".example.com" (one or more extra labels), "+.example.com" (the domain and every
// subdomain). Lookups prefer an exact label, then "*" for that one label, then the empty
// label that absorbs the remaining labels.
//
// Built single-threaded (Insert, Optimize), then read concurrently (Search, Foreach);
// no internal locking. Hosts and patterns are compared ASCII-lower-cased.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "component/trie/domain_set.hpp"

namespace korvel::trie {

inline const Error kErrInvalidDomain{"invalid domain"};

// The longest text a host name can be (RFC 1035); longer hosts match nothing, which also
// bounds the depth of a lookup.
inline constexpr size_t kMaxHostLength = 253;

inline constexpr std::string_view kWildcardLabel = "*";
inline constexpr std::string_view kDotWildcardLabel = "";
inline constexpr std::string_view kComplexWildcardLabel = "+";

// Value type for pure sets.
struct Empty {};

// The labels of a host or pattern, in written order (top-level label last). Holds up to
// 32 labels without allocating; the views point into `Lowered`.
class DomainLabels {
 public:
  std::string Lowered;
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](size_t i) const {
    return i < inline_.size() ? inline_[i] : extra_[i - inline_.size()];
  }
  void clear() {
    count_ = 0;
    extra_.clear();
  }
  void push_back(std::string_view s) {
    if (count_ < inline_.size()) {
      inline_[count_] = s;
    } else {
      extra_.push_back(s);
    }
    ++count_;
  }

 private:
  std::array<std::string_view, 32> inline_{};
  std::vector<std::string_view> extra_;
  size_t count_ = 0;
};

// Validates a pattern or host and splits it into lower-cased labels. A non-empty text
// ending in ".", leading or trailing white space, an empty text and an empty label other
// than the first are invalid (a first empty label is how a leading "." is written).
inline bool ValidAndSplitDomain(std::string_view domain, DomainLabels& out) {
  out.clear();
  out.Lowered.clear();
  if (domain.empty()) return false;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  if (domain.back() == '.') return false;
  if (isSpace(domain.front()) || isSpace(domain.back())) return false;
  out.Lowered.assign(domain);
  for (char& c : out.Lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  std::string_view s = out.Lowered;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() && start != 0) return false;
    out.push_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (out.size() == 1 && out[0].empty()) return false;
  return true;
}

namespace detail {
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

template <typename T>
class DomainTrie {
 public:
  class Node {
   public:
    bool Inited() const { return inited_; }
    const T& Data() const { return data_; }

   private:
    friend class DomainTrie;
    using ChildMap =
        std::unordered_map<std::string, std::unique_ptr<Node>, detail::StringHash, std::equal_to<>>;

    Node* getChild(std::string_view label) const {
      if (childMap_) {
        auto it = childMap_->find(label);
        return it == childMap_->end() ? nullptr : it->second.get();
      }
      if (childNode_ && childStr_ == label) return childNode_.get();
      return nullptr;
    }
    Node* getOrAddChild(std::string_view label) {
      if (childMap_) {
        // One probe for both the hit and the miss.
        auto [it, inserted] = childMap_->try_emplace(std::string(label));
        if (inserted) it->second = std::make_unique<Node>();
        return it->second.get();
      }
      if (Node* n = getChild(label)) return n;
      if (!childNode_) {
        childStr_.assign(label);
        childNode_ = std::make_unique<Node>();
        return childNode_.get();
      }
      childMap_ = std::make_unique<ChildMap>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childStr_.clear();
      auto [it, _] = childMap_->emplace(std::string(label), std::make_unique<Node>());
      return it->second.get();
    }
    bool hasChildren() const { return childNode_ || (childMap_ && !childMap_->empty()); }
    template <typename F>
    bool forEachChild(F&& f) const {
      if (childMap_) {
        for (const auto& [label, child] : *childMap_) {
          if (!f(std::string_view(label), *child)) return false;
        }
      } else if (childNode_) {
        return f(std::string_view(childStr_), *childNode_);
      }
      return true;
    }
    void optimize() {
      if (childMap_) {
        if (childMap_->size() == 1) {
          auto it = childMap_->begin();
          childStr_ = it->first;
          childNode_ = std::move(it->second);
          childMap_.reset();
        } else if (childMap_->empty()) {
          childMap_.reset();
        } else {
          childMap_->rehash(0);
        }
      }
      childStr_.shrink_to_fit();
      forEachChild([](std::string_view, const Node& c) {
        const_cast<Node&>(c).optimize();
        return true;
      });
    }

    std::unique_ptr<ChildMap> childMap_;
    std::unique_ptr<Node> childNode_;
    std::string childStr_;
    bool inited_ = false;
    T data_{};
  };

  // Inserts or replaces the pattern's value; fails with "invalid domain".
  Status Insert(std::string_view domain, T data) {
    DomainLabels labels;
    // A pattern longer than any host (plus a "+." prefix) could never match; refusing it
    // also bounds the trie's depth, which its recursive walks rely on.
    if (domain.size() > kMaxHostLength + 2) return Fail(kErrInvalidDomain);
    if (!ValidAndSplitDomain(domain, labels)) return Fail(kErrInvalidDomain);
    if (labels.size() >= 2 && labels[0] == kComplexWildcardLabel) {
      insertLabels(labels, 1, data);        // the domain itself
      insertLabels(labels, 1, data, true);  // its subdomains: an empty first label
      return Ok();
    }
    insertLabels(labels, 0, std::move(data));
    return Ok();
  }

  // The node of the best-matching pattern, or nullptr. The node is always Inited().
  const Node* Search(std::string_view domain) const {
    // Reused per thread so that a lookup does not allocate (Search calls no user code).
    thread_local DomainLabels labels;
    if (domain.size() > kMaxHostLength) return nullptr;
    if (!ValidAndSplitDomain(domain, labels)) return nullptr;
    if (labels[0].empty()) return nullptr;  // a host starting with "."
    const Node* n = search(&root_, labels, labels.size());
    return n && n->inited_ ? n : nullptr;
  }

  // Calls f(key, value) for every pattern; stops when f returns false. A pattern with a
  // leading empty label is reported as "+.rest".
  void Foreach(const std::function<bool(const std::string&, const T&)>& f) const {
    std::vector<std::string_view> path;
    std::string key;
    foreach (root_, path, key, f)
      ;
  }

  // Compacts the trie after loading.
  void Optimize() { root_.optimize(); }
  bool IsEmpty() const { return !root_.hasChildren(); }

  // A succinct read-only set of the same patterns; nullptr when the trie holds no key.
  std::shared_ptr<const DomainSet> NewDomainSet() const {
    std::vector<std::string> keys;
    Foreach([&](const std::string& key, const T&) {
      keys.push_back(key);
      return true;
    });
    if (keys.empty()) return nullptr;
    return std::make_shared<const DomainSet>(DomainSet::Build(std::move(keys)));
  }

 private:
  void insertLabels(const DomainLabels& labels, size_t first, T data, bool emptyFirst = false) {
    Node* n = &root_;
    for (size_t i = labels.size(); i > first; --i) n = n->getOrAddChild(labels[i - 1]);
    if (emptyFirst) n = n->getOrAddChild(kDotWildcardLabel);
    n->inited_ = true;
    n->data_ = std::move(data);
  }

  static const Node* search(const Node* node, const DomainLabels& labels, size_t remaining) {
    if (remaining == 0) return node;
    std::string_view label = labels[remaining - 1];
    if (const Node* c = node->getChild(label)) {
      const Node* n = search(c, labels, remaining - 1);
      if (n && n->inited_) return n;
    }
    if (const Node* c = node->getChild(kWildcardLabel)) {
      const Node* n = search(c, labels, remaining - 1);
      if (n && n->inited_) return n;
    }
    return node->getChild(kDotWildcardLabel);
  }

  static bool foreach (const Node& node, std::vector<std::string_view> & path, std::string & key,
                       const std::function<bool(const std::string&, const T&)>& f) {
    if (node.inited_) {
      key.clear();
      for (size_t i = path.size(); i > 0; --i) {
        key.append(path[i - 1]);
        if (i > 1) key.push_back('.');
      }
      if (!key.empty() && key.front() == '.') key.insert(key.begin(), '+');
      if (!f(key, node.data_)) return false;
    }
    return node.forEachChild([&](std::string_view label, const Node& child) {
      path.push_back(label);
      bool more = foreach (child, path, key, f);
      path.pop_back();
      return more;
    });
  }

  Node root_;
};

}  // namespace korvel::trie
