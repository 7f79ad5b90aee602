/*
 * Turns the words of a headless check's command line into a CheckOptions and writes the usage
 * text. The parser goes over the words once, splits a value attached to its option, and looks the
 * name up in the tables below. Broker words are put aside in pairs, and words that are no option
 * are collected as host candidates. Rules that join several options, such as the single host, are
 * checked after the loop, so the order of the words does not matter to them. The first fault ends
 * the parse with its text in `error`. CheckOptionNames reads the same tables, while the usage text
 * is written by hand.
 */
#include "CheckOptions.h"

#include "EnvironmentSettings.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Accepts a number above zero and up to `most`, with blanks around it trimmed. `value` is written
// only on success, so a caller's default survives a refused text.
bool PositiveNumber(const QString& text, double most, double& value) {
  double v = 0.0;
  // The upper bound itself passes: with `most` at 86400, 86400 is taken and 86400.5 is refused, as
  // is 0.
  if (!ParsePlainNumber(text.trimmed(), v) || v <= 0.0 || v > most)
    return false;
  value = v;
  return true;
}

// The options the brokers take; the brokers pass over any other word, so a misspelt one
// would silently leave, say, the naming service unset.
const char* const kBrokerOptions[] = {"-ORBInitRef", "-ORBDefaultInitRef", "-ORBListenEndpoint", "-ORBid"};

// Several spellings can share one value, so the parser's switch has one case per meaning.
// PasswordRefused is in the list so that those words get a message of their own instead of
// "unknown option".
enum class Option {
  Check,
  Help,
  Version,
  Verbose,
  Host,
  Server,
  Project,
  NoPing,
  NoNaming,
  Ftp,
  FtpUser,
  FtpPasswordFile,
  FtpDirectory,
  PasswordRefused,
  Deadline,
  Json,
  Prometheus,
};

struct OptionName {
  const char* name;
  Option option;
};

// Every spelling the parser takes, and so every one the usage and the manual page name.
const OptionName kOptions[] = {
    {"--check", Option::Check},
    {"-h", Option::Help},
    {"--help", Option::Help},
    {"-V", Option::Version},
    {"--version", Option::Version},
    {"-v", Option::Verbose},
    {"--verbose", Option::Verbose},
    {"-vv", Option::Verbose},
    {"-vvv", Option::Verbose},
    {"-H", Option::Host},
    {"--hostname", Option::Host},
    {"--server", Option::Server},
    {"--project", Option::Project},
    {"--no-ping", Option::NoPing},
    {"--no-naming", Option::NoNaming},
    {"--ftp", Option::Ftp},
    {"--ftp-user", Option::FtpUser},
    {"--ftp-password-file", Option::FtpPasswordFile},
    {"--ftp-dir", Option::FtpDirectory},
    {"--ftp-password", Option::PasswordRefused},
    {"--password", Option::PasswordRefused},
    {"-t", Option::Deadline},
    {"--timeout", Option::Deadline},
    {"--deadline", Option::Deadline},
    {"--json", Option::Json},
    {"--prometheus", Option::Prometheus},
};

// One row per threshold word. The member pointer picks the figure and `critical` picks which of
// its two ranges is set, so a single branch of the parser serves the whole table.
struct ThresholdOption {
  const char* name;
  Thresholds CheckThresholds::*figure;
  bool critical;
};

const ThresholdOption kThresholdOptions[] = {
    {"--warn-rtt", &CheckThresholds::echo, false},          {"--crit-rtt", &CheckThresholds::echo, true},
    {"--warn-walk", &CheckThresholds::walk, false},         {"--crit-walk", &CheckThresholds::walk, true},
    {"--warn-dead", &CheckThresholds::dead, false},         {"--crit-dead", &CheckThresholds::dead, true},
    {"--warn-connect", &CheckThresholds::connect, false},   {"--crit-connect", &CheckThresholds::connect, true},
    {"--warn-ftp-send", &CheckThresholds::ftpSend, false},  {"--crit-ftp-send", &CheckThresholds::ftpSend, true},
    {"--warn-ftp-read", &CheckThresholds::ftpRead, false},  {"--crit-ftp-read", &CheckThresholds::ftpRead, true},
};

}  // namespace

