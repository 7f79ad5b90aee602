#pragma once

#include "ArgumentVector.h"
#include "MessageSink.h"

#include <QString>

#include <string>
#include <vector>

// One component of a naming path, exactly as the naming service holds it. Paths travel as
// components, never as joined text, so an id containing "/" or "." names only itself.
struct NameComponent {
  std::string id;
  std::string kind;
  auto operator<=>(const NameComponent&) const = default;
};
using NamingPath = std::vector<NameComponent>;

// What listing one naming context gave.
struct NamingListing {
  enum class Outcome {
    NotListed,    // the context could not be reached; nothing is known about it
    Complete,     // every binding was listed
    Interrupted,  // a failure ended the listing part way; bindings not reached are unknown
  };
  Outcome outcome = Outcome::NotListed;
  // First components of the context bindings and of the object bindings, in the order the
  // service gave them. Bindings whose name has no component are left out.
  std::vector<NameComponent> contexts;
  std::vector<NameComponent> servers;
  // Equal for two listings of the same context, so that a cyclic naming graph is walked
  // once; empty when the browser cannot tell.
  std::string identity;
};

// The dialog's window on the naming service of the broker's own configuration (its
// initial reference "NameService"). Every call blocks the GUI thread until it returns.
// CNamingServiceBrowser implements it over a thin naming client (NamingServiceBrowser.h);
// the tree logic that calls it is CNamingTree.
class CNamingBrowser {
public:
  virtual ~CNamingBrowser() = default;
  // Starts the browsing broker once, from the process's arguments (the broker may take
  // its own options out of the array). Failures are reported in the error pane; later
  // listings then return NotListed.
  virtual void Initialize(ArgumentVector& arguments, CMessageSink& sink) = 0;
  // Lists the context reached from the root by `path` (empty: the root itself), in
  // batches, checking each object binding as a server would be checked. A failure is
  // reported in the error pane before the listing returns; one that merely repeats, at
  // the same step, what the last listing of the same context reported is not reported
  // again (the poller would otherwise write it on every tick), with the exception of a
  // root that cannot be listed at all, which the poller does not retry on its own.
  virtual NamingListing List(const NamingPath& path, CMessageSink& sink) = 0;
};

// How a listing failure reads in the error pane.
enum class NamingFailure { NotFound, CannotProceed, InvalidName, AlreadyBound, SystemException, OtherException };
QString NamingFailureText(NamingFailure failure, const QString& printedSystemException = QString());

// What the program browses with while no naming client exists: nothing is ever listed,
// so the tree stays empty.
class CUnavailableNamingBrowser : public CNamingBrowser {
public:
  void Initialize(ArgumentVector&, CMessageSink&) override {}
  NamingListing List(const NamingPath&, CMessageSink&) override { return {}; }
};
