#include "subscribers/settingslocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace SettingsLocation {

QString userFolder()
{
    // The generic location is $XDG_CONFIG_HOME itself; the program's folder
    // is named here, so it does not depend on the application's name.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty())
        return {};
    return config + QStringLiteral("/Quillora");
}

QString filePath(const QString &fileName)
{
    const QString userDir = userFolder();
    const QString userFile = userDir + QLatin1Char('/') + fileName;
    if (!userDir.isEmpty() && QFileInfo::exists(userFile))
        return userFile;

    // A save replaces the file with a new one made in the same folder, so
    // both the folder and a file already there must be writable.
    const QString besideDir = QCoreApplication::applicationDirPath();
    const QString besideFile = besideDir + QLatin1Char('/') + fileName;
    const QFileInfo beside(besideFile);
    const bool besideSavable =
        QFileInfo(besideDir).isWritable() && (!beside.exists() || beside.isWritable());
    if (besideSavable || userDir.isEmpty())
        return besideFile;

    // A failure shows at the save, which names the path.
    QDir().mkpath(userDir);
    return userFile;
}

} // namespace SettingsLocation
