// What the broker holds at its peak against the data it was given to hold. Each case runs
// in processes of its own (this program started again in a role): their peak comes from
// the kernel (ru_maxrss of wait4), their resting size from /proc before the work.
//
// - reply_whole, reply_fragmented: a client of ours receives a 60 MiB reply, whole or in
//   256 KiB GIOP 1.2 fragments, and reads it into a buffer of its own as a sequence<octet>
//   result is read. Target: the client's peak at most 1.5 times the data.
// - hoard: a peer opens connections to one broker, or to two brokers of one process, and
//   holds as much unfinished input as the per-connection limits let it (requests whose
//   first fragment comes whole, one grown fragment by fragment, a message cut short),
//   together just under the budget of unfinished input (128 MiB) on each broker, then
//   asks for a little more. The resting size is taken after a smaller hoard has come and
//   gone. Target: the process stays within the budget plus its resting size.
//
// - paused_reader: a raw client asks our broker for a 60 MiB reply, reads 8 MiB of it,
//   takes nothing for 2 s, then reads the rest; ten rounds against one server process.
//   Target: every round gets the whole reply ("whole" 10 of "rounds" 10).
// - stopped_reader/2, stopped_reader/40: a client of ours in a process of its own asks for
//   the 60 MiB reply and is stopped (SIGSTOP) for 2 s (ten rounds) or 40 s (one) once it
//   has received part of it. Targets: after 2 s every round gets the whole reply ("whole"
//   10 of "rounds" 10); after 40 s it does not (the server dropped it: "whole" 0).
// - silent_reader: a raw client asks for the same reply and takes nothing. Target: the
//   server drops it once it has taken nothing for the stall bound (30 s; "dropped_s").
// - many_silent_readers/0, many_silent_readers/64: 120 raw clients from one address each
//   ask our broker for an 8 MiB reply and take nothing (0), or take 64 KiB a second each
//   (64), for 10 s. Figures: the server's peak ("peak_MiB"), how far it rose above the
//   resting size ("over_rest_MiB"), and the clients it dropped within the 10 s ("dropped"
//   of "clients"). Target: "over_rest_MiB" within the budget (128) and what making one
//   reply takes besides (24: the servant's data, the reply's stream, and its copy in the
//   queue until the account has settled it).
// - hoard_fair: one process with two listening brokers and a third whose own call receives
//   a 40 MiB reply every 2 s (from a server process of its own). One hoarding address
//   (127.0.0.3) keeps 16 connections to each listener, each trickling a 63 MiB request at
//   512 KiB/s (a pace the unfinished-input rule allows) and opening a new one when dropped;
//   another address (127.0.0.2) sends a 20 MiB request every second and a small probe every
//   100 ms. Targets: every one of the process's own replies arrives ("own_ok" of
//   "own_calls"), the 20 MiB requests are answered ("legit_ok" of "legit"), the probes stay
//   within 100 ms ("probe_max_ms"), and the peak stays within the budget plus the resting
//   size ("over_rest_MiB" at most 128). The resting size is taken as for hoard, with the
//   listeners' threads running; "before_threads_MiB" is the size before they began. At the
//   largest size the process saw itself: the C library's heap in use, free but kept, and
//   mapped ("heap_used_MiB", "heap_free_MiB", "heap_mapped_MiB"), its resident files
//   ("files_MiB"), the unfinished input the brokers' shared account held ("unfinished_MiB")
//   and all it counted, whole messages and claimed reads included ("account_MiB", at most
//   the budget less the allocator's margin). What grew from rest to that largest size, by
//   kind, from the process's mappings: the broker's mappings of arriving messages
//   ("grew_input_MiB", and how many there were, "input_maps"), those of streams it wrote
//   ("grew_streams_MiB"), the main heap ("grew_heap_MiB") and all other anonymous memory
//   ("grew_other_MiB": other threads' heaps, stacks, the call's copy of its reply); and the
//   heaps' free and used octets at rest ("heap_free_rest_MiB", "heap_used_rest_MiB").
//
// The figures are MiB (2^20 octets); "per_data" is the peak divided by the data held.
#include "CORBA.h"
#include "connection.h"
#include "giop_peer.h"
#include "ior.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace CORBA;
using zp_test::Bytes;
using zp_test::Msg;

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;
constexpr std::size_t kReply = 60 * kMiB;
constexpr std::size_t kBudget = 128 * kMiB;
constexpr std::size_t kFragment = 256 << 10;

double mib(double kib) { return kib / 1024.0; }

// A line of a process's status (this one unless said), in KiB: its resident size unless
// said, or how much of it is anonymous memory (RssAnon) or files (RssFile).
long resident_kib(const std::string& pid = "self", const std::string& what = "VmRSS:") {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(what, 0) == 0) return std::strtol(line.c_str() + what.size(), nullptr, 10);
  return 0;
}

