#pragma once

#include <cstdlib>
#include <cstring>

// The benches' options: "--name value" pairs and bare flags, anywhere after
// the program's name.
inline const char *argText(int argc, char **argv, const char *name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], name))
            return argv[i + 1];
    }
    return nullptr;
}

inline long argLong(int argc, char **argv, const char *name, long fallback)
{
    const char *text = argText(argc, argv, name);
    return text ? std::strtol(text, nullptr, 10) : fallback;
}

inline bool hasFlag(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], name))
            return true;
    }
    return false;
}
