/*
 * Imports, removes and allows again addresses in one SQLite file, each job in a single
 * transaction. Each public function opens a WriteConnection, which takes the write lock as it
 * opens, then prepares its statements on the raw handle and reports to the BulkJob item by item.
 * Returning early for a failure or a cancel destroys the connection and so rolls back; the counts
 * for the caller are filled in after the commit has succeeded. An import reads the list into
 * Registered, inserts what is missing and then sends field values through FieldWriter, which
 * queues rows and so must be flushed before the commit.
 */
#include "store/bulkwrites.h"

#include "store/bulkjob.h"
#include "store/foldeddigest.h"
#include "store/listtables.h"
#include "store/sqlitestatement.h"
#include "store/subscriberaddress.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QUrl>
#include <QVariant>

#include <sqlite3.h>

#include <memory>

namespace BulkWrites {

namespace {

// Numbers the connection names. Qt keeps connections by name for the whole process, so two jobs on
// different threads must not get the same one; the atomic increment sees to that.
QAtomicInteger<int> connectionCount;

using Statement = SqliteStatement;

// Copies the column's text, so the result outlives the next step or reset of the statement. A NULL
// column comes as a null pointer with length 0 and gives an empty string.
QString textOf(sqlite3_stmt *statement, int column)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                             sqlite3_column_bytes(statement, column));
}

// ASCII letters folded, as SubscriberAddress::matchKey folds them, on the
// stored bytes: a million keys without a QString each.
QByteArray foldedKey(const char *text, int length)
{
    // A NULL column has no text and length 0, and so gives the empty key.
    QByteArray key(text ? text : "", length);
    // Only the bytes 'A' to 'Z' move, each up by 32 ('A' 65 becomes 'a' 97). The bytes of a
    // multi-byte UTF-8 character are all 128 or more, so accented letters stay as they are.
    for (char &c : key) {
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
    }
    return key;
}

// A connection of this thread's own through Qt's driver, made, used and
// closed here; a transaction that holds the write lock from its start and
// rolls back unless committed.
class WriteConnection
{
public:
    // Goes through open, handle and BEGIN in turn and returns at the first that fails, with
    // m_error set and isOpen() false. Callers must look at isOpen() before they use db().
    WriteConnection(const QString &path, StoreError::Operation operation)
        : m_name(QStringLiteral("quillora-bulk-write-%1").arg(++connectionCount)),
          m_path(path), m_operation(operation)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        // mode=rw: the list was read before, so data.mdb is there; none now
        // is a file gone, not one to make.
        db.setDatabaseName(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)
                           + QStringLiteral("?mode=rw"));
        // Without the URI option, "?mode=rw" would be taken as part of the file's name. The
        // timeout lets BEGIN IMMEDIATE wait for another writer for a while before it fails.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1")
                                 .arg(DataControl::kBusyTimeoutMs));
        if (!db.open()) {
            m_error = StoreError::fromSqlError(db.lastError(), operation, path);
            return;
        }
        // Qt hands the driver's handle out as a QVariant; the type name is checked before the
        // cast, since the cast itself checks nothing. constData() points at the stored pointer,
        // hence the second level of indirection.
        const QVariant handle = db.driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
            m_db = *static_cast<sqlite3 *const *>(handle.constData());
        if (!m_db) {
            m_error = StoreError(StoreError::Failed, operation, path,
                                 QStringLiteral("the SQLite driver gave no handle"));
            return;
        }
        // A plain BEGIN would take the write lock only at the first write, after the list had been
        // read, and could then fail because another program wrote in between.
        if (!exec("BEGIN IMMEDIATE"))
            return;
        // From here on the destructor has something to roll back.
        m_inTransaction = true;
    }
    // Statements on the handle must be gone by now. The functions below declare theirs after the
    // connection, so they are destroyed before it.
    ~WriteConnection()
    {
        if (m_inTransaction)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        // Looks the connection up without opening it. The temporary QSqlDatabase ends with this
        // line, as removeDatabase() wants no copy of the connection still in use.
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    // A copy would roll back and close the same named connection a second time.
    WriteConnection(const WriteConnection &) = delete;
    WriteConnection &operator=(const WriteConnection &) = delete;

    sqlite3 *db() const { return m_db; }
    // True between a successful BEGIN and a successful COMMIT, so it also turns false once the
    // work is committed.
    bool isOpen() const { return m_inTransaction; }
    StoreError error() const { return m_error; }

    bool exec(const char *sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
            return true;
        fail();
        return false;
    }
    // The last failure on the handle becomes the error.
    void fail() { m_error = StoreError::fromSqlite(m_db, m_operation, m_path); }
    // Keeps an error noted earlier if the statement itself was prepared; in the other cases the
    // handle's last error is taken.
    void failWith(const Statement &statement)
    {
        if (!statement.isValid() || !m_error.isError())
            fail();
    }
    // When COMMIT fails, m_inTransaction stays true, so the destructor still rolls back.
    bool commit()
    {
        if (!exec("COMMIT"))
            return false;
        m_inTransaction = false;
        return true;
    }

    // False means no such table, or a look-up that could not be prepared; error() tells the two
    // apart, so callers ask it after a false. NOCASE is there because SQLite's table names ignore
    // case, while a plain comparison of their text does not.
    bool hasTable(const char *table)
    {
        Statement statement(m_db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 "
                                  "COLLATE NOCASE");
        if (!statement.isValid()) {
            fail();
            return false;
        }
        // SQLITE_STATIC makes no copy: the name has to live as long as the statement, which the
        // literals passed here do. The -1 reads up to the terminating zero.
        sqlite3_bind_text(statement.get(), 1, table, -1, SQLITE_STATIC);
        return sqlite3_step(statement.get()) == SQLITE_ROW;
    }

private:
    QString m_name;
    QString m_path;
    StoreError::Operation m_operation;
    sqlite3 *m_db = nullptr;
    bool m_inTransaction = false;
    StoreError m_error;
};

