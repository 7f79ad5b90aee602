// Octet blocks that grow without copying, and the giving back of pages already read.
#include "buffer.h"

#include "corba/exception.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <utility>
#include <unistd.h>

namespace CORBA {

std::size_t IT_page_size() {
  static const std::size_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t(4096);
  }();
  return size;
}

namespace {

// The steps in which a drained block is copied and given back: small enough that little
// is held twice, large enough that the system calls cost nothing against the copying.
constexpr std::size_t kDrainStep = 256u << 10;

// One mapped block of at most this much, freed on a thread, is kept for that thread's next
// one. A reply of a few hundred items (128 KiB, in the 8 KiB fragments omniORB sends) would
// otherwise map, grow and unmap a block each time: every one of those changes the
// process's page tables, which makes the system flush the other processors running its
// threads, and the fresh pages fault in one by one. On a loaded virtual machine that cost
// milliseconds per reply, several times the reply's own time. Kept, the block's pages stay
// resident, as those of a freed heap block would; it is one block a thread, and small
// against the budget's allocator margin.
constexpr std::size_t kSpareMost = 256u << 10;

struct Spare {
  Octet* p = nullptr;
  std::size_t cap = 0;
  ~Spare() {
    if (p) ::munmap(p, cap);
  }
};
thread_local Spare spare;

}  // namespace

Octet* IT_grow_octets(Octet* p, std::size_t& cap, bool& mapped, std::size_t used, std::size_t want,
                      IT_Growth how) {
  if (want <= cap) return p;
  // Doubling keeps the number of moves logarithmic; a mapping's growth costs no copy, a
  // heap block's only below IT_kMapFrom.
  std::size_t grown = how == IT_Growth::input_exact ? want : std::max(want, cap * 2);
  if (grown < IT_kMapFrom) {
    auto* q = static_cast<Octet*>(std::realloc(p, grown));
    if (!q) throw NO_MEMORY(0, COMPLETED_NO);
    cap = grown;
    return q;
  }
  const std::size_t page = IT_page_size();
  grown = (grown + page - 1) / page * page;
  void* q;
  if (mapped) {
    q = ::mremap(p, cap, grown, MREMAP_MAYMOVE);
  } else if (spare.p && spare.cap >= grown) {
    // (Its advice about large pages does not matter: no large page fits in its size.)
    q = std::exchange(spare.p, nullptr);
    grown = std::exchange(spare.cap, 0);
    if (used) std::memcpy(q, p, used);
    std::free(p);
  } else {
    q = ::mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q != MAP_FAILED) {
      // (Growing by remapping keeps the choice.)
      ::madvise(q, grown, how == IT_Growth::stream ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
      if (used) std::memcpy(q, p, used);
      std::free(p);
    }
  }
  if (q == MAP_FAILED) throw NO_MEMORY(0, COMPLETED_NO);
  cap = grown;
  mapped = true;
  return static_cast<Octet*>(q);
}

void IT_free_octets(Octet* p, std::size_t cap, bool mapped) {
  if (!mapped) {
    std::free(p);
    return;
  }
  // The larger of the two is kept, so that the next block need not grow.
  if (cap <= kSpareMost && cap > spare.cap) std::swap(p, spare.p), std::swap(cap, spare.cap);
  if (p) ::munmap(p, cap);
}

const Octet* IT_give_back(const Octet* from, const Octet* to) {
  const std::size_t page = IT_page_size();
  const auto at = reinterpret_cast<std::uintptr_t>(from);
  const auto first = (at + page - 1) / page * page;
  const auto last = reinterpret_cast<std::uintptr_t>(to) / page * page;
  if (last <= first) return from;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  return from + (last - at);
}

void IT_Buffer::append_drained(IT_Buffer&& from, std::size_t skip) {
  const std::size_t n = from.size_ > skip ? from.size_ - skip : 0;
  if (cap_ - size_ < n) data_ = IT_grow_octets(data_, cap_, mapped_, size_, size_ + n, IT_Growth::input);
  const Octet* src = from.data_ + std::min(skip, from.size_);
  if (!from.mapped_) {
    if (n) std::memcpy(data_ + size_, src, n);
    size_ += n;
  } else {
    const Octet* given = src;
    for (std::size_t done = 0; done < n;) {
      const std::size_t step = std::min(kDrainStep, n - done);
      std::memcpy(data_ + size_, src + done, step);
      size_ += step;
      done += step;
      given = IT_give_back(given, src + done);
    }
  }
  from.clear();
}

}  // namespace CORBA
