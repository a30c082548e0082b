#pragma once

#include <QString>

// Who owns a broadcast from an address list: an advisory lock (fcntl's
// open-file-description lock) on a file beside data.mdb, taken before the
// first question and held until the record is closed. The kernel drops it
// with the descriptor, so a killed copy holds nothing. Another copy, or
// another object of this one, cannot take it meanwhile. The file itself
// stays; only the lock on it counts.
//
// While held it names the broadcast under way, so that other copies read
// that one as running and every other unfinished one as ended by a kill.
class BroadcastLock
{
public:
    enum class Result { Taken, HeldElsewhere, Failed };

    BroadcastLock() = default;
    ~BroadcastLock();
    BroadcastLock(const BroadcastLock &) = delete;
    BroadcastLock &operator=(const BroadcastLock &) = delete;

    // data.mdb-broadcast beside that data.mdb: none of SQLite's side files.
    static QString pathFor(const QString &databasePath);

    // Without waiting. Failed: failure() says what and what to do.
    Result take(const QString &databasePath);
    bool isHeld() const { return m_descriptor >= 0; }
    QString failure() const { return m_failure; }
    void release();

    // The broadcast under way, for the readers of other copies; a failure
    // to write it costs only what they show.
    void setBroadcast(qint64 broadcast);
    // The broadcast some holder of that list's lock is walking, in any
    // process; 0 when nobody holds it or the holder walks none yet.
    static qint64 runningBroadcast(const QString &databasePath);

private:
    int m_descriptor = -1;
    QString m_failure;
};
