/*
 * Keeps what came back from mailings in the SQLite file that also holds the subscriber list, and
 * takes addresses off that list. A caller opens the record, begins a check, commits its messages
 * page by page and ends the check; a check can later be undone as a whole. Every change runs in
 * one transaction between beginWrite and commitWrite, so a page's removals, events, digests and
 * mailbox position stand or fall together. Reads go through prepareRead or hasTable, which treat
 * an absent table as an empty one. The private part holds the connection, the identity of the
 * opened file and the cached secret.
 */
#include "store/returnedrecord.h"

#include "store/listtables.h"

#include "store/subscriberaddress.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <array>

#include <sys/stat.h>

namespace {

// Numbers the Qt connections, whose names must differ within the process. It is atomic so that two
// records made at once on different threads cannot draw the same number.
QAtomicInteger<quint64> connectionCount;

// In bytes. It has to stay a multiple of four, because secret() fills it as 32-bit words: 32 bytes
// are 8 words.
constexpr int kSecretSize = 32;

// Every table of this record, made together with the first write. Column
// names that are SQL words are quoted.
const char *const kTables[] = {
    "CREATE TABLE IF NOT EXISTS ReturnSecret (id INTEGER PRIMARY KEY CHECK (id = 1),"
    " secret BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS MailboxState (mailbox TEXT PRIMARY KEY, uidValidity INTEGER,"
    " lastUid INTEGER, lastChecked TEXT)",
    "CREATE TABLE IF NOT EXISTS MailboxCheck (id INTEGER PRIMARY KEY, started TEXT NOT NULL,"
    " ended TEXT, mailbox TEXT NOT NULL, read INTEGER NOT NULL DEFAULT 0,"
    " removed INTEGER NOT NULL DEFAULT 0, marked INTEGER NOT NULL DEFAULT 0,"
    " completed INTEGER NOT NULL DEFAULT 0, undone INTEGER NOT NULL DEFAULT 0)",
    // NOCASE folds ASCII letters only, as the list's duplicate check does.
    "CREATE TABLE IF NOT EXISTS Returned (id INTEGER PRIMARY KEY, broadcast INTEGER NOT NULL,"
    " seq INTEGER NOT NULL, address TEXT NOT NULL COLLATE NOCASE, kind TEXT NOT NULL,"
    " status TEXT, diagnostic TEXT, at TEXT, \"check\" INTEGER)",
    "CREATE INDEX IF NOT EXISTS ReturnedOfDelivery ON Returned (broadcast, seq)",
    "CREATE INDEX IF NOT EXISTS ReturnedOfAddress ON Returned (address)",
    "CREATE INDEX IF NOT EXISTS ReturnedOfCheck ON Returned (\"check\")",
    // fields: the address's fields as they were, a JSON array of [name, value].
    "CREATE TABLE IF NOT EXISTS MailboxChange (id INTEGER PRIMARY KEY,"
    " \"check\" INTEGER NOT NULL, address TEXT NOT NULL, \"action\" TEXT NOT NULL, why TEXT,"
    " status TEXT, fields TEXT, wasOnDoNotMail INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS MailboxChangeOfCheck ON MailboxChange (\"check\")",
    "CREATE TABLE IF NOT EXISTS ReturnedSeen (digest BLOB PRIMARY KEY, \"check\" INTEGER)"
    " WITHOUT ROWID",
};


// Stored in MailboxChange and compared again by undoCheck and changesOf. With another word here,
// rows already in a file would no longer be found by an undo and would be listed as marked.
const QString kRemovedAction = QStringLiteral("removed");

// All times go into the tables as UTC text with milliseconds, so they do not depend on the
// machine's time zone and timeFrom can read them back unchanged.
QString timeText(const QDateTime &when)
{
    return when.toUTC().toString(Qt::ISODateWithMs);
}

QString nowText()
{
    return timeText(QDateTime::currentDateTimeUtc());
}

// NULL gives an invalid time, which is how a check without an end or a mailbox without a last
// check is told from a real time.
QDateTime timeFrom(const QVariant &value)
{
    return value.isNull() ? QDateTime()
                          : QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

// Keeps order and the difference between NULL and text: a field city with the value Oslo and a
// field plan with NULL become [["city","Oslo"],["plan",null]]. Values of other types are kept as
// their text.
QString fieldsText(const QVector<std::pair<QString, QVariant>> &fields)
{
    QJsonArray array;
    for (const auto &[name, value] : fields)
        array.append(QJsonArray{name, value.isNull() ? QJsonValue() : QJsonValue(value.toString())});
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// The inverse of fieldsText, used when a removal is undone. JSON null becomes a null variant and
// so SQL NULL again; text that does not parse as an array gives no fields rather than an error.
QVector<std::pair<QString, QVariant>> fieldsFrom(const QString &text)
{
    QVector<std::pair<QString, QVariant>> fields;
    const QJsonArray array = QJsonDocument::fromJson(text.toUtf8()).array();
    for (const QJsonValue &pair : array) {
        const QJsonArray nameValue = pair.toArray();
        const QJsonValue value = nameValue.at(1);
        fields.append({nameValue.at(0).toString(),
                       value.isNull() ? QVariant() : QVariant(value.toString())});
    }
    return fields;
}

// Which event of a page tells why its address went: a complaint or a
// request before a bounce.
int weight(ReturnedKind kind)
{
    // Only the order of the numbers matters, as removeFromList compares them. The switch has no
    // default, so a compiler that warns about unhandled enum values can point here when a kind is
    // added.
    switch (kind) {
    case ReturnedKind::Complained: return 3;
    case ReturnedKind::Unsubscribed: return 2;
    case ReturnedKind::Bounced: return 1;
    case ReturnedKind::Delayed: break;
    }
    return 0;
}

} // namespace

namespace ReturnedKinds {
// These words are stored in Returned.kind and MailboxChange.why, and the queries below spell some
// of them out, such as 'bounced' and 'delayed'. Changing one means changing those queries and the
// rows already stored.
QString name(ReturnedKind kind)
{
    switch (kind) {
    case ReturnedKind::Bounced: return QStringLiteral("bounced");
    case ReturnedKind::Complained: return QStringLiteral("complained");
    case ReturnedKind::Unsubscribed: return QStringLiteral("unsubscribed");
    case ReturnedKind::Delayed: return QStringLiteral("delayed");
    }
    return {};
}

// Searches through name() so that each word is spelled in one place. The match is exact, case
// included, and an unknown word gives nullopt; a new kind must be added to this list too, or its
// rows cannot be read back.
std::optional<ReturnedKind> fromName(const QString &name)
{
    for (ReturnedKind kind : {ReturnedKind::Bounced, ReturnedKind::Complained,
                              ReturnedKind::Unsubscribed, ReturnedKind::Delayed}) {
        if (ReturnedKinds::name(kind) == name)
            return kind;
    }
    return std::nullopt;
}
} // namespace ReturnedKinds

// The state behind one record: one connection, the file it was opened on, and the helpers that run
// SQL and turn failures into StoreError. The helpers that write expect a transaction already begun
// by beginWrite.
struct ReturnedRecord::Private
{
    // Fixed for the life of the object, so opening again reuses the name after the earlier
    // connection under it has been removed.
    QString name = QStringLiteral("quillora-returned-%1").arg(++connectionCount);
    QString path;
    QSqlDatabase db;
    // With inode, the identity of the file found by open(). A path alone would not show that
    // another file has since been put in its place.
    quint64 device = 0;
    quint64 inode = 0;
    bool journalSet = false;
    QByteArray secret; // once read, it never changes

    StoreError error(const QSqlError &sqlError, StoreError::Operation operation) const
    {
        return StoreError::fromSqlError(sqlError, operation, path);
    }
    StoreError notOpen(StoreError::Operation operation) const
    {
        return StoreError(StoreError::Failed, operation, path,
                          QStringLiteral("the record is not open"));
    }
    StoreError checkStillListed(StoreError::Operation operation) const;
    // Whether data.mdb has that table: reads never make one.
    StoreError hasTable(const char *table, bool *exists, StoreError::Operation operation) const;
    // Under the write lock, with this record's tables made.
    StoreError beginWrite(StoreError::Operation operation);
    StoreError commitWrite(StoreError::Operation operation);
    // The outcome is not looked at. After some errors SQLite has already ended the transaction
    // itself, and then this statement fails with nothing left to undo.
    void rollBackWrite();
    // Expects a prepared query with its values bound. Rows are left for the caller to step
    // through, and an error while stepping shows only in the query's lastError.
    StoreError run(QSqlQuery &query, StoreError::Operation operation) const
    {
        return query.exec() ? StoreError() : error(query.lastError(), operation);
    }
    StoreError prepare(QSqlQuery &query, const char *sql, StoreError::Operation operation) const
    {
        return query.prepare(QLatin1String(sql)) ? StoreError()
                                                  : error(query.lastError(), operation);
    }
    // For a single statement whose rows nobody needs. The values fill the question marks in order,
    // so their number and order must match the SQL.
    StoreError execute(const char *sql, StoreError::Operation operation,
                       const QVariantList &values = {}) const
    {
        QSqlQuery query(db);
        if (const StoreError e = prepare(query, sql, operation); e.isError())
            return e;
        for (const QVariant &value : values)
            query.addBindValue(value);
        return run(query, operation);
    }
    // A read of one table, prepared; none (and no error) when the file has no such table.
    StoreError prepareRead(const char *table, const char *sql, std::optional<QSqlQuery> *query) const;

    // When no error is returned and removed is false, the address was not on the list and nothing
    // was changed for it; commitPage relies on that to count it as marked instead.
    StoreError removeFromList(qint64 check, const QString &address, const CheckPage &page,
                              StoreError::Operation operation, bool *removed);
};

StoreError ReturnedRecord::Private::checkStillListed(StoreError::Operation operation) const
{
    // What is written into a file no longer under the name is lost.
    struct stat status;
    // A stat that fails, for instance because the file is gone, counts as moved just like a
    // different device or inode. SQLite itself would go on writing to the old file through its
    // open descriptor.
    if (::stat(QFile::encodeName(path).constData(), &status) == 0
        && quint64(status.st_dev) == device && quint64(status.st_ino) == inode)
        return {};
    return StoreError(StoreError::Moved, operation, path,
                      QStringLiteral("the file it was writing to is no longer under its name"));
}

StoreError ReturnedRecord::Private::hasTable(const char *table, bool *exists,
                                             StoreError::Operation operation) const
{
    *exists = false;
    QSqlQuery query(db);
    // SQLite matches table names without regard to ASCII case, so the lookup does the same; a
    // table made as notify is found as Notify.
    if (!query.prepare(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table'"
                                      " AND name = ? COLLATE NOCASE")))
        return error(query.lastError(), operation);
    query.addBindValue(QLatin1String(table));
    // count(*) gives one row even when nothing matches, so a missing row here is an error and not
    // an absent table.
    if (!query.exec() || !query.next())
        return error(query.lastError(), operation);
    *exists = query.value(0).toInt() > 0;
    return {};
}

// Has three outcomes the caller must tell apart: an error; no error and an empty optional, when
// the table does not exist; or a query ready for its values. Callers therefore return on "error or
// no query" and hand back the empty result they set at the start.
StoreError ReturnedRecord::Private::prepareRead(const char *table, const char *sql,
                                                std::optional<QSqlQuery> *query) const
{
    query->reset();
    constexpr StoreError::Operation kOperation = StoreError::ReadingRecord;
    if (!db.isValid() || !db.isOpen())
        return notOpen(kOperation);
    bool exists = false;
    if (const StoreError e = hasTable(table, &exists, kOperation); e.isError() || !exists)
        return e;
    // Forward-only has to be set before the query runs. It keeps Qt from caching rows already
    // passed, so callers can only step through with next().
    query->emplace(db);
    (*query)->setForwardOnly(true);
    if (const StoreError e = prepare(**query, sql, kOperation); e.isError()) {
        // Keeps the rule that an error never comes with a usable query.
        query->reset();
        return e;
    }
    return {};
}

// Opens the transaction that every change runs in. After success the caller must end it with
// commitWrite or rollBackWrite; after an error there is nothing to end, as any transaction begun
// here has been rolled back.
StoreError ReturnedRecord::Private::beginWrite(StoreError::Operation operation)
{
    if (!db.isValid() || !db.isOpen())
        return notOpen(operation);
    if (const StoreError e = checkStillListed(operation); e.isError())
        return e;
    if (!journalSet) {
        // As the delivery record: WAL keeps each commit against a kill
        // without an fsync per commit. Not inside a transaction.
        QSqlQuery query(db);
        query.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        query.finish();
        query.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
        journalSet = true;
    }
    QSqlQuery begin(db);
    // IMMEDIATE takes the write lock now, waiting up to the connection's busy timeout. With a
    // plain BEGIN the lock would be asked for only at the first write, after reads whose snapshot
    // another writer may have made stale, and the write could then fail midway.
    if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return error(begin.lastError(), operation);
    // Checked again because the wait for the lock can be long, and the file may have been replaced
    // since the check above.
    StoreError failure = checkStillListed(operation);
    for (const char *table : kTables) {
        if (failure.isError())
            break;
        // Each statement says IF NOT EXISTS, so this costs little on later writes. Being inside
        // the transaction, tables made for a write that fails disappear with it.
        failure = execute(table, operation);
    }
    if (failure.isError())
        rollBackWrite();
    return failure;
}

// A COMMIT that fails, for example because the file is busy, can leave the transaction open, and
// the next BEGIN on this connection would then be refused. Rolling back here means callers have
// nothing to clean up after an error.
StoreError ReturnedRecord::Private::commitWrite(StoreError::Operation operation)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("COMMIT"))) {
        const StoreError failure = error(query.lastError(), operation);
        rollBackWrite();
        return failure;
    }
    return {};
}

