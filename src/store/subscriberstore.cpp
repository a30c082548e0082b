#include "store/subscriberstore.h"

#include "store/filestamp.h"
#include "store/listtables.h"
#include "store/subscriberaddress.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>
#include <QSqlDriver>

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

namespace {

const QString kFileName = QStringLiteral("data.mdb");

QAtomicInteger<quint64> connectionCount;

// SQLite's primary result codes that tell the failures apart.
enum SqliteCode {
    GenericError = 1,
    Busy = 5,
    LockedTable = 6,
    ReadOnly = 8,
    IoError = 10,
    Corrupt = 11,
    Full = 13,
    CantOpen = 14,
    NotADb = 26,
};
// The extended code of a write into a file that is no longer under its name.
constexpr int kReadOnlyDbMoved = ReadOnly | (4 << 8);

// A column of the statement's current row; NULL as a null string. Read as
// UTF-8, the file's own encoding: SQLite's UTF-16 would convert and copy.
QString columnText(sqlite3_stmt *statement, int column)
{
    const auto *chars = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return chars ? QString::fromUtf8(chars, sqlite3_column_bytes(statement, column)) : QString();
}

StoreError::Kind kindOf(const QSqlError &error, bool writing)
{
    bool ok = false;
    const int extended = error.nativeErrorCode().toInt(&ok);
    if (!ok)
        return StoreError::Failed;
    if (extended == kReadOnlyDbMoved)
        return StoreError::Moved; // not the read-only file that its primary code suggests
    switch (extended & 0xff) { // the primary code is the low byte
    case Busy:
    case LockedTable:
        return StoreError::Locked;
    case Corrupt:
    case NotADb:
        return StoreError::NotADatabase;
    case ReadOnly:
    case IoError:
    case Full:
    case CantOpen:
        return writing ? StoreError::CannotWrite : StoreError::Failed;
    default:
        return StoreError::Failed;
    }
}

QString detailOf(const QSqlError &error)
{
    const QString text = error.databaseText();
    return text.isEmpty() ? error.text() : text;
}

bool isWrite(StoreError::Operation operation)
{
    return operation == StoreError::Adding || operation == StoreError::Removing
        || operation == StoreError::Importing || operation == StoreError::Recording
        || operation == StoreError::RemovingAddresses
        || operation == StoreError::AllowingAddresses || operation == StoreError::EditingField;
}

using Record = SubscriberRecordset::Record;

// Reads row identity and email of every row the query returns; a null
// identity stands for a table that has none.
bool fetchRecords(QSqlQuery &query, QVector<Record> *records)
{
    records->clear();
    while (query.next()) {
        const QVariant rowId = query.value(0);
        records->append(Record{rowId.toLongLong(), query.value(1).toString(), !rowId.isNull()});
    }
    return !query.lastError().isValid();
}

QString storePath()
{
    // What QDir::current().absoluteFilePath gives (the working folder is
    // absolute and clean already), without the QDir: asked at each delivery.
    const QString folder = QDir::currentPath();
    return folder.endsWith(QLatin1Char('/')) ? folder + kFileName
                                             : folder + QLatin1Char('/') + kFileName;
}

// How the records of the table are addressed: its real row identity under
// the first of SQLite's three names that is not a column of its own.
struct RowIdentity
{
    QString name; // empty: none usable
    QString missing; // why not, for the user
};

} // namespace

