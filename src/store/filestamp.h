#pragma once

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>

#include <sys/types.h>

struct stat;

// What tells one version of a file from another without opening it: one
// stat. The change time cannot be set back by a program, unlike the
// modification time, so an edit that restores the old size and time still
// shows.
struct FileStamp
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    FileStamp() = default;
    explicit FileStamp(const struct stat &status);

    // The stamp of a regular file at that path; none for a missing file or
    // anything else (a folder, a FIFO, which opening would wait on for ever).
    static std::optional<FileStamp> of(const QString &path);
    // The stamp of whatever stands under that name, a folder too; none when
    // nothing does.
    static std::optional<FileStamp> ofAnyKind(const QString &path);
    // The clock the stamps go by, now.
    static qint64 nowNs();

    // Whether a later stamp equal to this one proves the same content, for a
    // read that started at readStartedNs: a file changed within the coarsest
    // time stamp before it (FAT keeps two seconds, others a clock tick) may
    // change again and keep its stamp.
    bool isSettledFor(qint64 readStartedNs) const;

    // The same file under the name, changed or not.
    bool isSameFile(const FileStamp &other) const
    {
        return device == other.device && inode == other.inode;
    }
    bool operator==(const FileStamp &other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
};

// The value last read from a file, handed out again while the file's stamp
// shows it unchanged, so that a file read at every delivery costs a stat,
// not an open and a read. Safe to share between threads.
template <typename Value>
class FileReadCache
{
public:
    // The kept value, if it was read from the version of the file stamped so.
    std::optional<Value> find(const FileStamp &stamp) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_valid && m_stamp == stamp)
            return m_value;
        return std::nullopt;
    }
    // Keeps what a read that started at readStartedNs found in that version.
    void keep(const FileStamp &stamp, qint64 readStartedNs, const Value &value)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_valid = stamp.isSettledFor(readStartedNs);
        m_stamp = stamp;
        m_value = value;
    }
    // Whatever happens next, the file may differ from the last read.
    void forget()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_valid = false;
    }

private:
    mutable std::mutex m_mutex;
    bool m_valid = false;
    FileStamp m_stamp;
    Value m_value{};
};