// This process's resident memory by kind, in KiB, from its mappings: the broker's mappings
// of arriving messages (the only ones it asks for small pages: "nh"), those of streams it
// writes (large pages: "hg"), the C library's main heap, and all other anonymous memory
// (the heaps of other threads' arenas, thread stacks); `input_maps` counts the first kind.
struct Split {
  long input = 0, streams = 0, heap = 0, other = 0, input_maps = 0;
};
Split resident_split() {
  Split s;
  std::ifstream f("/proc/self/smaps");
  std::string line, name;
  long rss = 0;
  bool anon = false;
  auto add = [&](const std::string& flags) {
    if (!anon) return;
    if (name == "[heap]") s.heap += rss;
    else if (!name.empty()) return;
    else if (flags.find(" nh") != std::string::npos) s.input += rss, ++s.input_maps;
    else if (flags.find(" hg") != std::string::npos) s.streams += rss;
    else s.other += rss;
  };
  while (std::getline(f, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      rss = std::strtol(line.c_str() + 4, nullptr, 10);
    } else if (line.rfind("VmFlags:", 0) == 0) {
      add(line);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(':') > line.find(' ')) {
      // A mapping's first line: range perms offset dev inode [name].
      char range[64], perms[8], off[32], dev[16];
      unsigned long inode = 0;
      int used = 0;
      name.clear();
      if (std::sscanf(line.c_str(), "%63s %7s %31s %15s %lu %n", range, perms, off, dev, &inode, &used) >= 5) {
        anon = inode == 0;
        if (used > 0 && std::size_t(used) < line.size()) name = line.substr(std::size_t(used));
      }
      rss = 0;
    }
  }
  return s;
}

// ---- the roles, each in a process of its own ----------------------------------------

class BigServant : public PortableServer::ServantBase {
 public:
  const char* _it_primary_interface() const override { return "IDL:Bench/Big:1.0"; }
  bool _dispatch(const char* op, IT_ServerRequest& r) override {
    if (std::strcmp(op, "take") == 0) {
      // A large request: its octets are only counted.
      ULong n = r.arguments().read_ulong();
      r.arguments().skip(n);
      r.reply().write_ulong(n);
      return true;
    }
    if (std::strcmp(op, "big") != 0) return false;
    ULong n = r.arguments().read_ulong();
    if (n == 16) {
      // A probe: its reply carries when it was served (the monotonic clock is the
      // machine's, so the prober can tell the wait for the server from the way back).
      const auto served = std::chrono::steady_clock::now().time_since_epoch().count();
      Octet stamp[16] = {};
      std::memcpy(stamp, &served, sizeof served);
      r.reply().write_ulong(n);
      r.reply().write_octet_array(stamp, n);
      return true;
    }
    static std::vector<Octet> data;
    if (data.size() < n) data.assign(n, 0x5a);
    r.reply().write_ulong(n);
    r.reply().write_octet_array(data.data(), n);
    return true;
  }
};

// Starts `count` brokers (named <name>0, <name>1, ...) serving BigServant, each listening
// on a port of its own, and prints "<port> <reference>" for each.
void listen_on_own_ports(int count, const char* name, std::vector<ORB_var>& orbs,
                         std::vector<std::unique_ptr<BigServant>>& servants) {
  for (int i = 0; i < count; ++i) {
    char arg0[] = "server", opt[] = "-ORBListenEndpoint", ep[] = "127.0.0.1:0";
    char* argv[] = {arg0, opt, ep, nullptr};
    int argc = 3;
    ORB_var orb = ORB_init(argc, argv, (name + std::to_string(i)).c_str());
    Object_var root_obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj);
    PortableServer::POAManager_var mgr = root->the_POAManager();
    mgr->activate();
    servants.push_back(std::make_unique<BigServant>());
    PortableServer::ObjectId_var id = root->activate_object(servants.back().get());
    Object_var ref = root->id_to_reference(id.in());
    String_var s = orb->object_to_string(ref);
    std::printf("%u %s\n", unsigned(orb->it_listen_port()), s.in());
    orbs.push_back(orb);
  }
}

// Serves BigServant on `brokers` brokers, each listening on its own port and driven by a
// thread of its own; prints "<port> <reference>" for each, then "rest <KiB>" (its size
// before any work).
int serve(int brokers) {
  std::vector<ORB_var> orbs;
  std::vector<std::unique_ptr<BigServant>> servants;
  listen_on_own_ports(brokers, "server", orbs, servants);
  std::printf("rest %ld\n", resident_kib());
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (int i = 1; i < brokers; ++i) threads.emplace_back([orb = orbs[std::size_t(i)]] { orb->run(); });
  orbs[0]->run();  // until the bench ends the process
  for (auto& t : threads) t.join();
  return 0;
}

