#pragma once

#include <QString>

// Where a settings file of the program lives, by its file name (setting.txt
// today, more files later), chosen the same way for each:
// 1. the per-user file, $XDG_CONFIG_HOME/Quillora/<name> (~/.config/Quillora/
//    by default), once it exists;
// 2. otherwise the file beside the executable, when a save there can work:
//    the file can be written, or, with no file yet, its folder (a build
//    folder, a portable copy);
// 3. otherwise the per-user file, created at the first save.
// An installed program (in /usr/bin) so ends up with the per-user file, and a
// program run from where it was built keeps its file beside it.
// A file the program writes for the user to read rather than to set it up
// (the log) follows the same rule with the per-user state folder instead,
// $XDG_STATE_HOME/Quillora (~/.local/state/Quillora/ by default).
namespace SettingsLocation {

enum class UserFolder { Config, State };

// The path of the file called fileName. Nothing is made here: a save makes
// the per-user folder when it is the one chosen.
QString filePath(const QString &fileName, UserFolder folder = UserFolder::Config);

// $XDG_CONFIG_HOME/Quillora or $XDG_STATE_HOME/Quillora; empty when the
// system names no such folder.
QString userFolder(UserFolder folder = UserFolder::Config);

} // namespace SettingsLocation
