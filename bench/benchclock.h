#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstring>

// Wall time on the monotonic clock (the same clock in every process, so a
// parent's and a child's readings compare) and this process's CPU time.
namespace BenchClock {

struct Sample
{
    double wall = 0; // seconds
    double cpu = 0;  // user + system seconds
};

inline double wallNow()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

inline double cpuNow()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline Sample now()
{
    Sample s;
    s.cpu = cpuNow();
    s.wall = wallNow();
    return s;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 if absent.
inline long statusKb(const char *field)
{
    FILE *file = std::fopen("/proc/self/status", "r");
    if (!file)
        return -1;
    char line[256];
    long value = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file)) {
        if (!std::strncmp(line, field, length) && line[length] == ':') {
            std::sscanf(line + length + 1, "%ld", &value);
            break;
        }
    }
    std::fclose(file);
    return value;
}

// Peak resident memory in kB. The kernel updates VmHWM lazily; the current
// VmRSS can be ahead of it.
inline long peakKb()
{
    const long rss = statusKb("VmRSS");
    const long hwm = statusKb("VmHWM");
    return rss > hwm ? rss : hwm;
}

} // namespace BenchClock