// The field writes of an import, inside its transaction.
class FieldWriter
{
public:
    // Keeps a reference only, so the connection must outlive the writer.
    explicit FieldWriter(WriteConnection &connection) : m_connection(connection) {}

    // The name as stored already (case aside), else as given.
    bool spelling(const QString &name, QString *stored)
    {
        *stored = name;
        // Known only after start(); before that, a name always comes back as given.
        if (!m_hasTable)
            return true;
        Statement query(m_connection.db(), "SELECT name FROM Field WHERE name = ?1 COLLATE NOCASE"
                                           " ORDER BY rowid LIMIT 1");
        if (!query.isValid())
            return false;
        const QByteArray bound = name.toUtf8();
        query.bind(1, bound);
        // With "City" stored, "city" gives "City". Where several spellings are stored, the one
        // with the lowest rowid wins.
        if (sqlite3_step(query.get()) == SQLITE_ROW)
            *stored = textOf(query.get(), 0);
        return true;
    }
    // To be called before spelling() and current(), which rely on m_hasTable. A missing table is
    // no failure: flush() makes it when there is a row to write.
    bool start()
    {
        m_hasTable = m_connection.hasTable("Field");
        return !m_connection.error().isError();
    }
    bool write(const QString &email, const QString &name, const QString &value)
    {
        return write(email.toUtf8(), name.toUtf8(), value.toUtf8());
    }
    // Written in batches: one statement a row cost more in SQLite's start
    // and end of a statement than in the row itself.
    bool write(const QByteArray &email, const QByteArray &name, const QByteArray &value)
    {
        // Each row takes three entries in a fixed order, which flush() binds as they come. True
        // may mean only that the row is queued, and a false may come from a row queued earlier.
        m_pending << email << name << value;
        return m_pending.size() < 3 * kBatch || flush();
    }
    bool flush()
    {
        // With 450 rows to write, two batches of 200 go through m_upsert as the queue fills up,
        // and the last 50 go through m_shortUpsert when the caller flushes.
        const qsizetype rows = m_pending.size() / 3;
        if (rows == 0)
            return true;
        // Made at the first row to write, so an import that brings no values adds no empty table.
        if (!m_tableMade) {
            if (!m_connection.exec(ListTables::kField))
                return false;
            m_hasTable = m_tableMade = true;
        }
        std::unique_ptr<Statement> *upsert = &m_upsert;
        // A statement's text fixes its number of rows, so a short batch needs one of its own. It
        // is kept while the size stays the same, as when many listed addresses in a row get two
        // fields each; another size drops it.
        if (rows != kBatch) {
            if (m_shortRows != rows) {
                m_shortUpsert.reset();
                m_shortRows = rows;
            }
            upsert = &m_shortUpsert;
        }
        if (!*upsert)
            *upsert = std::make_unique<Statement>(m_connection.db(), upsertSql(rows).constData());
        if (!(*upsert)->isValid())
            return false;
        // SQLite counts parameters from 1, the queue from 0.
        for (qsizetype i = 0; i < m_pending.size(); ++i)
            (*upsert)->bind(int(i + 1), m_pending.at(i));
        const bool ok = (*upsert)->run();
        // Cleared only after the run, so that the bound bytes are still there while it goes on.
        m_pending.clear();
        return ok;
    }
    // One address's fields by name key.
    bool current(const QString &email, FieldValues *values)
    {
        // Flushes first, so that values still in the queue are seen by the read. That also makes
        // the batches of the update pass short: what one address got is written when the next one
        // is read.
        values->clear();
        if (!flush())
            return false;
        if (!m_hasTable)
            return true;
        // Prepared late, since it cannot be prepared before the table is there.
        if (!m_read) {
            m_read = std::make_unique<Statement>(
                m_connection.db(), "SELECT name, value FROM Field WHERE email = ?1 COLLATE NOCASE");
            if (!m_read->isValid())
                return false;
        }
        const QByteArray bound = email.toUtf8();
        m_read->bind(1, bound);
        int step;
        while ((step = sqlite3_step(m_read->get())) == SQLITE_ROW)
            values->insert(AddressFields::nameKey(textOf(m_read->get(), 0)),
                           textOf(m_read->get(), 1));
        // A statement has to be reset before it can be bound to the next address.
        sqlite3_reset(m_read->get());
        // Any other end of the loop is a failed read, and the values would be incomplete.
        return step == SQLITE_DONE;
    }

private:
    // A full batch binds 3 × 200 = 600 parameters, which must stay within SQLite's limit for one
    // statement.
    static constexpr qsizetype kBatch = 200;

