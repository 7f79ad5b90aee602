// A map in one flat table, for keys looked up by the thousand a second: a walk's calls out
// by their requests, the references kept by their contents' hash. A node-based map costs a
// division for the bucket and a miss for every node on the way; here a key's place comes
// from a multiplication, and its neighbours share its cache lines. Open addressing with
// linear probing, at most half full; an erased key's run is closed up behind it, so
// nothing marks the places of the erased.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace CORBA {

// Key: a pointer or an integer (compared with ==). Value: default-constructible, movable.
template <class Key, class Value> class IT_FlatMap {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  Value* find(const Key& key) {
    const std::size_t at = place_of(key);
    return at == kNone ? nullptr : &slots_[at].value;
  }
  const Value* find(const Key& key) const { return const_cast<IT_FlatMap*>(this)->find(key); }

  // The value of key, replaced by value when there was one.
  Value& insert_or_assign(const Key& key, Value value) {
    if ((count_ + 1) * 2 > slots_.size()) grow(std::max<std::size_t>(16, slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = home(key);
    for (; slots_[at].used; at = (at + 1) & mask)
      if (slots_[at].key == key) {
        slots_[at].value = std::move(value);
        return slots_[at].value;
      }
    slots_[at].key = key;
    slots_[at].value = std::move(value);
    slots_[at].used = true;
    ++count_;
    return slots_[at].value;
  }

  // Takes key's value out (a default one, and false, when there was none).
  bool take(const Key& key, Value& out) {
    std::size_t hole = place_of(key);
    if (hole == kNone) return false;
    out = std::move(slots_[hole].value);
    // Each later entry of the run that may live nearer its home moves back, so that every
    // look-up still meets its key before a free place.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = (hole + 1) & mask; slots_[at].used; at = (at + 1) & mask) {
      const std::size_t want = home(slots_[at].key);
      // It stays when its home lies cyclically in (hole, at].
      const bool stays = hole <= at ? (hole < want && want <= at) : (hole < want || want <= at);
      if (stays) continue;
      slots_[hole].key = slots_[at].key;
      slots_[hole].value = std::move(slots_[at].value);
      hole = at;
    }
    slots_[hole] = Slot{};
    --count_;
    return true;
  }
  bool erase(const Key& key) {
    Value gone{};
    return take(key, gone);
  }

  // Room for n keys without growing.
  void reserve(std::size_t n) {
    if (n * 2 > slots_.size()) grow(std::bit_ceil(std::max<std::size_t>(16, n * 2)));
  }
  // Every key and value, in no order; f must not change the map.
  template <class F> void for_each(F&& f) {
    for (Slot& s : slots_)
      if (s.used) f(s.key, s.value);
  }
  // Empties it; its room stays for what comes next.
  void clear() {
    if (count_ == 0) return;
    for (Slot& s : slots_) s = Slot{};
    count_ = 0;
  }
  // Empties it and gives its room back.
  void release() {
    std::vector<Slot>().swap(slots_);
    count_ = 0;
    shift_ = 64;
  }
  void swap(IT_FlatMap& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(count_, o.count_);
    std::swap(shift_, o.shift_);
  }

 private:
  struct Slot {
    Key key{};
    Value value{};
    bool used = false;
  };
  static constexpr std::size_t kNone = ~std::size_t(0);

  // Fibonacci hashing: the high bits of the key times 2^64 / phi, so keys that differ only
  // in their low bits (pointers to blocks of one size) spread over the table.
  std::size_t home(const Key& key) const {
    std::uint64_t k;
    if constexpr (std::is_pointer_v<Key>)
      k = reinterpret_cast<std::uintptr_t>(key);
    else
      k = static_cast<std::uint64_t>(key);
    return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::size_t place_of(const Key& key) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = home(key); slots_[at].used; at = (at + 1) & mask)
      if (slots_[at].key == key) return at;
    return kNone;
  }
  void grow(std::size_t size) {
    std::vector<Slot> old(size);
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    count_ = 0;
    const std::size_t mask = size - 1;
    for (Slot& s : old) {
      if (!s.used) continue;
      std::size_t at = home(s.key);
      while (slots_[at].used) at = (at + 1) & mask;
      slots_[at] = std::move(s);
      ++count_;
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  unsigned shift_ = 64;
};

}  // namespace CORBA
