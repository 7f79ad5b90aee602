// CDR encoding: one table of (type, value, byte order, start offset) to exact octets.
#include "CORBA.h"
#include "buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <cctype>
#include <cstring>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace CORBA;
using Bytes = std::vector<Octet>;

namespace {

struct Case {
  std::string name;
  bool little;
  ULong start;
  Bytes octets;  // what the value occupies from the start offset, padding included
  std::function<void(IT_OutStream&)> write;
  std::function<void(IT_InStream&)> read_and_check;
};

template <class T>
Case row(std::string name, T value, void (IT_OutStream::*w)(T), T (IT_InStream::*r)(), bool little,
         ULong start, Bytes octets) {
  return Case{name, little, start, std::move(octets), [=](IT_OutStream& o) { (o.*w)(value); },
              [=](IT_InStream& i) {
                T got = (i.*r)();
                if constexpr (std::is_floating_point_v<T>) {
                  EXPECT_EQ(std::memcmp(&got, &value, sizeof(T)), 0);
                } else {
                  EXPECT_EQ(got, value);
                }
              }};
}

Case string_row(std::string name, const char* value, bool little, ULong start, Bytes octets) {
  return Case{name, little, start, std::move(octets), [=](IT_OutStream& o) { o.write_string(value); },
              [=](IT_InStream& i) {
                String_var s = i.read_string();
                EXPECT_STREQ(s.in(), value ? value : "");
              }};
}

const bool LE = true, BE = false;

std::vector<Case> cases() {
  return {
      row<Octet>("octet", 0xAB, &IT_OutStream::write_octet, &IT_InStream::read_octet, LE, 3, {0xAB}),
      row<Boolean>("boolean true", true, &IT_OutStream::write_boolean, &IT_InStream::read_boolean, BE, 1, {1}),
      row<Char>("char", 'z', &IT_OutStream::write_char, &IT_InStream::read_char, LE, 0, {'z'}),
      row<Short>("short LE aligned", -2, &IT_OutStream::write_short, &IT_InStream::read_short, LE, 0, {0xFE, 0xFF}),
      row<Short>("short BE after 1", -2, &IT_OutStream::write_short, &IT_InStream::read_short, BE, 1, {0, 0xFF, 0xFE}),
      row<UShort>("ushort LE after 3", 0x1234, &IT_OutStream::write_ushort, &IT_InStream::read_ushort, LE, 3, {0, 0x34, 0x12}),
      row<Long>("long LE", 0x01020304, &IT_OutStream::write_long, &IT_InStream::read_long, LE, 0, {4, 3, 2, 1}),
      row<Long>("long BE after 1", -1, &IT_OutStream::write_long, &IT_InStream::read_long, BE, 1, {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
      row<ULong>("ulong LE after 2", 0xDEADBEEF, &IT_OutStream::write_ulong, &IT_InStream::read_ulong, LE, 2, {0, 0, 0xEF, 0xBE, 0xAD, 0xDE}),
      row<ULong>("ulong BE after 12", 7, &IT_OutStream::write_ulong, &IT_InStream::read_ulong, BE, 12, {0, 0, 0, 7}),
      row<LongLong>("longlong LE after 4", -3, &IT_OutStream::write_longlong, &IT_InStream::read_longlong, LE, 4,
                    {0, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      row<ULongLong>("ulonglong BE after 12", 30000000ull, &IT_OutStream::write_ulonglong, &IT_InStream::read_ulonglong, BE, 12,
                     {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xC9, 0xC3, 0x80}),
      row<Float>("float LE", 1.5f, &IT_OutStream::write_float, &IT_InStream::read_float, LE, 0, {0, 0, 0xC0, 0x3F}),
      row<Float>("float BE after 3", -2.0f, &IT_OutStream::write_float, &IT_InStream::read_float, BE, 3, {0, 0xC0, 0, 0, 0}),
      row<Double>("double LE after 1", 1.0, &IT_OutStream::write_double, &IT_InStream::read_double, LE, 1,
                  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}),
      row<Double>("double BE", -0.5, &IT_OutStream::write_double, &IT_InStream::read_double, BE, 0,
                  {0xBF, 0xE0, 0, 0, 0, 0, 0, 0}),
      string_row("string LE", "ab", LE, 0, {3, 0, 0, 0, 'a', 'b', 0}),
      string_row("string BE after 1", "x", BE, 1, {0, 0, 0, 0, 0, 0, 2, 'x', 0}),
      string_row("empty string", "", LE, 0, {1, 0, 0, 0, 0}),
      string_row("nil string writes empty", nullptr, LE, 2, {0, 0, 1, 0, 0, 0, 0}),
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Output is in native byte order only: the rows of the other order are read, not written.
std::vector<Case> native_cases() {
  std::vector<Case> r;
  for (auto& c : cases())
    if (c.little == IT_native_little_endian) r.push_back(c);
  return r;
}

std::string case_name(const ::testing::TestParamInfo<Case>& i) {
  std::string n = i.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

class CdrTable : public ::testing::TestWithParam<Case> {};
class CdrWrite : public ::testing::TestWithParam<Case> {};

TEST_P(CdrWrite, WritesExactOctetsInNativeOrder) {
  const Case& c = GetParam();
  IT_OutStream out(nullptr, c.start);
  c.write(out);
  EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), c.octets);
}

TEST_P(CdrTable, ReadsValueFromOctets) {
  const Case& c = GetParam();
  IT_InStream in(c.octets.data(), c.octets.size(), c.little, nullptr, c.start);
  c.read_and_check(in);
  EXPECT_EQ(in.remaining(), 0u);
}

TEST_P(CdrTable, TruncatedInputIsMarshal) {
  const Case& c = GetParam();
  IT_InStream in(c.octets.data(), c.octets.size() - 1, c.little, nullptr, c.start);
  EXPECT_THROW(c.read_and_check(in), MARSHAL);
}

INSTANTIATE_TEST_SUITE_P(Values, CdrTable, ::testing::ValuesIn(cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Values, CdrWrite, ::testing::ValuesIn(native_cases()), case_name);

struct BadString {
  const char* name;
  Bytes octets;
};

class CdrBadStrings : public ::testing::TestWithParam<BadString> {};

TEST_P(CdrBadStrings, AreMarshalWithTheStreamsCompletion) {
  IT_InStream in(GetParam().octets.data(), GetParam().octets.size(), true);
  in.completion(COMPLETED_MAYBE);
  try {
    String_var s = in.read_string();
    FAIL() << "no exception";
  } catch (const MARSHAL& e) {
    EXPECT_EQ(e.completed(), COMPLETED_MAYBE);
  }
  IT_InStream again(GetParam().octets.data(), GetParam().octets.size(), true);
  again.completion(COMPLETED_MAYBE);
  std::string into;
  try {
    again.read_string(into);
    FAIL() << "no exception";
  } catch (const MARSHAL& e) {
    EXPECT_EQ(e.completed(), COMPLETED_MAYBE);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CdrBadStrings,
                         ::testing::Values(BadString{"zero_length", {0, 0, 0, 0}},
                                           BadString{"missing_nul", {2, 0, 0, 0, 'a', 'b'}},
                                           BadString{"length_past_end", {9, 0, 0, 0, 'a', 0}},
                                           BadString{"huge_length", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Cdr, BulkArraysRoundTripAndSwap) {
  const Double values[3] = {1.0, -2.5, 1e300};
  IT_OutStream out(nullptr, 4);
  out.write_octet(9);
  out.write_double_array(values, 3);
  ASSERT_EQ(out.size(), 1u + 3 + 24);  // octet, padding to 8 from offset 4, three doubles
  Double back[3] = {};
  IT_InStream in(out.data(), out.size(), IT_native_little_endian, nullptr, 4);
  EXPECT_EQ(in.read_octet(), 9);
  in.read_double_array(back, 3);
  EXPECT_EQ(std::memcmp(back, values, sizeof values), 0);

  const Bytes be_longs = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};
  Long longs[2] = {};
  IT_InStream bin(be_longs.data(), be_longs.size(), false);
  bin.read_long_array(longs, 2);
  EXPECT_EQ(longs[0], 1);
  EXPECT_EQ(longs[1], -2);
}

// ISO 8859-1 on the wire, UTF-8 in the program: the text is copied while it is scanned for
// octets past 0x7F, in steps of 64, 16 and 8 octets, so a character past 0x7F is placed at
// every offset around the steps' boundaries, in texts shorter and longer than each step,
// and either way the text round-trips. Text past ASCII is written again after the scan, so
// it is also written after an octet, where its length is padded.
TEST(Cdr, Latin1TextRoundTripsWhereverItsHighCharactersFall) {
  const std::size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 79, 80, 127, 128, 129, 1000};
  for (bool after_octet : {false, true}) {
    for (std::size_t length : lengths) {
      for (std::size_t at = 0; at <= length; ++at) {
        if (at > 40 && at + 40 < length && at % 97) continue;  // the boundaries, and a sample between
        SCOPED_TRACE("length " + std::to_string(length) + ", e-acute at " + std::to_string(at) +
                     (after_octet ? ", after an octet" : ""));
        std::string wire(length, 'a'), utf8(length, 'a');
        if (at < length) {
          wire[at] = '\xe9';
          utf8.replace(at, 1, "\xc3\xa9");
        }
        IT_OutStream out;
        out.char_coding(IT_CharCoding::latin1);
        if (after_octet) out.write_octet(7);
        const std::size_t head = after_octet ? 4 : 0;
        out.write_string(utf8.c_str());
        ASSERT_EQ(out.size(), head + 4 + length + 1);
        const Octet* octets = out.data();
        if (after_octet) {
          EXPECT_EQ(Bytes(octets, octets + 4), (Bytes{7, 0, 0, 0}));
        }
        ULong said = 0;
        std::memcpy(&said, octets + head, 4);
        EXPECT_EQ(said, length + 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(octets) + head + 4, length + 1), wire + '\0');
        IT_InStream in(out.data(), out.size(), IT_native_little_endian);
        in.char_coding(IT_CharCoding::latin1);
        if (after_octet) in.read_octet();
        String_var back = in.read_string();
        EXPECT_EQ(std::string(back.in()), utf8);
        IT_InStream again(out.data(), out.size(), IT_native_little_endian);
        again.char_coding(IT_CharCoding::latin1);
        if (after_octet) again.read_octet();
        std::string into = "what was there";
        again.read_string(into);
        EXPECT_EQ(into, utf8);
      }
    }
  }
}

// Read into a string of the program's own, a text ends at its first NUL, as the CORBA
// string read by the other form does, whichever way it travels.
TEST(Cdr, TextIntoAStringEndsAtItsFirstNul) {
  struct Case {
    const char* name;
    Bytes wire;  // the string's octets after its length, its final NUL included
    IT_CharCoding coding;
    std::string want;
  };
  const Case cases[] = {
      {"plain", {'a', 'b', 0}, IT_CharCoding::native, "ab"},
      {"empty", {0}, IT_CharCoding::native, ""},
      {"nul inside", {'a', 0, 'b', 0}, IT_CharCoding::native, "a"},
      {"latin1 nul inside", {0xE9, 0, 0xE9, 0}, IT_CharCoding::latin1, "\xc3\xa9"},
      {"latin1 past the nul", {'a', 0, 0xE9, 0}, IT_CharCoding::latin1, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes octets = {static_cast<Octet>(c.wire.size()), 0, 0, 0};
    octets.insert(octets.end(), c.wire.begin(), c.wire.end());
    IT_InStream in(octets.data(), octets.size(), true);
    in.char_coding(c.coding);
    String_var whole = in.read_string();
    EXPECT_EQ(std::string(whole.in()), c.want);
    IT_InStream again(octets.data(), octets.size(), true);
    again.char_coding(c.coding);
    std::string into;
    again.read_string(into);
    EXPECT_EQ(into, c.want);
    EXPECT_EQ(again.remaining(), 0u);
  }
}

TEST(Cdr, BooleansOtherThanZeroOrOneAreTrue) {
  const Bytes b = {0, 1, 7};
  IT_InStream in(b.data(), b.size(), true);
  EXPECT_FALSE(in.read_boolean());
  EXPECT_TRUE(in.read_boolean());
  EXPECT_TRUE(in.read_boolean());
}

TEST(Cdr, SequenceCountBeyondWhatIsLeftIsMarshal) {
  const Bytes b(16, 0);
  IT_InStream in(b.data(), b.size(), true);
  EXPECT_NO_THROW(in.check_sequence_length(2, 8));
  EXPECT_THROW(in.check_sequence_length(3, 8), MARSHAL);
  EXPECT_THROW(in.check_sequence_length(0xFFFFFFFFu, 24), MARSHAL);
  EXPECT_THROW(in.check_sequence_length(17, 0), MARSHAL);
}

TEST(Cdr, LargeWritesGrowTheBuffer) {
  IT_OutStream out;
  std::vector<Long> v(100000, 5);
  out.write_long_array(v.data(), static_cast<ULong>(v.size()));
  EXPECT_EQ(out.size(), v.size() * 4);
  EXPECT_EQ(out.data()[out.size() - 4], IT_native_little_endian ? 5 : 0);
}

// ---- large octets ------------------------------------------------------------------

// Octets that tell their places apart.
Bytes pattern(std::size_t n, std::size_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = Octet((i + from) * 7 + ((i + from) >> 12));
  return b;
}

TEST(Cdr, StreamsAndBuffersGrowingIntoMappingsKeepTheirOctets) {
  // A stream written in pieces well past the size at which it moves into a mapping of its
  // own, with a run lent from the caller in the middle, which data() joins in.
  const Bytes head = pattern(3 << 20), lent = pattern(IT_kMapFrom, 5), tail = pattern(100000, 9);
  IT_OutStream out;
  out.lend_runs();
  for (std::size_t at = 0; at < head.size(); at += 100000)
    out.write_octet_array(head.data() + at, ULong(std::min<std::size_t>(100000, head.size() - at)));
  out.write_caller_run(lent.data(), 1, lent.size());
  out.write_octet_array(tail.data(), ULong(tail.size()));
  Bytes want = head;
  want.insert(want.end(), lent.begin(), lent.end());
  want.insert(want.end(), tail.begin(), tail.end());
  ASSERT_EQ(out.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data()));

  // A message arriving a read at a time, then joined to a message awaiting fragments: the
  // fragment's header stays behind and its buffer is emptied.
  IT_Buffer arriving;
  for (std::size_t at = 0; at < head.size(); at += 65536)
    arriving.append(head.data() + at, std::min<std::size_t>(65536, head.size() - at));
  EXPECT_TRUE(arriving.mapped());
  ASSERT_EQ(arriving.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), arriving.data()));
  IT_Buffer whole;
  whole.append(tail.data(), 100);
  whole.append_drained(std::move(arriving), 16);
  EXPECT_TRUE(arriving.empty());
  ASSERT_EQ(whole.size(), 100 + head.size() - 16);
  EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 100, whole.data()));
  EXPECT_TRUE(std::equal(head.begin() + 16, head.end(), whole.data() + 100));
}

TEST(Cdr, AThreadKeepsOneStreamBlockOfBoundedSizeForItsNextStream) {
  // Streams written one after another on one thread, each into the block the one before
  // left, or into a new one: each holds its own octets only, and what the thread keeps
  // between them is one block, never more than the bound.
  enum Kept { same, its_own };  // what the thread keeps after the stream
  struct Case {
    const char* name;
    std::size_t size;
    Kept kept;
  };
  const Case cases[] = {
      {"small, on the heap", 1000, same},
      {"a megabyte", 1u << 20, its_own},
      {"smaller, into the kept block", 200000, its_own},
      {"past the bound: its first part is kept", 3u << 20, its_own},
      {"small again", 100, same},
      {"the bound", IT_kKeptStreamMost - 4096, its_own},
      {"a megabyte again", (1u << 20) + 17, its_own},
  };
  std::size_t kept_before = IT_kept_octets();
  int seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = pattern(c.size, seed++);
    {
      IT_OutStream out;
      for (std::size_t at = 0; at < want.size(); at += 70001)
        out.write_octet_array(want.data() + at, ULong(std::min<std::size_t>(70001, want.size() - at)));
      ASSERT_EQ(out.size(), want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data()));
    }
    const std::size_t kept = IT_kept_octets();
    EXPECT_LE(kept, IT_kKeptStreamMost);
    switch (c.kept) {
      case same: EXPECT_EQ(kept, kept_before); break;
      case its_own: EXPECT_GE(kept, std::min(c.size, IT_kKeptStreamMost)); break;
    }
    kept_before = kept;
  }
  // Another thread keeps its own, and gives it up when it ends.
  std::thread([] {
    EXPECT_EQ(IT_kept_octets(), 0u);
    IT_OutStream out;
    const Bytes b = pattern(300000, 3);
    out.write_octet_array(b.data(), ULong(b.size()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), out.data()));
  }).join();
  EXPECT_EQ(IT_kept_octets(), kept_before);
}

