#include "ExceptionText.h"

QString FormatExceptionText(const QString& where) {
  return QStringLiteral("Exception error in %1.").arg(where);
}

QString FormatSystemExceptionText(const QString& where, const QString& printed) {
  QString text = QStringLiteral("Exception error in %1.\n%2").arg(where, printed);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return text.trimmed();
}
