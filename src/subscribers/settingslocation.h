#pragma once

#include <QString>

// Where a settings file of the program lives, by its file name (setting.txt
// today, more files later), chosen the same way for each:
// 1. the per-user file, $XDG_CONFIG_HOME/Quillora/<name> (~/.config/Quillora/
//    by default), once it exists;
// 2. otherwise the file beside the executable, when a save there can work:
//    its folder can be written, and the file too if there is one (a build
//    folder, a portable copy);
// 3. otherwise the per-user file, created at the first save.
// An installed program (in /usr/bin) so ends up with the per-user file, and a
// program run from where it was built keeps its file beside it.
namespace SettingsLocation {

// The path of the file called fileName. When the per-user file is chosen
// its folder is made here, so that the first save can create the file.
QString filePath(const QString &fileName);

// $XDG_CONFIG_HOME/Quillora; empty when the system names no config folder.
QString userFolder();

} // namespace SettingsLocation
