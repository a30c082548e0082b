/*
 * Turns one stat call into a stamp with times in nanoseconds, and decides whether it is old
 * enough, against a read's start, to vouch for what was read.
 */
#include "store/filestamp.h"

#include <QFile>

#include <sys/stat.h>
#include <time.h>

namespace {

// FAT keeps modification times to two seconds, other file systems to a
// clock tick.
constexpr qint64 kCoarsestStampNs = 2'000'000'000;

qint64 nanoseconds(const timespec &time)
{
    // Widened before multiplying, so a 32-bit time_t cannot overflow.
    return qint64(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

FileStamp::FileStamp(const struct stat &status)
    : device(status.st_dev), inode(status.st_ino), size(status.st_size),
      modifiedNs(nanoseconds(status.st_mtim)), changedNs(nanoseconds(status.st_ctim))
{
}

std::optional<FileStamp> FileStamp::of(const QString &path)
{
    struct stat status{};
    // stat follows symbolic links, so a link to a regular file gets its target's stamp.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return FileStamp(status);
}

std::optional<FileStamp> FileStamp::ofAnyKind(const QString &path)
{
    struct stat status{};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return FileStamp(status);
}

qint64 FileStamp::nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

bool FileStamp::isSettledFor(qint64 readStartedNs) const
{
    // For a read started at 10 s, a last change at 7.9 s is settled; one at exactly 8 s is not.
    return qMax(modifiedNs, changedNs) < readStartedNs - kCoarsestStampNs;
}