// One named Qt SQL connection to data.mdb, shared by a control and by every
// record set read through it, so that a record set outliving a Refresh (or
// its control) can still write.
class StoreConnection
{
public:
    explicit StoreConnection(const QString &path)
        : m_name(QStringLiteral("quillora-store-%1").arg(++connectionCount)), m_path(path)
    {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    }
    ~StoreConnection()
    {
        dropFieldsStatement(); // a statement outliving its connection would keep it open
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    StoreConnection(const StoreConnection &) = delete;
    StoreConnection &operator=(const StoreConnection &) = delete;

    static QSharedPointer<StoreConnection> connect(StoreError *error);

    StoreError error(const QSqlError &sqlError, StoreError::Operation operation) const
    {
        return StoreError(kindOf(sqlError, isWrite(operation)), operation, m_path, detailOf(sqlError));
    }
    StoreError readAll(QVector<Record> *records);
    // Whether the table is there yet (another program may have made it).
    StoreError findTable(StoreError::Operation operation = StoreError::Reading);
    bool hasTable() const { return m_hasTable; }
    StoreError ensureTable(StoreError::Operation operation, bool created = false);
    StoreError rowIdentity(StoreError::Operation operation, RowIdentity *identity);
    // The records with this address, as Filter matches them.
    StoreError findAddress(const QString &address, StoreError::Operation operation,
                           QVector<Record> *records);
    StoreError insert(const QString &address, qint64 *rowId);
    // Every stored address as the duplicate check compares them; with
    // emails, the first record's spelling of each too.
    StoreError registeredKeys(StoreError::Operation operation, QSet<QString> *keys,
                              QHash<QString, QString> *emails = nullptr);
    void noteWrite() { ++m_writes; }
    QString path() const { return m_path; }

    // The table Field: looked for, never made, by reading; made by the
    // first field written, inside that write's transaction.
    StoreError findFieldTable(StoreError::Operation operation);
    bool hasFieldTable() const { return m_hasFieldTable; }
    StoreError ensureFieldTable(StoreError::Operation operation);
    // One address's fields by name key, through a statement kept prepared:
    // a broadcast asks for every message.
    StoreError fieldsOf(const QString &address, FieldValues *values);
    // Every row of Field in the order written: (email, name, value).
    StoreError readFields(StoreError::Operation operation, QVector<QStringList> *rows);
    // Each name of Field as first written, in that order, once (letter case
    // aside).
    StoreError readFieldNames(StoreError::Operation operation, QStringList *names);
    // A read of Field through SQLite's own interface, prepared; none (and
    // no error) while the file has no such table.
    StoreError prepareFieldRead(StoreError::Operation operation, const char *sql,
                                sqlite3_stmt **statement);
    // The fields of an address no record holds any more go (inside a write,
    // after findFieldTable).
    StoreError dropFieldsUnlessListed(const QString &address, StoreError::Operation operation);

    // True while the file under the name at path is the one open here and
    // unchanged since it was opened.
    bool isUnchangedAt(const QString &path, const std::optional<FileStamp> &stamp) const
    {
        return path == m_path && stamp && m_opened && *stamp == *m_opened;
    }
    // True while the file under the name at path is the one open here,
    // changed or not.
    bool isSameFileAt(const QString &path, const std::optional<FileStamp> &stamp) const
    {
        return path == m_path && stamp && m_opened && stamp->isSameFile(*m_opened);
    }
    // A write or look-up finds the file it has open gone from its name:
    // nothing of it may reach a file that is no longer the list.
    StoreError checkStillListed(StoreError::Operation operation) const;

    // A transaction that holds the write lock from its start (waiting for
    // another writer as any write does) and rolls back unless committed.
    StoreError beginWrite(StoreError::Operation operation);
    StoreError commitWrite(StoreError::Operation operation);
    void rollBackWrite();

    QSqlDatabase db;

private:
    bool m_hasTable = false;
    bool m_hasFieldTable = false;
    // fieldsOf's statement, on SQLite's own handle under Qt's connection:
    // Qt SQL's cost a call was most of what a filled-in message costs.
    sqlite3_stmt *m_fieldsOf = nullptr;
    void dropFieldsStatement()
    {
        sqlite3_finalize(m_fieldsOf);
        m_fieldsOf = nullptr;
    }
    // SQLite's own handle under Qt's connection, or none from another driver.
    sqlite3 *sqliteHandle() const
    {
        const QVariant handle = db.driver()->handle();
        return handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
            ? *static_cast<sqlite3 *const *>(handle.constData())
            : nullptr;
    }
    StoreError noHandle(StoreError::Operation operation) const
    {
        return StoreError(StoreError::Failed, operation, m_path,
                          QStringLiteral("the SQLite driver gave no handle"));
    }
    StoreError sqliteError(sqlite3 *handle, StoreError::Operation operation) const
    {
        return StoreError::fromSqlite(handle, operation, m_path);
    }
    // Which file stands under the name, and when it last changed. A file
    // restored by rename, moved away or deleted shows as another file or
    // none; one written over in place shows as changed.
    std::optional<FileStamp> m_opened;

    QString m_name;
    QString m_path;
    quint64 m_writes = 0;
    // The last full read, reused while no connection has written since:
    // the main window refreshes on every activation, mostly over a table
    // that has not changed.
    bool m_cached = false;
    qint64 m_cachedVersion = 0;
    quint64 m_cachedWrites = 0;
    QVector<Record> m_cachedRecords;

    static QSharedPointer<StoreConnection> open(const QString &path, bool exists,
                                                StoreError *error);
};

QSharedPointer<StoreConnection> StoreConnection::connect(StoreError *error)
{
    const QString path = storePath();
    // A file put in place while this one was being opened would be taken
    // for the one open: open again until the name holds still.
    for (int attempt = 1;; ++attempt) {
        const std::optional<FileStamp> before = FileStamp::ofAnyKind(path);
        QSharedPointer<StoreConnection> connection = open(path, before.has_value(), error);
        if (!connection)
            return {};
        const std::optional<FileStamp> after = FileStamp::ofAnyKind(path);
        if (!before || (after && before->isSameFile(*after))) {
            connection->m_opened = before ? before : after;
            return connection;
        }
        if (attempt == 3) {
            *error = StoreError(StoreError::Moved, StoreError::Reading, path,
                                QStringLiteral("it was replaced again while being opened"));
            return {};
        }
    }
}

QSharedPointer<StoreConnection> StoreConnection::open(const QString &path, bool exists,
                                                      StoreError *error)
{
    const QFileInfo info(path);

    // SQLite would take any file it is handed and write its own pages into
    // it; only a file that is SQLite's already (or empty) is let through.
    if (exists) {
        if (!info.isFile()) {
            *error = StoreError(StoreError::NotADatabase, StoreError::Reading, path,
                                QStringLiteral("it is a folder, not a file"));
            return {};
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = StoreError(StoreError::Failed, StoreError::Reading, path, file.errorString());
            return {};
        }
        const QByteArray head = file.read(DataControl::sqliteHeader().size());
        if (!head.isEmpty() && head != DataControl::sqliteHeader()) {
            *error = StoreError(StoreError::NotADatabase, StoreError::Reading, path,
                                QStringLiteral("it was not made by SQLite"));
            return {};
        }
    }

    auto connection = QSharedPointer<StoreConnection>::create(path);
    // mode=rw opens an existing file and never creates one; only a missing
    // file is created (rwc).
    const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)
        + (exists ? QStringLiteral("?mode=rw") : QStringLiteral("?mode=rwc"));
    connection->db.setDatabaseName(uri);
    connection->db.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(DataControl::kBusyTimeoutMs));
    if (!connection->db.open()) {
        const QSqlError sqlError = connection->db.lastError();
        *error = StoreError(exists ? kindOf(sqlError, false) : StoreError::CannotCreate,
                            StoreError::Reading, path, detailOf(sqlError));
        return {};
    }
    // A new file gets its table at once. An existing one without it (an
    // empty file, say) reads as an empty list and gets the table only with
    // the first address added: reading never writes.
    // A new file gives back what Forget frees, a page at a time.
    if (!exists)
        QSqlQuery(connection->db).exec(QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL"));
    *error = exists ? connection->findTable()
                    : connection->ensureTable(StoreError::Reading, true);
    if (error->isError())
        return {};
    return connection;
}

StoreError StoreConnection::findTable(StoreError::Operation operation)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"
                                   " WHERE type = 'table' AND name = 'Notify' COLLATE NOCASE"))
        || !query.next())
        return error(query.lastError(), operation);
    m_hasTable = query.value(0).toInt() > 0;
    return {};
}

StoreError StoreConnection::rowIdentity(StoreError::Operation operation, RowIdentity *identity)
{
    *identity = RowIdentity();
    // table_xinfo, not table_info: a generated column takes a name too.
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("PRAGMA table_xinfo(Notify)")))
        return error(query.lastError(), operation);
    QStringList columns;
    while (query.next())
        columns << query.value(1).toString();
    if (query.lastError().isValid())
        return error(query.lastError(), operation);
    query.finish();
    if (columns.isEmpty()) {
        identity->name = QStringLiteral("rowid"); // no table: the statement will say so
        return {};
    }
    for (const char *name : {"rowid", "_rowid_", "oid"}) {
        if (!columns.contains(QLatin1String(name), Qt::CaseInsensitive)) {
            identity->name = QLatin1String(name);
            break;
        }
    }
    if (identity->name.isEmpty()) {
        identity->missing = QStringLiteral("the table Notify has columns of its own named rowid, "
                                           "_rowid_ and oid");
        return {};
    }
    // A WITHOUT ROWID table knows none of the three names.
    if (!query.exec(QStringLiteral("SELECT %1 FROM Notify LIMIT 0").arg(identity->name))) {
        const QSqlError sqlError = query.lastError();
        if ((sqlError.nativeErrorCode().toInt() & 0xff) != GenericError)
            return error(sqlError, operation);
        identity->name.clear();
        identity->missing = QStringLiteral("the table Notify was made WITHOUT ROWID");
    }
    return {};
}