void ReturnedRecord::Private::rollBackWrite()
{
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

// Takes every record of the address off the list, onto the do-not-mail
// list, its fields into the change row and out of Field. Inside the page's
// transaction; an address no longer listed is left be.
StoreError ReturnedRecord::Private::removeFromList(qint64 check, const QString &address,
                                                   const CheckPage &page,
                                                   StoreError::Operation operation, bool *removed)
{
    *removed = false;
    // A file without a Notify table has no list to take the address from, so this ends without an
    // error and with removed still false.
    bool exists = false;
    if (const StoreError e = hasTable("Notify", &exists, operation); e.isError() || !exists)
        return e;
    QSqlQuery query(db);
    if (const StoreError e = prepare(query, "SELECT email FROM Notify WHERE email = ? COLLATE"
                                            " NOCASE LIMIT 1", operation);
        e.isError())
        return e;
    query.addBindValue(address);
    if (const StoreError e = run(query, operation); e.isError())
        return e;
    // next() returns false both at the end of the rows and on an error; only lastError tells them
    // apart. The same test follows the other reads in this file.
    if (!query.next())
        return query.lastError().isValid() ? error(query.lastError(), operation) : StoreError();
    // From here on the list's own spelling is used, not the caller's: asked for ANN while the list
    // has Ann, the change row keeps Ann, and that is what an undo puts back. If several records
    // differ only in case, all are deleted but one spelling is kept.
    const QString stored = query.value(0).toString();
    query.finish();

    if (const StoreError e = execute(ListTables::kDoNotMail, operation); e.isError())
        return e;
    if (const StoreError e = prepare(query, "SELECT count(*) FROM DoNotMail WHERE email = ?"
                                            " COLLATE NOCASE", operation);
        e.isError())
        return e;
    query.addBindValue(stored);
    if (const StoreError e = run(query, operation); e.isError())
        return e;
    // Must be read before the insert into DoNotMail below, after which the answer would be yes for
    // every address. undoCheck uses it to leave an address there if it was there before the check.
    const bool wasOnDoNotMail = query.next() && query.value(0).toInt() > 0;
    query.finish();

    // Read before the rows are deleted, since the change row is then the only place an undo can
    // get them from. A file without a Field table gives an empty list, stored as [].
    QVector<std::pair<QString, QVariant>> fields;
    bool hasFields = false;
    if (const StoreError e = hasTable("Field", &hasFields, operation); e.isError())
        return e;
    if (hasFields) {
        if (const StoreError e = prepare(query, "SELECT name, value FROM Field WHERE email = ?"
                                                " COLLATE NOCASE ORDER BY rowid", operation);
            e.isError())
            return e;
        query.addBindValue(stored);
        if (const StoreError e = run(query, operation); e.isError())
            return e;
        while (query.next())
            fields.append({query.value(0).toString(), query.value(1)});
        if (query.lastError().isValid())
            return error(query.lastError(), operation);
        query.finish();
        if (const StoreError e = execute("DELETE FROM Field WHERE email = ? COLLATE NOCASE",
                                         operation, {stored});
            e.isError())
            return e;
    }
    if (const StoreError e = execute("DELETE FROM Notify WHERE email = ? COLLATE NOCASE",
                                     operation, {stored});
        e.isError())
        return e;
    // An address already on the do-not-mail list keeps its row and the earlier time in since.
    if (const StoreError e = execute("INSERT INTO DoNotMail (email, since) VALUES (?, ?)"
                                     " ON CONFLICT (email) DO NOTHING",
                                     operation, {stored, nowText()});
        e.isError())
        return e;

    // Why it went: what the page says of it.
    const QString key = SubscriberAddress::matchKey(address);
    // The heaviest event for this address wins: with delayed (0), bounced (1) and complained (3),
    // it is the complaint. The comparison is strict, so of two bounces the first one's status is
    // kept, and a delay is taken only when there is nothing heavier. The pointer refers into
    // page.events, which does not change during the call.
    const ReturnedEvent *why = nullptr;
    for (const ReturnedEvent &event : page.events) {
        if (SubscriberAddress::matchKey(event.address) == key
            && (!why || weight(event.kind) > weight(why->kind)))
            why = &event;
    }
    // An address the page removes without an event of its own is recorded as unsubscribed, with no
    // status.
    const ReturnedKind kind = why ? why->kind : ReturnedKind::Unsubscribed;
    // This row is all that undoCheck has to restore the address from, and it also feeds the
    // removed part of changesOf. It is in the same transaction as the deletions, so neither can
    // exist without the other.
    if (const StoreError e = execute("INSERT INTO MailboxChange (\"check\", address, \"action\","
                                     " why, status, fields, wasOnDoNotMail)"
                                     " VALUES (?, ?, ?, ?, ?, ?, ?)",
                                     operation,
                                     {check, stored, kRemovedAction, ReturnedKinds::name(kind),
                                      why ? why->status : QString(), fieldsText(fields),
                                      int(wasOnDoNotMail)});
        e.isError())
        return e;
    *removed = true;
    return {};
}

ReturnedRecord::ReturnedRecord() : d(new Private) {}

ReturnedRecord::~ReturnedRecord()
{
    if (d->db.isValid()) {
        d->db.close();
        // Qt counts the handles to a connection. This one has to be let go before removeDatabase,
        // or Qt warns that the connection is still in use.
        d->db = QSqlDatabase();
        QSqlDatabase::removeDatabase(d->name);
    }
}

// May be called again on the same object, which replaces the connection. The tables of this record
// are not made here but by the first write, so merely opening a file leaves its schema alone.
StoreError ReturnedRecord::open()
{
    constexpr StoreError::Operation kOperation = StoreError::ReadingRecord;
    // Made absolute now, so a later change of the working directory does not point
    // checkStillListed at another file.
    d->path = QDir::current().absoluteFilePath(DataControl::fileName());
    // As the delivery record: only a file that is SQLite's already, never
    // a new data.mdb.
    const QFileInfo info(d->path);
    if (!info.isFile()) {
        return StoreError(StoreError::NotADatabase, kOperation, d->path,
                          info.exists() ? QStringLiteral("it is a folder, not a file")
                                        : QStringLiteral("there is no file by that name"));
    }
    QFile file(d->path);
    if (!file.open(QIODevice::ReadOnly))
        return StoreError(StoreError::Failed, kOperation, d->path, file.errorString());
    // A file shorter than the header fails this comparison as well. That includes an empty file,
    // which SQLite would otherwise accept as a new database.
    if (file.read(DataControl::sqliteHeader().size()) != DataControl::sqliteHeader()) {
        return StoreError(StoreError::NotADatabase, kOperation, d->path,
                          QStringLiteral("it was not made by SQLite"));
    }
    file.close();
    struct stat status;
    if (::stat(QFile::encodeName(d->path).constData(), &status) != 0) {
        return StoreError(StoreError::Failed, kOperation, d->path,
                          QStringLiteral("it vanished while being opened"));
    }
    // Taken while the name is known to refer to a file; each write compares against these two
    // numbers.
    d->device = quint64(status.st_dev);
    d->inode = quint64(status.st_ino);

    if (d->db.isValid()) {
        d->db.close();
        d->db = QSqlDatabase();
        QSqlDatabase::removeDatabase(d->name);
    }
    d->db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), d->name);
    // mode=rw lets SQLite open an existing file but not create one, which covers the file
    // vanishing after the checks above. The path is percent-encoded so that a question mark, hash
    // or percent sign in a folder name is not read as part of the URI.
    d->db.setDatabaseName(QUrl::fromLocalFile(d->path).toString(QUrl::FullyEncoded)
                          + QStringLiteral("?mode=rw"));
    // Without the URI option SQLite would take the whole string, mode and all, for a file name.
    // The timeout makes a lock held by another program something to wait for before it becomes an
    // error.
    d->db.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(DataControl::kBusyTimeoutMs));
    if (!d->db.open())
        return d->error(d->db.lastError(), kOperation);
    d->journalSet = false;
    d->secret.clear();
    return {};
}

