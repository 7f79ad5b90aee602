#include "NamingPoll.h"

#include "ConnectProbe.h"
#include "NamingSurvey.h"
#include "NamingWalk.h"
#include "NetworkSide.h"
#include "VarnexContext.h"
#include "call_failure.h"

#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

namespace {

// The naming service's own failures, which the poller words itself, once per outage; the
// walk's lines go to the panes. Lives on the naming thread for one walk.
class COutages : public CNamingOutages {
public:
  void ServiceFailed(NamingFailureKind kind, const QString& text,
                     const std::optional<CORBA::IT_ReferenceAddress>& address) override {
    // The first failure of a walk says what went wrong; those after it follow from it.
    if (end.serviceFailed)
      return;
    end.serviceFailed = true;
    end.kind = kind;
    end.text = text;
    end.address = address;
  }
  NamingPollEnd end;
};

// Whether applying `listing` where `shown` was applied last would change nothing.
bool SameListing(const NamingListing& shown, const NamingListing& listing) {
  return shown.outcome == listing.outcome && shown.identity == listing.identity &&
         shown.contexts == listing.contexts && shown.servers == listing.servers &&
         shown.deadServers == listing.deadServers && shown.deadContext == listing.deadContext &&
         shown.metAgain == listing.metAgain && shown.listedAt == listing.listedAt;
}

// How much of the listing of one context, as its batches came, was found to be what the
// tree shows: each batch then costs the bindings it brought, not all listed so far.
struct SameSoFar {
  NamingPath path;
  std::size_t contexts = 0;
  std::size_t servers = 0;
};

template <typename T>
bool StartsWithAllFrom(const std::vector<T>& whole, const std::vector<T>& start, std::size_t from) {
  return start.size() <= whole.size() && std::equal(start.begin() + from, start.end(), whole.begin() + from);
}

// Whether a batch of a listing so far holds only what `shown` holds, in the same order.
// `same` says how far earlier batches of the same listing were found so, and moves on.
bool StartOf(const NamingListing& shown, const NamingListing& soFar, const NamingPath& path, SameSoFar& same) {
  if (same.path != path || same.contexts > soFar.contexts.size() || same.servers > soFar.servers.size())
    same = SameSoFar{path};
  if (!StartsWithAllFrom(shown.contexts, soFar.contexts, same.contexts) ||
      !StartsWithAllFrom(shown.servers, soFar.servers, same.servers))
    return false;
  for (const auto& [name, text] : soFar.deadServers) {
    auto dead = shown.deadServers.find(name);
    if (dead == shown.deadServers.end() || dead->second != text)
      return false;
  }
  same.contexts = soFar.contexts.size();
  same.servers = soFar.servers.size();
  return true;
}

}  // namespace

NamingPollEnd PollNaming(CNamingBrowser& naming, CMessageSink& panes, NamingPollMemory& memory, std::uint64_t epoch,
                         const QString& host, const NamingPollFeed& feed) {
  if (memory.epoch != epoch) {
    memory.listings.clear();
    memory.epoch = epoch;
  }
  COutages outages;
  int servers = 0;
  auto progressSent = std::chrono::steady_clock::now();
  // Contexts whose batches went to the tree in this walk, with how many of their
  // contexts and servers went: each batch sends only what is new, so a large context
  // costs copies in proportion to its size, not to its size squared.
  std::map<NamingPath, std::pair<std::size_t, std::size_t>> batchesSent;
  SameSoFar same;
  const auto progress = [&](int count) {
    const auto now = std::chrono::steady_clock::now();
    if (now - progressSent < feed.progressPeriod)
      return;
    progressSent = now;
    feed.progress(count);
  };
  // A walk of a tree the window shows already is the steady poll: nobody waits for it.
  // Whatever the walk's end, the browser's next user (a probe, a first walk) is not.
  naming.SetSteady(!memory.listings.empty());
  const auto unsteady = qScopeGuard([&naming] { naming.SetSteady(false); });
  NamingSurveyRequest request;
  request.deadline = std::chrono::steady_clock::now() + kNamingWalkBound;
  request.stop = zpclient::ThreadStopped;
  request.listed = [&](const NamingPath& path, const NamingListing& listing) {
    servers += static_cast<int>(listing.servers.size());
    auto shown = memory.listings.find(path);
    if (shown != memory.listings.end() && !batchesSent.count(path) && SameListing(shown->second, listing)) {
      progress(servers);
      return;
    }
    // The contexts below are applied anew: their items may be new ones.
    auto below = memory.listings.upper_bound(path);
    while (below != memory.listings.end() && below->first.size() > path.size() &&
           std::equal(path.begin(), path.end(), below->first.begin()))
      below = memory.listings.erase(below);
    memory.listings[path] = listing;
    progressSent = std::chrono::steady_clock::now();
    feed.listed(path, listing, servers);
  };
  request.partial = [&](const NamingPath& path, const NamingListing& soFar) {
    // A context still being listed counts what it has listed.
    const int count = servers + static_cast<int>(soFar.servers.size());
    auto shown = memory.listings.find(path);
    if (shown != memory.listings.end() && !batchesSent.count(path) && StartOf(shown->second, soFar, path, same)) {
      progress(count);
      return;
    }
    auto& [contextsSent, serversSent] = batchesSent[path];
    NamingListing added;
    added.outcome = soFar.outcome;
    added.identity = soFar.identity;
    added.contexts.assign(soFar.contexts.begin() + static_cast<std::ptrdiff_t>(std::min(contextsSent, soFar.contexts.size())),
                          soFar.contexts.end());
    added.servers.assign(soFar.servers.begin() + static_cast<std::ptrdiff_t>(std::min(serversSent, soFar.servers.size())),
                         soFar.servers.end());
    for (const NameComponent& server : added.servers)
      if (auto dead = soFar.deadServers.find(server); dead != soFar.deadServers.end())
        added.deadServers.insert(*dead);
    contextsSent = soFar.contexts.size();
    serversSent = soFar.servers.size();
    progressSent = std::chrono::steady_clock::now();
    feed.added(path, std::move(added), count);
  };
  const NamingSurvey survey = SurveyNaming(naming, NamingSink(panes, &outages), request);
  const NamingWalkResult& result = survey.walk;
  const CVarnexContext& varnex = survey.varnex;
  NamingPollEnd end = outages.end;
  end.seconds = survey.seconds;
  end.servers = result.servers;
  end.deadServers = result.deadServers;
  end.complete = result.complete;
  end.rootListed = result.rootListed;
  end.service = naming.ServiceAddress();
  end.varnexMissing = varnex.Missing();
  end.varnexFound = varnex.Found();
  if (varnex.ListedWhole() && !host.trimmed().isEmpty()) {
    // The servers of the host in the field are bound under its host context.
    if (!memory.hostKnown || memory.host != host) {
      memory.hostContext = HostContextOf(host);
      // A lookup a stop cut short has not answered.
      memory.hostKnown = !zpclient::ThreadStopped();
      memory.host = host;
    }
    if (memory.hostKnown && memory.hostContext) {
      end.hostKnown = true;
      end.hostMissing = varnex.HostMissing(*memory.hostContext);
    }
  }
  return end;
}

bool ProbeNamingPort(const CORBA::IT_ReferenceAddress& address, std::chrono::milliseconds bound) {
  return TcpConnects(address.host, address.port, bound, zpclient::ThreadStopped);
}

std::optional<BindingProbe> LookUpBinding(CNetworkSide& side, const NamingPath& path) {
  BindingProbe probe = side.Naming().ProbeBinding(path);
  if (zpclient::ThreadStopped())
    return std::nullopt;
  return probe;
}
