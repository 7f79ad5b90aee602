// Name lookups that cannot hold the calling thread: a resolver that never answers is left
// behind after a bound, and an interrupt of the calling thread (CORBA::IT_Interrupt) ends
// the wait at once. The lookup itself runs on a thread of its own and may outlive the
// wait, so it owns everything it touches. Lookups of one name share one thread while it
// runs, so that names whose resolver never answers, asked again and again, cannot take
// the broker's room for works run apart (CORBA::IT_MAX_DETACHED_WORKS) from other names.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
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

// As above, for a lookup whose result depends on `key` alone (a name or an address, with
// what is asked of it: "to-name:10.1.2.3"): while one of the key runs, the others wait for
// it and are given its result.
template <class T>
std::optional<T> BoundedLookup(const std::string& key, std::function<T()> lookup,
                               std::chrono::milliseconds bound = kLookupBound) {
  std::shared_ptr<const void> result;
  try {
    // The type is part of the key, so that lookups giving different things never meet.
    const bool finished = CORBA::IT_wait_shared(
        std::string(typeid(T).name()) + "\n" + key,
        [lookup = std::move(lookup)]() -> std::shared_ptr<const void> { return std::make_shared<const T>(lookup()); },
        bound, result);
    if (!finished || !result) return std::nullopt;
  } catch (const CORBA::SystemException&) {
    return std::nullopt;
  }
  return *std::static_pointer_cast<const T>(result);
}

// The first IPv4 address of `name` as text, looked up as the broker looks names up for its
// connects (and shared with them); nullopt when it has none or the lookup did not end
// within `bound` or the thread was interrupted.
inline std::optional<std::string> DottedAddress(const std::string& name,
                                                std::chrono::milliseconds bound = kLookupBound) {
  std::optional<std::vector<std::string>> found;
  try {
    found = CORBA::IT_host_addresses(name, bound);
  } catch (const CORBA::SystemException&) {
    return std::nullopt;
  }
  if (found)
    for (const std::string& a : *found)
      if (a.find(':') == std::string::npos) return a;
  return std::nullopt;
}

}  // namespace zpclient
