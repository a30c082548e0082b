// Saves three settings where the program saves its own and prints that
// path, or the error on a second line. A test runs a copy of it from a
// folder of its choosing, as a user the folder's permissions apply to.
#include "store/settingsfile.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const SettingsFile file;
    std::printf("%s\n", qPrintable(file.path()));
    const SettingsWriteResult saved = file.WriteSettingsFile(
        {QStringLiteral("saved.example.org"), QStringLiteral("Saved"), QStringLiteral("s@example.org")});
    if (!saved.ok) {
        std::printf("%s\n", qPrintable(saved.error));
        return 1;
    }
    return 0;
}
