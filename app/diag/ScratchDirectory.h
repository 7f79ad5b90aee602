#pragma once

#include <QString>

// What asking the connected server for its scratch directory gave: the directory, or why
// there is none. The session that asked writes no error line of its own for it: each
// caller says ScratchFailureText where its failures go.
struct ScratchDirectory {
  enum class Cause {
    Found,           // `directory` is the server's scratch directory
    NotConnected,    // no command connection to ask through
    CommandRefused,  // the server answered `step` with the failure `code`
    CommandFailed,   // `step` was not sent, or got no answer: `detail` says which
    CallFailed,      // a remote call of `step` failed or was not made: `detail` is its text
    NotListed,       // the settings the server listed name no scratch directory
    Unsafe,          // the server named `directory`, a path that cannot be used safely
  };
  Cause cause = Cause::NotConnected;
  QString directory;
  QString step;
  QString detail;
  long code = 0;

  bool Found() const { return cause == Cause::Found; }
};

// The error line of a scratch directory that could not be had (empty for a found one).
QString ScratchFailureText(const ScratchDirectory& outcome);
