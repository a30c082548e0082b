/*
 * Marks a running broadcast by a kernel lock on a side file and keeps the broadcast's id in that
 * file. Taking the lock opens the file, locks it without waiting and writes id 0; later ids
 * overwrite it in place through the same descriptor, whose closing ends the lock. Readers open the
 * file separately and trust the id only while the kernel reports a lock on it, since the file and
 * its last id outlive the holder.
 */
#include "store/broadcastlock.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The whole file, for writing; an open-file-description lock, which a
// second open() of the same process does not share and a close() of another
// descriptor does not drop (as a classic fcntl lock would).
struct flock wholeFile(short type)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Length 0 reaches to the end of the file however far it grows, so even a new, empty file can
    // be locked.
    lock.l_len = 0;
    // Open-file-description locks require a zero pid; the kernel refuses the call otherwise.
    lock.l_pid = 0;
    return lock;
}

// Holds any qint64 (at most 20 characters with its sign), padding and a newline.
constexpr int kIdWidth = 24;

} // namespace

BroadcastLock::~BroadcastLock()
{
    release();
}

QString BroadcastLock::pathFor(const QString &databasePath)
{
    return databasePath + QStringLiteral("-broadcast");
}

BroadcastLock::Result BroadcastLock::take(const QString &databasePath)
{
    // A lock still held by this object would conflict with the new descriptor and read as held
    // elsewhere.
    release();
    m_failure.clear();
    const QString path = pathFor(databasePath);
    const QString shown = QDir::toNativeSeparators(path);
    const QByteArray name = QFile::encodeName(path);
    const int descriptor = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        // Saved at once, as the string calls below may change errno.
        const int reason = errno;
        if (reason == EISDIR) {
            m_failure = QStringLiteral("Quillora could not start the broadcast: %1 is a folder, "
                                       "and Quillora needs a file of that name to mark a broadcast "
                                       "under way. Move or rename that folder, then try again.")
                            .arg(shown);
        } else {
            m_failure = QStringLiteral("Quillora could not start the broadcast: the file %1, which "
                                       "marks a broadcast under way, cannot be made or opened "
                                       "(%2). Make the folder of data.mdb writable, then try "
                                       "again.")
                            .arg(shown, QString::fromLocal8Bit(std::strerror(reason)));
        }
        return Result::Failed;
    }
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(descriptor, F_OFD_SETLK, &lock) != 0) {
        const int reason = errno;
        ::close(descriptor);
        // Either code means a conflicting lock, an ordinary outcome that leaves failure() empty.
        if (reason == EAGAIN || reason == EACCES)
            return Result::HeldElsewhere;
        m_failure = QStringLiteral("Quillora could not start the broadcast: the file %1, which "
                                   "marks a broadcast under way, cannot be locked (%2). Keep "
                                   "data.mdb on a local disk, then try again.")
                        .arg(shown, QString::fromLocal8Bit(std::strerror(reason)));
        return Result::Failed;
    }
    m_descriptor = descriptor;
    // Overwrites the id a former holder left, which readers would otherwise take for a running
    // one.
    setBroadcast(0); // none under way yet
    return Result::Taken;
}

void BroadcastLock::release()
{
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
}

void BroadcastLock::setBroadcast(qint64 broadcast)
{
    if (m_descriptor < 0)
        return;
    // One write of a fixed width: a reader sees the old id or the new one.
    // A failure costs only what other copies show.
    const QByteArray text = QByteArray::number(broadcast).leftJustified(kIdWidth - 1, ' ') + '\n';
    [[maybe_unused]] const ssize_t written =
        ::pwrite(m_descriptor, text.constData(), size_t(text.size()), 0);
}

qint64 BroadcastLock::runningBroadcast(const QString &databasePath)
{
    const QByteArray name = QFile::encodeName(pathFor(databasePath));
    const int descriptor = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    qint64 broadcast = 0;
    struct flock lock = wholeFile(F_WRLCK);
    // Only asks: the kernel fills in a conflicting lock, or sets F_UNLCK when there is none, and
    // takes nothing.
    if (::fcntl(descriptor, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
        char text[kIdWidth];
        const ssize_t read = ::pread(descriptor, text, sizeof text, 0);
        if (read > 0)
            broadcast = QByteArray(text, int(read)).trimmed().toLongLong();
    }
    ::close(descriptor);
    return broadcast;
}
