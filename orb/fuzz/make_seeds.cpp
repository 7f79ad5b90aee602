// Writes the seed corpora of the fuzz targets: real messages and values as the broker
// and its peers exchange them.
#include "CORBA.h"
#include "ior.h"
#include "orb_impl.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace CORBA;
namespace fs = std::filesystem;

namespace {

// Encodes CORBA values and GIOP messages in memory and writes each as a binary file under the cdr
// or giop directory of the root named on the command line; connection scripts go to conns. Each
// value or message block in main fills a stream of its own, drawing on the shared type codes and
// helpers, and save puts one selector octet in front of the stream's bytes. Scripts go through a
// lambda that writes their octets alone. A GIOP message is begun, filled field by field in the
// order its version lays down, and has its size settled before it is saved.
void save(const fs::path& dir, const std::string& name, Octet first, const IT_OutStream& s) {
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary);
  f.put(static_cast<char>(first));
  f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
}

constexpr TypeCodeMember point_members[] = {{"x", _tc_double, 0}, {"y", _tc_double, 0}, {"z", _tc_double, 0}};
constexpr TypeCode tc_point{tk_struct, "IDL:ZpOrbTest/Point:1.0", "Point", point_members, 3};
constexpr TypeCode tc_points{tk_sequence, 0, &tc_point};
// Declared ahead of its definition because the type is recursive: tc_nodes needs the address of
// tc_node, whose member kids points back to tc_nodes.
extern const TypeCode tc_node;
constexpr TypeCode tc_nodes{tk_sequence, 0, &tc_node};
constexpr TypeCodeMember node_members[] = {{"v", _tc_long, 0}, {"kids", &tc_nodes, 0}};
constexpr TypeCode tc_node{tk_struct, "IDL:T/Node:1.0", "Node", node_members, 2};
constexpr TypeCodeMember enum_members[] = {{"A", nullptr, 0}, {"B", nullptr, 1}};
constexpr TypeCode tc_enum{tk_enum, "IDL:T/E:1.0", "E", enum_members, 2};
constexpr TypeCodeMember union_members[] = {{"l", _tc_long, 0}, {"s", _tc_string, 1}};
constexpr TypeCode tc_union{tk_union, "IDL:T/U:1.0", "U", &tc_enum, -1, union_members, 2};

// An any is its type code followed by the value. The sequence length counts points, not doubles: 2
// points of 3 coordinates make the 6 doubles, so the two numbers must change together.
void write_points_any(IT_OutStream& out) {
  out.write_TypeCode(&tc_points);
  out.write_ulong(2);
  const Double v[6] = {1, 2, 3, 4, 5, 6};
  out.write_double_array(v, 6);
}

