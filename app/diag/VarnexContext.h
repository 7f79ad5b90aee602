#pragma once

#include "NamingBrowser.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

// Whether a naming service holds the context the servers bind themselves under,
// kor/varnex4 (and, when a host context is given, kor/varnex4/<host context>), decided from
// the listings a walk made: what an administrator pointed at the wrong naming service, or
// at one where no server has registered yet, needs to be told in so many words. Only a
// whole listing proves a context absent; one that failed or was cut leaves it unknown.
class CVarnexContext {
public:
  // The path the servers bind under, and its text.
  static NamingPath Path();
  static QString PathText();

  // A listing of the context at `path` (a walk from the root passes every one; the check
  // passes those it has).
  void Listed(const NamingPath& path, const NamingListing& listing);

  // What is missing, as a clause ("its root has no context 'kor'"), once a whole listing
  // proved it; empty while the path is there or not known to be absent.
  QString Missing() const { return m_missing; }
  // kor/varnex4 was listed (in part or whole).
  bool Found() const { return m_found; }
  // kor/varnex4 was listed whole: whether it holds a context for the host, from its host
  // context (HostContext of the client runtime).
  bool ListedWhole() const { return m_whole; }
  // When it was listed whole and holds no context `hostContext`, the clause; else empty.
  QString HostMissing(const std::string& hostContext) const;

private:
  QString m_missing;
  bool m_found = false;
  bool m_whole = false;
  // kor/varnex4's own bindings, of its whole listing: the host contexts, a few.
  std::vector<NameComponent> m_contexts;
  std::vector<NameComponent> m_servers;
};

// The host context the client runtime binds `host`'s servers under (ZP_IPADDR_NAME_CONTEXT
// as it reads it), or none when a lookup it needs fails. Unlike the runtime's, it writes no
// diagnostic line: a walk asks it beside a connect that may be writing its own. Its lookups
// are bounded and end when the calling thread is interrupted.
std::optional<std::string> HostContextOf(const QString& host);
