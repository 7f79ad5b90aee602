// Sequence support: one class template serves every sequence typedef (basic elements,
// strings, structs, unions, references and nested sequences, bounded or not). Elements are
// always value-initialised, except where a read is about to overwrite them; buffers come
// from IT_Cxx_SeqStorage, so freeing one runs every element's destructor (strings freed,
// references released).
#pragma once

#include "corba/exception.h"
#include "corba/static/marshal.h"
#include "corba/stream.h"
#include "corba/types.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace CORBA {

// Element buffers. Plain data (basic kinds, enums, structs of them) lives in raw storage,
// in which operator new[] creates the elements implicitly: a read of runs (see marshal.h)
// can then fill them straight from the wire without clearing them first. Everything else
// is a new[] array. Only T's own traits decide, never its IT_Cxx_Marshal: buffers are
// freed in inline code that may come before the struct's marshalling is declared.
template <class T> struct IT_Cxx_SeqStorage {
  static constexpr bool raw = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> &&
                              (std::is_scalar_v<T> || std::is_aggregate_v<T>) &&
                              alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;

  // n value-initialised elements; null when memory runs out.
  static T* alloc(ULong n) {
    if constexpr (raw) {
      T* p = alloc_for_overwrite(n);
      if (p) std::uninitialized_value_construct_n(p, n);
      return p;
    } else {
      return new (std::nothrow) T[n]();
    }
  }
  // n elements whose values the caller writes before reading any (value-initialised
  // unless raw); null when memory runs out.
  static T* alloc_for_overwrite(ULong n) {
    if constexpr (raw)
      return static_cast<T*>(::operator new[](std::size_t(n) * sizeof(T), std::nothrow));
    else
      return new (std::nothrow) T[n]();
  }
  static void free(T* p) noexcept {
    if constexpr (raw)
      ::operator delete[](static_cast<void*>(p));
    else
      delete[] p;
  }
  // As alloc, raising NO_MEMORY with the given completion status.
  static T* alloc_or_throw(ULong n, CompletionStatus c, bool for_overwrite = false) {
    T* p = for_overwrite ? alloc_for_overwrite(n) : alloc(n);
    if (!p && n) throw NO_MEMORY(0, c);
    return p;
  }
  struct Deleter {
    void operator()(T* p) const noexcept { free(p); }
  };
  using Owner = std::unique_ptr<T[], Deleter>;
};

namespace IT_Cxx_SeqSupport {

// Length, maximum and the release flag that every sequence keeps.
class Base {
 public:
  ULong length() const { return len_; }
  ULong maximum() const { return max_; }
  Boolean release() const { return release_; }

  // Index at or past the length: BAD_PARAM.
  [[noreturn]] static void throw_bounds_exception(ULong index, ULong length);
  // A length past a bounded sequence's bound: BAD_PARAM.
  [[noreturn]] static void throw_bound_exceeded(ULong length, ULong bound, CompletionStatus c);

 protected:
  ULong max_ = 0;
  ULong len_ = 0;
  Boolean release_ = true;
};

}  // namespace IT_Cxx_SeqSupport