StoreError StoreConnection::findAddress(const QString &address, StoreError::Operation operation,
                                        QVector<Record> *records)
{
    records->clear();
    if (!m_hasTable) {
        if (const StoreError e = findTable(operation); e.isError() || !m_hasTable)
            return e; // no table yet: nothing matches
    }
    RowIdentity identity;
    if (const StoreError e = rowIdentity(operation, &identity); e.isError())
        return e;
    // The address is a bound value, never part of the statement: quotes and
    // wildcards are plain characters. NOCASE folds ASCII letters only.
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const QString sql = identity.name.isEmpty()
        ? QStringLiteral("SELECT NULL, email FROM Notify WHERE email = ? COLLATE NOCASE")
        : QStringLiteral("SELECT %1, email FROM Notify WHERE email = ? COLLATE NOCASE ORDER BY %1")
              .arg(identity.name);
    if (!query.prepare(sql))
        return error(query.lastError(), operation);
    query.addBindValue(address);
    if (!query.exec() || !fetchRecords(query, records))
        return error(query.lastError(), operation);
    return {};
}

StoreError StoreConnection::insert(const QString &address, qint64 *rowId)
{
    QSqlQuery query(db);
    if (!query.prepare(QStringLiteral("INSERT INTO Notify (email) VALUES (?)")))
        return error(query.lastError(), StoreError::Adding);
    query.addBindValue(address);
    if (!query.exec())
        return error(query.lastError(), StoreError::Adding);
    *rowId = query.lastInsertId().toLongLong();
    return {};
}

StoreError StoreConnection::registeredKeys(StoreError::Operation operation, QSet<QString> *keys,
                                           QHash<QString, QString> *emails)
{
    keys->clear();
    if (emails)
        emails->clear();
    if (!m_hasTable) {
        if (const StoreError e = findTable(operation); e.isError() || !m_hasTable)
            return e;
    }
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT email FROM Notify")))
        return error(query.lastError(), operation);
    while (query.next()) {
        const QString email = query.value(0).toString();
        const QString key = SubscriberAddress::matchKey(email);
        if (emails && !keys->contains(key))
            emails->insert(key, email);
        keys->insert(key);
    }
    if (query.lastError().isValid())
        return error(query.lastError(), operation);
    return {};
}

StoreError StoreConnection::checkStillListed(StoreError::Operation operation) const
{
    const std::optional<FileStamp> now = FileStamp::ofAnyKind(m_path);
    if (now && m_opened && now->isSameFile(*m_opened))
        return {};
    return StoreError(StoreError::Moved, operation, m_path,
                      now ? QStringLiteral("another file has its name now")
                          : QStringLiteral("there is no file by that name now"));
}

StoreError StoreConnection::beginWrite(StoreError::Operation operation)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return error(query.lastError(), operation);
    return {};
}

StoreError StoreConnection::commitWrite(StoreError::Operation operation)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("COMMIT"))) {
        const StoreError failure = error(query.lastError(), operation);
        rollBackWrite();
        return failure;
    }
    return {};
}

void StoreConnection::rollBackWrite()
{
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    // A table made inside the transaction went with it.
    m_hasTable = false;
    m_hasFieldTable = false;
}

StoreError StoreConnection::findFieldTable(StoreError::Operation operation)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"
                                   " WHERE type = 'table' AND name = 'Field' COLLATE NOCASE"))
        || !query.next())
        return error(query.lastError(), operation);
    m_hasFieldTable = query.value(0).toInt() > 0;
    return {};
}

StoreError StoreConnection::ensureFieldTable(StoreError::Operation operation)
{
    if (m_hasFieldTable)
        return {};
    // NOCASE folds ASCII letters only, as SubscriberAddress::matchKey and
    // AddressFields::nameKey do.
    QSqlQuery query(db);
    if (!query.exec(QLatin1String(ListTables::kField)))
        return error(query.lastError(), operation);
    m_hasFieldTable = true;
    return {};
}

StoreError StoreConnection::fieldsOf(const QString &address, FieldValues *values)
{
    values->clear();
    if (!m_hasFieldTable) {
        if (const StoreError e = findFieldTable(StoreError::ReadingFields);
            e.isError() || !m_hasFieldTable)
            return e;
    }
    if (!m_fieldsOf) {
        sqlite3 *const sqlite = sqliteHandle();
        if (!sqlite)
            return noHandle(StoreError::ReadingFields);
        if (sqlite3_prepare_v2(sqlite,
                               "SELECT name, value FROM Field WHERE email = ? COLLATE NOCASE", -1,
                               &m_fieldsOf, nullptr)
            != SQLITE_OK) {
            const StoreError failure = sqliteError(sqlite, StoreError::ReadingFields);
            dropFieldsStatement();
            return failure;
        }
    }
    const auto text = [this](int column) { return columnText(m_fieldsOf, column); };
    // The bytes stay in place until the reset below.
    const QByteArray bound = address.toUtf8();
    sqlite3_bind_text(m_fieldsOf, 1, bound.constData(), int(bound.size()), SQLITE_STATIC);
    int step;
    while ((step = sqlite3_step(m_fieldsOf)) == SQLITE_ROW)
        values->insert(AddressFields::nameKey(text(0)), text(1));
    const StoreError failure = step == SQLITE_DONE
        ? StoreError()
        : sqliteError(sqlite3_db_handle(m_fieldsOf), StoreError::ReadingFields);
    // Reset, not left stepping: a statement that is would hold a read lock
    // that keeps every other writer waiting.
    sqlite3_reset(m_fieldsOf);
    sqlite3_clear_bindings(m_fieldsOf);
    if (failure.isError()) {
        values->clear();
        dropFieldsStatement();
        return failure;
    }
    return {};
}

StoreError StoreConnection::prepareFieldRead(StoreError::Operation operation, const char *sql,
                                             sqlite3_stmt **statement)
{
    *statement = nullptr;
    if (!m_hasFieldTable) {
        if (const StoreError e = findFieldTable(operation); e.isError() || !m_hasFieldTable)
            return e;
    }
    // SQLite's own interface: a broadcast's checks read every field twice.
    sqlite3 *const sqlite = sqliteHandle();
    if (!sqlite)
        return noHandle(operation);
    if (sqlite3_prepare_v2(sqlite, sql, -1, statement, nullptr) != SQLITE_OK) {
        const StoreError failure = sqliteError(sqlite, operation);
        sqlite3_finalize(*statement);
        *statement = nullptr;
        return failure;
    }
    return {};
}

StoreError StoreConnection::readFields(StoreError::Operation operation, QVector<QStringList> *rows)
{
    rows->clear();
    sqlite3_stmt *statement = nullptr;
    if (const StoreError e = prepareFieldRead(
            operation, "SELECT email, name, value FROM Field ORDER BY rowid", &statement);
        e.isError() || !statement)
        return e;
    sqlite3 *const sqlite = sqliteHandle();
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW)
        rows->append({columnText(statement, 0), columnText(statement, 1), columnText(statement, 2)});
    const StoreError failure = step == SQLITE_DONE ? StoreError() : sqliteError(sqlite, operation);
    sqlite3_finalize(statement);
    if (failure.isError())
        rows->clear();
    return failure;
}