    // For 2 rows: VALUES (?, ?, ?), (?, ?, ?), then the conflict clause. A pair of email and name
    // already stored gets the new value in place of a second row, which needs a unique key over
    // those two columns.
    static QByteArray upsertSql(qsizetype rows)
    {
        QByteArray sql("INSERT INTO Field (email, name, value) VALUES (?, ?, ?)");
        for (qsizetype i = 1; i < rows; ++i)
            sql += ", (?, ?, ?)";
        sql += " ON CONFLICT (email, name) DO UPDATE SET value = excluded.value";
        return sql;
    }

    WriteConnection &m_connection;
    // m_hasTable says that Field can be read, m_tableMade that this writer has run the table's
    // statement. A table found by start() sets only the first.
    bool m_hasTable = false;
    bool m_tableMade = false;
    QVector<QByteArray> m_pending; // email, name, value of each row not written yet
    std::unique_ptr<Statement> m_upsert; // a whole batch
    std::unique_ptr<Statement> m_shortUpsert; // the rest, m_shortRows rows
    qsizetype m_shortRows = 0;
    std::unique_ptr<Statement> m_read;
};

// The addresses on the list during an import, by digest, each with the row
// of its first record.
class Registered
{
public:
    // Borrows the handle; its statements must be gone before the connection closes.
    explicit Registered(sqlite3 *db) : m_db(db) {}