bool ReturnedRecord::isOpen() const
{
    return d->db.isValid() && d->db.isOpen();
}

// Never makes a secret. An empty result without an error means that none has been stored yet, and
// secret() takes that as its cue to make one.
StoreError ReturnedRecord::existingSecret(QByteArray *secret)
{
    secret->clear();
    if (!d->secret.isEmpty()) {
        *secret = d->secret;
        return {};
    }
    std::optional<QSqlQuery> query;
    if (const StoreError e = d->prepareRead("ReturnSecret", "SELECT secret FROM ReturnSecret"
                                                            " WHERE id = 1", &query);
        e.isError() || !query)
        return e;
    if (const StoreError e = d->run(*query, StoreError::ReadingRecord); e.isError())
        return e;
    if (query->next())
        d->secret = query->value(0).toByteArray();
    else if (query->lastError().isValid())
        return d->error(query->lastError(), StoreError::ReadingRecord);
    *secret = d->secret;
    return {};
}

// Returns the stored secret, or makes one the first time. The first look takes no write lock, so
// the ordinary call is only a read, or just a copy of the cached value.
StoreError ReturnedRecord::secret(QByteArray *secret)
{
    if (const StoreError e = existingSecret(secret); e.isError() || !secret->isEmpty())
        return e;
    constexpr StoreError::Operation kOperation = StoreError::Recording;
    // Made under the write lock: of two programs making it at once, the
    // second finds the first one's.
    if (const StoreError e = d->beginWrite(kOperation); e.isError())
        return e;
    std::array<quint32, kSecretSize / sizeof(quint32)> words;
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray made(reinterpret_cast<const char *>(words.data()), kSecretSize);
    // If another program stored its secret between the look above and the lock, the insert does
    // nothing. That is why the row is read back: kept is what the file holds, which need not be
    // what was made here.
    StoreError failure = d->execute("INSERT INTO ReturnSecret (id, secret) VALUES (1, ?)"
                                    " ON CONFLICT (id) DO NOTHING",
                                    kOperation, {made});
    QByteArray kept;
    if (!failure.isError()) {
        QSqlQuery query(d->db);
        if (!query.exec(QStringLiteral("SELECT secret FROM ReturnSecret WHERE id = 1"))
            || !query.next())
            failure = d->error(query.lastError(), kOperation);
        else
            kept = query.value(0).toByteArray();
    }
    if (failure.isError()) {
        d->rollBackWrite();
        return failure;
    }
    if (const StoreError e = d->commitWrite(kOperation); e.isError())
        return e;
    // Cached only after the commit. Set earlier, a failed commit would leave this object using a
    // secret that is not in the file.
    d->secret = kept;
    *secret = kept;
    return {};
}

