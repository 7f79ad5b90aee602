#pragma once

#include "CheckReport.h"

#include <QByteArray>
#include <QString>

// The run in the Prometheus text format, for a textfile collector: one gauge per figure
// (in base units: seconds, bytes a second) and one per check's status, each labelled with
// the host and the check's target, and the run's own status, length and time.
// `unixSeconds` is when the run ended.
//
// Every dead binding counts in one series, check="binding" with the naming walk's start
// as its target: a series per binding would let a sick site grow the server's index
// without bound. Their number is varnexdiag_naming_dead_bindings; the lines name them.
QByteArray PrometheusText(const RunReport& report, qint64 unixSeconds);

// A label value in the text format: backslash, double quote and line feed escaped.
QString PrometheusLabelValue(const QString& value);

// Writes `bytes` to `path` so that a reader finds the old file or the whole new one, never
// a part: into a new file beside it (hidden, with a name no collector reads), flushed to
// disk, then renamed over it. Whatever fails, nothing of the new file is left behind and
// the old one stays as it was. The new file is made 0666 less the umask, as any new file.
bool WriteFileAtomically(const QString& path, const QByteArray& bytes, QString& error);