StoreError StoreConnection::readFieldNames(StoreError::Operation operation, QStringList *names)
{
    names->clear();
    sqlite3_stmt *statement = nullptr;
    if (const StoreError e =
            prepareFieldRead(operation, "SELECT name FROM Field ORDER BY rowid", &statement);
        e.isError() || !statement)
        return e;
    sqlite3 *const sqlite = sqliteHandle();
    // A broadcast's check reads every row: the stored bytes, folded as
    // nameKey folds, tell most rows' names apart without making a string.
    QSet<QByteArray> seenBytes;
    QSet<QString> seenKeys;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto *chars = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        QByteArray folded(chars ? chars : "", sqlite3_column_bytes(statement, 0));
        for (char &c : folded)
            if (c >= 'A' && c <= 'Z')
                c = char(c + ('a' - 'A'));
        if (seenBytes.contains(folded))
            continue;
        seenBytes.insert(folded);
        const QString name = columnText(statement, 0);
        const QString key = AddressFields::nameKey(name);
        if (!seenKeys.contains(key)) {
            seenKeys.insert(key);
            names->append(name);
        }
    }
    const StoreError failure = step == SQLITE_DONE ? StoreError() : sqliteError(sqlite, operation);
    sqlite3_finalize(statement);
    if (failure.isError())
        names->clear();
    return failure;
}

StoreError StoreConnection::dropFieldsUnlessListed(const QString &address,
                                                   StoreError::Operation operation)
{
    if (!m_hasFieldTable)
        return {}; // the caller looked for the table within its transaction
    QSqlQuery query(db);
    if (!query.prepare(QStringLiteral("DELETE FROM Field WHERE email = ? COLLATE NOCASE AND NOT"
                                      " EXISTS (SELECT 1 FROM Notify WHERE email = ? COLLATE NOCASE)")))
        return error(query.lastError(), operation);
    query.addBindValue(address);
    query.addBindValue(address);
    if (!query.exec())
        return error(query.lastError(), operation);
    return {};
}

StoreError StoreConnection::ensureTable(StoreError::Operation operation, bool created)
{
    if (m_hasTable)
        return {};
    QSqlQuery query(db);
    if (!query.exec(QLatin1String(ListTables::kNotify))) {
        const QSqlError sqlError = query.lastError();
        StoreError::Kind kind = kindOf(sqlError, true);
        if (created && kind == StoreError::CannotWrite)
            kind = StoreError::CannotCreate;
        return StoreError(kind, operation, m_path, detailOf(sqlError));
    }
    m_hasTable = true;
    return {};
}

StoreError StoreConnection::readAll(QVector<Record> *records)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // data_version moves whenever another connection commits; this
    // connection's own writes are counted in m_writes.
    if (!query.exec(QStringLiteral("PRAGMA data_version")) || !query.next())
        return error(query.lastError(), StoreError::Reading);
    const qint64 version = query.value(0).toLongLong();
    if (!m_hasTable) {
        if (const StoreError e = findTable(); e.isError())
            return e;
        if (!m_hasTable) {
            records->clear();
            return {};
        }
    }
    if (m_cached && version == m_cachedVersion && m_writes == m_cachedWrites) {
        *records = m_cachedRecords;
        return {};
    }
    // Read after the version, so a commit in between makes the next
    // Refresh read again rather than miss it.
    RowIdentity identity;
    if (const StoreError e = rowIdentity(StoreError::Reading, &identity); e.isError())
        return e;
    // A table without a row identity is read all the same, in its own
    // order: reading touches no record, only removing needs one alone.
    const QString sql = identity.name.isEmpty()
        ? QStringLiteral("SELECT NULL, email FROM Notify")
        : QStringLiteral("SELECT %1, email FROM Notify ORDER BY %1").arg(identity.name);
    if (!query.exec(sql) || !fetchRecords(query, records))
        return error(query.lastError(), StoreError::Reading);
    m_cached = true;
    m_cachedVersion = version;
    m_cachedWrites = m_writes;
    m_cachedRecords = *records;
    return {};
}

// --- StoreError ---

StoreError::StoreError(Kind kind, Operation operation, const QString &path, const QString &detail)
    : m_kind(kind), m_operation(operation), m_path(path), m_detail(detail)
{
}

StoreError StoreError::fromSqlError(const QSqlError &error, Operation operation,
                                    const QString &path)
{
    return StoreError(kindOf(error, isWrite(operation)), operation, path, detailOf(error));
}

StoreError StoreError::fromSqlite(sqlite3 *handle, Operation operation, const QString &path)
{
    // The extended result code stands where Qt's driver puts it, so that the
    // kinds come out the same.
    return fromSqlError(QSqlError(QString(), QString::fromUtf8(sqlite3_errmsg(handle)),
                                  QSqlError::StatementError,
                                  QString::number(sqlite3_extended_errcode(handle))),
                        operation, path);
}

QString StoreError::message() const
{
    if (!isError())
        return {};
    const QString folder = QDir::toNativeSeparators(QFileInfo(m_path).absolutePath());
    QString what;
    switch (m_operation) {
    case Reading:
        what = QStringLiteral("Quillora could not read the address list data.mdb in %1.");
        break;
    case LookingUp:
        what = QStringLiteral("Quillora could not look the address up in data.mdb in %1.");
        break;
    case Adding:
        what = QStringLiteral("Quillora could not add the address to data.mdb in %1.");
        break;
    case Removing:
        what = QStringLiteral("Quillora could not remove the address from data.mdb in %1.");
        break;
    case Importing:
        what = QStringLiteral("Quillora could not import the addresses into data.mdb in %1.");
        break;
    case ReadingRecord:
        what = QStringLiteral("Quillora could not read the delivery record in data.mdb in %1.");
        break;
    case Recording:
        what = QStringLiteral("Quillora could not write the delivery record in data.mdb in %1.");
        break;
    case RemovingAddresses:
        what = QStringLiteral("Quillora could not remove the addresses from data.mdb in %1.");
        break;
    case AllowingAddresses:
        what = QStringLiteral("Quillora could not take the addresses off the do-not-mail list in "
                              "data.mdb in %1.");
        break;
    case ReadingFields:
        what = QStringLiteral("Quillora could not read the fields of the addresses in data.mdb "
                              "in %1.");
        break;
    case EditingField:
        what = QStringLiteral("Quillora could not save the field in data.mdb in %1.");
        break;
    }
    QString why;
    switch (m_kind) {
    case NotADatabase:
        why = QStringLiteral("The file is not an SQLite database, or it is damaged (%1). "
                             "Quillora leaves it exactly as it is. Put back a good copy of "
                             "data.mdb, or move the file out of that folder to start a new, "
                             "empty address list. To bring in a list that another program "
                             "made: export its table to a CSV file with that program, move "
                             "data.mdb out of the folder (Quillora then starts a new list), "
                             "then choose Tools > Import Addresses... and that CSV file.");
        break;
    case Locked:
        why = QStringLiteral("Another program keeps the file locked (%1). Close that program "
                             "or let it finish, then try again.");
        break;
    case CannotCreate:
        why = QStringLiteral("There is no data.mdb in that folder and a new one cannot be made "
                             "there (%1). Start Quillora from a folder in which you may create "
                             "files.");
        break;
    case CannotWrite:
        why = QStringLiteral("The file cannot be written (%1): it or its folder may be "
                             "read-only, or the disk may be full. Make it writable or free some "
                             "space, then try again.");
        break;
    case Moved:
        why = QStringLiteral("The file Quillora had open was replaced, moved or deleted (%1). "
                             "Try again: Quillora then reads the data.mdb that is there now, "
                             "or starts a new, empty one if there is none.");
        break;
    case AlreadyRegistered:
        why = QStringLiteral("The address %1 is registered already.");
        break;
    case NoRowIdentity:
        why = QStringLiteral("The file's table has no row identity by which one address alone "
                             "could be removed (%1). Remove the address with a tool for SQLite "
                             "files, or move the file out of that folder to start a new, empty "
                             "address list.");
        break;
    case NotListed:
        why = QStringLiteral("The address %1 is no longer on the list: another window or "
                             "program removed it. Open the list again to see it as it is.");
        break;
    case BadFieldName:
        why = QStringLiteral("%1");
        break;
    case Failed:
    case NoError:
        why = QStringLiteral("The database reported: %1. Check the file, then try again.");
        break;
    }
    QString message = what.arg(folder) + QStringLiteral("\n\n") + why.arg(m_detail);
    if (m_operation == Adding || m_operation == Removing || m_operation == Importing
        || m_operation == RemovingAddresses || m_operation == AllowingAddresses
        || m_operation == EditingField)
        message += QStringLiteral(" Nothing was changed.");
    return message;
}