// Server " MailHost ", port 143, user Ann and folder INBOX give "mailhost/143/ann/inbox". Only the
// server is trimmed, and spellings that differ just in case share one key. The keys are stored in
// MailboxState, so another format would make known mailboxes look new.
QString ReturnedRecord::mailboxKey(const QString &server, quint16 port, const QString &userName,
                                   const QString &folder)
{
    return (server.trimmed() + QLatin1Char('/') + QString::number(port) + QLatin1Char('/')
            + userName + QLatin1Char('/') + folder).toLower();
}

// A mailbox never seen, or a file without the table, gives the default position and no error.
StoreError ReturnedRecord::position(const QString &mailbox, MailboxPosition *position)
{
    *position = MailboxPosition();
    std::optional<QSqlQuery> query;
    if (const StoreError e = d->prepareRead("MailboxState", "SELECT uidValidity, lastUid,"
                                                            " lastChecked FROM MailboxState"
                                                            " WHERE mailbox = ?", &query);
        e.isError() || !query)
        return e;
    query->addBindValue(mailbox);
    if (const StoreError e = d->run(*query, StoreError::ReadingRecord); e.isError())
        return e;
    if (!query->next())
        return query->lastError().isValid() ? d->error(query->lastError(), StoreError::ReadingRecord)
                                            : StoreError();
    // A check that found the folder empty leaves a time and no position.
    position->known = !query->value(0).isNull();
    // uidValidity is NULL in a row made by endCheck alone, and that is what marks the position as
    // unknown. The numbers are read as 64-bit because an unsigned 32-bit value such as 3000000000
    // does not fit a signed int.
    if (position->known) {
        position->uidValidity = quint32(query->value(0).toLongLong());
        position->lastUid = quint32(query->value(1).toLongLong());
    }
    position->lastChecked = timeFrom(query->value(2));
    return {};
}

