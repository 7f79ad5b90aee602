#pragma once

#include <QString>

// A count in words that agree with it: "1 server binding", "2 server bindings", "0 contexts".
// For our own lines; a text given with its count elsewhere keeps its words.
inline QString CountText(long long count, const QString& one, const QString& many) {
  return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? one : many);
}

// The words that agree with a count without following it: "does not answer" for one, "do not
// answer" for others.
inline QString CountVerb(long long count, const QString& one, const QString& many) { return count == 1 ? one : many; }
