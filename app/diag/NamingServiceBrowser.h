#pragma once

#include "NamingCallLoop.h"
#include "NamingClient.h"
#include "ReportedFailures.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <exception>
#include <string>
#include <vector>

// The listing of one naming context, written once over a thin client of the naming
// service (NamingClient.h): batches, server checks, error texts, cleaning up after a
// failure, the same for any broker.

// The browser the program uses, over a naming client.
class CNamingServiceBrowser : public CNamingBrowser {
public:
  // The bindings asked for in one list or next_n: kBatchSize, or as many as the link holds
  // calls (as CallWindow() judges it), up to kMostBatch. A context's batches come one round
  // trip after the other, and its contexts are listed once it has come whole, so over a
  // slow link a context of 200 contexts took five round trips and the iterator's destroy
  // before the first of them was begun. kMostBatch bindings make a reply of some 100 KB,
  // far below what a service takes in one message (omniORB's default is 2 MiB); a service
  // that gives fewer is asked again as before.
  // A steady walk asks for kMostBatch from the start: nobody waits for its first rows, and
  // each of its round trips waits for the gathering of answers (BrokerNaming.h), so a
  // context of 5,000 bindings took 100 such rounds one after the other, waking the
  // service and every server each time.
  static constexpr std::uint32_t kBatchSize = 50;
  static constexpr std::uint32_t kMostBatch = 1000;
  // Batches of one listing whose server checks are out at once: a large context keeps
  // calls in flight while the outcomes of the first batch are still coming.
  static constexpr std::size_t kBatchesAhead = 8;

  explicit CNamingServiceBrowser(std::unique_ptr<CNamingClient> client);
  ~CNamingServiceBrowser() override;
  void Initialize(ArgumentVector& arguments, CMessageSink& sink) override;
  NamingListing List(const NamingPath& path, const NamingSink& sink,
                     const std::function<void(const NamingListing& soFar)>& batch = {}) override;
  NamingListing ListWhile(const NamingPath& path, const NamingSink& sink, const std::function<bool()>& goOn,
                          const std::function<void(const NamingListing& soFar)>& batch = {}) override;
  std::unique_ptr<CNamingListingJob> Start(const NamingListingRequest& request) override;
  bool ListsSideBySide() const override { return true; }
  bool Progress(std::chrono::steady_clock::time_point until) override;
  void SetCallWindow(int most) override;
  void SetSteady(bool steady) override {
    m_steady = steady;
    m_loop->SetSteady(steady);
    m_client->SetSteady(steady);
  }
  std::shared_ptr<void> HoldSends() override { return m_client->HoldSends(); }
  BindingProbe ProbeBinding(const NamingPath& path) override { return m_client->ProbeBinding(path); }
  std::optional<CORBA::IT_ReferenceAddress> ServiceAddress() override { return m_client->ServiceAddress(); }

  // How many calls are out at most now: it starts at kFirstWindow (or the bound, when
  // lower), grows by one with every call answered, up to the bound SetCallWindow gave
  // (NamingWalkWindow() by default), and halves when a call ends unanswered in time. It
  // passes kFirstWindow only on a link slow enough to hold more calls: one whose quickest
  // answer of the walk takes over 10 microseconds a call (2.56 ms for 257 calls). A steady
  // walk starts at the bound (CNamingCallLoop::SetSteady).
  int CallWindow() const;
  static constexpr int kFirstWindow = CNamingCallLoop::kFirstWindow;

  // How many listings side by side: kLeastListingsAtOnce, or as many as the call window
  // lets out now when the link holds that many calls (as CallWindow() judges it), up to the
  // window's bound. A listing waits a round trip for each call of its own (the reach, the
  // list, each batch's checks), so over a slow link a level of 200 contexts listed 64 at a
  // time takes four times the round trips it takes listed together; on a quick one 64
  // already keep the window full. (The link's round trip is taken from when answers came
  // off it, not from when a steady walk, which gathers them, took them in.) The bound of
  // calls out bounds what the listings hold here and ask of the service at once, and a
  // window halved by calls the service left unanswered halves the listings too. Each
  // listing holds its frame and its context's bindings until passed on, hence a bound of
  // its own.
  int ListingsAtOnce() const override;
  static constexpr int kMostListingsAtOnce = 1024;

private:
  class Job;
  friend class Job;
  CNamingCallLoop::Task Body(Job& job);
  std::uint32_t BatchSize() const;
  // Whose a listing's failure is, and how it is told.
  struct ListingFailure {
    QString text;
    NamingFailureKind kind = NamingFailureKind::OtherException;
    bool ofService = false;  // a call on the naming service itself, or a peer out of reach
    bool ofBinding = false;  // the object bound as the context failed, not the service
  };
  ListingFailure ClassifyFailure(std::exception_ptr thrown, const NamingPath& path, CReportedFailures::Step step,
                                 const CORBA::IT_ReferenceIdentity& identity, bool firstAnswered);
  using Step = CReportedFailures::Step;
  using FailurePlace = CReportedFailures::Place;
  void ReportListingFailure(const FailurePlace& place, NamingFailureKind kind, const QString& text,
                            CMessageSink& sink);
  void ReportDeadContext(const NamingPath& path, NamingFailureKind kind, const QString& text, const NamingSink& sink);
  void ReportDeadServer(const FailurePlace& place, const QString& text, const NamingSink& sink);
  // Says, once, how many dead bindings of the listing went unnamed.
  void ReportUnnamed(const NamingPath& path, const NamingListing& listing, const NamingSink& sink);

  std::unique_ptr<CNamingClient> m_client;
  std::unique_ptr<CNamingCallLoop> m_loop;
  bool m_steady = false;
  bool m_initialized = false;
  CReportedFailures m_failures;
};