// The index moves past a value as soon as it is taken, so what the loop sees next is always a new
// option or a bare word. On failure `options` may be partly filled.
bool ParseCheckOptions(const QStringList& words, CheckOptions& options, QString& error) {
  // Starts from the defaults, so nothing from an earlier use of the caller's object stays behind.
  options = CheckOptions{};
  QStringList positional;
  // Kept apart from the bare words until the loop ends, so that -H may stand before or after a
  // host given as a word.
  QString hostOption;
  // The first --warn-dead or --crit-dead replaces the default rule for dead bindings.
  bool deadGiven = false;
  for (qsizetype i = 0; i < words.size(); ++i) {
    const QString& word = words[i];
    // "--name=value" reads as "--name value", "-t5" as "-t 5".
    QString name = word;
    // Tells "no value attached" from "an empty value attached": "--server=" gives an empty text,
    // while "--server" goes on to take the next word.
    std::optional<QString> inlineValue;
    if (word.startsWith(QStringLiteral("--")) && word.contains(QLatin1Char('='))) {
      name = word.section(QLatin1Char('='), 0, 0);
      // Everything after the first '=' belongs to the value, so "--ftp-dir=a=b" gives "a=b".
      inlineValue = word.section(QLatin1Char('='), 1);
    } else if (word.size() > 2 && (word.startsWith(QStringLiteral("-t")) || word.startsWith(QStringLiteral("-H")))) {
      // Only -t and -H take a value glued to them; "-Hweb1" reads as -H with "web1". The -vv and
      // -vvv spellings stay whole and are found in the table.
      name = word.left(2);
      inlineValue = word.mid(2);
    }
    // Hands over the attached value, or else the next word, and then moves the index. Only a next
    // word that begins with "--" is refused, so a value with a single '-' in front is passed on.
    // The attached form takes any text, even one beginning with "--".
    auto value = [&](QString& out) {
      if (inlineValue) {
        out = *inlineValue;
        return true;
      }
      // An option word in its place means the value was left out (an empty shell
      // variable, say), not that the option is the value.
      if (i + 1 >= words.size() || words[i + 1].startsWith(QStringLiteral("--"))) {
        error = QStringLiteral("%1 needs a value").arg(name);
        return false;
      }
      // Stepping the loop's own index here keeps the value from being read again as a host.
      out = words[++i];
      return true;
    };
    // For options without a value: "--json=yes" is an error instead of being read as "--json".
    auto flag = [&] {
      if (inlineValue) {
        error = QStringLiteral("%1 takes no value").arg(name);
        return false;
      }
      return true;
    };
    // Joins the two checks, that a value is there and that it is in range. `out` is left alone
    // when either fails.
    auto number = [&](double most, double& out) {
      QString text;
      if (!value(text))
        return false;
      if (!PositiveNumber(text, most, out)) {
        error = QStringLiteral("%1 needs a positive number up to %2, written with a point and no exponent, "
                               "not '%3'")
                    .arg(name)
                    .arg(most)
                    .arg(text);
        return false;
      }
      return true;
    };
    // Both tables are searched with `name`, not `word`, so "--warn-rtt=10" finds its row. The
    // branches below then decide which result is used.
    const auto threshold = std::find_if(std::begin(kThresholdOptions), std::end(kThresholdOptions),
                                        [&](const ThresholdOption& o) { return name == QLatin1String(o.name); });

    const auto known = std::find_if(std::begin(kOptions), std::end(kOptions),
                                    [&](const OptionName& o) { return name == QLatin1String(o.name); });

    // Broker options are compared as whole words, because they are handed on unchanged: "-ORBid=x"
    // is not split and counts as unknown.
    if (word.startsWith(QStringLiteral("-ORB"))) {
      if (std::none_of(std::begin(kBrokerOptions), std::end(kBrokerOptions), [&](const char* o) { return word == QLatin1String(o); })) {
        error = QStringLiteral("unknown broker option %1; the brokers take -ORBInitRef, -ORBDefaultInitRef, "
                               "-ORBListenEndpoint and -ORBid")
                    .arg(word);
        return false;
      }
      // The broker's options come in pairs; the broker itself judges their values.
      if (i + 1 >= words.size()) {
        error = QStringLiteral("%1 needs a value").arg(word);
        return false;
      }
      // The word after a broker option is taken whatever it begins with, unlike in `value`, which
      // refuses a "--" word.
      options.brokerOptions << word << words[++i];
    } else if (known != std::end(kOptions)) {
      switch (known->option) {
      case Option::Check:
        // The window's spelling, "varnexdiag --check HOST", arrives here unchanged.
        if (!flag())
          return false;
        break;
      case Option::Help:
        // The loop goes on after help or version, so a wrong word later in the line is still
        // reported.
        options.help = true;
        break;
      case Option::Version:
        options.version = true;
        break;
      case Option::Verbose:
        if (!flag())
          return false;
        options.verbose = true;
        break;
      case Option::Host: {
        QString host;
        if (!value(host))
          return false;
        // Naming the same host twice is allowed, so "-H web1 --hostname web1" passes and "-H web1
        // -H web2" does not. Both sides are compared trimmed.
        if (!hostOption.isEmpty() && hostOption != host.trimmed()) {
          error = QStringLiteral("%1 given twice: '%2' and '%3'").arg(name, hostOption, host);
          return false;
        }
        hostOption = host.trimmed();
        // An empty hostOption stands for "no -H seen", so a blank value must be refused here or it
        // would go unnoticed.
        if (hostOption.isEmpty()) {
          error = QStringLiteral("%1 needs a host name").arg(name);
          return false;
        }
        break;
      }
      case Option::Server:
        // A repeated --server overwrites the earlier one. An empty value leaves the field as if
        // the option had not been given, and the checks after the loop treat it that way.
        if (!value(options.server))
          return false;
        break;
      case Option::Project:
        if (!value(options.project))
          return false;
        break;
      case Option::NoPing:
        if (!flag())
          return false;
        options.ping = false;
        break;
      case Option::NoNaming:
        if (!flag())
          return false;
        options.naming = false;
        break;
      case Option::Ftp:
        if (!flag())
          return false;
        options.ftp = true;
        break;
      case Option::FtpUser:
        if (!value(options.ftpUser))
          return false;
        break;
      case Option::FtpPasswordFile:
        if (!value(options.ftpPasswordFile))
          return false;
        break;
      case Option::FtpDirectory:
        if (!value(options.ftpDirectory))
          return false;
        break;
      case Option::PasswordRefused:
        // The refusal comes before any value is read, and the message carries `name` without an
        // attached value, so the password is not repeated in the output.
        error = QStringLiteral("%1: a password is never taken from the command line; use the secret store, "
                               "VARNEXDIAG_FTP_PASSWORD or --ftp-password-file")
                    .arg(name);
        return false;
      case Option::Deadline:
        if (!number(kMaxDeadlineSeconds, options.deadlineSeconds))
          return false;
        break;
      case Option::Json:
        if (!flag())
          return false;
        options.json = true;
        break;
      case Option::Prometheus:
        if (!value(options.prometheusFile))
          return false;
        // An empty file name is also what a line without the option leaves, so it is refused
        // instead of passing as "no file wanted".
        if (options.prometheusFile.isEmpty()) {
          error = QStringLiteral("--prometheus needs a file name");
          return false;
        }
        break;
      }
    } else if (threshold != std::end(kThresholdOptions)) {
      QString text;
      if (!value(text))
        return false;
      QString why;
      const std::optional<Range> range = ParseRange(text, why);
      if (!range) {
        error = QStringLiteral("%1: %2").arg(name, why);
        return false;
      }
      // A reference into `options.thresholds`, so the assignments below change the result itself.
      Thresholds& figure = options.thresholds.*(threshold->figure);
      // Only the first of the two words clears the figure. With "--warn-dead 5 --crit-dead 10" the
      // warning clears the default and sets 5, and the critical range is then added beside it;
      // clearing again would lose the 5.
      if (threshold->figure == &CheckThresholds::dead && !deadGiven) {
        figure = Thresholds{};
        deadGiven = true;
      }
      (threshold->critical ? figure.critical : figure.warning) = *range;
    } else if (word == QStringLiteral("--")) {
      // After "--" all remaining words are host candidates, even those beginning with '-'. The
      // break leaves the loop, since the rest has been taken in one go.
      positional << words.mid(i + 1);
      break;
    } else if (word.startsWith(QLatin1Char('-')) && word.size() > 1) {
      // A lone "-" does not come here; it is collected as a bare word.
      error = QStringLiteral("unknown option %1").arg(word);
      return false;
    } else {
      positional << word;
    }
  }
  // Help and version need no host, so they return before the checks on the whole line, with
  // `options.host` still empty.
  if (options.help || options.version)
    return true;
  if (!hostOption.isEmpty()) {
    // The same host given by -H and as the last word counts once: "-H web1 web1" is accepted.
    if (positional.size() == 1 && positional.first().trimmed() == hostOption)
      positional.clear();
    if (!positional.isEmpty()) {
      error = QStringLiteral("one host only: -H '%1' and '%2'").arg(hostOption, positional.join(QLatin1Char(' ')));
      return false;
    }
    // From here on a host from -H passes through the same check as a bare word.
    positional << hostOption;
  }
  if (positional.size() != 1 || positional.first().trimmed().isEmpty()) {
    error = positional.isEmpty() ? QStringLiteral("no host given") : QStringLiteral("one host only, not '%1'").arg(positional.join(QLatin1Char(' ')));
    return false;
  }
  options.host = positional.first().trimmed();
  // Judged only now, because --server may come after --project in the line.
  if (!options.project.isEmpty() && options.server.isEmpty()) {
    error = QStringLiteral("--project needs --server");
    return false;
  }
  // The other FTP options would have no effect without --ftp, so the line is refused rather than
  // run without the transfer the user seems to expect.
  if (!options.ftp && (!options.ftpUser.isEmpty() || !options.ftpPasswordFile.isEmpty() || !options.ftpDirectory.isEmpty())) {
    error = QStringLiteral("--ftp-user, --ftp-password-file and --ftp-dir need --ftp");
    return false;
  }
  return true;
}

