#include "NamingWalk.h"

#include <QByteArray>

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

int NamingWalkWindow() {
  static const int window = [] {
    const char* text = std::getenv("ZP_NSWINDOW");
    if (!text || !*text)
      return kDefaultNamingWindow;
    bool ok = false;
    const int value = QByteArray(text).trimmed().toInt(&ok);
    return ok && value >= 1 && value <= kMaxNamingWindow ? value : kDefaultNamingWindow;
  }();
  return window;
}

namespace {

using Clock = std::chrono::steady_clock;

class Walk {
public:
  Walk(CNamingBrowser& browser, CMessageSink& sink, Clock::time_point deadline, const std::function<bool()>& stop,
       const NamingListed& listed, const NamingListed& partial, int window)
      : m_browser(browser), m_sink(sink), m_deadline(deadline), m_stop(stop), m_listed(listed),
        m_partial(partial), m_window(window) {}

  NamingWalkResult Run(const NamingPath& start, int startDepth) {
    m_started = Clock::now();
    if (Stopped()) {
      m_result.complete = false;
      return m_result;
    }
    // Whatever the walk leaves in flight when it ends is given up with it.
    struct Session {
      CNamingBrowser& browser;
      ~Session() { browser.EndWalk(); }
    } session{m_browser};
    m_browser.BeginWalk(start, startDepth, m_window, m_deadline);
    m_result.rootListed = Context(start, startDepth);
    if (!m_result.complete && m_cutByDeadline) {
      const auto elapsed = std::chrono::duration<double>(Clock::now() - m_started).count();
      m_sink.AppendStatus(QStringLiteral("The naming walk stopped at its bound after %1 s: %2 contexts listed%3, "
                                         "%4 more found and not listed.")
                              .arg(static_cast<long long>(std::lround(elapsed)))
                              .arg(m_result.contexts)
                              .arg(m_listingCut ? QStringLiteral(" (the last of them in part)") : QString())
                              .arg(m_result.unlisted));
    }
    return m_result;
  }

private:
  bool Stopped() const { return m_stop && m_stop(); }

  // Whether to go on with another call; once cut, the walk stays cut.
  bool MayGoOn() {
    if (!m_result.complete)
      return false;
    if (Stopped()) {
      m_result.complete = false;
    } else if (Clock::now() >= m_deadline) {
      m_result.complete = false;
      m_cutByDeadline = true;
    }
    return m_result.complete;
  }

  // A context met before in this walk, or one too deep, is shown without its children.
  bool ShownEmpty(const NamingListing& listing, int depth) const {
    return depth >= kMaxNamingDepth || (!listing.identity.empty() && m_walked.count(listing.identity) != 0);
  }

  bool Context(const NamingPath& path, int depth) {
    std::function<void(const NamingListing&)> batch;
    if (m_partial) {
      batch = [&](const NamingListing& soFar) {
        if (!ShownEmpty(soFar, depth))
          m_partial(path, soFar);
      };
    }
    NamingListing listing = m_browser.ListWhile(path, m_sink, [this] { return MayGoOn(); }, batch);
    if (listing.outcome == NamingListing::Outcome::NotListed) {
      // Cut while it was being reached: found, and not listed.
      if (!MayGoOn() && m_cutByDeadline)
        ++m_result.unlisted;
      return false;
    }
    if (ShownEmpty(listing, depth)) {
      listing.contexts.clear();
      listing.servers.clear();
      listing.deadServers.clear();
      listing.outcome = NamingListing::Outcome::Complete;
    } else {
      if (!listing.identity.empty())
        m_walked.insert(listing.identity);
      if (listing.outcome == NamingListing::Outcome::Cut)
        m_listingCut = true;
    }

    ++m_result.contexts;
    m_result.servers += static_cast<int>(listing.servers.size());
    m_result.deadServers += static_cast<int>(listing.deadServers.size());
    if (m_listed)
      m_listed(path, listing);

    for (std::size_t i = 0; i < listing.contexts.size(); ++i) {
      if (!MayGoOn()) {
        m_result.unlisted += static_cast<int>(listing.contexts.size() - i);
        break;
      }
      NamingPath childPath = path;
      childPath.push_back(listing.contexts[i]);
      Context(childPath, depth + 1);
    }
    return true;
  }

  CNamingBrowser& m_browser;
  CMessageSink& m_sink;
  Clock::time_point m_deadline;
  const std::function<bool()>& m_stop;
  const NamingListed& m_listed;
  const NamingListed& m_partial;
  int m_window = 1;
  Clock::time_point m_started;
  bool m_cutByDeadline = false;
  bool m_listingCut = false;  // a context's listing was cut part way
  std::set<std::string> m_walked;  // identities of the contexts listed in this walk
  NamingWalkResult m_result;
};

}  // namespace

NamingWalkResult WalkNaming(CNamingBrowser& browser, CMessageSink& sink, std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& stop, const NamingListed& listed,
                            const NamingListed& partial, int window) {
  return WalkNamingFrom(browser, sink, {}, 0, deadline, stop, listed, partial, window);
}

NamingWalkResult WalkNamingFrom(CNamingBrowser& browser, CMessageSink& sink, const NamingPath& start,
                                int startDepth, std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& stop, const NamingListed& listed,
                                const NamingListed& partial, int window) {
  return Walk(browser, sink, deadline, stop, listed, partial, window).Run(start, startDepth);
}
