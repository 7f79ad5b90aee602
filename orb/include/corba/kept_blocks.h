#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace CORBA {

// Blocks of one size that a thread gives back and takes again by the hundred, as a walk's
// calls, listings and references come and go: up to `kMost` are kept on the thread for its
// next ones. The C library's own cache holds seven of a size; past those, a burst of frees
// (a batch of answers) goes through its bins, and the next burst of calls sorts them out
// again. Each `Tag` has its own blocks, of the size first given back; a block of another
// size goes to the C library as usual. What is kept is freed when the thread ends. Under
// AddressSanitizer nothing is kept, so that a block used after it was given back is still
// caught.
template <class Tag, std::size_t kMostWanted> class IT_KeptBlocks {
public:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::size_t kMost = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr std::size_t kMost = 0;
#else
  static constexpr std::size_t kMost = kMostWanted;
#endif
#else
  static constexpr std::size_t kMost = kMostWanted;
#endif

  static void* Take(std::size_t size) {
    Kept* kept = Mine();
    if (kept && !kept->blocks.empty() && size == kept->size) {
      void* block = kept->blocks.back();
      kept->blocks.pop_back();
      return block;
    }
    return ::operator new(size);
  }

  static void Give(void* block, std::size_t size) noexcept {
    Kept* kept = Mine();
    if (kept && kept->blocks.empty())
      kept->size = size;
    // (Room for all of them is made with the first, so keeping one never allocates.)
    if (kept && size == kept->size && kept->blocks.size() < kMost && (kept->blocks.capacity() || TryReserve(*kept))) {
      kept->blocks.push_back(block);
      return;
    }
    ::operator delete(block);
  }

  // For std::allocate_shared and other users of allocators: one object at a time is kept,
  // more at once go to the C library.
  template <class T> struct Allocator {
    using value_type = T;
    Allocator() = default;
    template <class U> Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
      return static_cast<T*>(n == 1 ? Take(sizeof(T)) : ::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
      if (n == 1)
        Give(p, sizeof(T));
      else
        ::operator delete(p);
    }
    template <class U> bool operator==(const Allocator<U>&) const noexcept { return true; }
  };

private:
  struct Kept {
    std::size_t size = 0;
    std::vector<void*> blocks;
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
      for (void* block : blocks)
        ::operator delete(block);
    }
  };
  // None once the thread's own are freed: what its other thread-local objects give back
  // as they end goes to the C library.
  static bool& Gone() {
    thread_local bool gone = false;
    return gone;
  }
  struct Owner {
    Kept kept;
    Owner() = default;
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { Gone() = true; }
  };
  static Kept* Mine() {
    if (Gone())
      return nullptr;
    thread_local Owner owner;
    return &owner.kept;
  }
  static bool TryReserve(Kept& kept) noexcept {
    try {
      kept.blocks.reserve(kMost);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
};

}  // namespace CORBA
