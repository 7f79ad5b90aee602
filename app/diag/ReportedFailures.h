#pragma once

#include "NamingBrowser.h"

#include <QString>

#include <compare>
#include <cstddef>
#include <map>
#include <vector>

// What the error pane has been told of the naming service's failures that last, so that
// each is said once while it lasts: the poller lists every second, and a stale site keeps
// the same dead bindings for weeks. Confined to the thread that lists.
//
// The memory is bounded without being forgotten wholesale: up to `maxNamed` dead bindings,
// and as many failing contexts, are remembered one by one and named. A dead binding met
// past that is not named; it is counted with the other unnamed dead bindings of its
// context, and the context's count is said when it grows (CountLine). The counts take at
// most `maxNamed` entries more. A failing context met past its bound is not named either:
// one line says that there are more (ContextsFullLine), once until there is room again.
class CReportedFailures {
public:
  static constexpr std::size_t kMaxNamed = 1024;

  enum class Step {
    Reach,    // the root, or resolving the context from it
    Listing,  // listing or iterating the context's bindings
    Server,   // checking one object binding as a server
  };
  struct Place {
    NamingPath path;  // the context's
    Step step = Step::Reach;
    std::vector<NameComponent> binding;  // the binding checked (Step::Server only)
    auto operator<=>(const Place&) const = default;
  };

  explicit CReportedFailures(std::size_t maxNamed = kMaxNamed) : m_maxNamed(maxNamed) {}

  // Remembers the failure; false when it is not to be reported by name: known already, or
  // a dead binding past the named ones (then counted by CountLine). A dead binding is news
  // once while it stays dead, whatever it answers meanwhile; a context's failure is news
  // again when it fails in another way. A context's place is its path at Step::Reach,
  // whether reaching or listing it failed: a failure that alternates between the two is
  // one failure.
  bool Remember(const Place& place, NamingFailureKind kind);
  // The binding answered its check: its next death is news.
  void Answered(const Place& place);
  // Forgets what a whole listing of the context proved over: its listing failure, the
  // server failures of the bindings that are not dead in it, and the failures of context
  // bindings it no longer holds.
  void ListedWhole(const NamingListing& listing, const NamingPath& path);
  // After a listing of the context at `path` (whole or not): the line that says how many
  // of its dead bindings are not named, when that is more than was said last; else empty.
  // A whole listing also lowers what was said to what it found, so that a binding that
  // answers and dies again is counted again.
  QString CountLine(const NamingPath& path, const NamingListing& listing);
  // After Remember refused a failing context for want of room: the line that says failing
  // contexts are past the bound, the first time since there was room; else empty.
  QString ContextsFullLine();
  bool Empty() const { return m_named.empty() && m_counted.empty(); }
  // How many dead bindings are remembered by name (tests).
  std::size_t NamedBindings() const { return m_namedServers; }

private:
  std::size_t Unnamed(const NamingPath& path, const NamingListing& listing) const;
  void Erase(std::map<Place, NamingFailureKind>::iterator at);

  std::size_t m_maxNamed;
  // The kind last reported for each place.
  std::map<Place, NamingFailureKind> m_named;
  std::size_t m_namedServers = 0;  // of them, dead bindings
  // For each context with unnamed dead bindings: how many were said.
  std::map<NamingPath, std::size_t> m_counted;
  // A count could not be remembered (too many contexts with unnamed ones): said once until
  // there is room again, rather than on every listing.
  bool m_countsFull = false;
  // Likewise a failing context past the named ones: whether that was met, and said.
  bool m_contextsFull = false;
  bool m_contextsFullSaid = false;
};

// The message naming a context binding whose object failed: its path, then why. A bound
// reference is told so whatever type it names.
QString DeadContextReport(const NamingPath& context, const QString& failure);
// The failure of the object bound as a context that is not a naming context.
QString NotNamingContextText();
// The message of a context that could not be listed: the failure as given, then the path
// on a line of its own; the root's is the failure alone.
QString ContextFailureReport(const NamingPath& context, const QString& failure);

// How the error pane names a path: the ids from the root down, as the tree shows them.
QString NamingPathText(const NamingPath& path);

// The message naming one dead binding: its path, then the failure below it.
QString DeadBindingReport(const NamingPath& context, const NameComponent& binding, const QString& failure);
