#include "subscribers/subscriberstore.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

namespace {

const QString kFileName = QStringLiteral("data.mdb");
const QByteArray kSqliteMagic("SQLite format 3\0", 16);
// How long a write waits for another writer's lock before it gives up.
constexpr int kBusyTimeoutMs = 3000;

QAtomicInteger<quint64> connectionCount;

// SQLite's primary result codes that tell the failures apart.
enum SqliteCode {
    Busy = 5,
    LockedTable = 6,
    ReadOnly = 8,
    IoError = 10,
    Corrupt = 11,
    Full = 13,
    CantOpen = 14,
    NotADb = 26,
};

StoreError::Kind kindOf(const QSqlError &error, bool writing)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff; // extended codes keep it low
    if (!ok)
        return StoreError::Failed;
    switch (code) {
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
    return operation == StoreError::Adding || operation == StoreError::Removing;
}

using Record = SubscriberRecordset::Record;

// Reads rowid and email of every row the query returns.
bool fetchRecords(QSqlQuery &query, QVector<Record> *records)
{
    records->clear();
    while (query.next())
        records->append(Record{query.value(0).toLongLong(), query.value(1).toString()});
    return !query.lastError().isValid();
}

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
    StoreError findTable();
    bool hasTable() const { return m_hasTable; }
    StoreError ensureTable(StoreError::Operation operation, bool created = false);
    void noteWrite() { ++m_writes; }

    QSqlDatabase db;

private:
    bool m_hasTable = false;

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
};

QSharedPointer<StoreConnection> StoreConnection::connect(StoreError *error)
{
    const QString path = QDir::current().absoluteFilePath(kFileName);
    const QFileInfo info(path);
    const bool exists = info.exists();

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
        const QByteArray head = file.read(kSqliteMagic.size());
        if (!head.isEmpty() && head != kSqliteMagic) {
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
        QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    if (!connection->db.open()) {
        const QSqlError sqlError = connection->db.lastError();
        *error = StoreError(exists ? kindOf(sqlError, false) : StoreError::CannotCreate,
                            StoreError::Reading, path, detailOf(sqlError));
        return {};
    }
    // A new file gets its table at once. An existing one without it (an
    // empty file, say) reads as an empty list and gets the table only with
    // the first address added: reading never writes.
    *error = exists ? connection->findTable()
                    : connection->ensureTable(StoreError::Reading, true);
    if (error->isError())
        return {};
    return connection;
}

StoreError StoreConnection::findTable()
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"
                                   " WHERE type = 'table' AND name = 'Notify' COLLATE NOCASE"))
        || !query.next())
        return error(query.lastError(), StoreError::Reading);
    m_hasTable = query.value(0).toInt() > 0;
    return {};
}

StoreError StoreConnection::ensureTable(StoreError::Operation operation, bool created)
{
    if (m_hasTable)
        return {};
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS Notify"
                                   " (ID INTEGER PRIMARY KEY, email TEXT)"))) {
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
    if (!query.exec(QStringLiteral("SELECT rowid, email FROM Notify ORDER BY rowid"))
        || !fetchRecords(query, records))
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
    }
    QString why;
    switch (m_kind) {
    case NotADatabase:
        why = QStringLiteral("The file is not an SQLite database, or it is damaged (%1). "
                             "Quillora leaves it exactly as it is. Put back a good copy of "
                             "data.mdb, or move the file out of that folder to start a new, "
                             "empty address list.");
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
    case Failed:
    case NoError:
        why = QStringLiteral("The database reported: %1. Check the file, then try again.");
        break;
    }
    QString message = what.arg(folder) + QStringLiteral("\n\n") + why.arg(m_detail);
    if (isWrite(m_operation))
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
    return StoreError(StoreError::Failed, operation, QDir::current().absoluteFilePath(kFileName),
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
    // The address is a bound value, never part of the statement: quotes and
    // wildcards are plain characters. NOCASE folds ASCII letters only.
    QSqlQuery query(d->connection->db);
    query.setForwardOnly(true);
    QVector<Record> matches;
    if (!d->connection->hasTable()) {
        if (const StoreError e = d->connection->findTable(); e.isError())
            return e;
    }
    if (!d->connection->hasTable()) {
        d->records.clear(); // no table yet: nothing matches
        d->position = 0;
        d->adding = false;
        return {};
    }
    if (!query.prepare(QStringLiteral("SELECT rowid, email FROM Notify"
                                      " WHERE email = ? COLLATE NOCASE ORDER BY rowid")))
        return d->connection->error(query.lastError(), StoreError::LookingUp);
    query.addBindValue(address);
    if (!query.exec() || !fetchRecords(query, &matches))
        return d->connection->error(query.lastError(), StoreError::LookingUp);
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

StoreError SubscriberRecordset::Update()
{
    if (!d->adding)
        return {};
    if (!d->connection)
        return notConnected(StoreError::Adding);
    if (const StoreError e = d->connection->ensureTable(StoreError::Adding); e.isError())
        return e;
    QSqlQuery query(d->connection->db);
    if (!query.prepare(QStringLiteral("INSERT INTO Notify (email) VALUES (?)")))
        return d->connection->error(query.lastError(), StoreError::Adding);
    query.addBindValue(d->newEmail);
    // One statement in autocommit mode: committed (or not made at all) when
    // exec returns. A failure keeps the new record pending.
    if (!query.exec())
        return d->connection->error(query.lastError(), StoreError::Adding);
    d->connection->noteWrite();
    d->records.append(Record{query.lastInsertId().toLongLong(), d->newEmail});
    d->position = d->records.size() - 1;
    d->adding = false;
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
    QSqlQuery query(d->connection->db);
    if (!query.prepare(QStringLiteral("DELETE FROM Notify WHERE rowid = ?")))
        return d->connection->error(query.lastError(), StoreError::Removing);
    query.addBindValue(d->records.at(d->position).rowId);
    if (!query.exec())
        return d->connection->error(query.lastError(), StoreError::Removing);
    d->connection->noteWrite();
    d->records.remove(d->position); // the next record, if any, becomes current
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

StoreError DataControl::Refresh()
{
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
