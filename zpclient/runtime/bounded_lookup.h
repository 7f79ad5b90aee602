// Name lookups that cannot hold the calling thread: a resolver that never answers is left
// behind after a bound, and an interrupt of the calling thread (CORBA::IT_Interrupt) ends
// the wait at once. The lookup itself runs on a thread of its own and may outlive the
// wait, so it owns everything it touches.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "CORBA.h"
#include "corba/interrupt.h"

namespace zpclient {

inline constexpr std::chrono::milliseconds kLookupBound{10000};

// The lookup's result, or nullopt when it did not finish within `bound` or the calling
// thread was interrupted. `lookup` must capture its inputs by value.
template <class T>
std::optional<T> BoundedLookup(std::function<T()> lookup, std::chrono::milliseconds bound = kLookupBound) {
  auto result = std::make_shared<std::optional<T>>();
  try {
    const bool finished = CORBA::IT_wait_detached(
        [lookup = std::move(lookup), result] { *result = lookup(); }, bound);
    if (!finished) return std::nullopt;
  } catch (const CORBA::SystemException&) {
    return std::nullopt;
  }
  return std::move(*result);
}

}  // namespace zpclient
