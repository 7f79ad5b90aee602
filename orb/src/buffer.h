// Memory for octets that may grow large: messages as they arrive and streams as they are
// written. Small blocks come from the heap. From IT_kMapFrom octets on, a block is a
// mapping of its own: growing it moves page tables instead of copying octets, so what it
// holds is never in memory twice, not even for a moment; freeing it gives its pages
// straight back to the system (freed heap memory would stay with the process), but for the
// one block a thread keeps for its next one (see buffer.cpp); and a reader that has copied
// octets out of it may give their pages back before it is done.
#pragma once

#include "corba/types.h"

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <utility>

namespace CORBA {

// As small as one receive (64 KiB): a message begun in one is mapped from the start. The
// C library keeps what is freed on its heap for reuse, and once a block it mapped for us is
// freed it serves blocks of up to 32 MiB from the heap too; a hoard of messages that each
// passed through a few heap sizes on their way up left megabytes there, resident and
// counted by nobody. Below this size a block stays under the library's own first mapping
// size (128 KiB), so nothing of ours raises it.
inline constexpr std::size_t IT_kMapFrom = std::size_t(64) << 10;

// A peer's messages of up to this many octets lie in blocks of exactly this room, which
// the thread keeps for its next ones (see buffer.cpp).
inline constexpr std::size_t IT_kSmallInput = 256;

// The system's page: what a mapping holds in memory is whole pages.
std::size_t IT_page_size();

// How a block grows, and what fills it.
enum class IT_Growth {
  // Our own octets (an output stream): twice what it had, or more if wanted; a mapping may
  // take large pages, which fault in far fewer times than small ones.
  stream,
  // A peer's octets: twice what it had, or more if wanted, in small pages only, so that
  // what it holds in memory is what it has received, give or take a page.
  input,
  // A peer's octets, to just the room wanted.
  input_exact,
};

// Grows the block p of `cap` octets (from the heap or mapped, as `mapped` says; null for
// none), of which the first `used` are kept, to room for at least `want`. Returns the new
// block and updates cap and mapped. NO_MEMORY when the system has no room.
Octet* IT_grow_octets(Octet* p, std::size_t& cap, bool& mapped, std::size_t used, std::size_t want,
                      IT_Growth how);
// Frees a block of a peer's octets; a mapping of up to IT_kKeptStreamMost may be kept for
// the thread's next block instead (one at a time, the larger), so that replies of a few
// hundred items, or of a megabyte, one after another change no page tables.
void IT_free_octets(Octet* p, std::size_t cap, bool mapped);
// Frees an output stream's block. A mapping is kept for the thread's next block instead,
// cut to its first IT_kKeptStreamMost octets (one at a time, the larger), so that a thread
// that sends large messages one after another writes each into pages already in memory: a
// fresh mapping is faulted in page by page, which costs more than the copying itself (on
// a host with shadow page tables, a hundred times more). Outside the process's account, as
// the streams themselves are.
void IT_free_stream_octets(Octet* p, std::size_t cap, bool mapped);
inline constexpr std::size_t IT_kKeptStreamMost = std::size_t(2) << 20;
// The octets of the block the thread keeps (0 when it keeps none).
std::size_t IT_kept_octets();
// Gives the whole pages between from and to back to the system, and returns where the
// pages given back end (from when there were none), where the next call may start. Only
// for octets of a mapped block that are never read again: they read as zeros afterwards.
const Octet* IT_give_back(const Octet* from, const Octet* to);

// The octets of one message.
class IT_Buffer {
 public:
  IT_Buffer() = default;
  IT_Buffer(IT_Buffer&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_), mapped_(o.mapped_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
    o.mapped_ = false;
  }
  IT_Buffer& operator=(IT_Buffer&& o) noexcept {
    if (this != &o) {
      clear();
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
      std::swap(cap_, o.cap_);
      std::swap(mapped_, o.mapped_);
    }
    return *this;
  }
  IT_Buffer(const IT_Buffer&) = delete;
  IT_Buffer& operator=(const IT_Buffer&) = delete;
  ~IT_Buffer() { clear(); }

  const Octet* data() const { return data_; }
  Octet* data() { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether the octets lie in a mapping of their own (see IT_give_back).
  bool mapped() const { return mapped_; }
  // What the octets hold of the process's memory: a mapping's pages are in memory whole
  // once written to, so its last one, part-filled, counts in full (the pages of its room
  // not yet written to are not in memory). A small block's room counts whole, as it is
  // taken whole whatever it holds; a larger heap block's octets count as they are: what
  // the C library keeps around them is its own (see the budget's allocator margin).
  std::size_t held() const {
    if (!mapped_) return cap_ == IT_kSmallInput ? cap_ : size_;
    const std::size_t page = IT_page_size();
    return (size_ + page - 1) / page * page;
  }

  void append(const Octet* p, std::size_t n) {
    if (cap_ - size_ < n) data_ = IT_grow_octets(data_, cap_, mapped_, size_, size_ + n, IT_Growth::input);
    if (n) std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  // Room for n octets in all, so that appending up to them moves nothing.
  void reserve(std::size_t n) {
    if (n > cap_) data_ = IT_grow_octets(data_, cap_, mapped_, size_, n, IT_Growth::input_exact);
  }
  // The room reserved past the octets, which a receive may fill in place: `filled` of
  // them then count as appended.
  Octet* room() { return data_ + size_; }
  std::size_t room_size() const { return cap_ - size_; }
  void filled(std::size_t n) { size_ += std::min(n, cap_ - size_); }
  void assign(const Octet* first, const Octet* last) {
    clear();
    append(first, static_cast<std::size_t>(last - first));
  }
  // Appends what `from` holds past its first `skip` octets, giving back the pages of a
  // mapped `from` as they are copied, and empties `from`.
  void append_drained(IT_Buffer&& from, std::size_t skip);
  std::size_t capacity() const { return cap_; }
  // Empties the buffer and keeps its memory for what is appended next.
  void rewind() { size_ = 0; }
  // Empties the buffer and frees its memory.
  void clear() {
    IT_free_octets(data_, cap_, mapped_);
    data_ = nullptr;
    size_ = cap_ = 0;
    mapped_ = false;
  }

 private:
  Octet* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  bool mapped_ = false;
};

}  // namespace CORBA
