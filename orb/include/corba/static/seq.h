// Sequence support: one class template serves every sequence typedef (basic elements,
// strings, structs, unions, references and nested sequences, bounded or not). Elements are
// always value-initialised; the buffer is a plain new[] block, so freeing it runs every
// element's destructor (strings freed, references released).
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
    std::unique_ptr<T[]> nb(new T[cap]());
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

  static T* allocbuf(ULong n) { return new (std::nothrow) T[n](); }
  static void freebuf(T* buf) { delete[] buf; }

  // Takes over a buffer of cap elements from new[], of which len are in use.
  void _it_adopt(T* buf, ULong cap, ULong len) {
    drop();
    buf_ = buf;
    max_ = cap;
    len_ = len;
    release_ = true;
  }

 private:
  void drop() {
    if (release_) delete[] buf_;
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
    std::unique_ptr<T[]> nb(new T[cap]());
    for (ULong i = 0; i < o.len_; ++i) nb[i] = o.buf_[i];
    buf_ = nb.release();
    max_ = cap;
    len_ = o.len_;
    release_ = true;
  }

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
    std::unique_ptr<T[]> buf(new T[cap]());
    if constexpr (IT_Cxx_is_bulk<T>) {
      IT_Cxx_Marshal<T>::read_array(in, buf.get(), n);
    } else {
      for (ULong i = 0; i < n; ++i) IT_Cxx_Marshal<T>::read(in, buf[i]);
    }
    v._it_adopt(buf.release(), cap, n);
  }

  static void write(IT_OutStream& out, const S& v) {
    ULong n = v.length();
    out.write_ulong(n);
    if (n == 0) return;
    const T* buf = v.get_buffer();
    if constexpr (IT_Cxx_is_bulk<T>) {
      IT_Cxx_Marshal<T>::write_array(out, buf, n);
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