// Commits the row by itself, before any page, because commitPage looks the check up by its id to
// learn the mailbox. The id stays 0 unless the commit succeeds, and ended stays NULL until
// endCheck.
StoreError ReturnedRecord::beginCheck(const QString &mailbox, qint64 *check)
{
    *check = 0;
    constexpr StoreError::Operation kOperation = StoreError::Recording;
    if (const StoreError e = d->beginWrite(kOperation); e.isError())
        return e;
    QSqlQuery query(d->db);
    StoreError failure = d->prepare(query, "INSERT INTO MailboxCheck (started, mailbox)"
                                           " VALUES (?, ?)", kOperation);
    if (!failure.isError()) {
        query.addBindValue(nowText());
        query.addBindValue(mailbox);
        failure = d->run(query, kOperation);
    }
    if (failure.isError()) {
        d->rollBackWrite();
        return failure;
    }
    // Read before anything else is inserted on this connection and before the query is finished.
    const qint64 id = query.lastInsertId().toLongLong();
    query.finish();
    if (const StoreError e = d->commitWrite(kOperation); e.isError())
        return e;
    *check = id;
    return {};
}

// Looks for a digest stored by commitPage. A file without the table has seen no message, so the
// answer is no. Digests outlive an undo, and messages of an undone check still count as read.
StoreError ReturnedRecord::wasRead(const QByteArray &digest, bool *read)
{
    *read = false;
    std::optional<QSqlQuery> query;
    if (const StoreError e = d->prepareRead("ReturnedSeen", "SELECT count(*) FROM ReturnedSeen"
                                                            " WHERE digest = ?", &query);
        e.isError() || !query)
        return e;
    query->addBindValue(digest);
    if (!query->exec() || !query->next())
        return d->error(query->lastError(), StoreError::ReadingRecord);
    *read = query->value(0).toInt() > 0;
    return {};
}

// Records one page as a unit: removals first, then events, digests, the mailbox position and the
// check's totals. Removals come first because the events are then sorted into removed and marked
// addresses. After an error nothing of the page is kept, including its position, so the page can
// be committed again without doubling anything.
StoreError ReturnedRecord::commitPage(qint64 check, const CheckPage &page)
{
    // Only affects how a failure is reported: a page that takes addresses off the list names that
    // as what failed.
    const StoreError::Operation operation =
        page.remove.isEmpty() ? StoreError::Recording : StoreError::RemovingAddresses;
    if (const StoreError e = d->beginWrite(operation); e.isError())
        return e;
    // Every error after beginWrite must leave through this, or the transaction and its write lock
    // would stay open.
    const auto failed = [this](const StoreError &failure) {
        d->rollBackWrite();
        return failure;
    };

    QSqlQuery query(d->db);
    if (const StoreError e = d->prepare(query, "SELECT mailbox FROM MailboxCheck WHERE id = ?",
                                        operation);
        e.isError())
        return failed(e);
    query.addBindValue(check);
    if (const StoreError e = d->run(query, operation); e.isError())
        return failed(e);
    // Without its check the page has no mailbox to store a position for, and its removals could
    // not be listed or undone under a known check.
    if (!query.next()) {
        return failed(StoreError(StoreError::Failed, operation, d->path,
                                 QStringLiteral("the mailbox check %1 is not in the record")
                                     .arg(check)));
    }
    const QString mailbox = query.value(0).toString();
    query.finish();

    // Match keys of the addresses that really left the list. An address that was asked for but not
    // listed is not added, so its events count as marked below.
    QSet<QString> removed;
    for (const QString &address : page.remove) {
        const QString key = SubscriberAddress::matchKey(address);
        // The same address twice in page.remove is handled once; the first pass has already
        // written its change row.
        if (removed.contains(key))
            continue;
        bool wentOff = false;
        if (const StoreError e = d->removeFromList(check, address, page, operation, &wentOff);
            e.isError())
            return failed(e);
        if (wentOff)
            removed.insert(key);
    }

    // Prepared once and run again for each event. All eight values are bound by position each
    // time, so none carries over from the event before.
    if (const StoreError e = d->prepare(query, "INSERT INTO Returned (broadcast, seq, address,"
                                               " kind, status, diagnostic, at, \"check\")"
                                               " VALUES (?, ?, ?, ?, ?, ?, ?, ?)", operation);
        e.isError())
        return failed(e);
    const QString now = nowText();
    QSet<QString> marked;
    for (const ReturnedEvent &event : page.events) {
        query.bindValue(0, event.broadcast);
        query.bindValue(1, event.seq);
        query.bindValue(2, event.address);
        query.bindValue(3, ReturnedKinds::name(event.kind));
        query.bindValue(4, event.status);
        query.bindValue(5, event.diagnostic);
        // An event without a time of its own gets the time of this page, the same for all such
        // events.
        query.bindValue(6, event.when.isValid() ? timeText(event.when) : now);
        query.bindValue(7, check);
        if (const StoreError e = d->run(query, operation); e.isError())
            return failed(e);
        // Sets of keys count addresses, not events: if one address bounces twice and stays, and
        // another complains and is removed, marked is 1 and removed is 1, though three events are
        // stored.
        const QString key = SubscriberAddress::matchKey(event.address);
        if (!removed.contains(key))
            marked.insert(key);
    }
    query.finish();

    if (const StoreError e = d->prepare(query, "INSERT INTO ReturnedSeen (digest, \"check\")"
                                               " VALUES (?, ?) ON CONFLICT (digest) DO NOTHING",
                                        operation);
        e.isError())
        return failed(e);
    // A digest that is already known keeps the check that first stored it; the conflict is passed
    // over so a repeated message does not fail the page.
    for (const QByteArray &digest : page.digests) {
        query.bindValue(0, digest);
        query.bindValue(1, check);
        if (const StoreError e = d->run(query, operation); e.isError())
            return failed(e);
    }
    query.finish();

    // Committed with the events it covers, so the position cannot run ahead of what was recorded.
    // lastChecked is left as it is, because only endCheck decides that.
    if (const StoreError e = d->execute(
            "INSERT INTO MailboxState (mailbox, uidValidity, lastUid) VALUES (?, ?, ?)"
            " ON CONFLICT (mailbox) DO UPDATE SET uidValidity = excluded.uidValidity,"
            " lastUid = excluded.lastUid",
            operation, {mailbox, qint64(page.uidValidity), qint64(page.lastUid)});
        e.isError())
        return failed(e);
    // Adds to the totals, as a check may have many pages: pages with 50 and 20 digests leave read
    // at 70.
    if (const StoreError e = d->execute("UPDATE MailboxCheck SET read = read + ?,"
                                        " removed = removed + ?, marked = marked + ? WHERE id = ?",
                                        operation,
                                        {qint64(page.digests.size()), qint64(removed.size()),
                                         qint64(marked.size()), check});
        e.isError())
        return failed(e);
    return d->commitWrite(operation);
}

