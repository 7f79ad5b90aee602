// Sequences and arrays of values that lie in memory as CDR lays them out travel in one
// copy; these tests hold that path to the octets member-by-member marshalling produces, in
// both byte orders, at every alignment, and to the same errors. The struct specialisations
// below have the shape our IDL back end generates.
#include "CORBA.h"
#include "corba/static/seq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace CORBA;
using Bytes = std::vector<Octet>;

namespace rt {
// Three Doubles with no padding between them, so its 24 octets in memory have the layout CDR gives
// them once the stream is aligned to 8 and the byte order matches.
struct Point {
  Double x{};
  Double y{};
  Double z{};
  bool operator==(const Point&) const = default;
};
// A run built from other runs: its two Points flatten to six Doubles, which the assertions on
// run_type and run_length below pin down.
struct Line {
  Point from{};
  Point to{};
  bool operator==(const Line&) const = default;
};
struct Triple {
  Long a{};
  Long b{};
  Long c{};
  bool operator==(const Triple&) const = default;
};
// An array member counts by its elements, so 2 x 3 Floats make a run of six.
struct Grid {
  Float cells[2][3]{};
  bool operator==(const Grid&) const = default;
};
struct Flags {
  Boolean on{};
  Boolean off{};
  bool operator==(const Flags&) const = default;
};
struct Pair {
  Short a{};
  Short b{};
  bool operator==(const Pair&) const = default;
};
// The ULong underlying type makes an enumerator occupy the same four octets in memory as on the
// wire. That lets Tagged count as a run of two.
enum class Mode : ULong { idle, busy };
struct Tagged {
  Mode mode{};
  ULong count{};
  bool operator==(const Tagged&) const = default;
};
// Not runs: padding in memory, mixed kinds, a string.
struct Padded {
  // Where Double aligns to 8, b sits at offset 8 and four octets of padding follow a. On the wire
  // such a gap depends on where the struct starts, so a block copy could not stand in for
  // member-by-member marshalling.
  Long a{};
  Double b{};
  bool operator==(const Padded&) const = default;
};
struct Mixed {
  Long a{};
  Float b{};
  bool operator==(const Mixed&) const = default;
};
struct Named {
  Long id{};
  IT_Cxx_String_mgr name;
};

class PointSeq : public IT_Cxx_Seq<Point> {
 public:
  using IT_Cxx_Seq::IT_Cxx_Seq;
};
class LineSeq : public IT_Cxx_Seq<Line> {
 public:
  using IT_Cxx_Seq::IT_Cxx_Seq;
};
// The bound of 4 matters to two tests: five elements on the wire must be refused, and after
// reading two elements the other two slots must hold defaults.
class TripleSeq : public IT_Cxx_Seq<Triple, 4> {
 public:
  using IT_Cxx_Seq::IT_Cxx_Seq;
};
class GridSeq : public IT_Cxx_Seq<Grid> {
 public:
  using IT_Cxx_Seq::IT_Cxx_Seq;
};
class FlagsSeq : public IT_Cxx_Seq<Flags> {
 public:
  using IT_Cxx_Seq::IT_Cxx_Seq;
};
class PairSeq : public IT_Cxx_Seq<Pair> {
 public:
  using IT_Cxx_Seq::IT_Cxx_Seq;
};
class TaggedSeq : public IT_Cxx_Seq<Tagged> {
 public:
  using IT_Cxx_Seq::IT_Cxx_Seq;
};
class PaddedSeq : public IT_Cxx_Seq<Padded> {
 public:
  using IT_Cxx_Seq::IT_Cxx_Seq;
};
// Generated headers may copy, grow and free sequences in inline code that comes before
// the marshalling of their elements is declared.
inline PointSeq copy_ahead_of_marshalling(const PointSeq& s) {
  // The copy and the growth below are compiled before IT_Cxx_Marshal is specialised for Point. C++
  // forbids an explicit specialisation after an implicit instantiation of the same template, so
  // this code must stay ahead of RT_STRUCT to exercise that order.
  PointSeq c(s);
  c.length(s.length() + 1);
  return c;
}
}  // namespace rt

