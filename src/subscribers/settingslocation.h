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
namespace SettingsLocation {

// The path of the file called fileName. Nothing is made here: a save makes
// the per-user folder when it is the one chosen.
QString filePath(const QString &fileName);

// $XDG_CONFIG_HOME/Quillora; empty when the system names no config folder.
QString userFolder();

} // namespace SettingsLocation