// The reply read as generated code reads a sequence<octet> result: a buffer of the
// received length, filled from the stream.
struct BigCall final : IT_InvokeBody {
  ULong asked;
  std::unique_ptr<Octet[]> got;
  ULong length = 0;
  explicit BigCall(ULong n) : asked(n) {}
  void write_request(IT_OutStream& out) override { out.write_ulong(asked); }
  void read_reply(IT_InStream& in) override {
    length = in.read_ulong();
    in.check_sequence_length(length, 1);
    got.reset(new Octet[length]);
    in.read_run(got.get(), 1, length);
  }
};

// A broker of this process's own that only calls out.
ORB_var client_broker(const char* id) {
  int argc = 1;
  char arg0[] = "client";
  char* argv[] = {arg0, nullptr};
  return ORB_init(argc, argv, id);
}

// `ref` with one small call made on it (the connection and the buffers it needs are there),
// after which "rest <KiB>" is printed: the size before the large calls.
Object_var warmed_reference(ORB_ptr orb, const char* ref) {
  Object_var obj = orb->string_to_object(ref);
  BigCall warm(16);
  obj->_it_invoke("big", true, warm);
  std::printf("rest %ld\n", resident_kib());
  std::fflush(stdout);
  return obj;
}

// Calls big(octets) on the reference; prints "rest <KiB>" before the large call.
int call(const char* ref, std::size_t octets) {
  ORB_var orb = client_broker("client");
  Object_var obj = warmed_reference(orb, ref);
  BigCall body{static_cast<ULong>(octets)};
  try {
    obj->_it_invoke("big", true, body);
  } catch (const SystemException& e) {
    // A reader stopped long enough is dropped (stopped_reader/40): the reply is not whole.
    std::fprintf(stderr, "the reply did not come whole: %s\n", e.what());
    return 1;
  }
  if (body.length != octets || body.got[octets - 1] != 0x5a) return 1;
  return 0;
}

