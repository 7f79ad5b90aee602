#pragma once

#include "NamingBrowser.h"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// An in-memory naming graph behind the browsing seam, with the failures the tree logic
// must live with: stale object bindings (listed as dead), interrupted listings, a stopped
// service and a slow one. Like the real browser it reports each failure once while it
// lasts, hands a large context over in batches of 50, and lets its caller cut a listing
// before each further batch and each server check.
class FakeNamingBrowser : public CNamingBrowser {
public:
  struct Binding {
    NameComponent name;
    int context = -1;    // the bound context, or -1 for an object binding
    bool stale = false;  // checking this object binding fails
  };

  FakeNamingBrowser();

  // Contexts are numbered; 0 is the root.
  int NewContext();
  int BindContext(int parent, const std::string& id, const std::string& kind = "");
  void BindExistingContext(int parent, const std::string& id, int context);
  void BindServer(int parent, const std::string& id, bool stale = false, const std::string& kind = "");
  void SetStale(int parent, const std::string& id, bool stale, const std::string& kind = "");
  void Unbind(int parent, const std::string& id, const std::string& kind = "");

  void Initialize(ArgumentVector& arguments, CMessageSink& sink) override;
  NamingListing List(const NamingPath& path, const NamingSink& sink,
                     const std::function<void(const NamingListing&)>& batch = {}) override;
  NamingListing ListWhile(const NamingPath& path, const NamingSink& sink, const std::function<bool()>& goOn,
                          const std::function<void(const NamingListing&)>& batch = {}) override;
  std::optional<CORBA::IT_ReferenceAddress> ServiceAddress() override { return serviceAddress; }

  static constexpr int kBatchSize = 50;

  bool stopped = false;          // every listing fails as an unreachable service would
  bool stoppedSilent = false;    // ... as one that takes the connection and does not answer
  // Where that service is said to be.
  std::optional<CORBA::IT_ReferenceAddress> serviceAddress = CORBA::IT_ReferenceAddress{"127.0.0.1", 1};
  bool giveIdentities = true;    // false: the browser cannot tell contexts apart
  int interruptAfter = -1;       // >= 0: a listing of the root fails after that many bindings
  std::chrono::milliseconds listDelay{0};  // every listing takes this long
  std::chrono::milliseconds checkDelay{0};  // and each server binding's check this long
  int checks = 0;                           // server bindings checked, over every listing
  int initializeCalls = 0;
  int initializeArgumentCount = -1;
  std::vector<NamingPath> listed;  // every path asked for, in order

private:
  std::vector<std::vector<Binding>> m_contexts;
  std::set<NamingPath> m_failedPaths;                  // contexts whose failure was reported
  std::set<std::pair<int, NameComponent>> m_reportedDead;  // (context, binding) reported dead
};

std::string JoinForTest(const NamingPath& path);
