#pragma once

#include <QString>

#include <optional>

// The command strings the utility sends to a Varnex server and the reading of what the
// server prints back into its list region. Nothing here talks to the server, so every
// rule can be checked on its own.
namespace CommandText {

// Whether a text that came from the server (a project, model-file or path name) may be
// put into a command string. A ";" would end the command and start another, a "$" is the
// server's command-line escape, and a control character could break the line: such a
// text is refused rather than sent.
bool IsSafeArgument(const QString& text);

// "/ F O N PK <project>; FM; FT N NN N VC1 PR VC2 FIL; #DUMP; $$": prints the project's
// model files into the list region.
QString ListingCommand(const QString& project);
// "$$$$; / F O N; PK <project>; FIL <path>; OKAY": makes the model file at path active.
QString ActivationCommand(const QString& project, const QString& path);

// A listing line reads: model-file name, " MODEL FILE ", project name, file name. Finds
// the model-file name and the file name in a line of the given project. The project must
// be the whole word after the separator, so that project "A" does not take the lines of
// project "AB".
struct ListingEntry {
  QString modelFile;
  QString fileName;
};
std::optional<ListingEntry> ParseListingLine(const QString& line, const QString& project);

// The file path in a listing line of this model file of this project: the line must name
// exactly that model file and that project (so "Engine" does not take "XEngine"'s line).
std::optional<QString> ModelFilePathFromLine(const QString& line, const QString& modelFile,
                                             const QString& project);

// The value that a settings line holds after its first " -> " (or a leading "-> "), trimmed.
std::optional<QString> SettingValue(const QString& line);

// Whether a scratch directory from the server may be used for the FTP test: an absolute
// path ("/..." or a drive "X:\..." or "X:/..."), with no ".." component and no control
// character.
bool IsSafeScratchDirectory(const QString& directory);

// The remote path of the FTP test file in the scratch directory. A directory without a
// trailing separator gets one, so the file lands inside the directory, not beside it.
QString TestFilePath(const QString& scratchDirectory);

}  // namespace CommandText
