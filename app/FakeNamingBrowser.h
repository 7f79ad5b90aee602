#pragma once

#include "NamingBrowser.h"

#include <map>
#include <string>
#include <vector>

// An in-memory naming graph behind the browsing seam, with the failures the tree logic
// must live with: stale object bindings, interrupted listings and a stopped service.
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
  void Unbind(int parent, const std::string& id, const std::string& kind = "");

  void Initialize(ArgumentVector& arguments, CMessageSink& sink) override;
  NamingListing List(const NamingPath& path, CMessageSink& sink) override;

  bool stopped = false;          // every listing fails as an unreachable service would
  bool giveIdentities = true;    // false: the browser cannot tell contexts apart
  int interruptAfter = -1;       // >= 0: a listing of the root fails after that many bindings
  int initializeCalls = 0;
  int initializeArgumentCount = -1;
  std::vector<NamingPath> listed;  // every path asked for, in order

private:
  std::vector<std::vector<Binding>> m_contexts;
};

std::string JoinForTest(const NamingPath& path);