// Declares the marshalling of one struct; the run properties come from the IT_Cxx_StructRun base,
// computed from the member types. The types must be listed in declaration order and agree with the
// RT_MEMBERS line for the same struct. The macro opens namespace CORBA itself, so it has to be
// used at global scope.
#define RT_STRUCT(Q, ...)                                                                  \
  namespace CORBA {                                                                        \
  template <> struct IT_Cxx_Marshal<rt::Q> : IT_Cxx_StructRun<rt::Q, __VA_ARGS__> {         \
    static constexpr ULong min_wire = IT_Cxx_min_wire_of<__VA_ARGS__>;                     \
    static void read(IT_InStream& in, rt::Q& v);                                           \
    static void write(IT_OutStream& out, const rt::Q& v);                                  \
  };                                                                                       \
  }
// Point has to precede Line, because Line lists Point as a member type and a specialisation must
// be declared before anything uses it.
RT_STRUCT(Point, Double, Double, Double)
RT_STRUCT(Line, rt::Point, rt::Point)
RT_STRUCT(Triple, Long, Long, Long)
RT_STRUCT(Grid, Float[2][3])
RT_STRUCT(Flags, Boolean, Boolean)
RT_STRUCT(Pair, Short, Short)
RT_STRUCT(Tagged, rt::Mode, ULong)
RT_STRUCT(Padded, Long, Double)
RT_STRUCT(Mixed, Long, Float)
RT_STRUCT(Named, Long, IT_Cxx_String_mgr)
#undef RT_STRUCT

namespace CORBA {
// Defines the read and write that RT_STRUCT declared. The arguments are written in terms of v, the
// parameter name inside the macro body, and their order is the order on the wire.
#define RT_MEMBERS(Q, ...)                                                                 \
  void IT_Cxx_Marshal<rt::Q>::read(IT_InStream& in, rt::Q& v) { IT_Cxx_read_members(in, __VA_ARGS__); } \
  void IT_Cxx_Marshal<rt::Q>::write(IT_OutStream& out, const rt::Q& v) {                   \
    IT_Cxx_write_members(out, __VA_ARGS__);                                                \
  }
RT_MEMBERS(Point, v.x, v.y, v.z)
RT_MEMBERS(Line, v.from, v.to)
RT_MEMBERS(Triple, v.a, v.b, v.c)
RT_MEMBERS(Grid, v.cells)
RT_MEMBERS(Flags, v.on, v.off)
RT_MEMBERS(Pair, v.a, v.b)
RT_MEMBERS(Tagged, v.mode, v.count)
RT_MEMBERS(Padded, v.a, v.b)
RT_MEMBERS(Mixed, v.a, v.b)
RT_MEMBERS(Named, v.id, v.name)
#undef RT_MEMBERS
}  // namespace CORBA

