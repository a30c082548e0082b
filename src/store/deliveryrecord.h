#pragma once

#include "store/addressarray.h"
#include "store/subscriberstore.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QHash>
#include <QSet>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVector>

#include <future>
#include <memory>
#include <optional>

struct sqlite3_stmt;

// What became of one address in a broadcast.
enum class RecordedOutcome {
    Delivered,
    Refused,      // the server said no for good (5xx)
    FailedForNow, // 4xx, no connection, a time-out
    Unconfirmed,  // the message may or may not have arrived; never sent again
    Cancelled,
    Skipped,      // not a usable address, or on the do-not-mail list: no conversation
};

namespace RecordedOutcomes {
// The word the record and the report use ("delivered", "refused", ...).
QString name(RecordedOutcome outcome);
std::optional<RecordedOutcome> fromName(const QString &name);
// Failed for now, refused or cancelled: what "Send Again to Failed" takes.
bool isFailed(RecordedOutcome outcome);
} // namespace RecordedOutcomes

// One address of a broadcast as recorded. No outcome: reserved, not sent to
// (yet).
struct RecordedDelivery
{
    qint64 seq = 0; // its place in the broadcast, as the returned record names it
    QString address;
    std::optional<RecordedOutcome> outcome;
    QString step; // the step it ended at: connect, greeting, HELO, ...
    QString code;
    QString reply;
    QDateTime time;
    // The version of the message it was sent (see MessageVersion); 0 when
    // none went out or it is not known.
    qint64 version = 0;
    // Failed for now with its next try still to come in the walk: once that
    // walk has ended without it, the address was not sent to.
    bool retryPending = false;
};

// What a version of a message carried beyond its subject and body: the HTML
// version and where it came from, the Reply-To, the List-Id and the files,
// each with its digest, so that a resume or Send Again to Failed can tell a
// file that changed. Empty for a plain message.
struct VersionExtras
{
    enum class Html { None, Markdown, File };
    Html html = Html::None;
    QString htmlSource; // the Markdown as typed, or the HTML file's text
    QString htmlFile;   // the HTML file's path
    QString replyTo;
    QString listId;     // the List-Id line's value, "name <id>"
    struct File
    {
        bool picture = false; // in the HTML; else an attachment
        QString path;
        QString name;
        qint64 size = 0;
        QByteArray sha256; // lower-case hex
        bool operator==(const File &o) const
        {
            return picture == o.picture && path == o.path && name == o.name && size == o.size
                && sha256 == o.sha256;
        }
    };
    QVector<File> files;

    bool isEmpty() const
    {
        return html == Html::None && replyTo.isEmpty() && listId.isEmpty() && files.isEmpty();
    }
    bool operator==(const VersionExtras &o) const
    {
        return html == o.html && htmlSource == o.htmlSource && htmlFile == o.htmlFile
            && replyTo == o.replyTo && listId == o.listId && files == o.files;
    }
    bool operator!=(const VersionExtras &o) const { return !(*this == o); }
};

// One text a broadcast sent: its subject and body as the boxes held them
// when a delivery read them. The first is the text of the start; each edit
// during the broadcast makes the next.
struct MessageVersion
{
    qint64 version = 0;
    QString subject;
    QString body;
    // Its placeholders were filled in for each address; off in a record
    // written before the setting was kept.
    bool fillPlaceholders = false;
    VersionExtras extras; // in a table of their own; empty for a plain one
};

// What Forget... is asked to remove: the broadcasts chosen by name, and
// (when valid) every broadcast started before olderThan.
struct ForgetChoice
{
    QVector<qint64> chosen;
    QDateTime olderThan;
};

// What Forget removes, or would: the broadcasts forgotten, and those it keeps
// although asked, for the daily limit (a delivery in the last 24 hours) or
// for matching returned mail (started in the last 30 days, not chosen by
// name), or because a copy of Quillora is walking them.
struct ForgetPlan
{
    QVector<qint64> forgotten;
    QVector<qint64> keptForLimit;
    QVector<qint64> keptForReturns;
    QVector<qint64> keptRunning;
    qint64 deliveries = 0;    // rows of Delivery that go
    qint64 bytesFreed = 0;    // after forget(): what the file gave back
};

