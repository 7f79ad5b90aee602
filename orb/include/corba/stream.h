// CDR streams. Output is in native byte order; input takes either. Alignment is
// relative to an origin that may lie before the first octet of the buffer (a GIOP
// message body is aligned from the start of the message header).
#pragma once

#include "corba/exception.h"
#include "corba/types.h"

#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace CORBA {

inline constexpr bool IT_native_little_endian = std::endian::native == std::endian::little;

inline std::uint8_t IT_bswap(std::uint8_t v) { return v; }
inline std::uint16_t IT_bswap(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t IT_bswap(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t IT_bswap(std::uint64_t v) { return __builtin_bswap64(v); }
template <class T> inline T IT_bswap(T v) requires std::is_signed_v<T> && std::is_integral_v<T> {
  return static_cast<T>(IT_bswap(static_cast<std::make_unsigned_t<T>>(v)));
}

// How strings travel: as they are held in this process (UTF-8), or as ISO 8859-1, which
// the broker chooses per connection when that is what the peer takes.
enum class IT_CharCoding : std::uint8_t { native, latin1 };

// One contiguous piece of a stream's octets (see IT_OutStream::pieces).
struct IT_Piece {
  const void* data;
  std::size_t size;
};

class IT_OutStream {
 public:
  // start_offset: the alignment offset of the first octet written.
  explicit IT_OutStream(ORB_ptr orb = nullptr, ULong start_offset = 0);
  ~IT_OutStream();
  IT_OutStream(const IT_OutStream&) = delete;
  IT_OutStream& operator=(const IT_OutStream&) = delete;

  void write_boolean(Boolean v) { write_octet(v ? 1 : 0); }
  void write_char(Char v) { write_octet(static_cast<Octet>(v)); }
  void write_octet(Octet v) { *grab(1) = v; }
  void write_short(Short v) { put(v); }
  void write_ushort(UShort v) { put(v); }
  void write_long(Long v) { put(v); }
  void write_ulong(ULong v) { put(v); }
  void write_longlong(LongLong v) { put(v); }
  void write_ulonglong(ULongLong v) { put(v); }
  void write_float(Float v) { put(v); }
  void write_double(Double v) { put(v); }
  void write_wchar(WChar v);  // GIOP 1.2 form: one length octet, then UTF-16 big-endian

  // Nil writes an empty string (length 1, a single NUL). With latin1 coding, a character
  // that ISO 8859-1 lacks is DATA_CONVERSION; octets that are not UTF-8 go as they are.
  void write_string(const char* s);

  void write_boolean_array(const Boolean* v, ULong n);
  void write_char_array(const Char* v, ULong n) { write_raw(v, n); }
  void write_octet_array(const Octet* v, ULong n) { write_raw(v, n); }
  void write_short_array(const Short* v, ULong n) { put_array(v, n); }
  void write_ushort_array(const UShort* v, ULong n) { put_array(v, n); }
  void write_long_array(const Long* v, ULong n) { put_array(v, n); }
  void write_ulong_array(const ULong* v, ULong n) { put_array(v, n); }
  void write_longlong_array(const LongLong* v, ULong n) { put_array(v, n); }
  void write_ulonglong_array(const ULongLong* v, ULong n) { put_array(v, n); }
  void write_float_array(const Float* v, ULong n) { put_array(v, n); }
  void write_double_array(const Double* v, ULong n) { put_array(v, n); }

  // n values of `size` octets each (1, 2, 4 or 8) copied as they lie in memory: the
  // padding before the first, then no gaps. Nothing, not even padding, when n is 0.
  void write_run(const void* v, std::size_t size, std::size_t n) {
    if (n == 0) return;
    align(static_cast<ULong>(size));
    std::memcpy(grab(n * size), v, n * size);
  }
  // The same for memory that stays alive and unchanged until the stream has been sent (a
  // caller's argument). A stream that lends (see lend_runs) keeps a large run where it
  // lies and the sender hands it to the kernel from there, saving a copy.
  void write_caller_run(const void* v, std::size_t size, std::size_t n) {
    if (n * size < kLendMin || !lends_) return write_run(v, size, n);
    align(static_cast<ULong>(size));
    lend(v, n * size);
  }

  // Nil writes a nil reference (empty type id, no profiles).
  void write_Object(Object_ptr obj);
  void write_TypeCode(TypeCode_ptr tc);
  void write_any(const Any& a);

  ORB_ptr orb() const { return orb_; }
  void orb(ORB_ptr o) { orb_ = o; }
  void char_coding(IT_CharCoding c) { coding_ = c; }
  IT_CharCoding char_coding() const { return coding_; }

  // Lets write_caller_run keep large runs where they lie. Only for a stream that is sent
  // before the caller's arguments go away, and read through pieces() (data() joins the
  // runs into the buffer first).
  void lend_runs() { lends_ = true; }
  // The stream's octets in order: the own buffer split around the lent runs.
  void pieces(std::vector<IT_Piece>& out) const;

  // Low-level access for the protocol layers.
  void align(ULong n) {
    ULong pad = static_cast<ULong>((n - ((size_ + origin_) & (n - 1))) & (n - 1));
    if (pad) std::memset(grab(pad), 0, pad);
  }
  void write_raw(const void* p, std::size_t n) {
    if (n) std::memcpy(grab(n), p, n);
  }
  // Writes an encapsulation: the stream's octets as an octet sequence.
  void write_encapsulation(const IT_OutStream& encap);
  const Octet* data() const {
    if (!lent_.empty()) join();
    return buf_;
  }
  Octet* data() {
    if (!lent_.empty()) join();
    return buf_;
  }
  std::size_t size() const { return size_ + lent_size_; }
  ULong start_offset() const { return start_; }
  void clear() {
    size_ = 0;
    lent_.clear();
    lent_size_ = 0;
    origin_ = start_;
  }
  void rewind_to(std::size_t size) {
    if (!lent_.empty()) join();
    if (size < size_) size_ = size;
  }
  // Overwrites a ulong written earlier at a given position (native order).
  void patch_ulong(std::size_t pos, ULong v) {
    if (!lent_.empty() && pos + 4 > lent_.front().at) join();
    std::memcpy(buf_ + pos, &v, 4);
  }
  void reserve(std::size_t n);

  // Octet pointer for n more octets (grows the buffer).
  Octet* grab(std::size_t n) {
    if (cap_ - size_ < n) grow(n);
    Octet* p = buf_ + size_;
    size_ += n;
    return p;
  }

 private:
  template <class T> void put(T v) {
    // One capacity check for the padding and the value together.
    std::size_t pad = (sizeof(T) - ((size_ + origin_) & (sizeof(T) - 1))) & (sizeof(T) - 1);
    if (cap_ - size_ < pad + sizeof(T)) grow(pad + sizeof(T));
    Octet* p = buf_ + size_;
    for (std::size_t i = 0; i < pad; ++i) p[i] = 0;
    size_ += pad + sizeof(T);
    // A typed store where the address allows it: an octet store could alias the members
    // and would make the compiler reload them after every value.
    if (reinterpret_cast<std::uintptr_t>(p + pad) % alignof(T) == 0)
      *reinterpret_cast<T*>(p + pad) = v;
    else
      std::memcpy(p + pad, &v, sizeof(T));
  }
  template <class T> void put_array(const T* v, ULong n) { write_run(v, sizeof(T), n); }
  void grow(std::size_t more);
  void lend(const void* v, std::size_t n);
  // Copies the lent runs into the buffer, after which the stream is one piece again.
  void join() const;

  // Below this a copy costs less than a piece of its own.
  static constexpr std::size_t kLendMin = 8192;
  // A lent run goes before the own octet at `at`.
  struct Lent {
    std::size_t at;
    const void* data;
    std::size_t size;
  };

  // join() turns lent runs into own octets and so may change these even on a const stream.
  mutable Octet* buf_ = nullptr;
  mutable std::size_t size_ = 0;
  mutable std::size_t cap_ = 0;
  mutable std::vector<Lent> lent_;
  mutable std::size_t lent_size_ = 0;
  ULong start_ = 0;
  // Alignment origin of buf_[0]: start_ plus the octets lent before the end of the buffer.
  // Lent runs come only at the end, so alignment of later values counts them through this.
  mutable std::size_t origin_ = 0;
  ORB_ptr orb_ = nullptr;
  IT_CharCoding coding_ = IT_CharCoding::native;
  bool lends_ = false;
  // Whether buf_ is a mapping of its own rather than a heap block (large streams: growing
  // them then copies nothing).
  mutable bool mapped_ = false;
  Octet inline_[256];
};

class IT_InStream {
 public:
  // The stream reads len octets at data, which must outlive it. start_offset is the
  // alignment offset of data[0].
  IT_InStream(const Octet* data, std::size_t len, bool little_endian, ORB_ptr orb = nullptr,
              ULong start_offset = 0);

  Boolean read_boolean() { return read_octet() != 0; }  // anything but 0 is true
  Char read_char() { return static_cast<Char>(read_octet()); }
  Octet read_octet() {
    need(1);
    return data_[pos_++];
  }
  Short read_short() { return get<Short>(); }
  UShort read_ushort() { return get<UShort>(); }
  Long read_long() { return get<Long>(); }
  ULong read_ulong() { return get<ULong>(); }
  LongLong read_longlong() { return get<LongLong>(); }
  ULongLong read_ulonglong() { return get<ULongLong>(); }
  Float read_float() { return std::bit_cast<Float>(get<ULong>()); }
  Double read_double() { return std::bit_cast<Double>(get<ULongLong>()); }
  WChar read_wchar();

  // A string from string_alloc, owned by the caller. A zero length, a length past the
  // end or a missing NUL is MARSHAL. With latin1 coding the text is turned into UTF-8.
  char* read_string();
  // The same string into `out`, up to its first NUL, without a string of its own on the way.
  void read_string(std::string& out);

  void read_boolean_array(Boolean* v, ULong n);
  void read_char_array(Char* v, ULong n) { read_raw_into(v, n); }
  void read_octet_array(Octet* v, ULong n) { read_raw_into(v, n); }
  void read_short_array(Short* v, ULong n) { get_array(reinterpret_cast<UShort*>(v), n); }
  void read_ushort_array(UShort* v, ULong n) { get_array(v, n); }
  void read_long_array(Long* v, ULong n) { get_array(reinterpret_cast<ULong*>(v), n); }
  void read_ulong_array(ULong* v, ULong n) { get_array(v, n); }
  void read_longlong_array(LongLong* v, ULong n) { get_array(reinterpret_cast<ULongLong*>(v), n); }
  void read_ulonglong_array(ULongLong* v, ULong n) { get_array(v, n); }
  void read_float_array(Float* v, ULong n) { get_array(reinterpret_cast<ULong*>(v), n); }
  void read_double_array(Double* v, ULong n) { get_array(reinterpret_cast<ULongLong*>(v), n); }

  // n values of `size` octets each (1, 2, 4 or 8) into memory, each turned to native order:
  // the counterpart of IT_OutStream::write_run. MARSHAL when they do not fit.
  void read_run(void* v, std::size_t size, std::size_t n) {
    if (n == 0) return;
    align(static_cast<ULong>(size));
    if (n > remaining() / size) marshal_error();
    std::size_t bytes = n * size;
    if (give_back_ && bytes >= kGiveBackMin) return copy_giving_back(v, size, bytes);
    std::memcpy(v, data_ + pos_, bytes);
    pos_ += bytes;
    if (swap_ && size > 1) swap_run(v, size, n);
  }

  // A new reference, nil for a nil reference.
  Object_ptr read_Object();
  // A new type code reference (release with CORBA::release).
  TypeCode_ptr read_TypeCode();
  void read_any(Any& a);

  // MARSHAL when n elements of at least min_size octets cannot fit in what is left.
  void check_sequence_length(ULong n, ULong min_size) {
    if (min_size == 0) min_size = 1;
    if (static_cast<unsigned long long>(n) * min_size > remaining()) marshal_error();
  }
  std::size_t remaining() const { return len_ - pos_; }
  ORB_ptr orb() const { return orb_; }
  void orb(ORB_ptr o) { orb_ = o; }
  void char_coding(IT_CharCoding c) { coding_ = c; }
  IT_CharCoding char_coding() const { return coding_; }

  // Lets the stream give the memory of a large run back to the system once it has copied
  // the run out (read_run, the octet and char arrays), so that the run is never in memory
  // twice. Only for a stream read once, front to back, over octets in a mapping of their
  // own (the broker's messages, see buffer.h): what was given back reads as zeros.
  void give_back_runs() { give_back_ = true; }

  // Completion status of the MARSHAL raised by a failing read (COMPLETED_MAYBE on replies).
  void completion(CompletionStatus c) { completed_ = c; }
  CompletionStatus completion() const { return completed_; }
  bool little_endian() const { return swap_ ? !IT_native_little_endian : IT_native_little_endian; }
  bool swapping() const { return swap_; }
  void align(ULong n) {
    std::size_t pad = (n - ((pos_ + start_) & (n - 1))) & (n - 1);
    need(pad);
    pos_ += pad;
  }
  // Returns a pointer to n octets inside the buffer and moves past them.
  const Octet* read_raw(std::size_t n) {
    need(n);
    const Octet* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  void skip(std::size_t n) { need(n); pos_ += n; }
  std::size_t position() const { return pos_; }
  const Octet* data() const { return data_; }
  ULong start_offset() const { return start_; }
  [[noreturn]] void marshal_error(ULong minor = 0) const;

  // Nesting depth guard for recursive decoders (type codes, anys).
  ULong depth = 0;

 private:
  void need(std::size_t n) const {
    if (n > len_ - pos_) marshal_error();
  }
  void read_raw_into(void* v, ULong n) {
    if (give_back_ && n >= kGiveBackMin) {
      need(n);
      return copy_giving_back(v, 1, n);
    }
    if (n) std::memcpy(v, read_raw(n), n);
  }
  // Copies `bytes` octets of values of `size` octets from the position on in steps, giving
  // back the pages behind each step, and moves past them.
  void copy_giving_back(void* v, std::size_t size, std::size_t bytes);
  // Below this a run's pages are not worth a system call.
  static constexpr std::size_t kGiveBackMin = 256u << 10;
  template <class T> T get() {
    // The aligned position; one bounds check covers the padding and the value.
    std::size_t p = ((pos_ + start_ + (sizeof(T) - 1)) & ~std::size_t(sizeof(T) - 1)) - start_;
    if (p > len_ || len_ - p < sizeof(T)) marshal_error();
    T v;
    std::memcpy(&v, data_ + p, sizeof(T));
    pos_ = p + sizeof(T);
    return swap_ ? IT_bswap(v) : v;
  }
  template <class T> void get_array(T* v, ULong n) { read_run(v, sizeof(T), n); }
  // Reverses the octets of each value in place, through octet copies: the memory may hold
  // values of any type of that size (doubles, struct members).
  static void swap_run(void* v, std::size_t size, std::size_t n);

  const Octet* data_;
  std::size_t len_;
  std::size_t pos_ = 0;
  ULong start_;
  bool swap_;
  bool give_back_ = false;
  IT_CharCoding coding_ = IT_CharCoding::native;
  CompletionStatus completed_ = COMPLETED_NO;
  ORB_ptr orb_;
};

}  // namespace CORBA