// Closes a check whether or not it ran to its end. For a mailbox with no row yet, the second
// statement makes one holding just a time, which position() reports as not known.
StoreError ReturnedRecord::endCheck(qint64 check, bool completed)
{
    constexpr StoreError::Operation kOperation = StoreError::Recording;
    if (const StoreError e = d->beginWrite(kOperation); e.isError())
        return e;
    // Taken once so that the check's end and the mailbox's lastChecked are the same moment.
    const QString now = nowText();
    // Has to run before the next statement, which reads completed back from this very row. A check
    // that did not complete and read nothing therefore leaves lastChecked unchanged.
    StoreError failure = d->execute("UPDATE MailboxCheck SET ended = ?, completed = ?"
                                    " WHERE id = ?",
                                    kOperation, {now, int(completed), check});
    // Only a check that got somewhere says when the mailbox was last read.
    if (!failure.isError())
        failure = d->execute("INSERT INTO MailboxState (mailbox, lastChecked)"
                             " SELECT mailbox, ? FROM MailboxCheck WHERE id = ?"
                             " AND (completed OR read > 0)"
                             " ON CONFLICT (mailbox) DO UPDATE SET lastChecked = excluded.lastChecked",
                             kOperation, {now, check});
    if (failure.isError()) {
        d->rollBackWrite();
        return failure;
    }
    return d->commitWrite(kOperation);
}

// Lists the newest check first, undone ones included. If reading fails partway the list is
// emptied, so a caller never gets part of it together with an error.
StoreError ReturnedRecord::checks(QVector<CheckSummary> *list)
{
    list->clear();
    std::optional<QSqlQuery> query;
    if (const StoreError e = d->prepareRead("MailboxCheck", "SELECT id, started, ended, mailbox,"
                                                            " read, removed, marked, undone FROM"
                                                            " MailboxCheck ORDER BY id DESC",
                                            &query);
        e.isError() || !query)
        return e;
    if (const StoreError e = d->run(*query, StoreError::ReadingRecord); e.isError())
        return e;
    while (query->next()) {
        CheckSummary summary;
        summary.id = query->value(0).toLongLong();
        summary.started = timeFrom(query->value(1));
        // Invalid for a check that endCheck has not closed, either because it is still running or
        // because it was cut off.
        summary.ended = timeFrom(query->value(2));
        summary.mailbox = query->value(3).toString();
        summary.read = query->value(4).toInt();
        summary.removed = query->value(5).toInt();
        summary.marked = query->value(6).toInt();
        summary.undone = query->value(7).toBool();
        list->append(summary);
    }
    if (query->lastError().isValid()) {
        list->clear();
        return d->error(query->lastError(), StoreError::ReadingRecord);
    }
    return {};
}

// Counts deliveries, not returned messages. The address matches without regard to ASCII case
// through the column's collation, and the filter on status only narrows the rows before
// saysUnknown decides.
StoreError ReturnedRecord::unknownAddressFailures(
    const QString &address, const std::function<bool(const QString &)> &saysUnknown, int *count)
{
    *count = 0;
    std::optional<QSqlQuery> query;
    // Only 5.1.x can say so (RFC 3463); which of them do is the caller's rule.
    if (const StoreError e = d->prepareRead(
            "Returned", "SELECT DISTINCT broadcast, seq, status FROM Returned"
                        " WHERE address = ? AND kind = 'bounced' AND status LIKE '5.1.%'",
            &query);
        e.isError() || !query)
        return e;
    query->addBindValue(address);
    if (const StoreError e = d->run(*query, StoreError::ReadingRecord); e.isError())
        return e;
    // DISTINCT includes the status, so one delivery can give several rows: broadcast 4, seq 17
    // with both 5.1.1 and 5.1.10 gives two. The set of pairs folds them into one failure.
    QSet<QPair<qint64, qint64>> deliveries;
    while (query->next()) {
        if (saysUnknown(query->value(2).toString()))
            deliveries.insert({query->value(0).toLongLong(), query->value(1).toLongLong()});
    }
    if (query->lastError().isValid())
        return d->error(query->lastError(), StoreError::ReadingRecord);
    *count = int(deliveries.size());
    return {};
}

