// The client connection's table of calls awaiting replies (IT_CallTable, connection.h).
#include "connection.h"

namespace CORBA {

IT_CallTable::Call& IT_CallTable::add(ULong id) {
  Call& call = calls_.emplace_back();
  call.id = id;
  try {
    index_.insert_or_assign(id, static_cast<std::uint32_t>(calls_.size() - 1));
  } catch (...) {
    calls_.pop_back();
    throw;
  }
  return call;
}

void IT_CallTable::erase(ULong id) {
  std::uint32_t place = 0;
  if (!index_.take(id, place)) return;
  // The last call fills the place in the array.
  const std::size_t last = calls_.size() - 1;
  if (place != last) {
    *index_.find(calls_[last].id) = place;
    calls_[place] = std::move(calls_[last]);
  }
  calls_.pop_back();
}

}  // namespace CORBA
