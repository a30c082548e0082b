// Saves setting.txt in the given folder again and again, versions n, n+1, ...
// until it is killed, saying on stdout when each save starts and when it
// has returned.
#include "settingsversions.h"
#include "store/settingsfile.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    if (argc != 3)
        return 2;
    const SettingsFile file(QString::fromLocal8Bit(argv[1]));
    for (int n = std::atoi(argv[2]);; ++n) {
        std::printf("saving %d\n", n);
        std::fflush(stdout);
        if (!file.WriteSettingsFile(settingsVersion(n)).ok)
            return 1;
        std::printf("saved %d\n", n);
        std::fflush(stdout);
    }
}