// Follows the order of the tables. The password words are left out because the parser knows them
// only to refuse them.
QStringList CheckOptionNames() {
  QStringList names;
  for (const OptionName& o : kOptions)
    if (o.option != Option::PasswordRefused)
      names << QString::fromLatin1(o.name);
  for (const ThresholdOption& o : kThresholdOptions)
    names << QString::fromLatin1(o.name);
  for (const char* o : kBrokerOptions)
    names << QString::fromLatin1(o);
  return names;
}

// The adjacent literals form one text whose only placeholder is the program's name. arg() is
// applied before the environment part is appended, so a '%' in that part is not touched. An option
// added to the tables needs its line here as well.
QString CheckUsage(const QString& program) {
  return QStringLiteral(
             "Usage: %1 [broker options] [options] HOST\n"
             "Checks a Varnex site once, without a window, and exits with 0 (all OK), 1 (a warning),\n"
             "2 (a failure) or 3 (the check could not run).\n"
             "\n"
             "Broker options, as the window takes them:\n"
             "  -ORBInitRef NameService=URL   the naming service (corbaloc, corbaname or IOR)\n"
             "  -ORBDefaultInitRef URL\n"
             "  -ORBListenEndpoint HOST:PORT  where the server's events are received\n"
             "  -ORBid ID                     taken and passed over: the program names its broker\n"
             "\n"
             "Options:\n"
             "  -H, --hostname HOST    the host, instead of the last word\n"
             "  --server NAME          connect to the server NAME of HOST, list its projects, disconnect\n"
             "  --project NAME         with --server: list the project's model files and libraries\n"
             "  --ftp                  the FTP round trip (into the server's scratch directory with\n"
             "                         --server, else into --ftp-dir or the login directory)\n"
             "  --ftp-user USER        FTP user (anonymous without it); the password comes from\n"
             "                         --ftp-password-file FILE, VARNEXDIAG_FTP_PASSWORD or the\n"
             "                         secret store, never from the command line\n"
             "  --ftp-dir DIR          where the FTP test file goes when no server is checked\n"
             "  --no-ping              no ICMP echo (the name is still resolved)\n"
             "  --no-naming            no walk of the naming service\n"
             "  -t, --timeout S        the whole run's bound, 30 by default (also --deadline S)\n"
             "  -v, --verbose          every line; without it the text stops at about 4 KiB (also\n"
             "                         -vv and -vvv)\n"
             "  --json                 one JSON document instead of lines (always every line)\n"
             "  --prometheus FILE      also write the figures and statuses for a Prometheus\n"
             "                         textfile collector (written whole, then renamed into place)\n"
             "  -h, --help             this text\n"
             "  -V, --version          the program's version\n"
             "  --check                taken and passed over: the window's 'varnexdiag --check'\n"
             "\n"
             "Thresholds, each a range: 10 (alert above 10 or below 0), 10: (below 10),\n"
             "~:10 (above 10), 10:20 (outside 10..20), @10:20 (inside 10..20):\n"
             "  --warn-rtt R, --crit-rtt R            echo time, ms\n"
             "  --warn-walk R, --crit-walk R          naming walk time, ms\n"
             "  --warn-dead R, --crit-dead R          bindings that do not answer (without either:\n"
             "                                        CRITICAL for any)\n"
             "  --warn-connect R, --crit-connect R    server connect time, ms\n"
             "  --warn-ftp-send R, --crit-ftp-send R  FTP send rate, KB/s (say 100: for at least 100)\n"
             "  --warn-ftp-read R, --crit-ftp-read R  FTP read rate, KB/s\n"
             "Numbers are written with a point and no exponent (0.5, not 0,5 or 5e-1).\n"
             "\n")
             .arg(program) +
         QString::fromStdString(EnvironmentUsage(kInCheck));
}
