// N small calls (twice: long in, long out) from our client on loopback: one at a time, and
// as deferred requests with up to `window` outstanding, sent in order and collected in
// order (as a walk that keeps a window of requests in flight does). The time is per batch
// of N. Two servers: the omniORB echo server (through the proxy our back end generates for
// ZpOrbTest::Echo), and our own broker serving one request at a time in a child process
// (raw bodies), as a naming service with one thread per connection would.
#include "zp_orbtest.hh"

#include <benchmark/benchmark.h>

#include "echo_server.h"
#include "echo_client_ours.h"
#include "echo_servant.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <string>

namespace {

struct TwiceOp {
  static constexpr const char* name = "twice";
  using In = CORBA::IT_Cxx_In<CORBA::Long>;
  using Results = CORBA::IT_Cxx_Results<CORBA::Long>;
  using Raises = CORBA::IT_Cxx_Raises<>;
};
using DeferredTwice = CORBA::IT_Cxx_DeferredCall<TwiceOp>;

void BM_OneAtATime(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  WithEcho(state, [&](ZpOrbTest::Echo_ptr echo) {
    for (auto _ : state) {
      CORBA::Long sum = 0;
      for (int i = 0; i < n; ++i) sum += echo->twice(i);
      benchmark::DoNotOptimize(sum);
    }
  });
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OneAtATime)->Arg(64)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_Deferred(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::size_t window = static_cast<std::size_t>(state.range(1));
  WithEcho(state, [&](ZpOrbTest::Echo_ptr echo) {
    for (auto _ : state) {
      std::deque<std::unique_ptr<DeferredTwice>> in_flight;
      CORBA::Long sum = 0;
      int sent = 0;
      while (sent < n || !in_flight.empty()) {
        while (sent < n && in_flight.size() < window) {
          in_flight.push_back(std::make_unique<DeferredTwice>(echo, sent++));
          in_flight.back()->send_deferred();
        }
        in_flight.front()->get_response();
        sum += in_flight.front()->result<0>();
        in_flight.pop_front();
      }
      benchmark::DoNotOptimize(sum);
    }
  });
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Deferred)->Args({64, 64})->Args({1000, 64})->Args({1000, 1000})->Unit(benchmark::kMicrosecond);

// Our own servant in a child process, driven by ORB::run: one request at a time.
template <class Body> void WithOurServer(benchmark::State& state, Body body) {
  zp_test::ServerProcess server;
  if (server.ior().empty()) {
    state.SkipWithError("no server");
    return;
  }
  int argc = 1;
  char arg0[] = "bench";
  char* argv[] = {arg0, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "bench");
  {
    CORBA::Object_var obj = orb->string_to_object(server.ior().c_str());
    for (int i = 0; i < 1000; ++i) {
      zp_test::LongCall warm(i);
      obj->_it_invoke("twice", true, warm);
    }
    body(obj.in());
    struct : CORBA::IT_InvokeBody {
      void write_request(CORBA::IT_OutStream&) override {}
      void read_reply(CORBA::IT_InStream&) override {}
    } stop;
    obj->_it_invoke("stop", true, stop);
  }
  orb->destroy();
}

void BM_OneAtATimeOurServer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  WithOurServer(state, [&](CORBA::Object_ptr obj) {
    for (auto _ : state) {
      CORBA::Long sum = 0;
      for (int i = 0; i < n; ++i) {
        zp_test::LongCall call(i);
        obj->_it_invoke("twice", true, call);
        sum += call.out;
      }
      benchmark::DoNotOptimize(sum);
    }
  });
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OneAtATimeOurServer)->Arg(64)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_DeferredOurServer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::size_t window = static_cast<std::size_t>(state.range(1));
  struct Call {
    zp_test::LongCall body;
    CORBA::IT_DeferredRequest request;
    Call(CORBA::Object_ptr obj, CORBA::Long v) : body(v), request(obj, "twice", body) {}
  };
  WithOurServer(state, [&](CORBA::Object_ptr obj) {
    for (auto _ : state) {
      std::deque<std::unique_ptr<Call>> in_flight;
      CORBA::Long sum = 0;
      int sent = 0;
      while (sent < n || !in_flight.empty()) {
        while (sent < n && in_flight.size() < window) {
          in_flight.push_back(std::make_unique<Call>(obj, sent++));
          in_flight.back()->request.send_deferred();
        }
        in_flight.front()->request.get_response();
        sum += in_flight.front()->body.out;
        in_flight.pop_front();
      }
      benchmark::DoNotOptimize(sum);
    }
  });
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DeferredOurServer)->Args({64, 64})->Args({1000, 64})->Args({1000, 1000})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
