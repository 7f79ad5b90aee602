/*
 * Judges from naming listings whether the path kor/varnex4 and a host's context below it exist.
 * Listed is fed one listing at a time and keeps the verdict, which HostMissing then reads for a
 * single host. HostContextOf works out the name to ask HostMissing about, using lookups that
 * record failure instead of stopping the runtime's rules.
 */
#include "VarnexContext.h"

#include "ReportedFailures.h"

#include "naming_path.h"

#include <algorithm>
#include <cstdlib>

namespace {

bool Holds(const std::vector<NameComponent>& names, const NameComponent& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

QString Quoted(const NameComponent& name) { return QStringLiteral("'%1'").arg(QString::fromStdString(name.id)); }

}  // namespace

NamingPath CVarnexContext::Path() { return {{"kor", ""}, {"varnex4", ""}}; }

QString CVarnexContext::PathText() { return NamingPathText(Path()); }

void CVarnexContext::Listed(const NamingPath& path, const NamingListing& listing) {
  const NamingPath full = Path();
  // Only the path itself or a leading part of it counts: the root, 'kor' and 'kor/varnex4' pass, a
  // sibling below 'kor' does not.
  if (path.size() > full.size() || !std::equal(path.begin(), path.end(), full.begin()))
    return;
  if (path == full) {
    m_found = true;
    m_missing.clear();
    m_whole = listing.outcome == NamingListing::Outcome::Complete;
    // A partial listing empties both lists, so HostMissing can't take an unseen host for an absent
    // one.
    m_contexts = m_whole ? listing.contexts : std::vector<NameComponent>{};
    m_servers = m_whole ? listing.servers : std::vector<NameComponent>{};
    return;
  }
  if (listing.outcome != NamingListing::Outcome::Complete)
    return;
  // The step below the listed context: for 'kor' (size 1) it is full[1], 'varnex4'.
  const NameComponent& next = full[path.size()];
  if (Holds(listing.contexts, next))
    return;
  QString where = path.empty() ? QStringLiteral("its root")
                               : QStringLiteral("'%1'").arg(QString::fromStdString(path.back().id));
  // The name exists but is bound to something other than a context, so nothing can be listed below
  // it; the clause says so instead of calling it absent.
  if (Holds(listing.servers, next)) {
    NamingPath bound = path;
    bound.push_back(next);
    m_missing = QStringLiteral("'%1' is bound, but not as a naming context").arg(NamingPathText(bound));
  } else {
    m_missing = QStringLiteral("%1 has no context %2").arg(where, Quoted(next));
  }
  m_found = false;
}

QString CVarnexContext::HostMissing(const std::string& hostContext) const {
  const NameComponent host{hostContext, ""};
  // Empty means either present or not known, so callers needing the difference check ListedWhole.
  if (!m_whole || Holds(m_contexts, host))
    return {};
  if (Holds(m_servers, host))
    return QStringLiteral("'%1/%2' is bound, but not as a naming context")
        .arg(PathText(), QString::fromStdString(host.id));
  return QStringLiteral("'%1' has no context %2 for this host").arg(PathText(), Quoted(host));
}

namespace {

// The system's lookups, a failure of which is noted and answered with a stand-in, so that
// the runtime's rules run to their end without writing their diagnostic line.
class NotingLookup : public zpclient::HostLookup {
public:
  std::optional<std::string> LocalHostName() override { return Noted(zpclient::SystemHostLookup().LocalHostName()); }
  std::optional<std::string> ToDotted(const std::string& name) override {
    return Noted(zpclient::SystemHostLookup().ToDotted(name));
  }
  std::optional<std::string> ToName(const std::string& dotted) override {
    return Noted(zpclient::SystemHostLookup().ToName(dotted));
  }
  bool failed = false;

private:
  std::optional<std::string> Noted(std::optional<std::string> answer) {
    if (!answer)
      failed = true;
    return answer ? answer : std::optional<std::string>("unresolved");
  }
};

}  // namespace

std::optional<std::string> HostContextOf(const QString& host) {
  NotingLookup lookup;
  // The variable counts as set even when its value is empty.
  auto context = zpclient::HostContext(host.toStdString(), std::getenv("ZP_IPADDR_NAME_CONTEXT") != nullptr, lookup);
  if (lookup.failed)
    return std::nullopt;
  return context;
}
