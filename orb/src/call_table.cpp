// The client connection's table of calls awaiting replies (IT_CallTable, connection.h).
#include "connection.h"

namespace CORBA {

std::size_t IT_CallTable::slot_of(ULong id) const {
  if (index_.empty()) return kNone;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = home(id);; at = (at + 1) & mask) {
    const std::uint32_t to = index_[at];
    if (to == 0) return kNone;
    if (calls_[to - 1].id == id) return at;
  }
}

void IT_CallTable::grow() {
  const std::size_t size = index_.empty() ? 16 : index_.size() * 2;
  index_.assign(size, 0);
  shift_ = 64;
  for (std::size_t n = size; n > 1; n >>= 1) --shift_;
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    std::size_t at = home(calls_[i].id);
    while (index_[at] != 0) at = (at + 1) & mask;
    index_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

IT_CallTable::Call& IT_CallTable::add(ULong id) {
  if ((calls_.size() + 1) * 2 > index_.size()) grow();
  const std::size_t mask = index_.size() - 1;
  std::size_t at = home(id);
  while (index_[at] != 0) at = (at + 1) & mask;
  Call& call = calls_.emplace_back();
  call.id = id;
  index_[at] = static_cast<std::uint32_t>(calls_.size());
  return call;
}

void IT_CallTable::erase(ULong id) {
  std::size_t hole = slot_of(id);
  if (hole == kNone) return;
  const std::size_t place = index_[hole] - 1;
  // Close the hole in the index: each later entry of the run that may live nearer its
  // home moves back, so that every lookup still meets its entry before an empty slot.
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = (hole + 1) & mask; index_[at] != 0; at = (at + 1) & mask) {
    const std::size_t want = home(calls_[index_[at] - 1].id);
    // It stays when its home lies cyclically in (hole, at].
    const bool stays = hole <= at ? (hole < want && want <= at) : (hole < want || want <= at);
    if (stays) continue;
    index_[hole] = index_[at];
    hole = at;
  }
  index_[hole] = 0;
  // The last call fills the place in the array.
  const std::size_t last = calls_.size() - 1;
  if (place != last) {
    index_[slot_of(calls_[last].id)] = static_cast<std::uint32_t>(place + 1);
    calls_[place] = std::move(calls_[last]);
  }
  calls_.pop_back();
}

}  // namespace CORBA