// --- SubscriberRecordset ---

struct SubscriberRecordset::State
{
    QSharedPointer<StoreConnection> connection;
    QVector<Record> records;
    qsizetype position = 0;
    bool adding = false; // a new record, not yet written, is current
    QString newEmail;
};

namespace {

StoreError notConnected(StoreError::Operation operation)
{
    return StoreError(StoreError::Failed, operation, storePath(),
                      QStringLiteral("the address list has not been read yet"));
}

} // namespace

SubscriberRecordset::SubscriberRecordset()
    : d(QSharedPointer<State>::create())
{
}

SubscriberRecordset::SubscriberRecordset(QSharedPointer<State> state)
    : d(std::move(state))
{
}

int SubscriberRecordset::RecordCount() const
{
    return int(d->records.size());
}

bool SubscriberRecordset::isEOF() const
{
    return !d->adding && d->position >= d->records.size();
}

void SubscriberRecordset::MoveFirst()
{
    d->adding = false; // a move drops a new record that was never written
    d->position = 0;
}

void SubscriberRecordset::MoveNext()
{
    d->adding = false;
    if (d->position < d->records.size())
        ++d->position;
}

QStringList SubscriberRecordset::readToTheEnd()
{
    QStringList emails;
    for (; !isEOF(); MoveNext())
        emails.append(Fields(QStringLiteral("email")).Value());
    return emails;
}

AddressArray SubscriberRecordset::addresses() const
{
    AddressArray emails;
    for (const Record &record : std::as_const(d->records))
        emails.append(record.email);
    return emails;
}

SubscriberRecordset::Field SubscriberRecordset::Fields(const QString &name) const
{
    return Field(d, name.compare(QLatin1String("email"), Qt::CaseInsensitive) == 0);
}

QString SubscriberRecordset::Field::Value() const
{
    if (!m_known)
        return {};
    if (d->adding)
        return d->newEmail;
    if (d->position >= d->records.size())
        return {};
    return d->records.at(d->position).email; // a field without a value reads empty
}

void SubscriberRecordset::Field::setValue(const QString &value)
{
    // Only a new record takes values; stored records are never edited.
    if (m_known && d->adding)
        d->newEmail = value;
}

StoreError SubscriberRecordset::Filter(const QString &address)
{
    if (!d->connection)
        return notConnected(StoreError::LookingUp);
    if (const StoreError e = d->connection->checkStillListed(StoreError::LookingUp); e.isError())
        return e;
    QVector<Record> matches;
    if (const StoreError e = d->connection->findAddress(address, StoreError::LookingUp, &matches);
        e.isError())
        return e;
    d->records = matches;
    d->position = 0;
    d->adding = false;
    return {};
}

void SubscriberRecordset::AddNew()
{
    d->adding = true;
    d->newEmail = QString();
}

void SubscriberRecordset::takeWrittenRecord(qint64 rowId)
{
    d->connection->noteWrite();
    d->records.append(Record{rowId, d->newEmail});
    d->position = d->records.size() - 1;
    d->adding = false;
}

StoreError SubscriberRecordset::Update()
{
    if (!d->adding)
        return {};
    if (!d->connection)
        return notConnected(StoreError::Adding);
    StoreConnection &connection = *d->connection;
    if (const StoreError e = connection.checkStillListed(StoreError::Adding); e.isError())
        return e;
    if (const StoreError e = connection.ensureTable(StoreError::Adding); e.isError())
        return e;
    // One statement in autocommit mode: committed (or not made at all) when
    // it returns. A failure keeps the new record pending.
    qint64 rowId = 0;
    if (const StoreError e = connection.insert(d->newEmail, &rowId); e.isError())
        return e;
    takeWrittenRecord(rowId);
    return {};
}

StoreError SubscriberRecordset::UpdateUnlessRegistered()
{
    if (!d->adding)
        return {};
    if (!d->connection)
        return notConnected(StoreError::Adding);
    StoreConnection &connection = *d->connection;
    const StoreError registered(StoreError::AlreadyRegistered, StoreError::Adding,
                                connection.path(), d->newEmail);
    if (const StoreError e = connection.checkStillListed(StoreError::LookingUp); e.isError())
        return e;
    // First without the lock: a registered address is told at once, even
    // while another program writes or the file cannot be written.
    QVector<Record> matches;
    if (const StoreError e = connection.findAddress(d->newEmail, StoreError::LookingUp, &matches);
        e.isError())
        return e;
    if (!matches.isEmpty())
        return registered;

    // Then again holding the write lock, and the record written under it:
    // another program adding the address now waits, and then finds it.
    if (const StoreError e = connection.beginWrite(StoreError::Adding); e.isError())
        return e;
    StoreError failure = connection.checkStillListed(StoreError::Adding);
    if (!failure.isError())
        failure = connection.findAddress(d->newEmail, StoreError::Adding, &matches);
    if (!failure.isError() && !matches.isEmpty())
        failure = registered;
    if (!failure.isError())
        failure = connection.ensureTable(StoreError::Adding);
    qint64 rowId = 0;
    if (!failure.isError())
        failure = connection.insert(d->newEmail, &rowId);
    if (failure.isError()) {
        connection.rollBackWrite();
        return failure;
    }
    if (const StoreError e = connection.commitWrite(StoreError::Adding); e.isError())
        return e;
    takeWrittenRecord(rowId);
    return {};
}

