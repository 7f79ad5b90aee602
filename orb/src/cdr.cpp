// CDR streams, string management and exception printing.
#include "corba/reason.h"
#include "corba/exception.h"
#include "corba/object.h"
#include "corba/stream.h"
#include "corba/string.h"

#include "buffer.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace CORBA {

char* string_alloc(ULong len) {
  char* p = static_cast<char*>(std::malloc(std::size_t(len) + 1));
  if (p) p[0] = '\0';
  return p;
}

char* string_dup(const char* s) {
  if (!s) return nullptr;
  std::size_t n = std::strlen(s);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (!p) throw NO_MEMORY(0, COMPLETED_NO);
  std::memcpy(p, s, n + 1);
  return p;
}

void string_free(char* s) { std::free(s); }

// ---- output -------------------------------------------------------------------------

IT_OutStream::IT_OutStream(ORB_ptr orb, ULong start_offset)
    : buf_(inline_), cap_(sizeof(inline_)), start_(start_offset), origin_(start_offset), orb_(orb) {}

IT_OutStream::~IT_OutStream() {
  if (buf_ != inline_) IT_free_stream_octets(buf_, cap_, mapped_);
}

void IT_OutStream::grow(std::size_t more) {
  const std::size_t want = size_ + more;
  if (buf_ != inline_) {
    buf_ = IT_grow_octets(buf_, cap_, mapped_, size_, want, IT_Growth::stream);
    return;
  }
  std::size_t cap = 0;
  bool mapped = false;
  Octet* p = IT_grow_octets(nullptr, cap, mapped, 0, std::max(want, cap_ * 2), IT_Growth::stream);
  std::memcpy(p, inline_, size_);
  buf_ = p;
  cap_ = cap;
  mapped_ = mapped;
}

void IT_OutStream::reserve(std::size_t n) {
  if (n <= cap_) return;
  if (mapped_) return grow(n - size_);
  // A stream told its size grows no further: a heap block of that size serves it best
  // (the heap keeps its pages for the next one, a mapping would be faulted in anew).
  auto* p = static_cast<Octet*>(std::realloc(buf_ == inline_ ? nullptr : buf_, n));
  if (!p) throw NO_MEMORY(0, COMPLETED_NO);
  if (buf_ == inline_) std::memcpy(p, inline_, size_);
  buf_ = p;
  cap_ = n;
}

void IT_OutStream::write_wchar(WChar v) {
  Octet* p = grab(3);
  p[0] = 2;
  p[1] = static_cast<Octet>(v >> 8);
  p[2] = static_cast<Octet>(v);
}

namespace {

// The code point of the UTF-8 sequence at s (advancing s past it), or -1 when s does not
// start a well-formed sequence (s then advances by one octet).
long decode_utf8(const unsigned char*& s) {
  unsigned c = s[0];
  int more = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
  if (c < 0xC2 || c >= 0xF5) {
    ++s;
    return -1;
  }
  long cp = c & (0x3F >> more);
  for (int i = 1; i <= more; ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      ++s;
      return -1;
    }
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not UTF-8.
  static const long least[] = {0, 0x80, 0x800, 0x10000};
  if (cp < least[more] || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) {
    ++s;
    return -1;
  }
  s += more + 1;
  return cp;
}

}  // namespace

namespace {

// How many of the n octets at p are past 0x7F (ISO 8859-1 text that is not ASCII), eight at
// a time: a megabyte of text is scanned at memory speed, where a loop per octet took longer
// than receiving it. The common answer, none, costs one test a word.
std::size_t high_octets(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    any |= (w[0] | w[1]) | (w[2] | w[3]);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  std::size_t high = 0;
  for (std::size_t j = i; j < n; ++j) high += p[j] >= 0x80;
  if (!(any & kHigh)) return high;
  for (std::size_t j = 0; j < i; j += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + j, 8);
    high += static_cast<std::size_t>(std::popcount(w & kHigh));
  }
  return high;
}

