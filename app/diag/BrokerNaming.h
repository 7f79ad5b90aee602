#pragma once

#include "NamingServiceBrowser.h"

#include <memory>
#include <string>

// The naming client over our own broker: the browsing broker "kor.varnex4.browse" and the
// generated naming stubs. Nothing of the broker shows in this header, so the dialog's
// code stays free of it.
//
// The browsing broker has an id of its own: it lives on the naming thread, while the
// client runtime's broker "kor.varnex4" lives on the server thread, and a broker is driven
// by one thread only. Should the broker be found destroyed all the same, it is started
// again from the same broker options the command line gave the first time.
class CBrokerNamingClient : public CNamingClient {
public:
  static constexpr const char* kOrbId = "kor.varnex4.browse";

  CBrokerNamingClient();
  ~CBrokerNamingClient() override;

  void Initialize(ArgumentVector& arguments, CMessageSink& sink) override;
  NamingCallPtr<std::unique_ptr<CNamingContext>> Root() override;
  std::unique_ptr<CNamingContext> RootAsItStands() override;
  std::optional<CORBA::IT_ReferenceAddress> ServiceAddress() override;
  bool Started() const override;
  bool Wait(std::chrono::steady_clock::time_point until, std::vector<const void*>& ended) override;
  std::shared_ptr<void> HoldSends() override;
  void SetSteady(bool steady) override { m_steady = steady; }
  BindingProbe ProbeBinding(const NamingPath& path) override;

  // How many times a broker was started by this client (the first start included).
  int BrokerStarts() const;

  // A steady walk's wait, once an answer came with at least kGatherWhenOut calls still out,
  // gathers the answers of the next kGatherPause before it goes on: a loopback walk of
  // thousands of bindings then wakes a hundred times rather than thousands, and over a slow
  // link a round trip takes a few milliseconds more. Each of its wake-ups sends to every
  // peer it has calls for, waking them in turn (on a virtual machine, tens of microseconds
  // each on another processor): with 256 calls out, 4 ms rather than 2 took a fifth to a
  // third off a steady walk's processor time. With a steady walk's window at its bound
  // (NamingCallLoop.h), 2, 4 and 12 ms cost about the same processor time on loopback;
  // 4 ms wakes the walk and its peers a third less often than 2 (84 polls and 111 sends a
  // walk of 200 contexts against 121 and 163), for a walk some 40 ms longer.
  static constexpr std::chrono::milliseconds kGatherPause{4};
  static constexpr std::size_t kGatherWhenOut = 32;
  // A walk reads every reference of the tree again, each the same as the walk before
  // unless it was bound anew: the broker keeps this many decoded (and as many again from
  // before them; some 750 bytes each), so a site of up to this many bindings is walked
  // without decoding its references again.
  static constexpr std::size_t kKeptReferences = 8192;

private:
  struct State;
  std::unique_ptr<State> m_state;
  bool m_steady = false;
};

// The browser the program browses with.
std::unique_ptr<CNamingBrowser> MakeBrokerNamingBrowser();
