#pragma once

// A program that a test runs beside itself: a stand-in server, a naming service, an FTP
// server, a tool, the check program, the test program itself in another role.
//
// Started with posix_spawn, not QProcess: Qt 6.4 starts a child by a vfork-like clone that
// runs on the parent's memory, and ThreadSanitizer's runtime, which sees that clone, aborts
// on it. glibc's posix_spawn runs only glibc in the child until the exec, so the sanitizers
// have nothing to follow, and no copy of a large test process is made either.
//
// Whatever a test's outcome, the program is not left behind: the destructor kills and
// reaps it. Output meant for the test goes to pipes that are read without blocking
// whenever the test looks (ReadOutput, ReadErrors, and while waiting for the exit).

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace apptest {

// Where one of a child program's standard streams goes.
enum class ChildChannel {
  Inherit,  // the test's own
  Null,     // /dev/null
  Pipe,     // to (or from) the test: Write, ReadOutput, ReadErrors
  File,     // the file of ChildSetup::file, truncated (output only)
  Append,   // the file of ChildSetup::file, appended to (output only)
  Output,   // wherever the output goes (errors only)
};

struct ChildSetup {
  ChildChannel input = ChildChannel::Null;
  ChildChannel output = ChildChannel::Inherit;
  ChildChannel errors = ChildChannel::Inherit;
  QString file;
  // A session (and process group) of its own: a test may stop such a program (SIGSTOP),
  // and a stopped process in the test's own process group would be woken and hung up on
  // when that group is orphaned; and its whole group can be killed.
  bool newSession = false;
  QStringList set;    // NAME=VALUE, over what the test's environment has
  QStringList unset;  // names left out of it
};

class ChildProgram {
public:
  using Channel = ChildChannel;
  using Setup = ChildSetup;

  ChildProgram() = default;
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram() {
    Kill();
    CloseAll();
  }

  // Starts `program` (looked up in PATH when it names no directory); false, with Error()
  // saying why, when it could not be started.
  bool Start(const QString& program, const QStringList& arguments, const Setup& setup = Setup()) {
    Kill();
    CloseAll();
    m_output.clear();
    m_errors.clear();
    m_status = -1;
    m_reaped = false;
    m_pid = 0;

    std::vector<QByteArray> words{program.toLocal8Bit()};
    for (const QString& a : arguments)
      words.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);

    std::vector<std::string> env = Environment(setup);
    std::vector<char*> envp;
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    // The test's ends are close-on-exec; the program's ends are duplicated onto its
    // standard streams and closed in the test after the start.
    int input[2] = {-1, -1}, output[2] = {-1, -1}, errors[2] = {-1, -1};
    auto closeAll = [&] {
      for (int fd : {input[0], input[1], output[0], output[1], errors[0], errors[1]})
        if (fd >= 0)
          ::close(fd);
    };
    // A socket, not a pipe, for the input: a write after the program ended fails with
    // EPIPE instead of raising SIGPIPE in the test.
    if ((setup.input == Channel::Pipe && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) ||
        (setup.output == Channel::Pipe && ::pipe2(output, O_CLOEXEC) != 0) ||
        (setup.errors == Channel::Pipe && ::pipe2(errors, O_CLOEXEC) != 0)) {
      Failed("pipe");
      closeAll();
      return false;
    }
    const QByteArray file = setup.file.toLocal8Bit();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (setup.input) {
      case Channel::Pipe:
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        break;
      case Channel::Null:
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        break;
      default:
        break;
    }
    switch (setup.output) {
      case Channel::Pipe:
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        break;
      case Channel::Null:
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        break;
      case Channel::File:
      case Channel::Append:
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, file.constData(),
                                         O_WRONLY | O_CREAT | (setup.output == Channel::File ? O_TRUNC : O_APPEND),
                                         0600);
        break;
      default:
        break;
    }
    switch (setup.errors) {
      case Channel::Pipe:
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
        break;
      case Channel::Null:
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        break;
      case Channel::Output:
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        break;
      default:
        break;
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // No signal mask of the starting thread, and SIGPIPE as a program expects it, whatever
    // the test's broker did with it.
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (setup.newSession)
      flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int fd : {input[0], output[1], errors[1]})
      if (fd >= 0)
        ::close(fd);
    m_input = input[1];
    m_outputPipe = output[0];
    m_errorsPipe = errors[0];
    for (int fd : {m_outputPipe, m_errorsPipe})
      if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (spawned != 0) {
      errno = spawned;
      CloseAll();
      return Failed(program.toLocal8Bit().constData());
    }
    m_pid = pid;
    return true;
  }

  pid_t Pid() const { return m_pid; }
  const QString& Error() const { return m_error; }

  // Whether it still runs (a program stopped by a signal runs); reaps it when it ended.
  bool Running() {
    if (m_pid <= 0 || m_reaped)
      return false;
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid || (done < 0 && errno == ECHILD)) {
      m_reaped = true;
      m_status = done == m_pid ? status : -1;
      return false;
    }
    return true;
  }
  // Waits up to `ms` for its end, reading its pipes meanwhile; whether it ended.
  bool WaitForExit(int ms) {
    QElapsedTimer waited;
    waited.start();
    while (Running()) {
      Drain();
      if (waited.elapsed() >= ms)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Drain();
    return true;
  }
  // After its end: whether it exited (rather than died of a signal), and its status.
  bool ExitedNormally() const { return m_reaped && m_status >= 0 && WIFEXITED(m_status); }
  int ExitCode() const { return ExitedNormally() ? WEXITSTATUS(m_status) : -1; }

  bool Signal(int signal) { return Running() && ::kill(m_pid, signal) == 0; }
  // Stops it (SIGSTOP) and waits until every thread of it has stopped: a stop signal is
  // taken by one thread, and until that thread runs (on a loaded machine, a while) the
  // others serve on. False when it is not stopped within `ms`.
  bool Stop(int ms) {
    if (!Signal(SIGSTOP))
      return false;
    QElapsedTimer waited;
    waited.start();
    while (!AllThreadsStopped()) {
      if (waited.elapsed() > ms)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool AllThreadsStopped() const {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(m_pid);
    const QStringList ids = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (ids.isEmpty())
      return false;
    for (const QString& id : ids) {
      QFile in(tasks + QLatin1Char('/') + id + QStringLiteral("/stat"));
      if (!in.open(QIODevice::ReadOnly))
        continue;  // a thread that has just ended
      const QByteArray text = in.readAll();
      const qsizetype close = text.lastIndexOf(')');
      if (close < 0 || close + 2 >= text.size() || (text[close + 2] != 'T' && text[close + 2] != 't'))
        return false;
    }
    return true;
  }
  // Ends it at once and reaps it.
  void Kill() {
    if (!Running())
      return;
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGKILL);
    WaitForExit(5000);
  }
  // Asks it to end (SIGTERM, continued first if stopped), then kills it if it has not
  // within `ms`.
  void Terminate(int ms = 5000) {
    if (!Running())
      return;
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGTERM);
    if (!WaitForExit(ms))
      Kill();
  }

  // What it wrote since the last call (its output or error pipe).
  QByteArray ReadOutput() {
    Drain();
    return std::exchange(m_output, QByteArray());
  }
  QByteArray ReadErrors() {
    Drain();
    return std::exchange(m_errors, QByteArray());
  }
  // Writes to its input pipe; false when it is closed.
  bool Write(const QByteArray& data) {
    qsizetype at = 0;
    while (m_input >= 0 && at < data.size()) {
      const ssize_t n = ::send(m_input, data.constData() + at, static_cast<size_t>(data.size() - at), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      at += n;
    }
    return m_input >= 0;
  }

private:
  static std::vector<std::string> Environment(const Setup& setup) {
    auto named = [](const std::string& entry, const QStringList& names, const QStringList& pairs) {
      const std::string name = entry.substr(0, entry.find('='));
      for (const QString& n : names)
        if (n.toStdString() == name)
          return true;
      for (const QString& p : pairs)
        if (p.section(QLatin1Char('='), 0, 0).toStdString() == name)
          return true;
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
      if (!named(*e, setup.unset, setup.set))
        env.emplace_back(*e);
    for (const QString& p : setup.set)
      env.push_back(p.toLocal8Bit().toStdString());
    return env;
  }
  void Drain() {
    ReadInto(m_outputPipe, m_output);
    ReadInto(m_errorsPipe, m_errors);
  }
  static void ReadInto(int& fd, QByteArray& into) {
    char buffer[65536];
    while (fd >= 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fd);
          fd = -1;
        }
        return;
      }
    }
  }
  bool Failed(const char* what) {
    m_error = QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(what), QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  void CloseAll() {
    for (int* fd : {&m_input, &m_outputPipe, &m_errorsPipe}) {
      if (*fd >= 0)
        ::close(*fd);
      *fd = -1;
    }
  }

  pid_t m_pid = 0;
  bool m_reaped = false;
  int m_status = -1;
  int m_input = -1;
  int m_outputPipe = -1;
  int m_errorsPipe = -1;
  QByteArray m_output;
  QByteArray m_errors;
  QString m_error;
};

}  // namespace apptest
