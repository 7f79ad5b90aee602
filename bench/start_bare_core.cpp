// The anchor of the check program's start: a bare Qt Core program that, like the check
// program asked for --help, builds its usage text with QString and prints it.
#include <QString>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
  QStringList words;
  for (int i = 1; i < argc; ++i)
    words << QString::fromLocal8Bit(argv[i]);
  QString usage = QStringLiteral("usage: %1 [options] host\n").arg(QString::fromLocal8Bit(argv[0]));
  for (int i = 0; i < 40; ++i)
    usage += QStringLiteral("  --option-%1 <value>       what option %1 does, in a line of its own\n").arg(i);
  if (words.contains(QStringLiteral("--help"))) {
    const QByteArray bytes = usage.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
  }
  return 0;
}