// Copies n octets and says whether any of them is past 0x7F: text that turns out to be
// ASCII, nearly all of it, is then read once instead of once to scan and once to copy (a
// megabyte of text is past the processor's nearest caches, so each pass costs a trip to
// memory).
bool copy_any_high(unsigned char* to, const unsigned char* from, std::size_t n) {
  std::size_t i = 0;
  unsigned any = 0;
#if defined(__SSE2__)
  __m128i high = _mm_setzero_si128();
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    high = _mm_or_si128(high, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), a);
    high = _mm_or_si128(high, a);
  }
  any = static_cast<unsigned>(_mm_movemask_epi8(high));
#endif
  std::uint64_t word = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, from + i, 8);
    std::memcpy(to + i, &w, 8);
    word |= w;
  }
  any |= (word & 0x8080808080808080ull) != 0;
  for (; i < n; ++i) {
    to[i] = from[i];
    any |= from[i] & 0x80u;
  }
  return any != 0;
}

}  // namespace

void IT_OutStream::write_string(const char* s) {
  if (!s) s = "";
  std::size_t n = std::strlen(s) + 1;
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  if (coding_ == IT_CharCoding::native) {
    write_ulong(static_cast<ULong>(n));
    std::memcpy(grab(n), s, n);
    return;
  }
  // Written as it stands while scanned; text past ASCII is taken back and written again.
  const std::size_t mark = size();
  write_ulong(static_cast<ULong>(n));
  if (!copy_any_high(grab(n), u, n)) return;
  rewind_to(mark);
  // ISO 8859-1 on the wire: each character in one octet, never longer than the UTF-8.
  std::string text;
  text.reserve(n);
  for (const unsigned char* p = u; *p;) {
    if (*p < 0x80) {
      text += static_cast<char>(*p++);
      continue;
    }
    const unsigned char* start = p;
    long cp = decode_utf8(p);
    if (cp < 0) {
      // Not UTF-8: the caller handed us ISO 8859-1 already.
      text += static_cast<char>(*start);
      continue;
    }
    if (cp > 0xFF) throw DATA_CONVERSION(0, COMPLETED_NO);
    text += static_cast<char>(cp);
  }
  write_ulong(static_cast<ULong>(text.size() + 1));
  std::memcpy(grab(text.size() + 1), text.c_str(), text.size() + 1);
}

void IT_OutStream::lend(const void* v, std::size_t n) {
  lent_.push_back({size_, v, n});
  lent_size_ += n;
  origin_ += n;
}

void IT_OutStream::join() const {
  std::size_t total = size_ + lent_size_;
  std::size_t cap = 0;
  bool mapped = false;
  Octet* p = IT_grow_octets(nullptr, cap, mapped, 0, total ? total : 1, IT_Growth::stream);
  std::size_t from = 0, to = 0;
  for (const Lent& l : lent_) {
    std::memcpy(p + to, buf_ + from, l.at - from);
    to += l.at - from;
    from = l.at;
    std::memcpy(p + to, l.data, l.size);
    to += l.size;
  }
  std::memcpy(p + to, buf_ + from, size_ - from);
  if (buf_ != inline_) IT_free_stream_octets(buf_, cap_, mapped_);
  buf_ = p;
  size_ = total;
  cap_ = cap;
  mapped_ = mapped;
  lent_.clear();
  lent_size_ = 0;
  origin_ = start_;
}

void IT_OutStream::pieces(std::vector<IT_Piece>& out) const {
  out.clear();
  std::size_t from = 0;
  for (const Lent& l : lent_) {
    if (l.at > from) out.push_back({buf_ + from, l.at - from});
    out.push_back({l.data, l.size});
    from = l.at;
  }
  if (size_ > from || out.empty()) out.push_back({buf_ + from, size_ - from});
}