    // Whether rows can be read back by their rowid (not a WITHOUT ROWID
    // table). Asked once the table is there.
    bool hasRows() { return statement(&m_byRow, "SELECT email FROM Notify WHERE rowid = ?1"); }
    // Room for the whole list at once, so the hash does not grow and rehash again and again.
    void reserve(qint64 count) { m_rows.reserve(count); }
    // False when the digest was there already.
    bool add(QByteArrayView utf8, qint64 row)
    {
        // Keeps a digest and a rowid for each address, not the text, so the memory for a record
        // does not depend on its length.
        const quint64 digest = FoldedDigest::of(utf8);
        if (m_rows.contains(digest))
            return false;
        m_rows.insert(digest, row);
        return true;
    }
    // Whether a record has this address, ASCII case aside; false on a read
    // that failed.
    bool contains(const QByteArray &utf8, bool *listed)
    {
        *listed = false;
        // A digest that is not there settles it without touching the file, which is the usual case
        // for a new address. This holds only if add() was called for every record and every
        // insert.
        const auto found = m_rows.constFind(FoldedDigest::of(utf8));
        if (found == m_rows.cend())
            return true;
        // Without rowids each digest found costs a walk over the table below.
        if (hasRows()) {
            sqlite3_bind_int64(m_byRow->get(), 1, *found);
            const int step = sqlite3_step(m_byRow->get());
            if (step == SQLITE_ROW)
                *listed = FoldedDigest::sameFolded(columnText(m_byRow->get()), utf8);
            // Reset only after the comparison, since the compared text lies in SQLite's own
            // memory.
            sqlite3_reset(m_byRow->get());
            if (step != SQLITE_ROW && step != SQLITE_DONE)
                return false;
            if (*listed)
                return true;
        }
        // Another address with the same digest, or no row identity.
        if (!statement(&m_scan, "SELECT email FROM Notify"))
            return false;
        int step = SQLITE_DONE;
        while (!*listed && (step = sqlite3_step(m_scan->get())) == SQLITE_ROW)
            *listed = FoldedDigest::sameFolded(columnText(m_scan->get()), utf8);
        sqlite3_reset(m_scan->get());
        // Either the address was found or the walk reached the end; anything else is a failed
        // read, and "not listed" would be a guess.
        return *listed || step == SQLITE_DONE;
    }

private:
    // The view is good only until the statement is stepped, reset or destroyed; compare at once
    // and do not keep it.
    static QByteArrayView columnText(sqlite3_stmt *statement)
    {
        return QByteArrayView(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)),
                              sqlite3_column_bytes(statement, 0));
    }

    // Prepared on first use, and again after a failure (the table made since).
    bool statement(std::unique_ptr<Statement> *held, const char *sql)
    {
        if (!*held || !(*held)->isValid())
            *held = std::make_unique<Statement>(m_db, sql);
        return (*held)->isValid();
    }

    sqlite3 *m_db;
    std::unique_ptr<Statement> m_byRow;
    std::unique_ptr<Statement> m_scan;
    QHash<quint64, qint64> m_rows;
};

// By returning this the caller leaves its scope, and the destructor of its WriteConnection rolls
// back whatever the transaction held.
StoreError cancelled()
{
    return {}; // the caller tells a cancel by the job; nothing was written
}

} // namespace

