// Saves the three given settings to setting.txt in the given folder once,
// so that a test can run the save as another user (root writes anywhere).
// Prints why a save failed and exits 1.
#include "store/settingsfile.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 5)
        return 2;
    const SettingsFile file(QString::fromLocal8Bit(argv[1]));
    const SettingsWriteResult result = file.WriteSettingsFile(
        {QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
         QString::fromLocal8Bit(argv[4])});
    if (!result.ok) {
        std::printf("%s\n", result.error.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