template <class T, ULong Bound = 0> class IT_Cxx_Seq : public IT_Cxx_SeqSupport::Base {
 public:
  using _it_elem_type = T;
  static constexpr ULong _it_bound = Bound;

  IT_Cxx_Seq() { max_ = Bound; }
  explicit IT_Cxx_Seq(ULong max)
    requires(Bound == 0)
  {
    max_ = max;
  }
  // Wraps a caller's buffer; with release the sequence takes it over (it must come from
  // allocbuf).
  IT_Cxx_Seq(ULong max, ULong len, T* buf, Boolean release = false) { replace(max, len, buf, release); }
  IT_Cxx_Seq(const IT_Cxx_Seq& o) { copy_from(o); }
  IT_Cxx_Seq(IT_Cxx_Seq&& o) noexcept { steal(o); }
  ~IT_Cxx_Seq() { drop(); }

  IT_Cxx_Seq& operator=(const IT_Cxx_Seq& o) {
    if (this != &o) {
      IT_Cxx_Seq tmp(o);
      drop();
      steal(tmp);
    }
    return *this;
  }
  IT_Cxx_Seq& operator=(IT_Cxx_Seq&& o) noexcept {
    if (this != &o) {
      drop();
      steal(o);
    }
    return *this;
  }

  using Base::length;
  // Growing keeps the elements and value-initialises the new ones; shrinking resets the
  // dropped ones so that growing again shows default values.
  void length(ULong n) {
    if (Bound && n > Bound) throw_bound_exceeded(n, Bound, COMPLETED_NO);
    if (n <= max_ && (buf_ || n == 0)) {
      for (ULong i = n; i < len_; ++i) buf_[i] = T();
      len_ = n;
      return;
    }
    ULong cap = Bound ? Bound : std::max(n, max_);
    typename Storage::Owner nb(Storage::alloc_or_throw(cap, COMPLETED_NO));
    for (ULong i = 0; i < len_; ++i) nb[i] = std::move(buf_[i]);
    drop();
    buf_ = nb.release();
    max_ = cap;
    len_ = n;
    release_ = true;
  }

  T& operator[](ULong i) {
    if (i >= len_) throw_bounds_exception(i, len_);
    return buf_[i];
  }
  const T& operator[](ULong i) const {
    if (i >= len_) throw_bounds_exception(i, len_);
    return buf_[i];
  }

  const T* get_buffer() const { return buf_; }
  // With orphan the caller takes the buffer (and must free it with freebuf); the sequence
  // is left empty. Only a sequence that owns its buffer can give it away.
  T* get_buffer(Boolean orphan = false) {
    if (!orphan) return buf_;
    if (!release_) return nullptr;
    T* b = std::exchange(buf_, nullptr);
    len_ = 0;
    max_ = Bound;
    return b;
  }
  void replace(ULong max, ULong len, T* buf, Boolean release = false) {
    if (Bound && len > Bound) throw_bound_exceeded(len, Bound, COMPLETED_NO);
    drop();
    buf_ = buf;
    max_ = max;
    len_ = len;
    release_ = release;
  }

  static T* allocbuf(ULong n) { return Storage::alloc(n); }
  static void freebuf(T* buf) { Storage::free(buf); }

  // Takes over a buffer of cap elements from allocbuf, of which len are in use.
  void _it_adopt(T* buf, ULong cap, ULong len) {
    drop();
    buf_ = buf;
    max_ = cap;
    len_ = len;
    release_ = true;
  }

 private:
  void drop() {
    if (release_) Storage::free(buf_);
    buf_ = nullptr;
    len_ = 0;
    max_ = Bound;
    release_ = true;
  }
  void steal(IT_Cxx_Seq& o) {
    buf_ = std::exchange(o.buf_, nullptr);
    max_ = std::exchange(o.max_, Bound);
    len_ = std::exchange(o.len_, 0);
    release_ = std::exchange(o.release_, true);
  }
  void copy_from(const IT_Cxx_Seq& o) {
    max_ = Bound;
    if (o.len_ == 0) return;
    ULong cap = Bound ? Bound : o.len_;
    typename Storage::Owner nb(Storage::alloc_or_throw(cap, COMPLETED_NO, true));
    if constexpr (Storage::raw) {
      std::uninitialized_copy_n(o.buf_, o.len_, nb.get());
      std::uninitialized_value_construct_n(nb.get() + o.len_, cap - o.len_);
    } else {
      for (ULong i = 0; i < o.len_; ++i) nb[i] = o.buf_[i];
    }
    buf_ = nb.release();
    max_ = cap;
    len_ = o.len_;
    release_ = true;
  }

  using Storage = IT_Cxx_SeqStorage<T>;
  T* buf_ = nullptr;
};

template <class S>
concept IT_Cxx_sequence = std::is_base_of_v<IT_Cxx_SeqSupport::Base, S> && requires {
  typename S::_it_elem_type;
  S::_it_bound;
};

// Sequences: the length, then the elements. A reply's count is checked against the bound
// and against the octets left before any buffer is allocated; a failed element read frees
// the new buffer and leaves the target as it was.
template <class S>
  requires IT_Cxx_sequence<S>
struct IT_Cxx_Marshal<S> {
  using T = typename S::_it_elem_type;
  static constexpr ULong min_wire = 4;

  static void read(IT_InStream& in, S& v) {
    ULong n = in.read_ulong();
    if (S::_it_bound && n > S::_it_bound)
      IT_Cxx_SeqSupport::Base::throw_bound_exceeded(n, S::_it_bound, COMPLETED_YES);
    if (n == 0) {
      v.length(0);
      return;
    }
    in.check_sequence_length(n, IT_Cxx_Marshal<T>::min_wire);
    ULong cap = S::_it_bound ? S::_it_bound : n;
    using Storage = IT_Cxx_SeqStorage<T>;
    if constexpr (IT_Cxx_run<T>) {
      // The wire fills the first n; only a bounded sequence's spare room is cleared.
      typename Storage::Owner buf(Storage::alloc_or_throw(cap, COMPLETED_YES, true));
      if constexpr (Storage::raw) std::uninitialized_value_construct_n(buf.get() + n, cap - n);
      IT_Cxx_read_runs(in, buf.get(), n);
      v._it_adopt(buf.release(), cap, n);
      return;
    }
    typename Storage::Owner buf(Storage::alloc_or_throw(cap, COMPLETED_YES));
    for (ULong i = 0; i < n; ++i) IT_Cxx_Marshal<T>::read(in, buf[i]);
    v._it_adopt(buf.release(), cap, n);
  }

  static void write(IT_OutStream& out, const S& v) {
    ULong n = v.length();
    out.write_ulong(n);
    if (n == 0) return;
    const T* buf = v.get_buffer();
    if constexpr (IT_Cxx_run<T>) {
      // The sequence is the caller's and outlives the sending of a request.
      using E = typename IT_Cxx_Marshal<T>::run_type;
      out.write_caller_run(buf, sizeof(E), std::size_t(n) * IT_Cxx_Marshal<T>::run_length);
    } else {
      for (ULong i = 0; i < n; ++i) IT_Cxx_Marshal<T>::write(out, buf[i]);
    }
  }
};

// The string sequence of the runtime (a generated `typedef sequence<string>` has the same
// shape under its own name).
class IT_Cxx_StringSeq : public IT_Cxx_Seq<IT_Cxx_String_mgr> {
 public:
  using IT_Cxx_Seq::IT_Cxx_Seq;
};

}  // namespace CORBA
