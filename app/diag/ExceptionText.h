#pragma once

#include <QString>
#include <QStringList>

// How a caught exception is reported in the error pane; `where` names the failing step,
// as in "ListOrbixServers()".
QString FormatExceptionText(const QString& where);
// `printed` is the broker's own printing of a system exception (its name and details).
QString FormatSystemExceptionText(const QString& where, const QString& printed);

// A text from outside (a server's answer, a settings value, what the user typed) as a
// pane may show it: control characters (C0, DEL, C1) and the characters that change the
// direction of what follows (embeddings, overrides, isolates and the direction marks)
// are each shown as "?", so such a text cannot clear, rearrange or reverse the pane.
QString PrintableText(const QString& text);

// A control character or a line or paragraph separator: what may end a line, or upset
// one, where a text is shown.
bool BreaksLine(QChar c);

// A text that may run over several lines (a failure and its detail, a system's text with
// its carriage returns) as one line of a dump, a report or a monitoring line: cut at every
// line break and control character, each piece trimmed, the empty ones left out, the rest
// joined by one blank. Blanks inside a piece stay as they are.
QString OneLineText(const QString& text);
// The same for lines already apart.
QString OneLineText(const QStringList& lines);

// What the user typed, echoed in a message: printable as above, and when longer than
// `maxChars` characters, its first `maxChars` followed by "… (N characters)", so that one
// long echo cannot push the rest of the message, or the lines before it, out of a pane.
QString EchoText(const QString& typed, qsizetype maxChars = 200);
