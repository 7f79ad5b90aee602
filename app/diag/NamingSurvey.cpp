#include "NamingSurvey.h"

#include "KeptLines.h"

NamingSurvey SurveyNaming(CNamingBrowser& browser, const NamingSink& sink, const NamingSurveyRequest& request) {
  using Clock = std::chrono::steady_clock;
  NamingSurvey survey;
  const auto began = Clock::now();
  const std::function<bool()>& stop = request.stop;
  survey.walk = WalkNamingFrom(
      browser, sink, request.start, static_cast<int>(request.start.size()), request.deadline, stop,
      [&](const NamingPath& path, const NamingListing& listing) {
        survey.varnex.Listed(path, listing);
        if (path == request.start)
          survey.start = listing;
        if (request.listed)
          request.listed(path, listing);
      },
      request.partial);
  survey.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // Only a start that was not found may be missing; a service that failed is not asked
  // again.
  const bool mayBeMissing = !survey.walk.rootFailure || *survey.walk.rootFailure == NamingFailureKind::NotFound;
  if (survey.walk.rootListed || request.start.empty() || !mayBeMissing)
    return survey;
  // What these listings say is not the walk's to say: they only decide the part.
  CKeptLines quiet;
  const auto goOn = [&] { return !(stop && stop()) && Clock::now() < request.deadline; };
  NamingPath path;
  for (const NameComponent& component : CVarnexContext::Path()) {
    if (path == request.start || !goOn())
      break;
    const NamingListing listing = browser.ListWhile(path, quiet, goOn);
    survey.varnex.Listed(path, listing);
    if (!survey.varnex.Missing().isEmpty() || listing.outcome != NamingListing::Outcome::Complete)
      break;
    path.push_back(component);
  }
  return survey;
}