StoreError SubscriberRecordset::addAllUnlessRegistered(const QStringList &addresses,
                                                       qsizetype *added)
{
    qsizetype updated = 0;
    return addAllUnlessRegistered(addresses, added, FieldImport(), &updated);
}

namespace {

// The writes of fields inside a transaction that holds the write lock.
class FieldWrites
{
public:
    FieldWrites(StoreConnection &connection, StoreError::Operation operation)
        : m_connection(connection), m_operation(operation), m_upsert(connection.db)
    {
    }

    // The name as stored already (case aside), else as given.
    StoreError spelling(const QString &name, QString *stored)
    {
        *stored = name;
        if (!m_connection.hasFieldTable())
            return {};
        QSqlQuery query(m_connection.db);
        query.setForwardOnly(true);
        if (!query.prepare(QStringLiteral(
                "SELECT name FROM Field WHERE name = ? COLLATE NOCASE ORDER BY rowid LIMIT 1")))
            return m_connection.error(query.lastError(), m_operation);
        query.addBindValue(name);
        if (!query.exec())
            return m_connection.error(query.lastError(), m_operation);
        if (query.next())
            *stored = query.value(0).toString();
        return {};
    }

    // email as Notify stores it, name as spelling() gave it.
    StoreError write(const QString &email, const QString &name, const QString &value)
    {
        if (!m_prepared) {
            if (const StoreError e = m_connection.ensureFieldTable(m_operation); e.isError())
                return e;
            if (!m_upsert.prepare(QStringLiteral(
                    "INSERT INTO Field (email, name, value) VALUES (?, ?, ?)"
                    " ON CONFLICT (email, name) DO UPDATE SET value = excluded.value")))
                return m_connection.error(m_upsert.lastError(), m_operation);
            m_prepared = true;
        }
        m_upsert.bindValue(0, email);
        m_upsert.bindValue(1, name);
        m_upsert.bindValue(2, value);
        if (!m_upsert.exec())
            return m_connection.error(m_upsert.lastError(), m_operation);
        return {};
    }

    void finish() { m_upsert.finish(); }

private:
    StoreConnection &m_connection;
    StoreError::Operation m_operation;
    QSqlQuery m_upsert;
    bool m_prepared = false;
};

} // namespace

StoreError SubscriberRecordset::addAllUnlessRegistered(const QStringList &addresses,
                                                       qsizetype *added, const FieldImport &fields,
                                                       qsizetype *updated)
{
    *added = 0;
    *updated = 0;
    if (!d->connection)
        return notConnected(StoreError::Importing);
    StoreConnection &connection = *d->connection;
    for (const QString &name : fields.names) {
        if (const QString why = AddressFields::whyNameUnusable(name); !why.isEmpty())
            return StoreError(StoreError::BadFieldName, StoreError::Importing, connection.path(),
                              why);
    }
    if (const StoreError e = connection.checkStillListed(StoreError::Importing); e.isError())
        return e;
    // The look-up and every insert under one write lock: another program
    // adding one of these meanwhile waits, and an import cut short by any
    // failure leaves the file as it was.
    if (const StoreError e = connection.beginWrite(StoreError::Importing); e.isError())
        return e;
    QSet<QString> registered;
    QHash<QString, QString> listedEmails; // what was on the list before this import
    StoreError failure = connection.checkStillListed(StoreError::Importing);
    if (!failure.isError())
        failure = connection.registeredKeys(StoreError::Importing, &registered, &listedEmails);
    if (!failure.isError())
        failure = connection.ensureTable(StoreError::Importing);
    QSqlQuery query(connection.db);
    if (!failure.isError()
        && !query.prepare(QStringLiteral("INSERT INTO Notify (email) VALUES (?)")))
        failure = connection.error(query.lastError(), StoreError::Importing);
    QVector<Record> written;
    for (qsizetype i = 0; !failure.isError() && i < addresses.size(); ++i) {
        const QString &address = addresses.at(i);
        const QString key = SubscriberAddress::matchKey(address);
        if (registered.contains(key))
            continue;
        query.bindValue(0, address);
        if (!query.exec()) {
            failure = connection.error(query.lastError(), StoreError::Importing);
            break;
        }
        registered.insert(key);
        written.append(Record{query.lastInsertId().toLongLong(), address});
    }
    query.finish();

    // An empty cell leaves a field as it is: a file that lacks a value does
    // not wipe one the list holds.
    FieldWrites writes(connection, StoreError::Importing);
    QStringList names;
    if (!fields.names.isEmpty() && !failure.isError())
        failure = connection.findFieldTable(StoreError::Importing);
    for (qsizetype i = 0; !failure.isError() && i < fields.names.size(); ++i) {
        QString stored;
        failure = writes.spelling(fields.names.at(i), &stored);
        names.append(stored);
    }
    for (qsizetype r = 0; !names.isEmpty() && !failure.isError() && r < written.size(); ++r) {
        const QString &email = written.at(r).email;
        const QStringList values = fields.values.value(SubscriberAddress::matchKey(email));
        for (qsizetype i = 0; !failure.isError() && i < qMin(values.size(), names.size()); ++i) {
            if (!values.at(i).isEmpty())
                failure = writes.write(email, names.at(i), values.at(i));
        }
    }
    qsizetype changedAddresses = 0;
    if (fields.updateListed && !names.isEmpty()) {
        for (auto it = fields.values.cbegin(); !failure.isError() && it != fields.values.cend();
             ++it) {
            const auto listed = listedEmails.constFind(it.key());
            if (listed == listedEmails.cend())
                continue;
            FieldValues current;
            failure = connection.fieldsOf(*listed, &current);
            bool changed = false;
            const QStringList &values = it.value();
            for (qsizetype i = 0; !failure.isError() && i < qMin(values.size(), names.size());
                 ++i) {
                const QString &value = values.at(i);
                const QString nameKey = AddressFields::nameKey(names.at(i));
                if (value.isEmpty() || (current.contains(nameKey) && current.value(nameKey) == value))
                    continue;
                failure = writes.write(*listed, names.at(i), value);
                current.insert(nameKey, value);
                changed = true;
            }
            if (changed)
                ++changedAddresses;
        }
    }
    writes.finish();
    if (failure.isError()) {
        connection.rollBackWrite();
        return failure;
    }
    if (const StoreError e = connection.commitWrite(StoreError::Importing); e.isError())
        return e;
    if (!written.isEmpty()) {
        connection.noteWrite();
        d->records += written;
        d->position = d->records.size() - 1;
    }
    d->adding = false;
    *added = written.size();
    *updated = changedAddresses;
    return {};
}