TEST(Cdr, LargeRunsReadOnceGiveTheirPagesBack) {
  // A message in a mapping: eight octets, a run of values of each size in either order,
  // a long after it. The values arrive right, the long after the run too, and what the run
  // occupied reads as zeros: its pages went back to the system as it was copied out.
  struct Case {
    const char* name;
    std::size_t size;
    bool little;
    bool octet_array;  // read with read_octet_array rather than read_run
  };
  const Case cases[] = {
      {"octets", 1, true, true},         {"octets as a run", 1, false, false},
      {"shorts, our order", 2, IT_native_little_endian, false},
      {"shorts, swapped", 2, !IT_native_little_endian, false},
      {"longs, swapped", 4, !IT_native_little_endian, false},
      {"doubles, our order", 8, IT_native_little_endian, false},
      {"doubles, swapped", 8, !IT_native_little_endian, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = (2u << 20) / c.size + 8;  // not a whole number of pages
    const Bytes values = pattern(n * c.size);  // each value's octets, most significant first
    Bytes wire(8, 0x11);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < c.size; ++k) wire.push_back(values[i * c.size + (c.little ? c.size - 1 - k : k)]);
    wire.insert(wire.end(), {0xCA, 0xFE, 0xCA, 0xFE});
    IT_Buffer message;
    message.append(wire.data(), wire.size());
    ASSERT_TRUE(message.mapped());

    IT_InStream in(message.data(), message.size(), c.little);
    in.give_back_runs();
    in.skip(8);
    Bytes got(n * c.size);
    if (c.octet_array)
      in.read_octet_array(got.data(), ULong(n));
    else
      in.read_run(got.data(), c.size, n);
    EXPECT_EQ(in.read_ulong(), c.little ? 0xFECAFECAu : 0xCAFECAFEu);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < c.size; ++k)
        wrong += got[i * c.size + k] != values[i * c.size + (IT_native_little_endian ? c.size - 1 - k : k)];
    EXPECT_EQ(wrong, 0u);
    const Octet* run = std::as_const(message).data() + 8;
    EXPECT_TRUE(std::all_of(run + 8192, run + n * c.size - 8192, [](Octet o) { return o == 0; }));
    EXPECT_TRUE(std::all_of(run - 8, run, [](Octet o) { return o == 0x11; }));
  }
}

TEST(Cdr, ExceptionPrintsNameMinorAndCompletion) {
  std::ostringstream os;
  os << TIMEOUT(2, COMPLETED_MAYBE);
  EXPECT_EQ(os.str(), "CORBA::TIMEOUT (minor 0x2, completed MAYBE)");
}

}  // namespace