// Which rows deliveries() lists for a broadcast, without the rows: their
// seqs as runs of consecutive ones (a broadcast walked to its end is one
// run), and the rows in doubt that read as unconfirmed.
struct DeliveryIndex
{
    struct Run
    {
        int firstRow = 0;
        qint64 firstSeq = 0;
        int length = 0;
    };
    qint64 broadcast = 0;
    bool walking = false;
    QSet<qint64> inFlight;
    QVector<Run> runs;
    int count = 0;
    // Its refused rows as listed, their address, step and code: what Remove
    // Refused offers is among them.
    QVector<RecordedDelivery> refused;

    // The seq of the row'th row listed; 0 outside [0, count).
    qint64 seqAt(int row) const;
};

struct BroadcastSummary
{
    enum class State { Running, Stopped, Ended };

    qint64 id = 0;
    QDateTime started;
    QString subject; // as it started
    QString body;
    QString lastSubject; // its latest version: what it sent last
    QString lastBody;
    bool lastFillPlaceholders = false;
    int total = 0; // the addresses it was to walk
    State state = State::Running;
    int delivered = 0;
    int notDelivered = 0; // refused, failed for now, cancelled
    int unconfirmed = 0;
    int skipped = 0;

    int withOutcome() const { return delivered + notDelivered + unconfirmed + skipped; }
};

// The last broadcast of a message that did not reach its end, and what a
// resume of it would walk.
struct ResumeOffer
{
    BroadcastSummary broadcast;
    AddressArray remaining; // on the list now and without an outcome, in the list's order
};

// The delivery record: every broadcast and every address it walked, in
// tables of data.mdb beside Notify (Broadcast, Delivery, and MessageVersion
// for the texts each broadcast sent), through a connection of its own.
// Errors come back as values.
//
// Durability: the file is put in WAL mode, commits run with
// synchronous=NORMAL, so a killed process loses nothing committed and a
// commit costs no fsync. Addresses are reserved (a row each, no outcome) in
// blocks of kReservation, and a block is on the disk (fsync) before any of
// its addresses is sent to: after a power loss every address that might
// have been sent to has a durable row. The block after the current one is
// reserved ahead and synced in another thread, so the sending seldom waits
// for the disk; at most two blocks are reserved without an outcome.
//
// A row without an outcome is settled when its broadcast is read: the
// first of them was (maybe) in flight and is unconfirmed; the others were
// never started, unless the machine has been restarted since (another boot
// id), when any of them may have been sent to and all are unconfirmed. A
// first row marked waiting (for the pace) was not in flight either. When
// several conversations run at once each row is marked as its conversation
// starts, and the marked rows are the ones in doubt. A row whose failure
// waits for a retry is not in doubt: unless its walk is under way, it reads
// as not sent, and the resume walks it. Its retry takes the outcome back,
// durably, before the conversation starts.
//
// A broadcast that no copy of Quillora is walking (BroadcastLock) reads as
// stopped, whatever state a kill left it in.
//
// Size: a delivered row leaves its step out (NULL: it ended at the message),
// keeps a 250's queue id alone (DeliveryReply) and its time as milliseconds
// since the epoch; rows of earlier versions (ISO times, steps and replies in
// full) read as they always did.
class DeliveryRecord
{
public:
    static constexpr int kReservation = 25;

    DeliveryRecord();
    ~DeliveryRecord();
    DeliveryRecord(const DeliveryRecord &) = delete;
    DeliveryRecord &operator=(const DeliveryRecord &) = delete;

    // data.mdb in the working directory, which must exist and be SQLite's.
    // Opening and reading write nothing; the first broadcast makes the two
    // tables and puts the file in WAL mode.
    StoreError open();
    bool isOpen() const;
    // data.mdb's absolute path, once opened.
    QString path() const { return m_path; }