StoreError SubscriberRecordset::Delete(int affect)
{
    Q_UNUSED(affect); // the current record is the only kind
    if (d->adding) {
        d->adding = false; // deleting a record never written writes nothing
        return {};
    }
    if (isEOF())
        return {};
    if (!d->connection)
        return notConnected(StoreError::Removing);
    StoreConnection &connection = *d->connection;
    if (const StoreError e = connection.checkStillListed(StoreError::Removing); e.isError())
        return e;
    // The row identity is looked up under the write lock: no other program
    // can give the table a column of that name before the record goes.
    if (const StoreError e = connection.beginWrite(StoreError::Removing); e.isError())
        return e;
    const Record &record = d->records.at(d->position);
    RowIdentity identity;
    StoreError failure = connection.rowIdentity(StoreError::Removing, &identity);
    if (!failure.isError() && (identity.name.isEmpty() || !record.identified)) {
        failure = StoreError(StoreError::NoRowIdentity, StoreError::Removing, connection.path(),
                             identity.name.isEmpty()
                                 ? identity.missing
                                 : QStringLiteral("it had none when the list was read"));
    }
    QSqlQuery query(connection.db);
    if (!failure.isError()
        && !query.prepare(QStringLiteral("DELETE FROM Notify WHERE %1 = ?").arg(identity.name)))
        failure = connection.error(query.lastError(), StoreError::Removing);
    if (!failure.isError()) {
        query.addBindValue(record.rowId);
        if (!query.exec())
            failure = connection.error(query.lastError(), StoreError::Removing);
    }
    query.finish();
    // The fields are the address's: they stay while another record of it does.
    if (!failure.isError())
        failure = connection.findFieldTable(StoreError::Removing);
    if (!failure.isError())
        failure = connection.dropFieldsUnlessListed(record.email, StoreError::Removing);
    if (failure.isError()) {
        connection.rollBackWrite();
        return failure;
    }
    if (const StoreError e = connection.commitWrite(StoreError::Removing); e.isError())
        return e;
    connection.noteWrite();
    d->records.remove(d->position); // the next record, if any, becomes current
    return {};
}

namespace {

bool hasDoNotMailTable(QSqlQuery &query, bool *exists)
{
    if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"
                                   " WHERE type = 'table' AND name = 'DoNotMail' COLLATE NOCASE"))
        || !query.next())
        return false;
    *exists = query.value(0).toInt() > 0;
    query.finish();
    return true;
}

StoreError readDoNotMailTable(StoreConnection &connection, QStringList *addresses)
{
    addresses->clear();
    QSqlQuery query(connection.db);
    query.setForwardOnly(true);
    bool exists = false;
    if (!hasDoNotMailTable(query, &exists))
        return connection.error(query.lastError(), StoreError::Reading);
    if (!exists)
        return {};
    if (!query.exec(QStringLiteral("SELECT email FROM DoNotMail ORDER BY rowid")))
        return connection.error(query.lastError(), StoreError::Reading);
    while (query.next())
        addresses->append(query.value(0).toString());
    if (query.lastError().isValid())
        return connection.error(query.lastError(), StoreError::Reading);
    return {};
}

} // namespace

StoreError SubscriberRecordset::removeAll(const QStringList &addresses, qsizetype *removed)
{
    constexpr StoreError::Operation kOperation = StoreError::RemovingAddresses;
    *removed = 0;
    d->adding = false; // a record never written is not on the list to remove
    if (!d->connection)
        return notConnected(kOperation);
    StoreConnection &connection = *d->connection;
    if (const StoreError e = connection.checkStillListed(kOperation); e.isError())
        return e;
    if (const StoreError e = connection.beginWrite(kOperation); e.isError())
        return e;
    StoreError failure = connection.checkStillListed(kOperation);
    if (!failure.isError() && !connection.hasTable())
        failure = connection.findTable(kOperation);
    const bool hasTable = connection.hasTable();
    QSqlQuery remove(connection.db);
    QSqlQuery keep(connection.db);
    // NOCASE folds ASCII letters only, as the duplicate check does; the
    // primary key keeps each address on the list once in any case.
    if (!failure.isError() && hasTable
        && !keep.exec(QLatin1String(ListTables::kDoNotMail)))
        failure = connection.error(keep.lastError(), kOperation);
    if (!failure.isError() && hasTable
        && !remove.prepare(QStringLiteral("DELETE FROM Notify WHERE email = ? COLLATE NOCASE")))
        failure = connection.error(remove.lastError(), kOperation);
    if (!failure.isError() && hasTable
        && !keep.prepare(QStringLiteral("INSERT INTO DoNotMail (email, since) VALUES (?, ?)"
                                        " ON CONFLICT (email) DO NOTHING")))
        failure = connection.error(keep.lastError(), kOperation);
    if (!failure.isError() && hasTable)
        failure = connection.findFieldTable(kOperation);
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    QSet<QString> gone;
    qsizetype count = 0;
    for (qsizetype i = 0; hasTable && !failure.isError() && i < addresses.size(); ++i) {
        remove.bindValue(0, addresses.at(i));
        if (!remove.exec()) {
            failure = connection.error(remove.lastError(), kOperation);
            break;
        }
        const int deleted = remove.numRowsAffected();
        if (deleted <= 0)
            continue;
        count += deleted;
        gone.insert(SubscriberAddress::matchKey(addresses.at(i)));
        keep.bindValue(0, addresses.at(i));
        keep.bindValue(1, now);
        if (!keep.exec())
            failure = connection.error(keep.lastError(), kOperation);
        if (!failure.isError())
            failure = connection.dropFieldsUnlessListed(addresses.at(i), kOperation);
    }
    remove.finish();
    keep.finish();
    if (failure.isError()) {
        connection.rollBackWrite();
        return failure;
    }
    if (const StoreError e = connection.commitWrite(kOperation); e.isError())
        return e;
    if (count > 0) {
        connection.noteWrite();
        d->records.removeIf([&gone](const Record &record) {
            return gone.contains(SubscriberAddress::matchKey(record.email));
        });
        d->position = qMin(d->position, d->records.size());
    }
    *removed = count;
    return {};
}

StoreError SubscriberRecordset::readDoNotMail(QStringList *addresses) const
{
    addresses->clear();
    if (!d->connection)
        return notConnected(StoreError::Reading);
    return readDoNotMailTable(*d->connection, addresses);
}