void IT_OutStream::write_boolean_array(const Boolean* v, ULong n) {
  Octet* p = grab(n);
  for (ULong i = 0; i < n; ++i) p[i] = v[i] ? 1 : 0;
}

void IT_OutStream::write_Object(Object_ptr obj) {
  if (!obj) {
    write_string("");
    write_ulong(0);
    return;
  }
  obj->_it_marshal(*this);
}

void IT_OutStream::write_encapsulation(const IT_OutStream& encap) {
  write_ulong(static_cast<ULong>(encap.size()));
  write_raw(encap.data(), encap.size());
}

// ---- input --------------------------------------------------------------------------

IT_InStream::IT_InStream(const Octet* data, std::size_t len, bool little_endian, ORB_ptr orb,
                         ULong start_offset)
    : data_(data), len_(len), start_(start_offset), swap_(little_endian != IT_native_little_endian),
      orb_(orb) {}

void IT_InStream::marshal_error(ULong minor) const { throw MARSHAL(minor, completed_); }

WChar IT_InStream::read_wchar() {
  Octet n = read_octet();
  if (n != 2) marshal_error();
  const Octet* p = read_raw(2);
  return static_cast<WChar>((p[0] << 8) | p[1]);
}

namespace {
// ISO 8859-1 to UTF-8: octets past 0x7F become two. Returns the end written.
char* latin1_to_utf8(const Octet* p, std::size_t n, char* q) {
  for (std::size_t i = 0; i < n; ++i) {
    Octet c = p[i];
    if (c < 0x80) {
      *q++ = static_cast<char>(c);
    } else {
      *q++ = static_cast<char>(0xC0 | (c >> 6));
      *q++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return q;
}
}  // namespace

char* IT_InStream::read_string() {
  ULong n = read_ulong();
  if (n == 0 || n > remaining()) marshal_error();
  const Octet* p = read_raw(n);
  if (p[n - 1] != 0) marshal_error();
  char* s = string_alloc(static_cast<ULong>(n - 1));
  if (!s) throw NO_MEMORY(0, completed_);
  if (coding_ != IT_CharCoding::latin1) {
    std::memcpy(s, p, n);
    return s;
  }
  // Copied as it stands while scanned; text past ASCII is made again, longer, in UTF-8.
  if (!copy_any_high(reinterpret_cast<unsigned char*>(s), p, n)) return s;
  string_free(s);
  s = string_alloc(static_cast<ULong>(n - 1 + high_octets(p, n - 1)));
  if (!s) throw NO_MEMORY(0, completed_);
  *latin1_to_utf8(p, n - 1, s) = '\0';
  return s;
}

void IT_InStream::read_string(std::string& out) {
  ULong n = read_ulong();
  if (n == 0 || n > remaining()) marshal_error();
  const Octet* p = read_raw(n);
  if (p[n - 1] != 0) marshal_error();
  const std::size_t length = std::strlen(reinterpret_cast<const char*>(p));
  const std::size_t high = coding_ == IT_CharCoding::latin1 ? high_octets(p, length) : 0;
  if (!high) {
    out.assign(reinterpret_cast<const char*>(p), length);
    return;
  }
  out.resize(length + high);
  latin1_to_utf8(p, length, out.data());
}

namespace {
template <class U> void swap_each(void* v, std::size_t n) {
  auto* p = static_cast<unsigned char*>(v);
  for (std::size_t i = 0; i < n; ++i, p += sizeof(U)) {
    U u;
    std::memcpy(&u, p, sizeof(U));
    u = IT_bswap(u);
    std::memcpy(p, &u, sizeof(U));
  }
}
}  // namespace

void IT_InStream::swap_run(void* v, std::size_t size, std::size_t n) {
  switch (size) {
    case 2: swap_each<std::uint16_t>(v, n); break;
    case 4: swap_each<std::uint32_t>(v, n); break;
    case 8: swap_each<std::uint64_t>(v, n); break;
    default: break;
  }
}

void IT_InStream::copy_giving_back(void* v, std::size_t size, std::size_t bytes) {
  auto* to = static_cast<Octet*>(v);
  const Octet* from = data_ + pos_;
  const Octet* given = from;
  // A multiple of every value size, so that each step holds whole values.
  constexpr std::size_t kStep = kGiveBackMin;
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t step = std::min(kStep, bytes - done);
    std::memcpy(to + done, from + done, step);
    if (swap_ && size > 1) swap_run(to + done, size, step / size);
    done += step;
    given = IT_give_back(given, from + done);
  }
  pos_ += bytes;
}

void IT_InStream::read_boolean_array(Boolean* v, ULong n) {
  const Octet* p = read_raw(n);
  for (ULong i = 0; i < n; ++i) v[i] = p[i] != 0;
}

// ---- exceptions ---------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const Exception& e) {
  if (auto* se = dynamic_cast<const SystemException*>(&e)) {
    static const char* const completions[] = {"YES", "NO", "MAYBE"};
    const char* c = se->completed() <= COMPLETED_MAYBE ? completions[se->completed()] : "?";
    char minor[16];
    std::snprintf(minor, sizeof minor, "0x%x", se->minor());
    os << "CORBA::" << se->_name() << " (minor " << minor << ", completed " << c << ")";
  } else {
    os << "user exception " << e._rep_id();
  }
  // The reason is for a person: on a line of its own, after the codes a program reads.
  const std::string reason = IT_reason_of(e);
  if (!reason.empty()) os << "\n" << reason;
  return os;
}