    // Tests stand in for a restart of the machine.
    void setBootId(const QString &bootId) { m_bootId = bootId; }
    // A broadcast another record of this process is walking: its rows
    // without an outcome are not in doubt, only not done yet.
    void setRunningBroadcast(qint64 broadcast) { m_running = broadcast; }

    // Newest first.
    StoreError broadcasts(QVector<BroadcastSummary> *list);
    // In the order walked, rows without an outcome settled as above.
    StoreError deliveries(qint64 broadcast, QVector<RecordedDelivery> *list);
    // The same a page at a time, for a list too long to hold: the index
    // first, then rows [first, first + count) of it, read as deliveries()
    // reads them. A row that changed since the index (its broadcast walks
    // on) reads as it is now, or with its address alone once it is no
    // longer listed.
    StoreError deliveryIndex(qint64 broadcast, DeliveryIndex *index);
    StoreError deliveryRows(const DeliveryIndex &index, int first, int count,
                            QVector<RecordedDelivery> *rows);
    // What forget() would remove for this choice; writes nothing.
    StoreError planForget(const ForgetChoice &choice, ForgetPlan *plan);
    // Removes what planForget() names (the broadcasts, their deliveries,
    // versions and what came back for them) in one transaction, then gives
    // the space back with an incremental vacuum.
    StoreError forget(const ForgetChoice &choice, ForgetPlan *plan);
    // The texts it sent, oldest first.
    StoreError versions(qint64 broadcast, QVector<MessageVersion> *list);
    // The last broadcast whose latest version is this subject and body with
    // this placeholder setting, if it did not reach its end and has
    // addresses of listNow left without an outcome.
    StoreError resumeOffer(const QString &subject, const QString &body, const AddressArray &listNow,
                           std::optional<ResumeOffer> *offer, bool fillPlaceholders = false);

    // The walk: a new broadcast of these addresses, or the rest of one.
    StoreError startBroadcast(const QString &subject, const QString &body,
                              const AddressArray &walk, bool fillPlaceholders = false);
    StoreError continueBroadcast(qint64 broadcast, const AddressArray &walk);
    qint64 currentBroadcast() const { return m_broadcast; }
    // The seq of walk[index]'s row in the broadcast under way.
    qint64 seqOf(int index) const { return m_firstSeq + index; }
    // The version of the walk under way that carries this text: the current
    // one, or a new one recorded now when the text has changed.
    StoreError useVersion(const QString &subject, const QString &body, bool fillPlaceholders,
                          qint64 *version);
    // What the versions recorded from now on carry beyond their text (the
    // start's, and each new one of useVersion); a change of them makes a
    // new version at the next useVersion, as a changed text does.
    void setVersionExtras(const VersionExtras &extras);
    // The latest version's of that broadcast; empty when it had none.
    StoreError latestExtras(qint64 broadcast, VersionExtras *extras);
    // Before the conversation with walk[index]: makes sure its row is on
    // the disk, and reserves ahead.
    StoreError reserve(int index);
    StoreError recordOutcome(int index, const RecordedDelivery &result);
    // A retry is about to start: its row is in flight again, as if never
    // decided, on the disk before its conversation, so that a kill or a
    // crash during it leaves it unconfirmed. Also for an address that did
    // not start after all: back to the resume.
    StoreError forgetOutcome(int index);
    // The next address waits for the pace before its conversation: a kill
    // meanwhile leaves it unsent, not in doubt. Unmarked again before the
    // conversation starts.
    StoreError markWaiting(int index, bool waiting);
    // Its conversation starts while others may be under way: a kill leaves
    // it unconfirmed, and the rows not marked unsent. Unmarked when it did
    // not start after all.
    StoreError markSending(int index, bool sending);
    // When each message delivered from since up to now was recorded, oldest
    // first, in every broadcast: what a daily limit counts. A time after now
    // (recorded while the clock was ahead) is taken as now.
    StoreError deliveredSince(const QDateTime &since, const QDateTime &now,
                              QVector<QDateTime> *times);
    // Ended, or stopped before its end; reserved addresses not walked and
    // retries still to come are left for the resume.
    StoreError endBroadcast(bool stopped);

private:
    // The statements of each address's commits, prepared once on SQLite's
    // own handle (see kept()).
    enum Kept { Begin, Commit, Rollback, SyncFull, SyncNormal, Reserve, Outcome, Unrecord, Mark,
                KeptCount };