namespace {

// Gives 0 for a type that is not a run, so the assertions below can test both outcomes in one
// form. The if constexpr is needed because the discarded branch is not instantiated, and
// run_length is therefore not looked up for types that fail IT_Cxx_run.
template <class T> constexpr std::size_t run_length() {
  if constexpr (IT_Cxx_run<T>)
    return IT_Cxx_Marshal<T>::run_length;
  else
    return 0;
}

static_assert(run_length<Double>() == 1);
static_assert(run_length<rt::Point>() == 3);
static_assert(std::is_same_v<IT_Cxx_Marshal<rt::Line>::run_type, Double>);
static_assert(run_length<rt::Line>() == 6);
static_assert(run_length<rt::Triple>() == 3);
static_assert(run_length<rt::Grid>() == 6);
// Array lengths multiply: four Points of three Doubles give 12.
static_assert(run_length<rt::Point[4]>() == 12);
static_assert(run_length<rt::Flags>() == 2);
static_assert(run_length<rt::Tagged>() == 2);
static_assert(run_length<rt::Padded>() == 0, "padding in memory");
static_assert(run_length<rt::Mixed>() == 0, "long and float differ");
static_assert(run_length<rt::Named>() == 0, "strings are not runs");
static_assert(run_length<rt::PointSeq>() == 0, "sequences carry a length");

// Member-by-member marshalling of a sequence: the reference the one-copy path must match.
template <class S> void write_by_member(IT_OutStream& out, const S& s) {
  // Writes the count as a ulong, then sends the elements one at a time through their own write, so
  // alignment is worked out by the stream for each member instead of once for the block.
  out.write_ulong(s.length());
  for (ULong i = 0; i < s.length(); ++i) IT_Cxx_Marshal<typename S::_it_elem_type>::write(out, s[i]);
}
// Takes the count from the wire without comparing it with what is left, so it is meant for octets
// a test has just written itself.
template <class S> void read_by_member(IT_InStream& in, S& s) {
  s.length(in.read_ulong());
  for (ULong i = 0; i < s.length(); ++i) IT_Cxx_Marshal<typename S::_it_elem_type>::read(in, s[i]);
}

Bytes octets(const IT_OutStream& out) { return Bytes(out.data(), out.data() + out.size()); }

// The same values in the other byte order: every value of `size` octets from `from` on,
// aligned relative to the stream's origin, reversed.
Bytes swapped(Bytes b, std::size_t size, std::size_t from, ULong start) {
  std::size_t pos = from;
  // Moves to the first aligned position; the outer remainder turns a full step of 8 into 0 when
  // pos is aligned already. With from 4, start 0 and size 8 it adds 4 and reaches 8. With from 5
  // and start 3 the sum is 8, so nothing is added.
  pos += (size - ((pos + start) % size)) % size;
  for (; pos + size <= b.size(); pos += size) std::reverse(b.begin() + pos, b.begin() + pos + size);
  return b;
}

rt::PointSeq points(ULong n) {
  rt::PointSeq s;
  s.length(n);
  // The values differ between members and between elements, so a shifted or swapped copy shows.
  // For i = 0 the second member is -0.0, which differs from 0.0 in its sign bit.
  for (ULong i = 0; i < n; ++i) s[i] = {i + 0.5, -1.0 * i, 1e300 / (i + 1)};
  return s;
}

// Compares octets instead of using ==, which would accept 0.0 for -0.0. This works because Point
// has no padding whose contents could differ.
bool same(const rt::Point& a, const rt::Point& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Layout {
  const char* name;
  ULong start;   // alignment offset of the stream's first octet
  bool lead;     // an octet before the sequence
};

class RunLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(RunLayout, SequenceOfStructsMatchesMemberByMemberInBothByteOrders) {
  const Layout& l = GetParam();
  // Zero is a case of its own: member-by-member writing stops after the count, so the one-copy
  // path must not add padding for doubles that never come.
  for (ULong n : {0u, 1u, 2u, 7u}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    rt::PointSeq s = points(n);
    IT_OutStream fast(nullptr, l.start), ref(nullptr, l.start);
    if (l.lead) {
      fast.write_octet(9);
      ref.write_octet(9);
    }
    IT_Cxx_Marshal<rt::PointSeq>::write(fast, s);
    write_by_member(ref, s);
    ASSERT_EQ(octets(fast), octets(ref));

    // Native order, then the octets a peer of the other order sends for the same values.
    std::size_t lead = l.lead ? 1 : 0;
    Bytes native = octets(ref);
    // The length is one ulong; the doubles follow it.
    Bytes other = native;
    // Finds the count in the buffer by aligning to 4 relative to the origin. With a leading octet
    // and start 0 it lies at index 4; with a leading octet and start 3 it lies at index 1, since 1
    // + 3 is already a multiple of 4.
    std::size_t len_at = lead + (4 - ((lead + l.start) % 4)) % 4;
    std::reverse(other.begin() + len_at, other.begin() + len_at + 4);
    // The count and the doubles are reversed separately because their sizes differ, and the
    // padding between them must stay in place.
    other = swapped(other, 8, len_at + 4, l.start);
    // The first pass reads without swapping and the second needs every value swapped; both must
    // give back the same bits.
    for (bool little : {IT_native_little_endian, !IT_native_little_endian}) {
      const Bytes& b = little == IT_native_little_endian ? native : other;
      IT_InStream in(b.data(), b.size(), little, nullptr, l.start);
      if (l.lead) {
        EXPECT_EQ(in.read_octet(), 9);
      }
      rt::PointSeq back;
      IT_Cxx_Marshal<rt::PointSeq>::read(in, back);
      EXPECT_EQ(in.remaining(), 0u);
      ASSERT_EQ(back.length(), n);
      for (ULong i = 0; i < n; ++i) EXPECT_TRUE(same(back[i], s[i])) << i;
    }
  }
}

// With start 0 the count ends at offset 4 and the doubles need four octets of padding; with start
// 4 it ends at 8 and they follow at once. In the two cases with a leading octet the count lands at
// offset 4 from the origin, after three octets of padding or none.
INSTANTIATE_TEST_SUITE_P(Offsets, RunLayout,
                         ::testing::Values(Layout{"padded", 0, false}, Layout{"unpadded", 4, false},
                                           Layout{"after_octet", 0, true},
                                           Layout{"after_octet_odd_origin", 3, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// Every kind of run against member-by-member writing and reading, at an awkward offset.
template <class S> void check_against_members(const S& s, ULong start) {
  IT_OutStream fast(nullptr, start), ref(nullptr, start);
  // The leading octet knocks the stream off alignment. With start 0, 1 or 2 the count then lands
  // at offset 4 and doubles follow directly; with start 5 it lands at 8, ends at 12, and doubles
  // need four more octets.
  fast.write_octet(1);
  ref.write_octet(1);
  IT_Cxx_Marshal<S>::write(fast, s);
  write_by_member(ref, s);
  ASSERT_EQ(octets(fast), octets(ref));
  IT_InStream a(fast.data(), fast.size(), IT_native_little_endian, nullptr, start);
  IT_InStream b(ref.data(), ref.size(), IT_native_little_endian, nullptr, start);
  a.read_octet();
  b.read_octet();
  S x, y;
  IT_Cxx_Marshal<S>::read(a, x);
  read_by_member(b, y);
  ASSERT_EQ(x.length(), y.length());
  // Comparing x with s as well as with y catches an error that both ways of reading might share.
  for (ULong i = 0; i < x.length(); ++i) EXPECT_TRUE(x[i] == y[i] && x[i] == s[i]) << i;
}

TEST(StaticRun, EveryKindOfRunMatchesMemberByMember) {
  rt::LineSeq lines;
  lines.length(3);
  for (ULong i = 0; i < 3; ++i) lines[i] = {{1.0 * i, 2, 3}, {4, 5, -6.0 * i}};
  rt::TripleSeq triples;
  triples.length(3);
  for (ULong i = 0; i < 3; ++i) triples[i] = {Long(i), -Long(i), 0x7fffffff};
  rt::GridSeq grids;
  grids.length(2);
  grids[1].cells[1][2] = 2.5f;
  rt::FlagsSeq flags;
  flags.length(3);
  flags[1] = {true, false};
  rt::PairSeq pairs;
  pairs.length(3);
  pairs[2] = {-2, 7};
  rt::TaggedSeq tagged;
  tagged.length(2);
  tagged[0] = {rt::Mode::busy, 12};
  // Padded is not a run, so it checks that such a sequence still gives the same octets and values
  // through the same interface.
  rt::PaddedSeq padded;
  padded.length(2);
  padded[1] = {3, 4.5};
  for (ULong start : {0u, 1u, 2u, 5u}) {
    SCOPED_TRACE("start=" + std::to_string(start));
    check_against_members(lines, start);
    check_against_members(triples, start);
    check_against_members(grids, start);
    check_against_members(flags, start);
    check_against_members(pairs, start);
    check_against_members(tagged, start);
    check_against_members(padded, start);
  }
}

TEST(StaticRun, ArrayOfStructsInOneCopyMatchesMemberByMember) {
  rt::Point a[3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  IT_OutStream fast(nullptr, 0), ref(nullptr, 0);
  // The long ends at offset 4, so the array of doubles has to be preceded by four octets of
  // padding. An array carries no count that could do this.
  fast.write_long(1);
  ref.write_long(1);
  IT_Cxx_Marshal<rt::Point[3]>::write(fast, a);
  for (const rt::Point& p : a) IT_Cxx_Marshal<rt::Point>::write(ref, p);
  ASSERT_EQ(octets(fast), octets(ref));
  IT_InStream in(fast.data(), fast.size(), IT_native_little_endian);
  in.read_long();
  rt::Point b[3];
  IT_Cxx_Marshal<rt::Point[3]>::read(in, b);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

TEST(StaticRun, BooleansOtherThanZeroOrOneReadAsTrue) {
  Bytes wire = {3, 0, 0, 0, 0, 2, 1, 0, 0xff, 0};
  // The literal spells the count 3 in little-endian order; the booleans are single octets and need
  // no swapping.
  if (!IT_native_little_endian) std::reverse(wire.begin(), wire.begin() + 4);
  wire.resize(4 + 6);
  IT_InStream in(wire.data(), wire.size(), IT_native_little_endian);
  rt::FlagsSeq s;
  IT_Cxx_Marshal<rt::FlagsSeq>::read(in, s);
  ASSERT_EQ(s.length(), 3u);
  EXPECT_FALSE(s[0].on);
  EXPECT_TRUE(s[0].off);
  EXPECT_TRUE(s[1].on);
  EXPECT_FALSE(s[1].off);
  EXPECT_TRUE(s[2].on);
  EXPECT_FALSE(s[2].off);
  // Writing the values back shows that they were normalised on reading: 2 and 0xff leave as 1. A
  // plain copy of the octets would send them on unchanged.
  IT_OutStream out;
  IT_Cxx_Marshal<rt::FlagsSeq>::write(out, s);
  Bytes normal(out.data() + 4, out.data() + out.size());
  EXPECT_EQ(normal, (Bytes{0, 1, 1, 0, 1, 0}));
}

TEST(StaticRun, TruncatedSequenceIsMarshalAndLeavesTheTargetAsItWas) {
  rt::PointSeq s = points(3);
  IT_OutStream out;
  IT_Cxx_Marshal<rt::PointSeq>::write(out, s);
  // Covers every proper prefix, so the cut falls inside the count, the padding and the doubles in
  // turn.
  for (std::size_t len = 0; len < out.size(); ++len) {
    SCOPED_TRACE("len=" + std::to_string(len));
    // In the order that does not match the host, the count 3 is read as 0x03000000, which is also
    // far more than the octets left can hold.
    for (bool little : {true, false}) {
      IT_InStream in(out.data(), len, little);
      // One known element serves as the witness that a failed read has not resized or overwritten
      // the target.
      rt::PointSeq target = points(1);
      EXPECT_THROW(IT_Cxx_Marshal<rt::PointSeq>::read(in, target), MARSHAL);
      ASSERT_EQ(target.length(), 1u);
      EXPECT_TRUE(same(target[0], points(1)[0]));
    }
  }
}

TEST(StaticRun, CountBeyondWhatIsLeftOrTheBoundFailsBeforeAllocating) {
  // 0x40000000 points would need 24 GiB; the count alone must be refused.
  Bytes wire = {0, 0, 0, 0x40, 0, 0, 0, 0};
  if (!IT_native_little_endian) std::reverse(wire.begin(), wire.begin() + 4);
  IT_InStream in(wire.data(), wire.size(), IT_native_little_endian);
  rt::PointSeq s;
  EXPECT_THROW(IT_Cxx_Marshal<rt::PointSeq>::read(in, s), MARSHAL);

  rt::TripleSeq five;
  IT_OutStream out;
  out.write_ulong(5);
  // All fifteen longs of the five Triples are present, so the stream is long enough and the bound
  // of 4 is what gets refused. That is why BAD_PARAM is expected here and not MARSHAL.
  for (int i = 0; i < 15; ++i) out.write_long(i);
  IT_InStream bounded(out.data(), out.size(), IT_native_little_endian);
  EXPECT_THROW(IT_Cxx_Marshal<rt::TripleSeq>::read(bounded, five), BAD_PARAM);
}

TEST(StaticRun, ReadRunRefusesCountsWhoseSizeOverflows) {
  Bytes wire(16, 0);
  IT_InStream in(wire.data(), wire.size(), true);
  double sink[2];
  // With a 64-bit size_t, (2^61 + 1) * 8 wraps round to 8, which would seem to fit in the 16
  // octets available. The check must therefore not rely on the plain product.
  EXPECT_THROW(in.read_run(sink, 8, (std::size_t(1) << 61) + 1), MARSHAL);
}

}  // namespace

namespace {

// Buffers of runs live in raw storage that a read fills without clearing; everything the
// wire does not fill must still read as value-initialised.
TEST(StaticRunStorage, SpareRoomOfABoundedSequenceReadsAsDefault) {
  IT_OutStream out;
  out.write_ulong(2);
  for (int i = 1; i <= 6; ++i) out.write_long(i);
  IT_InStream in(out.data(), out.size(), IT_native_little_endian);
  rt::TripleSeq s;
  IT_Cxx_Marshal<rt::TripleSeq>::read(in, s);
  ASSERT_EQ(s.length(), 2u);
  EXPECT_EQ(s.maximum(), 4u);
  EXPECT_TRUE((s[1] == rt::Triple{4, 5, 6}));
  // Raising the length exposes slots 2 and 3, which the read did not fill. No reallocation is
  // needed to reach them, as maximum() is already 4.
  s.length(4);
  EXPECT_TRUE((s[2] == rt::Triple{}));
  EXPECT_TRUE((s[3] == rt::Triple{}));
}

TEST(StaticRunStorage, GrowingCopyingAndAllocbufGiveDefaults) {
  rt::PointSeq s = points(2);
  // Growth has to keep the two old elements and give defaults in the three new ones.
  s.length(5);
  EXPECT_TRUE(same(s[1], points(2)[1]));
  EXPECT_TRUE(same(s[4], rt::Point{}));
  rt::PointSeq copy(s);
  ASSERT_EQ(copy.length(), 5u);
  rt::PointSeq longer = rt::copy_ahead_of_marshalling(s);
  ASSERT_EQ(longer.length(), 6u);
  EXPECT_TRUE(same(longer[1], s[1]));
  EXPECT_TRUE(same(longer[5], rt::Point{}));
  EXPECT_TRUE(same(copy[1], s[1]));
  EXPECT_TRUE(same(copy[4], rt::Point{}));

  rt::Point* buf = rt::PointSeq::allocbuf(3);
  ASSERT_NE(buf, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same(buf[i], rt::Point{}));
  buf[2].z = 4;
  rt::PointSeq owner(3, 3, buf, true);  // frees the buffer with the sequence
  EXPECT_EQ(owner[2].z, 4);
  // Passing true takes the buffer out of the sequence along with the duty to free it, hence the
  // freebuf below. The same pointer must come back, not a copy.
  rt::Point* taken = owner.get_buffer(true);
  EXPECT_EQ(taken, buf);
  rt::PointSeq::freebuf(taken);

  rt::PaddedSeq other;  // not a run: an ordinary new[] buffer
  other.length(2);
  // The pair allocbuf and freebuf must agree on how the storage was obtained, for types that are
  // runs and for those that are not.
  rt::Padded* pb = rt::PaddedSeq::allocbuf(2);
  rt::PaddedSeq::freebuf(pb);
  EXPECT_TRUE((other[1] == rt::Padded{}));
}

TEST(StaticRunStorage, FailedReadLeavesNothingBehind) {
  // The count passes its check (24 octets left for one point), but the padding before
  // the doubles leaves only 20: the copy itself fails and its buffer is freed.
  IT_OutStream out;
  out.write_ulong(1);
  for (int i = 0; i < 6; ++i) out.write_long(i);
  ASSERT_EQ(out.size(), 28u);
  IT_InStream in(out.data(), out.size(), IT_native_little_endian);
  // The target holds an element beforehand so that the checks after the throw can tell an
  // untouched sequence from an emptied one.
  rt::PointSeq s = points(1);
  EXPECT_THROW(IT_Cxx_Marshal<rt::PointSeq>::read(in, s), MARSHAL);
  ASSERT_EQ(s.length(), 1u);
  EXPECT_TRUE(same(s[0], points(1)[0]));
}

}  // namespace