IT_IOR sample_ior() {
  IT_IIOPProfile p;
  p.address = {"127.0.0.1", 2809};
  p.object_key = {'N', 'a', 'm', 'e', 'S', 'e', 'r', 'v', 'i', 'c', 'e'};
  IT_OutStream cs;
  // An encapsulation opens with its own byte order octet, so a reader can decode it whatever the
  // order of the message around it. The fields after it are a native code set, a count of one
  // conversion set with that set, then a second native set with a count of zero.
  cs.write_boolean(IT_native_little_endian);
  cs.write_ulong(0x00010001);
  cs.write_ulong(1);
  cs.write_ulong(0x05010001);
  cs.write_ulong(0x00010109);
  cs.write_ulong(0);
  p.components.push_back({IT_TAG_CODE_SETS, {cs.data(), cs.data() + cs.size()}});
  IT_IOR ior = IT_make_iiop_ior("IDL:omg.org/CosNaming/NamingContextExt:1.0", p);
  // The same component again, in a profile that speaks for every other.
  IT_OutStream multi;
  // This profile is an encapsulation too: a component count, then tag, length and octets for each.
  // The octets of cs go in raw because they already carry their own byte order octet.
  multi.write_boolean(IT_native_little_endian);
  multi.write_ulong(1);
  multi.write_ulong(IT_TAG_CODE_SETS);
  multi.write_ulong(static_cast<ULong>(cs.size()));
  multi.write_raw(cs.data(), cs.size());
  ior.profiles.push_back({IT_TAG_MULTIPLE_COMPONENTS, {multi.data(), multi.data() + multi.size()}});
  return ior;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  fs::path root = argv[1];
  const Octet le = IT_native_little_endian ? 1 : 0;

  // Values: first octet = byte order | (kind << 1); kind 0 any, 1 type code, 2 reference.
  {
    IT_OutStream s(nullptr, 1);
    write_points_any(s);
    save(root / "cdr", "any_points", le | 0, s);
  }
  {
    IT_OutStream s(nullptr, 1);
    s.write_TypeCode(&tc_union);
    // The discriminator comes before the member. 1 is the ordinal of B and the label of member s,
    // so a string has to follow.
    s.write_ulong(1);
    s.write_string("branch");
    save(root / "cdr", "any_union", le | 0, s);
  }
  {
    IT_OutStream s(nullptr, 1);
    s.write_TypeCode(&tc_node);
    // Kind 1 shifted left by one is 2, so the first octet is 3 on a little-endian machine and 2 on
    // a big-endian one.
    save(root / "cdr", "typecode_recursive", le | 2, s);
  }
  {
    IT_OutStream s(nullptr, 1);
    sample_ior().write(s);
    save(root / "cdr", "ior_naming", le | 4, s);
  }

  // GIOP: first octet 0 = replies to our call (request id 2), 1 = requests to our servant.
  {
    IT_OutStream s;
    IT_begin_message(s, 2, IT_Reply);
    s.write_ulong(2);
    s.write_ulong(0);
    s.write_ulong(0);
    // A GIOP 1.2 body starts on a multiple of 8. The 12-octet header and three ulongs already end
    // at 24, so this pads only if the fields before it change.
    s.align(8);
    write_points_any(s);
    IT_finish_message(s);
    save(root / "giop", "reply12_any", 0, s);
  }
  {
    IT_OutStream s;
    IT_begin_message(s, 0, IT_Reply);
    // GIOP 1.0 puts the service context list before the request id and status, where 1.2 puts it
    // last: here no contexts, request 2, status 2 for a system exception.
    s.write_ulong(0);
    s.write_ulong(2);
    s.write_ulong(2);
    s.write_string("IDL:omg.org/CORBA/BAD_OPERATION:1.0");
    s.write_ulong(1);
    s.write_ulong(1);
    IT_finish_message(s);
    save(root / "giop", "reply10_system_exception", 0, s);
  }
  {
    IT_OutStream s;
    IT_begin_message(s, 2, IT_Reply);
    s.write_ulong(2);
    // Status 3 is a location forward, so the body is the reference to try next.
    s.write_ulong(3);
    s.write_ulong(0);
    s.align(8);
    sample_ior().write(s);
    IT_finish_message(s);
    save(root / "giop", "reply12_forward", 0, s);
  }
  {
    IT_OutStream s;
    IT_begin_message(s, 2, IT_Reply, true);
    s.write_ulong(2);
    s.write_ulong(0);
    s.write_ulong(0);
    IT_finish_message(s);
    std::size_t first = s.size();
    IT_begin_message(s, 2, IT_Fragment);
    s.write_ulong(2);
    s.write_TypeCode(_tc_long);
    s.write_long(5);
    // The size field lies 8 octets into a header and leaves out the header's own 12. The fragment
    // starts at 24, so 12 is written at offset 32: request id, type code and long, 4 octets each.
    s.patch_ulong(first + 8, static_cast<ULong>(s.size() - first - 12));
    save(root / "giop", "reply12_fragmented", 0, s);
  }
  {
    // A reply begun in GIOP 1.2 and continued in 1.1.
    IT_OutStream s;
    IT_begin_message(s, 2, IT_Reply, true);
    s.write_ulong(2);
    s.write_ulong(0);
    s.write_ulong(0);
    IT_finish_message(s);
    std::size_t first = s.size();
    // A 1.1 fragment carries no request id, so the long follows the header directly and the size
    // comes to 4.
    IT_begin_message(s, 1, IT_Fragment);
    s.write_long(5);
    s.patch_ulong(first + 8, static_cast<ULong>(s.size() - first - 12));
    save(root / "giop", "reply12_continued_in_11", 0, s);
  }
  {
    IT_OutStream s;
    IT_begin_message(s, 2, IT_Request);
    s.write_ulong(1);
    s.write_octet(3);
    s.write_raw("\0\0\0", 3);
    s.write_short(0);
    const char key[] = "RootPOA\0zp1";
    // The key holds a zero octet, so its length comes from the array and not from strlen: 12 less
    // the terminator is 11, where strlen would give 7.
    s.write_ulong(sizeof key - 1);
    s.write_raw(key, sizeof key - 1);
    s.write_string("any");
    s.write_ulong(0);
    s.align(8);
    write_points_any(s);
    IT_finish_message(s);
    save(root / "giop", "request12_any", 1, s);
  }
  {
    IT_OutStream s;
    IT_begin_message(s, 0, IT_Request);
    s.write_ulong(0);
    s.write_ulong(7);
    s.write_boolean(true);
    const char key[] = "RootPOA\0zp1";
    s.write_ulong(sizeof key - 1);
    s.write_raw(key, sizeof key - 1);
    s.write_string("_is_a");
    // In GIOP 1.0 this is the length of the requesting principal, empty here; the argument of
    // _is_a follows it.
    s.write_ulong(0);
    s.write_string("IDL:Fuzz:1.0");
    IT_finish_message(s);
    IT_begin_message(s, 0, IT_LocateRequest);
    // Taken after the header is written, so stepping back 12 gives its start; the fragment blocks
    // above note the offset beforehand instead.
    std::size_t at = s.size() - 12;
    s.write_ulong(8);
    s.write_ulong(sizeof key - 1);
    s.write_raw(key, sizeof key - 1);
    s.patch_ulong(at + 8, static_cast<ULong>(s.size() - at - 12));
    save(root / "giop", "request10_is_a_and_locate", 1, s);
  }
  // Connection scripts (see fuzz_conns.cpp): op in the low nibble, client in the high one.
  auto script = [&](const std::string& name, std::vector<Octet> ops) {
    fs::create_directories(root / "conns");
    std::ofstream f(root / "conns" / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(ops.data()), static_cast<std::streamsize>(ops.size()));
  };
  {
    std::vector<Octet> ops;
    for (Octet k = 0; k < 8; ++k) ops.insert(ops.end(), {Octet(k << 4), 0x04, 0});
    // For k = 5 the first loop emits 0x50, 0x04, 0 and this one 0x53, 0, 5. With k below 8 the
    // client number fits the high nibble.
    for (Octet k = 0; k < 8; ++k) ops.insert(ops.end(), {Octet(k << 4 | 3), 0, k});
    script("cap_then_requests", ops);
  }
  script("unfinished_fragments", {0x00, 0x03, 1, 1, 0x03, 1, 2, 0x03, 1, 3, 0x03, 1, 4, 0x03, 2, 3, 0x04, 3});
  script("fragments_past_the_largest",
         {0x00, 0x03, 1, 1, 0x03, 2, 3, 0x03, 2, 3, 0x03, 2, 3, 0x03, 2, 3, 0x03, 2, 3, 0x03, 2, 3, 0x03, 2, 3});
  script("unread_replies", {0x00, 0x03, 3, 1, 0x03, 3, 2, 0x03, 3, 3, 0x04, 3, 0x08, 0x04, 3, 0x07});
  // Clients 0, 1 and 2 take turns here: 0x03, 0x13 and 0x23 are the same op 3 from each.
  script("budget", {0x00, 0x10, 0x20, 0x03, 1, 1, 0x13, 1, 1, 0x23, 1, 1, 0x03, 2, 3, 0x13, 2, 3, 0x23, 2, 3,
                    0x03, 2, 3, 0x13, 2, 3, 0x23, 2, 3, 0x04, 3});
  script("stall", {0x00, 0x03, 7, 0, 0x08, 0x04, 1, 0x03, 0, 5});
  script("giop11_fragments", {0x00, 0x03, 4, 1, 0x03, 5, 1, 0x03, 5, 0, 0x04, 2});
  script("holding", {0x00, 0x06, 0x03, 0, 1, 0x03, 0, 2, 0x10, 0x13, 0, 3, 0x15, 0x06, 0x04, 3, 0x07});
  script("strings", {0x00, 0x03, 6, 1, 0x04, 1, 0x07, 0x01});
  return 0;
}