// Repeated delays within one broadcast count once: events for broadcasts 3, 3 and 5 give 2. Events
// whose broadcast is 0 or less are left out.
StoreError ReturnedRecord::delayedBroadcasts(const QString &address, int *count)
{
    *count = 0;
    std::optional<QSqlQuery> query;
    if (const StoreError e = d->prepareRead(
            "Returned", "SELECT count(DISTINCT broadcast) FROM Returned WHERE address = ?"
                        " AND kind = 'delayed' AND broadcast > 0",
            &query);
        e.isError() || !query)
        return e;
    query->addBindValue(address);
    if (!query->exec() || !query->next())
        return d->error(query->lastError(), StoreError::ReadingRecord);
    *count = query->value(0).toInt();
    return {};
}

// Reads the Delivery table, which is not among the tables this record makes. No table or no such
// delivery gives an empty address without an error, so callers must test for empty.
StoreError ReturnedRecord::deliveredAddress(qint64 broadcast, qint64 seq, QString *address)
{
    address->clear();
    std::optional<QSqlQuery> query;
    if (const StoreError e = d->prepareRead("Delivery", "SELECT email FROM Delivery WHERE"
                                                        " broadcast = ? AND seq = ?", &query);
        e.isError() || !query)
        return e;
    query->addBindValue(broadcast);
    query->addBindValue(seq);
    if (const StoreError e = d->run(*query, StoreError::ReadingRecord); e.isError())
        return e;
    if (query->next())
        *address = query->value(0).toString();
    else if (query->lastError().isValid())
        return d->error(query->lastError(), StoreError::ReadingRecord);
    return {};
}

// Puts back what the check's removals took away and deletes its events, in one transaction.
// restored counts only addresses that went back onto the list, so it can be lower than the number
// removed, and it stays 0 on an error.
StoreError ReturnedRecord::undoCheck(qint64 check, qsizetype *restored)
{
    *restored = 0;
    constexpr StoreError::Operation kOperation = StoreError::AllowingAddresses;
    // No check was ever made: nothing to undo, and no tables made for it.
    bool exists = false;
    // Tested here because hasTable goes straight to the connection, unlike prepareRead and
    // beginWrite, which test it themselves.
    if (!isOpen())
        return d->notOpen(kOperation);
    if (const StoreError e = d->hasTable("MailboxCheck", &exists, kOperation);
        e.isError() || !exists)
        return e;
    if (const StoreError e = d->beginWrite(kOperation); e.isError())
        return e;
    const auto failed = [this](const StoreError &failure) {
        d->rollBackWrite();
        return failure;
    };
    QSqlQuery query(d->db);
    if (const StoreError e = d->prepare(query, "SELECT undone FROM MailboxCheck WHERE id = ?",
                                        kOperation);
        e.isError())
        return failed(e);
    query.addBindValue(check);
    if (const StoreError e = d->run(query, kOperation); e.isError())
        return failed(e);
    // Undone already, or never made: nothing to put back.
    if (!query.next() || query.value(0).toBool()) {
        // An empty error passed through failed() ends the transaction and reports success, with
        // restored still 0. This is what makes a second undo of the same check do nothing.
        query.finish();
        return failed({});
    }
    query.finish();

    struct Change
    {
        QString address;
        QString fields;
        bool wasOnDoNotMail;
    };
    // Read out in full before anything is written, because the loop below prepares other
    // statements on the same query object, which would discard the rows not yet read.
    QVector<Change> changes;
    if (const StoreError e = d->prepare(query, "SELECT address, fields, wasOnDoNotMail FROM"
                                               " MailboxChange WHERE \"check\" = ? AND"
                                               " \"action\" = ? ORDER BY id", kOperation);
        e.isError())
        return failed(e);
    query.addBindValue(check);
    query.addBindValue(kRemovedAction);
    if (const StoreError e = d->run(query, kOperation); e.isError())
        return failed(e);
    while (query.next())
        changes.append({query.value(0).toString(), query.value(1).toString(),
                        query.value(2).toBool()});
    if (query.lastError().isValid())
        return failed(d->error(query.lastError(), kOperation));
    query.finish();

    qsizetype count = 0;
    // A check that removed no one has no business with the list, so these statements are not run
    // for it.
    if (!changes.isEmpty()) {
        for (const char *table : {ListTables::kNotify, ListTables::kDoNotMail, ListTables::kField}) {
            if (const StoreError e = d->execute(table, kOperation); e.isError())
                return failed(e);
        }
    }
    for (const Change &change : changes) {
        if (const StoreError e = d->prepare(query, "SELECT count(*) FROM Notify WHERE email = ?"
                                                   " COLLATE NOCASE", kOperation);
            e.isError())
            return failed(e);
        query.addBindValue(change.address);
        if (const StoreError e = d->run(query, kOperation); e.isError())
            return failed(e);
        const bool listed = query.next() && query.value(0).toInt() > 0;
        query.finish();
        // Added again since: its fields are the ones given then.
        if (!listed) {
            if (const StoreError e = d->execute("INSERT INTO Notify (email) VALUES (?)",
                                                kOperation, {change.address});
                e.isError())
                return failed(e);
            // Fields go back only along with the record. The conflict clause keeps the first value
            // when a name comes twice, as it can when records that differed only in case were
            // merged by the removal.
            for (const auto &[name, value] : fieldsFrom(change.fields)) {
                if (const StoreError e = d->execute(
                        "INSERT INTO Field (email, name, value) VALUES (?, ?, ?)"
                        " ON CONFLICT (email, name) DO NOTHING",
                        kOperation, {change.address, name, value});
                    e.isError())
                    return failed(e);
            }
            ++count;
        }
        // Applies even when the address was added to the list again in the meantime: the entry
        // came from this check and goes with it. An address that was on the do-not-mail list
        // beforehand stays there.
        if (!change.wasOnDoNotMail) {
            if (const StoreError e = d->execute("DELETE FROM DoNotMail WHERE email = ?"
                                                " COLLATE NOCASE", kOperation, {change.address});
                e.isError())
                return failed(e);
        }
    }
    // The messages stay read: they are not read again, only what they did is gone.
    if (const StoreError e = d->execute("DELETE FROM Returned WHERE \"check\" = ?", kOperation,
                                        {check});
        e.isError())
        return failed(e);
    // Set in the same transaction as the restoring, so a check is never half undone. The
    // MailboxChange rows stay, and changesOf can still list what had been removed.
    if (const StoreError e = d->execute("UPDATE MailboxCheck SET undone = 1 WHERE id = ?",
                                        kOperation, {check});
        e.isError())
        return failed(e);
    if (const StoreError e = d->commitWrite(kOperation); e.isError())
        return e;
    *restored = count;
    return {};
}