// Works in four steps: digests of the list, inserts of what is missing, fields of the new
// addresses, then fields of the listed ones if asked for. A repeat within `addresses` is inserted
// once.
StoreError importAddresses(const QString &path, const QStringList &addresses,
                           const FieldImport &fields, BulkJob *job, qsizetype *added,
                           qsizetype *updated)
{
    constexpr StoreError::Operation kOperation = StoreError::Importing;
    *added = 0;
    *updated = 0;
    // Checked before the file is opened, so one unusable name refuses the whole import without
    // taking the lock.
    for (const QString &name : fields.names) {
        if (const QString why = AddressFields::whyNameUnusable(name); !why.isEmpty())
            return StoreError(StoreError::BadFieldName, kOperation, path, why);
    }
    // The look-up and every insert under one write lock: another program
    // adding one of these meanwhile waits, and this one leaves it out.
    WriteConnection connection(path, kOperation);
    if (!connection.isOpen())
        return connection.error();
    sqlite3 *const db = connection.db();
    // With no field names there is nothing to update, and the spellings of listed addresses need
    // not be collected.
    const bool updating = fields.updateListed && !fields.names.isEmpty();

    // The list as digests of its folded addresses, each with the row of its
    // first record: a digest found is confirmed on that row's text, and on
    // the whole table when the texts differ (two addresses, one digest).
    Registered registered(db);
    QHash<QString, QString> listedEmails; // the first record's spelling, for updates
    if (connection.hasTable("Notify")) {
        // The count serves only the progress shown and the room reserved.
        Statement count(db, "SELECT count(*) FROM Notify");
        if (!count.isValid() || sqlite3_step(count.get()) != SQLITE_ROW) {
            connection.failWith(count);
            return connection.error();
        }
        const qint64 total = sqlite3_column_int64(count.get(), 0);
        job->begin(QStringLiteral("Reading the list"), QStringLiteral("addresses"), total);
        // Enough even if each address of the import turns out to be new.
        registered.reserve(total + addresses.size());
        // Both forms have the address in column 1. The 0 stands in where there is no rowid, and is
        // not looked up, because contains() then goes by the text alone.
        Statement read(db, registered.hasRows() ? "SELECT rowid, email FROM Notify"
                                                : "SELECT 0, email FROM Notify");
        if (!read.isValid()) {
            connection.fail();
            return connection.error();
        }
        int step;
        qint64 done = 0;
        while ((step = sqlite3_step(read.get())) == SQLITE_ROW) {
            const QByteArrayView text(
                reinterpret_cast<const char *>(sqlite3_column_text(read.get(), 1)),
                sqlite3_column_bytes(read.get(), 1));
            // False for a digest seen before, so only the first record's spelling is kept below.
            const bool first = registered.add(text, sqlite3_column_int64(read.get(), 0));
            if (updating && first) {
                const QString email = textOf(read.get(), 1);
                const QString matchKey = SubscriberAddress::matchKey(email);
                // Only addresses the import has values for are kept, so a small import into a
                // large list takes little memory here.
                if (fields.values.contains(matchKey))
                    listedEmails.insert(matchKey, email);
            }
            if (!job->advance(++done))
                return cancelled();
        }
        // The loop also ends on an error; going on with half a list would insert addresses that
        // are on it.
        if (step != SQLITE_DONE) {
            connection.fail();
            return connection.error();
        }
    } else if (connection.error().isError()) {
        return connection.error();
    }
    // Has to come before the insert is prepared, which needs the table.
    if (!connection.exec(ListTables::kNotify))
        return connection.error();

    job->begin(QStringLiteral("Importing"), QStringLiteral("addresses"), addresses.size());
    Statement insert(db, "INSERT INTO Notify (email) VALUES (?1)");
    if (!insert.isValid()) {
        connection.fail();
        return connection.error();
    }
    // The new addresses only; the first field pass goes by these.
    QVector<qsizetype> written; // indexes into addresses
    QByteArray utf8;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        utf8 = addresses.at(i).toUtf8();
        bool listed = false;
        if (!registered.contains(utf8, &listed)) {
            connection.fail();
            return connection.error();
        }
        if (!listed) {
            insert.bind(1, utf8);
            if (!insert.run()) {
                connection.fail();
                return connection.error();
            }
            // Makes a later repeat of this address in the same import count as listed.
            registered.add(utf8, sqlite3_last_insert_rowid(db));
            written.append(i);
        }
        if (!job->advance(i + 1))
            return cancelled();
    }

    // An empty cell leaves a field as it is: a file that lacks a value does
    // not wipe one the list holds.
    FieldWriter writer(connection);
    // The stored spelling of each name, at the same index as its column in fields.values;
    // namesUtf8 runs parallel, so the bytes are made once and not for each address.
    QStringList names;
    QVector<QByteArray> namesUtf8;
    if (!fields.names.isEmpty()) {
        if (!writer.start())
            return connection.error();
        for (const QString &name : fields.names) {
            QString stored;
            if (!writer.spelling(name, &stored)) {
                connection.fail();
                return connection.error();
            }
            names.append(stored);
            namesUtf8.append(stored.toUtf8());
        }
        job->begin(QStringLiteral("Writing the fields"), QStringLiteral("addresses"),
                   written.size());
    }
    for (qsizetype r = 0; !names.isEmpty() && r < written.size(); ++r) {
        const QString &email = addresses.at(written.at(r));
        const auto found = fields.values.constFind(SubscriberAddress::matchKey(email));
        if (found != fields.values.cend()) {
            const QStringList &values = *found;
            const QByteArray emailUtf8 = email.toUtf8();
            // The shorter of the two decides: with 3 names and a row of 2 values, the third field
            // is left alone.
            for (qsizetype i = 0; i < qMin(values.size(), names.size()); ++i) {
                if (!values.at(i).isEmpty()
                    && !writer.write(emailUtf8, namesUtf8.at(i), values.at(i).toUtf8())) {
                    connection.fail();
                    return connection.error();
                }
            }
        }
        if (!job->advance(r + 1))
            return cancelled();
    }
    // Writes the rest of the last batch, before the update pass begins.
    if (!writer.flush()) {
        connection.fail();
        return connection.error();
    }
    qsizetype changedAddresses = 0;
    if (updating) {
        qint64 done = 0;
        for (auto it = fields.values.cbegin(); it != fields.values.cend(); ++it) {
            if (!job->advance(++done))
                return cancelled();
            // listedEmails was filled before the inserts, so addresses added just now are skipped
            // here; their fields were written above.
            const auto listed = listedEmails.constFind(it.key());
            if (listed == listedEmails.cend())
                continue;
            FieldValues current;
            if (!writer.current(*listed, &current)) {
                connection.fail();
                return connection.error();
            }
            bool changed = false;
            const QStringList &values = it.value();
            for (qsizetype i = 0; i < qMin(values.size(), names.size()); ++i) {
                const QString &value = values.at(i);
                const QString nameKey = AddressFields::nameKey(names.at(i));
                // An equal value is left out, so that *updated counts addresses that really
                // changed: "Oslo" over "Oslo" does not count, "Bergen" over "Oslo" does.
                if (value.isEmpty() || (current.contains(nameKey) && current.value(nameKey) == value))
                    continue;
                // Uses the spelling of the list, not that of the import.
                if (!writer.write(*listed, names.at(i), value)) {
                    connection.fail();
                    return connection.error();
                }
                // Two columns can share one name key; the second is then compared with what the
                // first just wrote.
                current.insert(nameKey, value);
                changed = true;
            }
            // Counts the address once, however many of its fields changed.
            if (changed)
                ++changedAddresses;
        }
        if (!writer.flush()) {
            connection.fail();
            return connection.error();
        }
    }
    // The last look at the job: a cancel after this no longer stops the commit.
    if (!job->going())
        return cancelled();
    // The counts are set only after this, so they stay 0 on a failure or a cancel.
    if (!connection.commit())
        return connection.error();
    *added = written.size();
    *updated = changedAddresses;
    return {};
}

