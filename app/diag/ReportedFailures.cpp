/*
 * Decides which naming failures are news, so that walking the same contexts again does not repeat
 * what was already said. Remember lets a new or changed failure through, while Answered and
 * ListedWhole take out what has recovered or gone, so that it is news if it returns. Dead server
 * bindings that are not named are counted per context by CountLine, and contexts past the limit
 * share the one ContextsFullLine. The free functions word the reports.
 */
#include "ReportedFailures.h"

#include "CountText.h"

#include <QStringList>

#include <algorithm>

QString NamingPathText(const NamingPath& path) {
  QStringList parts;
  for (const NameComponent& component : path)
    parts << QString::fromStdString(component.id);
  return parts.join(QLatin1Char('/'));
}

namespace {

QString ContextText(const NamingPath& path) {
  return path.empty() ? QStringLiteral("the root context") : QStringLiteral("'%1'").arg(NamingPathText(path));
}

}  // namespace

bool CReportedFailures::Remember(const Place& place, NamingFailureKind kind) {
  auto known = m_named.find(place);
  if (known != m_named.end()) {
    // A known server binding stays silent even when its kind of failure changes; for other steps a
    // changed kind is stored and reported again.
    if (place.step == Step::Server || known->second == kind)
      return false;
    known->second = kind;
    return true;
  }
  const bool server = place.step == Step::Server;
  // Servers and contexts fill separate allowances of m_maxNamed each: with a limit of 10 and 12
  // entries, 4 of them servers, the contexts stand at 8 and two more still fit.
  if ((server ? m_namedServers : m_named.size() - m_namedServers) >= m_maxNamed) {
    // A dead binding is counted with its context's; a context is one of those the
    // ContextsFullLine speaks for.
    if (!server)
      m_contextsFull = true;
    return false;
  }
  // A context whose dead bindings are counted keeps counting them, or one binding could be
  // counted on one walk and named on the next.
  if (server && m_counted.count(place.path))
    return false;
  m_named.emplace(place, kind);
  m_namedServers += server ? 1 : 0;
  return true;
}

void CReportedFailures::Erase(std::map<Place, NamingFailureKind>::iterator at) {
  // Read before the erase, which invalidates the iterator.
  const bool server = at->first.step == Step::Server;
  m_namedServers -= server ? 1 : 0;
  m_named.erase(at);
  if (!server && m_named.size() - m_namedServers < m_maxNamed)
    m_contextsFull = m_contextsFullSaid = false;
}

QString CReportedFailures::ContextsFullLine() {
  if (!m_contextsFull || m_contextsFullSaid)
    return {};
  m_contextsFullSaid = true;
  return QStringLiteral("More than %1 contexts cannot be listed or do not answer as naming contexts; "
                        "further ones are not reported while these last.")
      .arg(m_maxNamed);
}

void CReportedFailures::Answered(const Place& place) {
  if (m_named.empty())
    return;
  if (auto known = m_named.find(place); known != m_named.end())
    Erase(known);
}

// The listing must be complete: a name absent from it is taken as gone, and its failure is
// forgotten.
void CReportedFailures::ListedWhole(const NamingListing& listing, const NamingPath& path) {
  auto it = m_named.lower_bound(Place{path, Step::Reach, {}});
  while (it != m_named.end() && it->first.path == path) {
    const Place& place = it->first;
    // The step is tested first because only a server entry is sure to have a binding for front()
    // to read.
    const bool stillDead = place.step == Step::Server && listing.deadServers.count(place.binding.front()) != 0;
    if (stillDead)
      ++it;
    else
      Erase(it++);
  }
  // A context binding no longer listed (unbound, or rebound as an object) has no failure to
  // last: bound again and failing, it is news again. Those below `path` follow it in order.
  while (it != m_named.end() && it->first.path.size() > path.size() &&
         std::equal(path.begin(), path.end(), it->first.path.begin())) {
    const Place& place = it->first;
    // Only direct children are judged, since the listing says nothing of deeper levels: for path
    // a, an entry a/b goes when b is no longer listed, but a/b/c stays.
    const bool gone = place.path.size() == path.size() + 1 && place.step == Step::Reach &&
                      std::find(listing.contexts.begin(), listing.contexts.end(), place.path.back()) ==
                          listing.contexts.end();
    // The iterator steps on before its entry is erased, so it stays valid.
    if (gone)
      Erase(it++);
    else
      ++it;
  }
}

std::size_t CReportedFailures::Unnamed(const NamingPath& path, const NamingListing& listing) const {
  std::size_t unnamed = 0;
  Place place{path, Step::Server, {}};
  for (const auto& dead : listing.deadServers) {
    place.binding.assign(1, dead.first);
    if (!m_named.count(place))
      ++unnamed;
  }
  return unnamed;
}

// Call it after Remember has seen the listing's dead servers, or those about to be named are
// counted as well.
QString CReportedFailures::CountLine(const NamingPath& path, const NamingListing& listing) {
  const bool whole = listing.outcome == NamingListing::Outcome::Complete;
  auto said = m_counted.find(path);
  if (listing.deadServers.empty() && said == m_counted.end())
    return {};
  const std::size_t unnamed = Unnamed(path, listing);
  if (said == m_counted.end()) {
    if (unnamed == 0)
      return {};
    if (m_counted.size() >= m_maxNamed) {
      if (m_countsFull)
        return {};
      m_countsFull = true;
      return QStringLiteral("Server bindings that do not answer are found in more than %1 contexts; "
                            "those of further contexts are not reported while these last.")
          .arg(m_maxNamed);
    }
    // Starting from 0 makes the first count, which is at least 1 here, pass the test below and be
    // reported.
    said = m_counted.emplace(path, 0).first;
  }
  // Only a rise is reported. After 5 was said, a partial listing that shows 2 leaves the 5
  // standing, as the rest may merely be unseen; a complete one lowers it to 2, so that a later 4
  // is reported.
  if (unnamed <= said->second) {
    if (whole) {
      said->second = unnamed;
      if (unnamed == 0) {
        m_counted.erase(said);
        if (m_counted.size() < m_maxNamed)
          m_countsFull = false;
      }
    }
    return {};
  }
  said->second = unnamed;
  const auto count = static_cast<long long>(unnamed);
  return QStringLiteral("%1 under %2 %3 besides those named; past %4 named failures, dead bindings are counted "
                        "rather than named.")
      .arg(CountText(count, QStringLiteral("server binding"), QStringLiteral("server bindings")), ContextText(path),
           CountVerb(count, QStringLiteral("does not answer"), QStringLiteral("do not answer")))
      .arg(m_maxNamed);
}

QString DeadContextReport(const NamingPath& context, const QString& failure) {
  // One arg call fills both places, so a percent sign and digit inside the name are not taken for
  // a placeholder.
  return QStringLiteral("Context binding '%1' does not answer as a naming context:\n%2")
      .arg(NamingPathText(context), failure);
}

QString NotNamingContextText() { return QStringLiteral("The object bound there is not a naming context."); }

QString ContextFailureReport(const NamingPath& context, const QString& failure) {
  // The root's failure is the service's: its text says so already.
  if (context.empty())
    return failure;
  return QStringLiteral("%1\n(listing %2)").arg(failure, ContextText(context));
}

QString DeadBindingReport(const NamingPath& context, const NameComponent& binding, const QString& failure) {
  NamingPath path = context;
  path.push_back(binding);
  return QStringLiteral("Server binding '%1' does not answer:\n%2").arg(NamingPathText(path), failure);
}
