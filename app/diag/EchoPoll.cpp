/*
 * Runs a single ping through the side's pinger and returns whether it answered, its time and its
 * address.
 */
#include "EchoPoll.h"

#include "IcmpPing.h"
#include "MessageSink.h"
#include "NetworkSide.h"

EchoPollResult PollEcho(CNetworkSide& side, const QString& host, bool quiet) {
  CQuietSink sink(side.Panes(), quiet);
  EchoPollResult result;
  result.answered = side.Pinger().PingHost(host, result.seconds, result.address, sink);
  return result;
}