    StoreError error(const QSqlError &sqlError, StoreError::Operation operation) const;
    StoreError checkStillListed(StoreError::Operation operation) const;
    StoreError exec(const QString &sql, const QVariantList &values,
                    StoreError::Operation operation);
    StoreError summarize(BroadcastSummary *summary);
    StoreError settle(qint64 broadcast);
    // The rows without an outcome, and those of them that may have been sent to.
    StoreError undecidedRows(qint64 broadcast, QVector<qint64> *undecided, QSet<qint64> *inFlight);
    // Whether the broadcast was started in this boot of the machine.
    StoreError sameBoot(qint64 broadcast, bool *same);
    StoreError prepareForWriting();
    // The mark of a row without an outcome (waiting, sending); none when empty.
    StoreError markStep(int index, const QString &step);
    StoreError insertVersion(qint64 broadcast, qint64 version, const QString &subject,
                             const QString &body, bool fillPlaceholders,
                             const VersionExtras &extras = VersionExtras());
    // Whether MessageVersionExtra is in the file now (another record may
    // have made it since this one opened).
    StoreError hasExtrasTable(bool *has);
    // The extras of that broadcast's versions, by version; none for a
    // version without.
    StoreError readExtras(qint64 broadcast, qint64 version, QHash<qint64, VersionExtras> *extras);
    // The latest version of that broadcast into m_version..., recorded from
    // the broadcast's own text for one made before versions were kept.
    StoreError takeLatestVersion(qint64 broadcast);
    // Rows for m_walk[m_reserved .. end), in one transaction.
    StoreError insertReservation(int end, bool synced);
    bool isWalking(qint64 broadcast) const
    {
        return broadcast != 0
            && (broadcast == m_broadcast || broadcast == m_running || broadcast == m_locked);
    }
    // Which broadcast a holder of the list's lock walks now, into m_locked.
    void readLock();
    // planForget's work, with the lock read already.
    StoreError makeForgetPlan(const ForgetChoice &choice, const QDateTime &now, ForgetPlan *plan);
    StoreError tableExists(const QString &name, bool *exists);
    StoreError pageCount(qint64 *pages, qint64 *pageSize);
    // SQLite's own handle under Qt's connection; none from another driver.
    sqlite3 *sqliteHandle() const;
    // That statement, prepared at its first use and kept.
    StoreError kept(Kept which, sqlite3_stmt **statement);
    // Steps it to its end and resets it, bindings and all.
    StoreError step(sqlite3_stmt *statement);
    StoreError runKept(Kept which);

    QString m_name;
    QString m_path;
    QSqlDatabase m_db;
    sqlite3_stmt *m_kept[KeptCount] = {};
    QString m_bootId;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    bool m_hasTables = false;
    bool m_hasVersions = false; // the MessageVersion table and Delivery's version column
    bool m_hasRetries = false;  // Delivery's retry column
    bool m_hasVersionSetting = false; // MessageVersion's placeholders column
    bool m_preparedForWriting = false;

    qint64 m_running = 0;
    qint64 m_locked = 0; // as the lock said at the last reading
    qint64 m_broadcast = 0;
    AddressArray m_walk;
    qint64 m_firstSeq = 0; // seq of m_walk[0]
    int m_reserved = 0;    // m_walk[0 .. m_reserved) have rows
    int m_durable = 0;     // m_walk[0 .. m_durable) have rows on the disk
    int m_syncEnd = 0;     // the block that m_sync puts on the disk ends here
    qint64 m_version = 0;  // the walk's current version of the message, and its text
    QString m_versionSubject;
    QString m_versionBody;
    bool m_versionFillPlaceholders = false;
    VersionExtras m_versionExtras;  // m_version's
    VersionExtras m_extrasToRecord; // what setVersionExtras gave
    std::future<QString> m_sync; // empty, or why the sync failed
};
