#pragma once

#include <QString>

// How a caught exception is reported in the error pane; `where` names the failing step,
// as in "ListOrbixServers()".
QString FormatExceptionText(const QString& where);
// `printed` is the broker's own printing of a system exception (its name and details).
QString FormatSystemExceptionText(const QString& where, const QString& printed);
