#include "store/settingslocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace SettingsLocation {

QString userFolder(UserFolder folder)
{
    // The generic location is $XDG_CONFIG_HOME itself; the program's folder
    // is named here, so it does not depend on the application's name. Qt
    // names no state folder: the XDG rule is followed by hand.
    QString base;
    if (folder == UserFolder::Config) {
        base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    } else {
        base = qEnvironmentVariable("XDG_STATE_HOME");
        if (!QDir::isAbsolutePath(base)) {
            const QString home = QDir::homePath();
            base = home.isEmpty() ? QString() : home + QStringLiteral("/.local/state");
        }
    }
    if (base.isEmpty())
        return {};
    return base + QStringLiteral("/Quillora");
}

QString filePath(const QString &fileName, UserFolder folder)
{
    const QString userDir = userFolder(folder);
    const QString userFile = userDir + QLatin1Char('/') + fileName;
    if (!userDir.isEmpty() && QFileInfo::exists(userFile))
        return userFile;

    // A save replaces a file through its folder, or writes a writable one in
    // place when the folder cannot be written; a new file needs the folder.
    const QString besideDir = QCoreApplication::applicationDirPath();
    const QString besideFile = besideDir + QLatin1Char('/') + fileName;
    const QFileInfo beside(besideFile);
    const bool besideSavable =
        beside.exists() ? beside.isWritable() : QFileInfo(besideDir).isWritable();
    if (besideSavable || userDir.isEmpty())
        return besideFile;

    // Its folder is made by the first save; a failure shows there, naming
    // the path.
    return userFile;
}

} // namespace SettingsLocation
