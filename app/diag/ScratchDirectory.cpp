/*
 * Turns the outcome of asking for the scratch directory into one error sentence chosen by its
 * cause, setting bare reasons in a shared frame.
 */
#include "ScratchDirectory.h"

#include "ExceptionText.h"

namespace {

// `why` is a clause with no full stop of its own, since the frame ends the sentence.
QString CouldNotBeRead(const QString& why) {
  return QStringLiteral("The server's scratch directory could not be read: %1.").arg(why);
}

}  // namespace

QString ScratchFailureText(const ScratchDirectory& outcome) {
  using Cause = ScratchDirectory::Cause;
  switch (outcome.cause) {
  case Cause::Found:
    return QString();
  case Cause::NotConnected:
    return CouldNotBeRead(QStringLiteral("the server is not connected"));
  case Cause::CommandRefused:
    return CouldNotBeRead(
        QStringLiteral("the server refused the command \"%1\" (error code %2)").arg(outcome.step).arg(outcome.code));
  case Cause::CommandFailed:
    // `detail` has to read on from the command as a predicate, such as "failed with error code 5".
    return CouldNotBeRead(QStringLiteral("the command \"%1\" %2").arg(outcome.step, outcome.detail));
  case Cause::CallFailed:
    // The call's own text says where it failed, as every failed call's line does.
    return outcome.detail;
  case Cause::NotListed:
    return CouldNotBeRead(QStringLiteral("the settings the server listed do not name it"));
  case Cause::Unsafe:
    return QStringLiteral("The server's scratch directory '%1' is not an absolute path that can be used safely.")
        .arg(PrintableText(outcome.directory));
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // of an unhandled cause.
  return CouldNotBeRead(QStringLiteral("for no known reason"));
}