// Collects the matching rowids in one walk, deletes them, then enters each address that had a
// record on the do-not-mail list and drops its fields. *removed counts records, so it can exceed
// the number of addresses.
StoreError removeAddresses(const QString &path, const QStringList &addresses, BulkJob *job,
                           qsizetype *removed)
{
    constexpr StoreError::Operation kOperation = StoreError::RemovingAddresses;
    *removed = 0;
    WriteConnection connection(path, kOperation);
    if (!connection.isOpen())
        return connection.error();
    sqlite3 *const db = connection.db();
    if (!connection.hasTable("Notify"))
        return connection.error(); // no list: nothing to remove
    // NOCASE folds ASCII letters only, as the duplicate check does; the
    // primary key keeps each address on the list once in any case.
    if (!connection.exec(ListTables::kDoNotMail))
        return connection.error();
    const bool hasFields = connection.hasTable("Field");
    if (connection.error().isError())
        return connection.error();

    // One walk over the list finds every record of the addresses, rather
    // than a search of the whole table for each of them.
    QHash<QByteArray, qsizetype> wanted; // folded key -> index in addresses
    wanted.reserve(addresses.size());
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QByteArray utf8 = addresses.at(i).toUtf8();
        // A repeat replaces the earlier index: if entries 0 and 3 differ only in case, the hash
        // holds 3. Only hit[3] is then set, and the spelling of entry 3 goes on the do-not-mail
        // list.
        wanted.insert(foldedKey(utf8.constData(), int(utf8.size())), i);
    }
    Statement records(db, "SELECT count(*) FROM Notify");
    if (!records.isValid() || sqlite3_step(records.get()) != SQLITE_ROW) {
        connection.failWith(records);
        return connection.error();
    }
    job->begin(QStringLiteral("Finding the records"), QStringLiteral("records"),
               sqlite3_column_int64(records.get(), 0));
    // Every record is read by its row identity; a table without one (WITHOUT
    // ROWID) is searched address by address instead.
    Statement read(db, "SELECT rowid, email FROM Notify");
    // Deleted after the walk, not during it, so the table does not change under the statement that
    // reads it.
    QVector<qint64> rows;
    // One flag for each entry of `addresses`: whether a record of it was found.
    QVector<bool> hit(addresses.size(), false);
    // From here to the end, read.isValid() decides between deleting by rowid and deleting by
    // address.
    if (read.isValid()) {
        int step;
        qint64 done = 0;
        while ((step = sqlite3_step(read.get())) == SQLITE_ROW) {
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(read.get(), 1));
            const auto found =
                wanted.constFind(foldedKey(text, sqlite3_column_bytes(read.get(), 1)));
            if (found != wanted.cend()) {
                rows.append(sqlite3_column_int64(read.get(), 0));
                hit[*found] = true;
            }
            if (!job->advance(++done))
                return cancelled();
        }
        if (step != SQLITE_DONE) {
            connection.fail();
            return connection.error();
        }
    }

    job->begin(QStringLiteral("Removing"), QStringLiteral("addresses"), addresses.size());
    // "SELECT 1" takes the place of a statement that cannot be prepared on this table, so that the
    // one check below fits both cases. It is not run.
    Statement deleteRow(db, read.isValid() ? "DELETE FROM Notify WHERE rowid = ?1" : "SELECT 1");
    Statement deleteAddress(db, "DELETE FROM Notify WHERE email = ?1 COLLATE NOCASE");
    Statement keep(db, "INSERT INTO DoNotMail (email, since) VALUES (?1, ?2)"
                       " ON CONFLICT (email) DO NOTHING");
    Statement dropFields(db, hasFields ? "DELETE FROM Field WHERE email = ?1 COLLATE NOCASE"
                                       : "SELECT 1");
    if (!deleteRow.isValid() || !deleteAddress.isValid() || !keep.isValid()
        || !dropFields.isValid()) {
        connection.fail();
        return connection.error();
    }
    qsizetype count = 0;
    if (read.isValid()) {
        for (const qint64 row : std::as_const(rows)) {
            sqlite3_bind_int64(deleteRow.get(), 1, row);
            if (!deleteRow.run()) {
                connection.fail();
                return connection.error();
            }
            // Asked right after each delete, as the next statement that changes rows replaces the
            // number.
            count += sqlite3_changes(db);
        }
    }
    // Taken once, so all addresses of one removal carry the same time, in UTC.
    const QByteArray now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8();
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QByteArray utf8 = addresses.at(i).toUtf8();
        if (!read.isValid()) {
            deleteAddress.bind(1, utf8);
            if (!deleteAddress.run()) {
                connection.fail();
                return connection.error();
            }
            const int deleted = sqlite3_changes(db);
            count += deleted;
            // A repeat of an address finds nothing left to delete and so stays unmarked.
            hit[i] = deleted > 0;
        }
        // An address that had no record is neither entered on the do-not-mail list nor stripped of
        // its fields.
        if (hit.at(i)) {
            // Every record of the address went: its fields go with them.
            keep.bind(1, utf8);
            keep.bind(2, now);
            dropFields.bind(1, utf8);
            // An address already on the do-not-mail list keeps its older time, as its insert does
            // nothing then.
            if (!keep.run() || (hasFields && !dropFields.run())) {
                connection.fail();
                return connection.error();
            }
        }
        if (!job->advance(i + 1))
            return cancelled();
    }
    if (!job->going())
        return cancelled();
    if (!connection.commit())
        return connection.error();
    *removed = count;
    return {};
}