StoreError SubscriberRecordset::allowAgain(const QStringList &addresses, qsizetype *allowed)
{
    constexpr StoreError::Operation kOperation = StoreError::AllowingAddresses;
    *allowed = 0;
    if (!d->connection)
        return notConnected(kOperation);
    StoreConnection &connection = *d->connection;
    if (const StoreError e = connection.checkStillListed(kOperation); e.isError())
        return e;
    if (const StoreError e = connection.beginWrite(kOperation); e.isError())
        return e;
    QSqlQuery allow(connection.db);
    bool exists = false;
    StoreError failure = connection.checkStillListed(kOperation);
    if (!failure.isError() && !hasDoNotMailTable(allow, &exists))
        failure = connection.error(allow.lastError(), kOperation);
    if (!failure.isError() && exists
        && !allow.prepare(QStringLiteral("DELETE FROM DoNotMail WHERE email = ? COLLATE NOCASE")))
        failure = connection.error(allow.lastError(), kOperation);
    qsizetype count = 0;
    for (qsizetype i = 0; exists && !failure.isError() && i < addresses.size(); ++i) {
        allow.bindValue(0, addresses.at(i));
        if (!allow.exec()) {
            failure = connection.error(allow.lastError(), kOperation);
            break;
        }
        count += qMax(0, allow.numRowsAffected());
    }
    allow.finish();
    if (failure.isError()) {
        connection.rollBackWrite();
        return failure;
    }
    if (const StoreError e = connection.commitWrite(kOperation); e.isError())
        return e;
    if (count > 0)
        connection.noteWrite();
    *allowed = count;
    return {};
}

// --- DataControl ---

DataControl::DataControl(QObject *parent)
    : QObject(parent)
{
}

DataControl::~DataControl() = default;

QString DataControl::fileName()
{
    return kFileName;
}

QByteArray DataControl::sqliteHeader()
{
    return QByteArray("SQLite format 3\0", 16);
}

StoreError DataControl::Refresh()
{
    // Another file under the name, none, or the open one written over
    // behind SQLite's back: nothing of the old connection (its pages, the
    // last read) may answer for it.
    const QString path = storePath();
    if (m_connection && !m_connection->isUnchangedAt(path, FileStamp::ofAnyKind(path)))
        m_connection.reset();
    StoreError error;
    if (!m_connection) {
        m_connection = StoreConnection::connect(&error);
        if (error.isError())
            return error;
    }
    auto state = QSharedPointer<SubscriberRecordset::State>::create();
    error = m_connection->readAll(&state->records);
    if (error.isError()) {
        m_connection.reset(); // connect afresh next time: the file may have been mended
        return error;
    }
    state->connection = m_connection;
    m_recordset = SubscriberRecordset(state);
    return {};
}

StoreError DataControl::doNotMailKeys(QSet<QString> *keys)
{
    keys->clear();
    const QString path = storePath();
    const std::optional<FileStamp> stamp = FileStamp::ofAnyKind(path);
    if (m_connection && !m_connection->isUnchangedAt(path, stamp))
        m_connection.reset();
    if (!m_connection) {
        if (!stamp)
            return {}; // reading makes no file
        StoreError error;
        m_connection = StoreConnection::connect(&error);
        if (error.isError())
            return error;
    }
    QStringList addresses;
    if (const StoreError error = readDoNotMailTable(*m_connection, &addresses); error.isError()) {
        m_connection.reset();
        return error;
    }
    for (const QString &address : std::as_const(addresses))
        keys->insert(SubscriberAddress::matchKey(address));
    return {};
}

// --- Fields ---

StoreError SubscriberRecordset::setField(const QString &address, const QString &name,
                                         const QString &value)
{
    constexpr StoreError::Operation kOperation = StoreError::EditingField;
    if (!d->connection)
        return notConnected(kOperation);
    StoreConnection &connection = *d->connection;
    if (const QString why = AddressFields::whyNameUnusable(name); !why.isEmpty())
        return StoreError(StoreError::BadFieldName, kOperation, connection.path(), why);
    if (const StoreError e = connection.checkStillListed(kOperation); e.isError())
        return e;
    if (const StoreError e = connection.beginWrite(kOperation); e.isError())
        return e;
    QVector<Record> matches;
    StoreError failure = connection.checkStillListed(kOperation);
    if (!failure.isError())
        failure = connection.findAddress(address, kOperation, &matches);
    if (!failure.isError() && matches.isEmpty())
        failure = StoreError(StoreError::NotListed, kOperation, connection.path(), address);
    if (!failure.isError())
        failure = connection.findFieldTable(kOperation);
    FieldWrites writes(connection, kOperation);
    QString stored;
    if (!failure.isError())
        failure = writes.spelling(name, &stored);
    if (!failure.isError())
        failure = writes.write(matches.first().email, stored, value);
    writes.finish();
    if (failure.isError()) {
        connection.rollBackWrite();
        return failure;
    }
    return connection.commitWrite(kOperation);
}

namespace {

// Connects for a read as doNotMailKeys does: a replaced file is opened
// anew, and no file is made; *none says there is none. With keepWhileSameFile
// a file that only changed keeps its connection (and its prepared
// statements): the delivery record writes into data.mdb between messages.
StoreError connectToRead(QSharedPointer<StoreConnection> &connection, bool *none,
                         bool keepWhileSameFile = false)
{
    *none = false;
    const QString path = storePath();
    const std::optional<FileStamp> stamp = FileStamp::ofAnyKind(path);
    if (connection
        && !(keepWhileSameFile ? connection->isSameFileAt(path, stamp)
                               : connection->isUnchangedAt(path, stamp)))
        connection.reset();
    if (connection)
        return {};
    if (!stamp) {
        *none = true;
        return {};
    }
    StoreError error;
    connection = StoreConnection::connect(&error);
    return error;
}

} // namespace

StoreError DataControl::fieldNames(QStringList *names)
{
    names->clear();
    bool none = false;
    if (const StoreError e = connectToRead(m_connection, &none); e.isError() || none)
        return e;
    if (const StoreError e = m_connection->readFieldNames(StoreError::ReadingFields, names);
        e.isError()) {
        m_connection.reset();
        return e;
    }
    return {};
}

StoreError DataControl::fieldsOf(const QString &address, FieldValues *values)
{
    values->clear();
    bool none = false;
    if (const StoreError e = connectToRead(m_connection, &none, true); e.isError() || none)
        return e;
    if (const StoreError e = m_connection->fieldsOf(address, values); e.isError()) {
        m_connection.reset();
        return e;
    }
    return {};
}

StoreError DataControl::allFields(QHash<QString, FieldValues> *fields, const QStringList &nameKeys)
{
    fields->clear();
    bool none = false;
    if (const StoreError e = connectToRead(m_connection, &none); e.isError() || none)
        return e;
    QVector<QStringList> rows;
    if (const StoreError e = m_connection->readFields(StoreError::ReadingFields, &rows);
        e.isError()) {
        m_connection.reset();
        return e;
    }
    const QSet<QString> wanted(nameKeys.cbegin(), nameKeys.cend());
    for (const QStringList &row : std::as_const(rows)) {
        const QString nameKey = AddressFields::nameKey(row.at(1));
        if (wanted.isEmpty() || wanted.contains(nameKey))
            (*fields)[SubscriberAddress::matchKey(row.at(0))].insert(nameKey, row.at(2));
    }
    return {};
}
