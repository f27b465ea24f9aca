#pragma once
// The object type of base::Json: members kept in the order they were
// added, as a vector, and found through a hash index of their positions
// once an object holds more than a few. Parsing, looking up and building an
// object of n members costs time linear in n (a plain ordered vector
// searches its members one by one: n² for the whole object).
//
// The rules are those of nlohmann's ordered_map, which this replaces:
// adding a name already present changes nothing and gives the member there
// (so a parsed text whose object repeats a name keeps the first position
// and the last value), erasing shifts the members after it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::base {

// A hash of a member name keyed once per process: names come from outside,
// and with a fixed hash a body could choose names that all collide.
uint64_t JsonKeyHash(std::string_view key) noexcept;

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class JsonObjectMap : public std::vector<std::pair<const Key, T>, Allocator> {
 public:
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  JsonObjectMap() noexcept(noexcept(Container())) : Container{} {}
  explicit JsonObjectMap(const Allocator& alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
  template <class It>
  JsonObjectMap(It first, It last, const Allocator& alloc = Allocator()) : Container(alloc) {
    insert(first, last);
  }
  JsonObjectMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container(alloc) {
    insert(init.begin(), init.end());
  }
  JsonObjectMap(const JsonObjectMap&) = default;
  JsonObjectMap(JsonObjectMap&& o) noexcept : Container(std::move(o)), slots_(std::move(o.slots_)) { o.slots_.clear(); }
  JsonObjectMap& operator=(const JsonObjectMap&) = default;
  JsonObjectMap& operator=(JsonObjectMap&& o) noexcept {
    Container::operator=(std::move(o));
    slots_ = std::move(o.slots_);
    o.Container::clear();
    o.slots_.clear();
    return *this;
  }

  // Adds key with a value built from args, unless key is there already.
  template <class K, class... Args>
    requires std::is_convertible_v<const K&, std::string_view>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    const std::string_view k(key);
    const uint64_t h = indexed() ? JsonKeyHash(k) : 0;
    if (const size_t at = locate(k, h); at != kNone) return {this->begin() + static_cast<std::ptrdiff_t>(at), false};
    Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
    added(h);
    return {std::prev(this->end()), true};
  }

  template <class K>
    requires std::is_convertible_v<const K&, std::string_view>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](std::string_view key) const { return at(key); }

  T& at(std::string_view key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  const T& at(std::string_view key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  iterator find(std::string_view key) {
    const size_t at = locate(key, indexed() ? JsonKeyHash(key) : 0);
    return at == kNone ? this->end() : this->begin() + static_cast<std::ptrdiff_t>(at);
  }
  const_iterator find(std::string_view key) const {
    const size_t at = locate(key, indexed() ? JsonKeyHash(key) : 0);
    return at == kNone ? this->end() : this->begin() + static_cast<std::ptrdiff_t>(at);
  }
  size_type count(std::string_view key) const { return find(key) == this->end() ? 0 : 1; }

  size_type erase(std::string_view key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto gone = std::distance(first, last);
    const auto offset = std::distance(this->begin(), first);
    // Keys are const: the members after the gap are rebuilt in place.
    for (auto it = first; std::next(it, gone) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, gone))};
    }
    Container::resize(this->size() - static_cast<size_type>(gone));
    reindex();
    return this->begin() + offset;
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  template <class InputIt, class = std::enable_if_t<std::is_convertible_v<
                               typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) emplace(it->first, it->second);
  }

  // For a parser, which adds an object's members in the order it reads
  // them: appends a member without looking for its name, and IndexAppended
  // then settles them all at once (a repeated name keeps its first position
  // and its last value, as emplace and assignment give) and builds the
  // index in one pass, whose slots are fetched ahead. Between the two the
  // object is only appended to.
  T& AppendUnindexed(Key&& key) {
    Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple());
    return this->back().second;
  }
  void IndexAppended() {
    const size_t n = this->size();
    std::vector<size_t> repeated;
    if (n <= kLinear || n >= kPosMask) {
      for (size_t i = 1; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (Container::operator[](j).first == Container::operator[](i).first) {
            Container::operator[](j).second = std::move(Container::operator[](i).second);
            repeated.push_back(i);
            break;
          }
        }
      }
    } else {
      std::vector<uint64_t> hashes(n);
      for (size_t i = 0; i < n; ++i) hashes[i] = JsonKeyHash(Container::operator[](i).first);
      slots_.assign(capacityFor(n), 0);
      const size_t mask = slots_.size() - 1;
      constexpr size_t kAhead = 16;
      for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(&slots_[hashes[i + kAhead] & mask], 1);
        const uint64_t h = hashes[i], tag = h >> 32;
        for (size_t k = h & mask;; k = (k + 1) & mask) {
          const uint64_t s = slots_[k];
          if (s == 0) {
            slots_[k] = (tag << 32) | static_cast<uint64_t>(i + 1);
            break;
          }
          const size_t pos = static_cast<size_t>(s & kPosMask) - 1;
          if ((s >> 32) == tag && Container::operator[](pos).first == Container::operator[](i).first) {
            Container::operator[](pos).second = std::move(Container::operator[](i).second);
            repeated.push_back(i);
            break;
          }
        }
      }
    }
    if (repeated.empty()) return;
    // Names are const: the members kept are rebuilt in a new list.
    Container kept;
    kept.reserve(n - repeated.size());
    for (size_t i = 0, r = 0; i < n; ++i) {
      if (r < repeated.size() && repeated[r] == i) {
        ++r;
        continue;
      }
      kept.emplace_back(Container::operator[](i).first, std::move(Container::operator[](i).second));
    }
    Container::swap(kept);
    reindex();
  }

  void clear() noexcept {
    Container::clear();
    slots_.clear();
  }
  void swap(JsonObjectMap& o) noexcept {
    Container::swap(o);
    slots_.swap(o.slots_);
  }

  // Changes that would pass the index by.
  template <class... A>
  void push_back(A&&...) = delete;
  template <class... A>
  void emplace_back(A&&...) = delete;
  template <class... A>
  void assign(A&&...) = delete;
  template <class... A>
  void resize(A&&...) = delete;
  void pop_back() = delete;

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Up to this many members a search compares names one by one, which is
  // quicker than hashing and needs no index.
  static constexpr size_t kLinear = 8;
  // A slot holds the member's position + 1 (0: empty) in its low half and
  // the high half of its name's hash in the other.
  static constexpr uint64_t kPosMask = 0xFFFFFFFFu;

  bool indexed() const { return !slots_.empty(); }

  size_t locate(std::string_view key, uint64_t h) const {
    if (!indexed()) {
      for (size_t i = 0; i < this->size(); ++i)
        if (Container::operator[](i).first == key) return i;
      return kNone;
    }
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = h >> 32;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return kNone;
      const size_t pos = static_cast<size_t>(s & kPosMask) - 1;
      if ((s >> 32) == tag && Container::operator[](pos).first == key) return pos;
    }
  }

  void place(size_t pos, uint64_t h) {
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = ((h >> 32) << 32) | static_cast<uint64_t>(pos + 1);
  }

  // The member just appended, whose name hashes to h when indexed.
  void added(uint64_t h) {
    const size_t n = this->size();
    if (!indexed()) {
      if (n > kLinear) reindex();
      return;
    }
    if (n >= kPosMask) {  // beyond what a slot can hold: searched one by one
      slots_.clear();
      return;
    }
    if (n * 2 > slots_.size()) return reindex();
    place(n - 1, h);
  }

  static size_t capacityFor(size_t n) {
    size_t cap = 16;
    while (cap < n * 4) cap *= 2;
    return cap;
  }

  void reindex() {
    slots_.clear();
    const size_t n = this->size();
    if (n <= kLinear || n >= kPosMask) return;
    slots_.assign(capacityFor(n), 0);
    // Every name is there once: members are only ever added by emplace.
    for (size_t i = 0; i < n; ++i) place(i, JsonKeyHash(Container::operator[](i).first));
  }

  std::vector<uint64_t> slots_;
};

}  // namespace qv::base