// Only takes addresses off the do-not-mail list; it does not put them back on the mailing list.
StoreError allowAgain(const QString &path, const QStringList &addresses, BulkJob *job,
                      qsizetype *allowed)
{
    *allowed = 0;
    WriteConnection connection(path, StoreError::AllowingAddresses);
    if (!connection.isOpen())
        return connection.error();
    if (!connection.hasTable("DoNotMail"))
        return connection.error(); // no such list: nothing to take off it
    job->begin(QStringLiteral("Allowing again"), QStringLiteral("addresses"), addresses.size());
    Statement allow(connection.db(), "DELETE FROM DoNotMail WHERE email = ?1 COLLATE NOCASE");
    if (!allow.isValid()) {
        connection.fail();
        return connection.error();
    }
    qsizetype count = 0;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QByteArray utf8 = addresses.at(i).toUtf8();
        allow.bind(1, utf8);
        if (!allow.run()) {
            connection.fail();
            return connection.error();
        }
        // An address that is not there, or comes a second time, adds 0.
        count += sqlite3_changes(connection.db());
        if (!job->advance(i + 1))
            return cancelled();
    }
    // As in the other two jobs, the last chance for a cancel to undo the deletes.
    if (!job->going())
        return cancelled();
    if (!connection.commit())
        return connection.error();
    *allowed = count;
    return {};
}

} // namespace BulkWrites