// Two listening brokers serving BigServant, each on a thread of its own, and a third on
// this thread that calls big(40 MiB) on `ref` every 2 s for `seconds`, from a line on
// standard input on. Prints the listeners as serve does, "rest <KiB>", then at the end
// "own <ok> <calls> <failures>" and what it held at its largest (see BM_HoardFair).
int fair(const char* ref, int seconds) {
  std::vector<ORB_var> orbs;
  std::vector<std::unique_ptr<BigServant>> servants;
  listen_on_own_ports(2, "listener", orbs, servants);
  ORB_var own = client_broker("own");
  Object_var obj = warmed_reference(own, ref);
  std::vector<std::thread> threads;
  for (auto& orb : orbs) threads.emplace_back([orb] { orb->run(); });
  // The calls begin when the bench has taken the resting size (a line on standard input).
  char go[8];
  if (!std::fgets(go, sizeof go, stdin)) _exit(1);
  // What the C library held at the process's largest size: the octets in use in its
  // heaps, those free in them but kept, and its own mappings.
  std::atomic<bool> sampling{true};
  long peak_kib = 0, file_kib = 0, ledger_kib = 0, account_kib = 0;
  struct mallinfo2 at_peak{};
  const struct mallinfo2 at_rest = mallinfo2();
  const Split split_rest = resident_split();
  Split split_peak;
  std::thread sampler([&] {
    while (sampling) {
      const long now = resident_kib();
      if (now > peak_kib) {
        peak_kib = now;
        at_peak = mallinfo2();
        split_peak = resident_split();
        file_kib = resident_kib("self", "RssFile:");
        ledger_kib = long(IT_unfinished_input_in_process() >> 10);
        account_kib = long(IT_input_committed() >> 10);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  int ok = 0, calls = 0;
  std::string failures;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    ++calls;
    try {
      BigCall body{static_cast<ULong>(40 * kMiB)};
      obj->_it_invoke("big", true, body);
      ok += body.length == 40 * kMiB;
    } catch (const SystemException& e) {
      failures += std::string(failures.empty() ? "" : ",") + e._name();
    }
    std::this_thread::sleep_until(next);
  }
  sampling = false;
  sampler.join();
  std::printf("own %d %d %s %ld %zu %zu %zu %ld %ld %ld\n", ok, calls, failures.empty() ? "-" : failures.c_str(),
              peak_kib, at_peak.uordblks >> 10, at_peak.fordblks >> 10, at_peak.hblkhd >> 10, file_kib, ledger_kib,
              account_kib);
  // What grew from rest to peak, by kind (see resident_split), and the heaps' free octets.
  std::printf("split %ld %ld %ld %ld %ld %ld %zu %zu\n", split_peak.input - split_rest.input,
              split_peak.input_maps, split_peak.streams - split_rest.streams, split_peak.heap - split_rest.heap,
              split_peak.other - split_rest.other, split_rest.input + split_rest.streams + split_rest.heap + split_rest.other,
              at_rest.fordblks >> 10, at_rest.uordblks >> 10);
  std::fflush(stdout);
  // The listeners serve on until the bench's peers have stopped (it closes our standard
  // input): a 20 MiB request still on its way would otherwise count as refused.
  while (std::fgets(go, sizeof go, stdin)) {
  }
  _exit(0);  // the listeners' threads run until the process ends
}

// ---- the bench's side ---------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's standard output
  int in = -1;          // its standard input
};

Child start(std::vector<std::string> args) {
  Child c;
  int fds[2], ins[2];
  if (pipe(fds) != 0) return c;
  if (pipe(ins) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, ins[0], 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  posix_spawn_file_actions_addclose(&fa, ins[0]);
  posix_spawn_file_actions_addclose(&fa, ins[1]);
  std::string self = "/proc/self/exe";
  args.insert(args.begin(), {self, "--role"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  ::close(ins[0]);
  fcntl(ins[1], F_SETFD, FD_CLOEXEC);  // (children started later must not hold it open)
  c.out = fdopen(fds[0], "r");
  c.in = ins[1];
  return c;
}

std::string line_of(Child& c) {
  char buf[8192] = {};
  if (!c.out || !std::fgets(buf, sizeof buf, c.out)) return {};
  std::string s = buf;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Waits for the child (ending it first when `end`); its peak in KiB, or -1 when it failed.
long finish(Child& c, bool end) {
  if (c.pid <= 0) return -1;
  if (end) kill(c.pid, SIGKILL);
  if (c.in >= 0) ::close(c.in);
  int status = 0;
  rusage ru{};
  wait4(c.pid, &status, 0, &ru);
  if (c.out) std::fclose(c.out);
  if (!end && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return -1;
  return ru.ru_maxrss;
}

void report(benchmark::State& state, double data_kib, long rest_kib, long peak_kib) {
  state.counters["data_MiB"] = mib(data_kib);
  state.counters["rest_MiB"] = mib(double(rest_kib));
  state.counters["peak_MiB"] = mib(double(peak_kib));
  state.counters["per_data"] = double(peak_kib) / data_kib;
}

// A reply of kReply octets from our broker, whole.
void BM_ReplyWhole(benchmark::State& state) {
  for (auto _ : state) {
    Child server = start({"serve", "1"});
    std::string first = line_of(server);
    std::string ref = first.substr(first.find(' ') + 1);
    line_of(server);  // its resting size
    Child client = start({"call", ref, std::to_string(kReply)});
    long rest = std::strtol(line_of(client).c_str() + 5, nullptr, 10);
    long peak = finish(client, false);
    finish(server, true);
    if (peak < 0) return state.SkipWithError("the call failed");
    report(state, kReply / 1024.0, rest, peak);
  }
}
BENCHMARK(BM_ReplyWhole)->Name("reply_whole")->Iterations(1)->Unit(benchmark::kMillisecond);

// Answers big(n) with a GIOP 1.2 reply in fragments of kFragment octets.
bool reply_in_fragments(int fd, const zp_test::Request& r) {
  ULong n = 0;
  std::memcpy(&n, r.bytes.data() + r.bytes.size() - 4, 4);
  Bytes body(std::size_t(n) + 4, 0x5a);
  std::memcpy(body.data(), &n, 4);
  for (std::size_t at = 0; at < body.size();) {
    std::size_t part = std::min(kFragment, body.size() - at);
    Octet flags = Octet(1 | (at + part < body.size() ? 2 : 0));
    Msg m(2, at == 0 ? 1 : 7, flags);
    if (at == 0)
      m.u32(r.id).u32(0).u32(0).align(8);
    else
      m.u32(r.id);
    m.raw(Bytes(body.begin() + std::ptrdiff_t(at), body.begin() + std::ptrdiff_t(at + part)));
    zp_test::Peer::send_all(fd, m.done());
    at += part;
  }
  return true;
}

// The same reply from a peer that sends it in GIOP 1.2 fragments.
void BM_ReplyFragmented(benchmark::State& state) {
  zp_test::Peer peer;
  peer.start({reply_in_fragments, reply_in_fragments});
  for (auto _ : state) {
    Child client = start({"call", peer.corbaloc(2), std::to_string(kReply)});
    long rest = std::strtol(line_of(client).c_str() + 5, nullptr, 10);
    long peak = finish(client, false);
    if (peak < 0) return state.SkipWithError("the call failed");
    report(state, kReply / 1024.0, rest, peak);
  }
}
BENCHMARK(BM_ReplyFragmented)->Name("reply_fragmented")->Iterations(1)->Unit(benchmark::kMillisecond);


// Four unfinished messages (the most one connection may hold) of about `each` octets:
// two requests whose first fragment comes whole, each right behind the other, one grown
// by 64 KiB fragments, and a fourth message cut short.
Bytes hoard_one(std::size_t each) {
  Bytes all;
  for (ULong id : {1, 2}) {
    Bytes head = Msg(2, 0, 1 | 2).u32(id).raw(Bytes(each - 16, 'f')).done();
    all.insert(all.end(), head.begin(), head.end());
  }
  const ULong grown = 3;
  Bytes head = Msg(2, 0, 1 | 2).u32(grown).raw(Bytes(4, 0)).done();
  all.insert(all.end(), head.begin(), head.end());
  Bytes frag = Msg(2, 7, 1 | 2).u32(grown).raw(Bytes(64 << 10, 'g')).done();
  for (std::size_t got = head.size(); got + frag.size() <= each; got += frag.size() - 16)
    all.insert(all.end(), frag.begin(), frag.end());
  Bytes cut = {'G', 'I', 'O', 'P', 1, 2, 1, 0};
  ULong size = ULong(each + (64 << 10));
  for (int i = 0; i < 4; ++i) cut.push_back(Octet(size >> (8 * i)));
  cut.insert(cut.end(), each, 'c');
  all.insert(all.end(), cut.begin(), cut.end());
  return all;
}

// Hoards on every port with `conns` connections, together just under the budget of one
// broker, then opens one more on each that asks for a little more.
std::size_t hoard(const std::vector<unsigned>& ports, std::size_t conns, std::vector<int>& fds) {
  const Bytes one = hoard_one((kBudget - kMiB) / conns / 4);
  std::size_t sent = 0;
  for (unsigned port : ports) {
    for (std::size_t k = 0; k < conns; ++k) {
      int fd = zp_test::connect_loopback(port);
      if (fd < 0) continue;
      zp_test::Peer::send_all(fd, one);
      sent += one.size();
      fds.push_back(fd);
    }
  }
  for (unsigned port : ports) {
    int fd = zp_test::connect_loopback(port);
    if (fd < 0) continue;
    Bytes cut = {'G', 'I', 'O', 'P', 1, 2, 1, 0};
    ULong size = ULong(8 * kMiB);
    for (int i = 0; i < 4; ++i) cut.push_back(Octet(size >> (8 * i)));
    cut.insert(cut.end(), 4 * kMiB, 'm');
    zp_test::Peer::send_all(fd, cut);
    sent += cut.size();
    fds.push_back(fd);
  }
  return sent;
}

// The resident size of the process `pid` once the paths a hoarding peer takes have run on
// its brokers (their threads running): a small and a large hoard on each, gone again.
long rest_after_hoards(pid_t pid, const std::vector<unsigned>& ports, const char* source = nullptr) {
  std::vector<int> fds;
  for (unsigned port : ports) {
    for (std::size_t each : {std::size_t(64) << 10, 2 * kMiB}) {
      int fd = zp_test::connect_loopback(port, source);
      if (fd < 0) continue;
      zp_test::Peer::send_all(fd, hoard_one(each));
      fds.push_back(fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return resident_kib(std::to_string(pid));
}

// The peer hoards on `brokers` brokers of one server process, over `conns` connections
// each (16 is the most one address may hold).
void BM_Hoard(benchmark::State& state) {
  const int brokers = int(state.range(0));
  const std::size_t conns = std::size_t(state.range(1));
  for (auto _ : state) {
    Child server = start({"serve", std::to_string(brokers)});
    std::vector<unsigned> ports;
    for (int i = 0; i < brokers; ++i) ports.push_back(unsigned(std::strtoul(line_of(server).c_str(), nullptr, 10)));
    line_of(server);
    const long rest = rest_after_hoards(server.pid, ports);
    std::vector<int> fds;
    std::size_t sent = hoard(ports, conns, fds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int fd : fds) ::close(fd);
    long peak = finish(server, true);
    // The data: what the peer sent, or the budget when it sent more than that.
    report(state, double(std::min(sent, kBudget)) / 1024.0, rest, peak);
    state.counters["over_rest_MiB"] = mib(double(peak - rest));
  }
}
BENCHMARK(BM_Hoard)
    ->Name("hoard")
    ->ArgNames({"brokers", "conns"})
    ->Args({1, 2})
    ->Args({1, 16})
    ->Args({2, 2})
    ->Args({2, 16})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- readers that pause or stop, and a fair budget -------------------------------------

// The object key of the first listener a "serve" or "fair" child printed ("<port> <ior>").
struct Listener {
  unsigned port = 0;
  std::vector<Octet> key;
};
Listener listener_of(const std::string& line) {
  Listener l;
  l.port = unsigned(std::strtoul(line.c_str(), nullptr, 10));
  IT_IIOPProfile p;
  if (IT_IOR::from_string(line.substr(line.find(' ') + 1).c_str()).iiop(p)) l.key = p.object_key;
  return l;
}

// A GIOP 1.2 request for `op` on the listener's object with one ulong argument; `extra`
// more octets of argument are announced in its size but not included.
Bytes request(const Listener& l, ULong id, const char* op, ULong arg, std::size_t extra = 0) {
  Msg m(2, 0);
  m.u32(id).raw(std::string("\x03\0\0\0", 4)).u16(0).u32(ULong(l.key.size())).raw(l.key).str(op).u32(0);
  m.align(8).u32(arg);
  Bytes b = m.done();
  ULong size = ULong(b.size() - 12 + extra);
  std::memcpy(&b[8], &size, 4);
  return b;
}

// Reads up to n octets (all that come within `limit`); false when the connection ended.
bool read_octets(int fd, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::vector<Octet> buf(1 << 20);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (n > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t got = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
    if (got <= 0) return false;
    n -= std::size_t(got);
  }
  return true;
}

// Reads exactly n octets into `to` within `limit`; false when they did not all come.
bool read_exactly(int fd, Octet* to, std::size_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (std::size_t got = 0; got < n;) {
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t r = ::recv(fd, to + got, n - got, 0);
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

// The whole reply to big(kReply): headers (24), its length (4) and the octets.
constexpr std::size_t kWholeReply = 24 + 4 + kReply;

void BM_PausedReader(benchmark::State& state) {
  for (auto _ : state) {
    Child server = start({"serve", "1"});
    Listener l = listener_of(line_of(server));
    line_of(server);
    int whole = 0;
    const int rounds = 10;
    for (int i = 0; i < rounds; ++i) {
      int fd = zp_test::connect_loopback(l.port);
      zp_test::Peer::send_all(fd, request(l, 1, "big", ULong(kReply)));
      bool ok = read_octets(fd, 8 * kMiB);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      ok = ok && read_octets(fd, kWholeReply - 8 * kMiB);
      whole += ok;
      ::close(fd);
    }
    finish(server, true);
    state.counters["rounds"] = rounds;
    state.counters["whole"] = whole;
  }
}
BENCHMARK(BM_PausedReader)->Name("paused_reader")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SilentReader(benchmark::State& state) {
  for (auto _ : state) {
    Child server = start({"serve", "1"});
    Listener l = listener_of(line_of(server));
    line_of(server);
    int fd = zp_test::connect_loopback(l.port);
    zp_test::Peer::send_all(fd, request(l, 1, "big", ULong(kReply)));
    // Watched without a read: a reset shows as an error or hang-up on the socket.
    const auto t0 = std::chrono::steady_clock::now();
    double dropped = -1;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(45)) {
      pollfd p{fd, 0, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP))) {
        dropped = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        break;
      }
    }
    ::close(fd);
    finish(server, true);
    state.counters["dropped_s"] = dropped;
  }
}
BENCHMARK(BM_SilentReader)->Name("silent_reader")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ManySilentReaders(benchmark::State& state) {
  constexpr int kClients = 120;
  constexpr std::size_t kAsked = 8 * kMiB;
  constexpr auto kFor = std::chrono::seconds(10);
  constexpr auto kTick = std::chrono::milliseconds(100);
  // What each client takes per tick.
  const std::size_t per_tick = std::size_t(state.range(0)) * 1024 * std::size_t(kTick.count()) / 1000;
  for (auto _ : state) {
    Child server = start({"serve", "1"});
    Listener l = listener_of(line_of(server));
    const long rest = std::strtol(line_of(server).c_str() + 5, nullptr, 10);
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
      int fd = zp_test::connect_loopback(l.port);
      if (fd < 0) break;
      zp_test::Peer::send_all(fd, request(l, ULong(i + 1), "big", ULong(kAsked)));
      fds.push_back(fd);
    }
    std::vector<bool> gone(fds.size(), false);
    std::vector<Octet> buf(per_tick ? per_tick : 1);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto next = t0; std::chrono::steady_clock::now() - t0 < kFor; next += kTick) {
      std::this_thread::sleep_until(next);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (gone[i]) continue;
        // A reset shows as an error or hang-up, without a read.
        pollfd p{fds[i], 0, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) {
          gone[i] = true;
          continue;
        }
        if (!per_tick) continue;
        ssize_t n = ::recv(fds[i], buf.data(), per_tick, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) gone[i] = true;
      }
    }
    const long peak = finish(server, true);
    for (int fd : fds) ::close(fd);
    state.counters["clients"] = double(fds.size());
    state.counters["dropped"] = double(std::count(gone.begin(), gone.end(), true));
    state.counters["rest_MiB"] = mib(double(rest));
    state.counters["peak_MiB"] = mib(double(peak));
    state.counters["over_rest_MiB"] = mib(double(peak - rest));
  }
}
BENCHMARK(BM_ManySilentReaders)
    ->Name("many_silent_readers")
    ->Arg(0)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_HoardFair(benchmark::State& state) {
  const int seconds = 20;
  for (auto _ : state) {
    Child remote = start({"serve", "1"});
    std::string remote_line = line_of(remote);
    line_of(remote);
    Child server = start({"fair", remote_line.substr(remote_line.find(' ') + 1), std::to_string(seconds)});
    Listener l1 = listener_of(line_of(server)), l2 = listener_of(line_of(server));
    // Its size before the listeners' threads ran, and its resting size as the hoard case
    // takes it: once they run, after a small and a large hoard on each have come and gone.
    const long before_threads = std::strtol(line_of(server).c_str() + 5, nullptr, 10);
    const long rest = rest_after_hoards(server.pid, {l1.port, l2.port}, "127.0.0.3");
    (void)!::write(server.in, "go\n", 3);
    std::atomic<bool> stop{false};
    const auto begun = std::chrono::steady_clock::now();
    // The hoarder: 16 connections to each listener, each trickling a 63 MiB request.
    std::thread hoarder([&] {
      struct Conn {
        int fd = -1;
        unsigned port = 0;
      };
      std::vector<Conn> conns;
      for (const Listener* l : {&l1, &l2})
        for (int i = 0; i < 16; ++i) conns.push_back({-1, l->port});
      const Bytes chunk(64 << 10, 'h');
      while (!stop) {
        for (Conn& c : conns) {
          if (c.fd < 0) {
            c.fd = zp_test::connect_loopback(c.port, "127.0.0.3");
            if (c.fd < 0) continue;
            fcntl(c.fd, F_SETFL, O_NONBLOCK);
            Bytes head = {'G', 'I', 'O', 'P', 1, 2, 1, 0};
            ULong size = ULong(63 * kMiB);
            for (int i = 0; i < 4; ++i) head.push_back(Octet(size >> (8 * i)));
            (void)::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL);
          }
          Octet buf[256];
          ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          ssize_t w = ::send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (w < 0 && errno != EAGAIN)) {
            ::close(c.fd);  // dropped: again, on a new connection
            c.fd = -1;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(125));  // 512 KiB/s each
      }
      for (Conn& c : conns)
        if (c.fd >= 0) ::close(c.fd);
    });
    // Another address: a 20 MiB request every second, and a small probe every 100 ms.
    std::atomic<int> legit{0}, legit_ok{0};
    std::thread good([&] {
      ULong id = 1;
      while (!stop) {
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        int fd = zp_test::connect_loopback(l1.port, "127.0.0.2");
        Bytes head = request(l1, id++, "take", ULong(20 * kMiB), 20 * kMiB);
        zp_test::Peer::send_all(fd, head);
        zp_test::Peer::send_all(fd, Bytes(20 * kMiB, 'l'));
        ++legit;
        legit_ok += read_octets(fd, 24 + 4, std::chrono::seconds(10));
        ::close(fd);
        std::this_thread::sleep_until(next);
      }
    });
    double probe_max_ms = 0, probe_to_served_ms = 0, probe_back_ms = 0;
    int probes = 0, probes_failed = 0;
    {
      int fd = -1;
      ULong id = 1;
      while (std::chrono::steady_clock::now() - begun < std::chrono::seconds(seconds - 1)) {
        if (fd < 0) fd = zp_test::connect_loopback(l2.port, "127.0.0.2");
        const auto t0 = std::chrono::steady_clock::now();
        zp_test::Peer::send_all(fd, request(l2, id++, "big", 16));
        ++probes;
        Octet reply[24 + 4 + 16];
        if (!read_exactly(fd, reply, sizeof reply, std::chrono::seconds(5))) {
          ++probes_failed;
          ::close(fd);
          fd = -1;
        }
        const auto t1 = std::chrono::steady_clock::now();
        const double took = std::chrono::duration<double, std::milli>(t1 - t0).count();
        if (fd >= 0 && took > probe_max_ms) {
          // The slowest probe: how long until the server served it, and from then on.
          std::chrono::steady_clock::rep served;
          std::memcpy(&served, reply + 28, sizeof served);
          const auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(served));
          probe_to_served_ms = std::chrono::duration<double, std::milli>(at - t0).count();
          probe_back_ms = std::chrono::duration<double, std::milli>(t1 - at).count();
        }
        probe_max_ms = std::max(probe_max_ms, took);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (fd >= 0) ::close(fd);
    }
    std::string own = line_of(server);  // "own <ok> <calls> <failures>"
    std::string split = line_of(server);
    stop = true;
    hoarder.join();
    good.join();
    long peak = finish(server, false);
    finish(remote, true);
    int own_ok = 0, own_calls = 0;
    char failures[256] = "";
    long sampled_kib = 0, heap_used_kib = 0, heap_free_kib = 0, heap_mapped_kib = 0, file_kib = 0, ledger_kib = 0,
         account_kib = 0;
    std::sscanf(own.c_str(), "own %d %d %255s %ld %ld %ld %ld %ld %ld %ld", &own_ok, &own_calls, failures,
                &sampled_kib, &heap_used_kib, &heap_free_kib, &heap_mapped_kib, &file_kib, &ledger_kib, &account_kib);
    if (failures[0] && std::strcmp(failures, "-") != 0) std::fprintf(stderr, "own calls failed: %s\n", failures);
    state.counters["own_calls"] = own_calls;
    state.counters["own_ok"] = own_ok;
    state.counters["legit"] = legit.load();
    state.counters["legit_ok"] = legit_ok.load();
    state.counters["probes"] = probes;
    state.counters["probes_failed"] = probes_failed;
    state.counters["probe_max_ms"] = probe_max_ms;
    state.counters["probe_to_served_ms"] = probe_to_served_ms;
    state.counters["probe_back_ms"] = probe_back_ms;
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
    state.counters["rest_MiB"] = mib(double(rest));
    state.counters["before_threads_MiB"] = mib(double(before_threads));
    state.counters["peak_MiB"] = mib(double(peak));
    state.counters["over_rest_MiB"] = mib(double(peak - rest));
    state.counters["heap_used_MiB"] = mib(double(heap_used_kib));
    state.counters["heap_free_MiB"] = mib(double(heap_free_kib));
    state.counters["heap_mapped_MiB"] = mib(double(heap_mapped_kib));
    state.counters["sampled_peak_MiB"] = mib(double(sampled_kib));
    state.counters["files_MiB"] = mib(double(file_kib));
    state.counters["unfinished_MiB"] = mib(double(ledger_kib));
    state.counters["account_MiB"] = mib(double(account_kib));
    // Rest to peak, by kind: the broker's mappings of arriving messages (and how many there
    // were at the peak), those of streams, the main heap, other anonymous memory; the
    // anonymous memory at rest, and the heaps' free and used octets at rest.
    long g_input = 0, maps = 0, g_streams = 0, g_heap = 0, g_other = 0, anon_rest = 0, free_rest = 0, used_rest = 0;
    std::sscanf(split.c_str(), "split %ld %ld %ld %ld %ld %ld %ld %ld", &g_input, &maps, &g_streams, &g_heap, &g_other,
                &anon_rest, &free_rest, &used_rest);
    state.counters["grew_input_MiB"] = mib(double(g_input));
    state.counters["input_maps"] = double(maps);
    state.counters["grew_streams_MiB"] = mib(double(g_streams));
    state.counters["grew_heap_MiB"] = mib(double(g_heap));
    state.counters["grew_other_MiB"] = mib(double(g_other));
    state.counters["heap_free_rest_MiB"] = mib(double(free_rest));
    state.counters["heap_used_rest_MiB"] = mib(double(used_rest));
  }
}
BENCHMARK(BM_HoardFair)->Name("hoard_fair")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A client of ours in a process of its own asks for the 60 MiB reply and is stopped
// (SIGSTOP) for `stop` seconds as soon as the server holds the reply (its resident size
// grew by 40 MiB), then continued. Over loopback the whole reply would be across within
// milliseconds, so the client's own size cannot tell the middle of it; stopped when the
// server has the reply, the client has at most what the sockets' buffers hold of it.
// Counts the rounds in which it got the whole reply.
void BM_StoppedReader(benchmark::State& state) {
  const int stop = int(state.range(0));
  const int rounds = stop < 30 ? 10 : 1;
  for (auto _ : state) {
    Child server = start({"serve", "1"});
    const std::string first = line_of(server);
    const std::string ref = first.substr(first.find(' ') + 1);
    const long server_rest_kib = std::strtol(line_of(server).c_str() + 5, nullptr, 10);
    int whole = 0, stopped = 0;
    for (int i = 0; i < rounds; ++i) {
      Child client = start({"call", ref, std::to_string(kReply)});
      line_of(client);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (resident_kib(std::to_string(server.pid)) < server_rest_kib + 40 * 1024 &&
             std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (kill(client.pid, SIGSTOP) == 0) {
        ++stopped;
        std::this_thread::sleep_for(std::chrono::seconds(stop));
        kill(client.pid, SIGCONT);
      }
      whole += finish(client, false) >= 0;
    }
    finish(server, true);
    state.counters["rounds"] = rounds;
    state.counters["stopped"] = stopped;
    state.counters["whole"] = whole;
  }
}
BENCHMARK(BM_StoppedReader)->Name("stopped_reader")->Arg(2)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string role = argv[2];
    if (role == "serve" && argc == 4) return serve(std::atoi(argv[3]));
    if (role == "call" && argc == 5) return call(argv[3], std::strtoull(argv[4], nullptr, 10));
    if (role == "fair" && argc == 5) return fair(argv[3], std::atoi(argv[4]));
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