// Joins two sources: first the removals from MailboxChange, then the events in Returned for
// addresses that were not removed. Once a check is undone its events are gone, so only the first
// part is left.
StoreError ReturnedRecord::changesOf(qint64 check, QVector<AddressChange> *changes)
{
    changes->clear();
    std::optional<QSqlQuery> query;
    if (const StoreError e = d->prepareRead("MailboxChange", "SELECT address, \"action\", why,"
                                                             " status FROM MailboxChange WHERE"
                                                             " \"check\" = ? ORDER BY id",
                                            &query);
        e.isError() || !query)
        return e;
    query->addBindValue(check);
    if (const StoreError e = d->run(*query, StoreError::ReadingRecord); e.isError())
        return e;
    // Keys of the addresses in the first part. Events of a removed address are stored too, and
    // without this set it would be listed a second time as marked.
    QSet<QString> removed;
    while (query->next()) {
        AddressChange change;
        change.address = query->value(0).toString();
        change.action = query->value(1).toString() == kRemovedAction ? AddressChange::Action::Removed
                                                                     : AddressChange::Action::Marked;
        // A word this program does not know is shown as a bounce rather than dropping the address
        // from the list.
        change.why = ReturnedKinds::fromName(query->value(2).toString()).value_or(ReturnedKind::Bounced);
        change.status = query->value(3).toString();
        removed.insert(SubscriberAddress::matchKey(change.address));
        changes->append(change);
    }
    if (query->lastError().isValid()) {
        changes->clear();
        return d->error(query->lastError(), StoreError::ReadingRecord);
    }
    query.reset();

    // The addresses that stayed on the list: marked by what came back.
    if (const StoreError e = d->prepareRead("Returned", "SELECT address, kind, status FROM"
                                                        " Returned WHERE \"check\" = ? ORDER BY id",
                                            &query);
        e.isError() || !query) {
        // With no error the Returned table is simply absent, and the removals already collected
        // are the whole answer.
        if (e.isError())
            changes->clear();
        return e;
    }
    query->addBindValue(check);
    if (const StoreError e = d->run(*query, StoreError::ReadingRecord); e.isError()) {
        changes->clear();
        return e;
    }
    QSet<QString> seen;
    while (query->next()) {
        AddressChange change;
        change.address = query->value(0).toString();
        const QString key = SubscriberAddress::matchKey(change.address);
        if (removed.contains(key))
            continue;
        change.action = AddressChange::Action::Marked;
        change.why = ReturnedKinds::fromName(query->value(1).toString()).value_or(ReturnedKind::Bounced);
        change.status = query->value(2).toString();
        // One line for each address, kind and status: two bounces with 5.1.1 are listed once,
        // while bounces with 5.1.1 and 4.2.2 are listed as two. The line break keeps the parts
        // apart, so that different values do not run together into the same key.
        const QString once = key + QLatin1Char('\n') + ReturnedKinds::name(change.why)
            + QLatin1Char('\n') + change.status;
        if (seen.contains(once))
            continue;
        seen.insert(once);
        changes->append(change);
    }
    if (query->lastError().isValid()) {
        changes->clear();
        return d->error(query->lastError(), StoreError::ReadingRecord);
    }
    return {};
}

// Groups the events by seq, each group in the order they were recorded. A delivery with no events
// has no entry, so callers should look a seq up without expecting to find it.
StoreError ReturnedRecord::eventsOf(qint64 broadcast, QHash<qint64, QVector<ReturnedEvent>> *events)
{
    events->clear();
    std::optional<QSqlQuery> query;
    if (const StoreError e = d->prepareRead("Returned", "SELECT seq, address, kind, status,"
                                                        " diagnostic, at, \"check\" FROM Returned"
                                                        " WHERE broadcast = ? ORDER BY seq, id",
                                            &query);
        e.isError() || !query)
        return e;
    query->addBindValue(broadcast);
    if (const StoreError e = d->run(*query, StoreError::ReadingRecord); e.isError())
        return e;
    while (query->next()) {
        const std::optional<ReturnedKind> kind = ReturnedKinds::fromName(query->value(2).toString());
        if (!kind)
            continue; // a word of a later version
        ReturnedEvent event;
        event.broadcast = broadcast;
        event.seq = query->value(0).toLongLong();
        event.address = query->value(1).toString();
        event.kind = *kind;
        event.status = query->value(3).toString();
        event.diagnostic = query->value(4).toString();
        event.when = timeFrom(query->value(5));
        // A NULL check reads as 0.
        event.check = query->value(6).toLongLong();
        (*events)[event.seq].append(event);
    }
    if (query->lastError().isValid()) {
        events->clear();
        return d->error(query->lastError(), StoreError::ReadingRecord);
    }
    return {};
}

// CASE without ELSE gives NULL for other kinds, and count(DISTINCT) passes over NULL. Each number
// is therefore a count of deliveries: seq 7 bouncing twice and complaining once adds 1 to bounced
// and 1 to complained.
StoreError ReturnedRecord::counts(qint64 broadcast, int *bounced, int *complained)
{
    *bounced = 0;
    *complained = 0;
    std::optional<QSqlQuery> query;
    if (const StoreError e = d->prepareRead(
            "Returned", "SELECT count(DISTINCT CASE WHEN kind = 'bounced' THEN seq END),"
                        " count(DISTINCT CASE WHEN kind = 'complained' THEN seq END)"
                        " FROM Returned WHERE broadcast = ?",
            &query);
        e.isError() || !query)
        return e;
    query->addBindValue(broadcast);
    // An aggregate without GROUP BY gives exactly one row, even for a broadcast with no events, so
    // a missing row means the read failed.
    if (!query->exec() || !query->next())
        return d->error(query->lastError(), StoreError::ReadingRecord);
    *bounced = query->value(0).toInt();
    *complained = query->value(1).toInt();
    return {};
}
