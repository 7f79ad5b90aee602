#pragma once

#include "ServerModels.h"

#include <chrono>
#include <memory>

// Lets go of item listings on a thread of its own. The last reference to a large listing
// frees every string of every row, about 20 ms per 200,000 rows: on the GUI thread, a
// block. Handed here, the owner only moves the listing into a queue.
//
// A listing handed over is a plain value moved out of the owner's hands. Copies the owner
// may keep (a list still showing the rows, a listing being measured) share the rows'
// data, whose reference counts are atomic and which nobody changes while it is shared:
// whichever copy goes last frees the rows, on its own thread, and nothing else is touched
// here.
class CListingReleaser {
public:
  // The thread starts with the first listing handed over.
  CListingReleaser() = default;
  // Finish, bounded by kFinishBound.
  ~CListingReleaser();
  CListingReleaser(const CListingReleaser&) = delete;
  CListingReleaser& operator=(const CListingReleaser&) = delete;

  static constexpr std::chrono::milliseconds kFinishBound{1000};

  // Owner's thread: queues `listing` to be let go of. After Finish, or when the thread
  // cannot be started, it is let go of at once, here.
  void Release(ItemListing&& listing);
  // Any thread: whether a listing waits or is being let go of.
  bool Busy() const;
  // Owner's thread: lets go of what waits and ends the thread, waiting up to `bound` for
  // it. False when it did not end in time: it is left to finish on its own (it holds
  // nothing but its queue), and the process should not wait for it (LeftBehind.h).
  bool Finish(std::chrono::milliseconds bound);

private:
  struct State;
  std::shared_ptr<State> m_state;
  bool m_finished = false;
};
