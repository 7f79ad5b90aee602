// Octet blocks that grow without copying, and the giving back of pages already read.
#include "buffer.h"

#include "corba/exception.h"
#include "corba/kept_blocks.h"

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

// One freed mapping a thread keeps for its next block (the larger of the two). Mapping,
// growing and unmapping a block each change the process's page tables, which makes the
// system flush the other processors running its threads, and a fresh mapping faults in
// page by page: on a loaded virtual machine that cost milliseconds per reply of a few
// hundred items (128 KiB, in the 8 KiB fragments omniORB sends) and, for a megabyte, some
// 10 ms of CPU against 0.1 ms of copying into pages already in memory. Kept, the block's
// pages stay resident, as those of a freed heap block would; it lies outside the process's
// account, as output streams do: one block a thread, at most IT_kKeptStreamMost, whether a
// peer's octets or our own filled it last. A caller that sends large requests and reads
// large replies one after the other hands the one block back and forth.
constexpr std::size_t kKeptInputMost = IT_kKeptStreamMost;

struct Kept {
  Octet* p = nullptr;
  std::size_t cap = 0;
  ~Kept() {
    if (p) ::munmap(p, cap);
  }
};
thread_local Kept kept;

// Keeps the mapping p (cut to `most` octets, its pages past them going back to the system)
// when it is larger than the one kept, and frees what is not kept.
void keep_or_unmap(Octet* p, std::size_t cap, std::size_t most) {
  if (kept.cap >= std::min(cap, most)) {
    ::munmap(p, cap);
    return;
  }
  if (cap > most) {
    if (::mremap(p, cap, most, 0) == MAP_FAILED) {
      ::munmap(p, cap);
      return;
    }
    cap = most;
  }
  if (kept.p) ::munmap(kept.p, kept.cap);
  kept.p = p;
  kept.cap = cap;
}

// A peer's small messages (most replies) come in blocks of one size that the thread keeps
// for its next ones: a burst of replies is freed together when their callers take them,
// and the next burst would find the C library's cache of seven a size long gone and go
// through its bins for each. Such a block is known by its room, which no other heap block
// of a peer's octets has: a fresh one smaller is made this size, and one that grows past
// it moves into a block of the C library.
struct SmallInputTag {};
using KeptSmall = IT_KeptBlocks<SmallInputTag, 1024>;

// Frees a heap block, or keeps it when it is a small one of a peer's octets (a stream's
// block of that room is the C library's).
void free_heap(Octet* p, std::size_t cap, bool input) {
  if (p && input && cap == IT_kSmallInput)
    KeptSmall::Give(p, IT_kSmallInput);
  else
    std::free(p);
}

}  // namespace

std::size_t IT_kept_octets() { return kept.cap; }

void IT_free_stream_octets(Octet* p, std::size_t cap, bool mapped) {
  if (!mapped) return std::free(p);
  keep_or_unmap(p, cap, IT_kKeptStreamMost);
}

Octet* IT_grow_octets(Octet* p, std::size_t& cap, bool& mapped, std::size_t used, std::size_t want,
                      IT_Growth how) {
  if (want <= cap) return p;
  // Doubling keeps the number of moves logarithmic; a mapping's growth costs no copy, a
  // heap block's only below IT_kMapFrom.
  std::size_t grown = how == IT_Growth::input_exact ? want : std::max(want, cap * 2);
  const bool input = how != IT_Growth::stream;
  if (input && !p && grown <= IT_kSmallInput) {
    cap = IT_kSmallInput;
    return static_cast<Octet*>(KeptSmall::Take(IT_kSmallInput));
  }
  if (grown < IT_kMapFrom) {
    if (input && cap == IT_kSmallInput && !mapped) {
      // (A kept block is not the C library's to resize.)
      auto* q = static_cast<Octet*>(std::malloc(grown));
      if (!q) throw NO_MEMORY(0, COMPLETED_NO);
      if (used) std::memcpy(q, p, used);
      KeptSmall::Give(p, IT_kSmallInput);
      cap = grown;
      return q;
    }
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
  } else if (kept.cap >= grown) {
    // The thread's kept block, its pages in memory already: grown to all of it.
    // (Its advice about large pages stays as it was given.)
    q = std::exchange(kept.p, nullptr);
    grown = std::exchange(kept.cap, 0);
    if (used) std::memcpy(q, p, used);
    free_heap(p, cap, input);
  } else {
    q = ::mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q != MAP_FAILED) {
      // (Growing by remapping keeps the choice.)
      ::madvise(q, grown, how == IT_Growth::stream ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
      if (used) std::memcpy(q, p, used);
      free_heap(p, cap, input);
    }
  }
  if (q == MAP_FAILED) throw NO_MEMORY(0, COMPLETED_NO);
  cap = grown;
  mapped = true;
  return static_cast<Octet*>(q);
}

void IT_free_octets(Octet* p, std::size_t cap, bool mapped) {
  if (!mapped) {
    free_heap(p, cap, /*input=*/true);
    return;
  }
  // A larger one goes back to the system whole: past the bound, what a peer sent is not
  // kept even in part.
  if (cap > kKeptInputMost) {
    ::munmap(p, cap);
    return;
  }
  keep_or_unmap(p, cap, kKeptInputMost);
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