SystemException* IT_make_system_exception(const char* rep_id, ULong minor, CompletionStatus c) {
  static const std::string prefix = "IDL:omg.org/CORBA/";
  std::string id = rep_id ? rep_id : "";
#define ZP_MAKE(N) \
  if (id == prefix + #N ":1.0") return new N(minor, c);
  ZP_CORBA_SYSTEM_EXCEPTIONS(ZP_MAKE)
#undef ZP_MAKE
  return new UNKNOWN(minor, c);
}

void IT_raise_system_exception(const char* rep_id, ULong minor, CompletionStatus c) {
  SystemException* e = IT_make_system_exception(rep_id, minor, c);
  struct Deleter { SystemException* e; ~Deleter() { delete e; } } d{e};
  e->_raise();
  throw UNKNOWN(minor, c);  // not reached: _raise throws
}

namespace {
std::map<std::string, IT_UserExceptionFactory>& user_exception_registry() {
  static std::map<std::string, IT_UserExceptionFactory> registry;
  return registry;
}
// Generated code registers an operation's exceptions on its first call, which may come
// on any thread that drives a broker while another reads the registry.
std::mutex& user_exception_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void IT_register_user_exception(const char* rep_id, IT_UserExceptionFactory factory) {
  std::lock_guard lock(user_exception_mutex());
  user_exception_registry()[rep_id] = factory;
}

IT_UserExceptionFactory IT_find_user_exception(const char* rep_id) {
  std::lock_guard lock(user_exception_mutex());
  auto& r = user_exception_registry();
  auto it = r.find(rep_id);
  return it == r.end() ? nullptr : it->second;
}

// ---- policies -----------------------------------------------------------------------

Policy_ptr Policy::_narrow(Object_ptr obj) {
  auto* p = dynamic_cast<Policy_ptr>(obj);
  if (p) p->_add_ref();
  return p;
}

Policy_var& PolicyList::operator[](ULong i) {
  if (i >= items_.size()) throw BAD_PARAM(0, COMPLETED_NO);
  return items_[i];
}

const Policy_var& PolicyList::operator[](ULong i) const {
  if (i >= items_.size()) throw BAD_PARAM(0, COMPLETED_NO);
  return items_[i];
}

}  // namespace CORBA
