#include "store/addresstable.h"

#include "store/sqlitestatement.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <QUrl>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <tuple>
#include <vector>

#include <string.h>


namespace {

QAtomicInteger<quint64> connectionCount;

// The fields are read in ranges side by side: SQLite's step is most of the
// time. Two threads halve it; four gained little more here and cost 60 MB.
constexpr int kMaxThreads = 2;

inline char foldAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// As the store compares addresses and field names: ASCII letters without
// their case, every other byte as it is. stored ends with a NUL.
bool equalFolded(const char *stored, const char *text, int length)
{
    for (int i = 0; i < length; ++i) {
        if (foldAscii(stored[i]) != foldAscii(text[i]) || !stored[i])
            return false;
    }
    return stored[length] == '\0';
}

quint32 hashFolded(const char *text, int length)
{
    quint32 hash = 2166136261u;
    for (int i = 0; i < length; ++i) {
        hash ^= quint8(foldAscii(text[i]));
        hash *= 16777619u;
    }
    // Spread the low bits, which pick the slot.
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    hash ^= hash >> 16;
    return hash;
}

// Letters without their case, runs of digits by their value (leading zeros
// aside), so that "M9" comes before "M10".
int compareNatural(const char *a, const char *b)
{
    while (*a && *b) {
        if (isDigit(*a) && isDigit(*b)) {
            while (*a == '0')
                ++a;
            while (*b == '0')
                ++b;
            const char *aEnd = a;
            const char *bEnd = b;
            while (isDigit(*aEnd))
                ++aEnd;
            while (isDigit(*bEnd))
                ++bEnd;
            if (aEnd - a != bEnd - b)
                return aEnd - a < bEnd - b ? -1 : 1;
            for (; a < aEnd; ++a, ++b) {
                if (*a != *b)
                    return *a < *b ? -1 : 1;
            }
            continue;
        }
        const char ca = foldAscii(*a);
        const char cb = foldAscii(*b);
        if (ca != cb)
            return quint8(ca) < quint8(cb) ? -1 : 1;
        ++a;
        ++b;
    }
    return *a ? 1 : (*b ? -1 : 0);
}

// Appends, growing the block in place: append itself copies into a new
// block at each growth, which briefly took twice the room of a million
// cells' text.
void appendGrowing(QByteArray &bytes, const char *text, qsizetype length)
{
    const qsizetype needed = bytes.size() + length;
    if (needed > bytes.capacity())
        bytes.reserve(qMax(needed, 2 * bytes.capacity()));
    bytes.append(text, length);
}

bool isAscii(const char *text)
{
    for (; *text; ++text) {
        if (quint8(*text) >= 0x80)
            return false;
    }
    return true;
}

// Whether the text holds the needle, ASCII letters compared without their
// case; the needle is folded already.
bool containsFolded(const char *text, const QByteArray &needle)
{
    const char first = needle.at(0);
    const char *rest = needle.constData();
    const qsizetype length = needle.size();
    for (const char *p = text; *p; ++p) {
        if (foldAscii(*p) != first)
            continue;
        qsizetype i = 1;
        while (i < length && p[i] && foldAscii(p[i]) == rest[i])
            ++i;
        if (i == length)
            return true;
    }
    return false;
}

// Rows 0..rows in ranges side by side.
template<class Work>
void inParts(int rows, const Work &work)
{
    const int threads = rows > 50000 ? std::clamp(QThread::idealThreadCount(), 1, kMaxThreads) : 1;
    std::vector<std::thread> workers;
    for (int part = 1; part < threads; ++part)
        workers.emplace_back(work, qsizetype(rows) * part / threads,
                             qsizetype(rows) * (part + 1) / threads);
    work(qsizetype(0), qsizetype(rows) / threads);
    for (std::thread &worker : workers)
        worker.join();
}

StoreError sqliteError(sqlite3 *db, const QString &path)
{
    return StoreError::fromSqlite(db, StoreError::Reading, path);
}

using Statement = SqliteStatement;

inline const char *columnText(sqlite3_stmt *statement, int column)
{
    return reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
}

// The table's real row identity under the first of SQLite's names that is not
// a column of its own, to read it in the store's order; empty when it has
// none (WITHOUT ROWID, or all three names taken).
QByteArray rowIdentity(sqlite3 *db, const char *table)
{
    QList<QByteArray> columns;
    {
        const QByteArray sql = QByteArray("PRAGMA table_info(") + table + ')';
        Statement info(db, sql.constData());
        while (info.isValid() && sqlite3_step(info.get()) == SQLITE_ROW)
            columns.append(QByteArray(columnText(info.get(), 1)).toLower());
    }
    for (const char *name : {"rowid", "_rowid_", "oid"}) {
        if (columns.contains(name))
            continue;
        const QByteArray probe = QByteArray("SELECT ") + name + " FROM " + table + " LIMIT 0";
        Statement statement(db, probe.constData());
        return statement.isValid() ? QByteArray(name) : QByteArray();
    }
    return {};
}

bool hasTable(sqlite3 *db, const char *table)
{
    Statement statement(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 "
                            "COLLATE NOCASE");
    if (!statement.isValid())
        return false;
    sqlite3_bind_text(statement.get(), 1, table, -1, SQLITE_STATIC);
    return sqlite3_step(statement.get()) == SQLITE_ROW;
}

// One read-only connection through Qt's driver, its SQLite handle used
// directly: a million rows through QSqlQuery cost seconds. Made, used and
// closed on one thread.
class ReadConnection
{
public:
    // Without a transaction of its own, each statement reads what is there at
    // that moment and holds no lock after it.
    explicit ReadConnection(const QString &path, bool transaction = true)
        : m_name(QStringLiteral("quillora-address-table-%1").arg(++connectionCount))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)
                           + QStringLiteral("?mode=ro"));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_OPEN_READONLY;"
                                            "QSQLITE_BUSY_TIMEOUT=%1")
                                 .arg(DataControl::kBusyTimeoutMs));
        if (!db.open()) {
            m_error = StoreError::fromSqlError(db.lastError(), StoreError::Reading, path);
            return;
        }
        const QVariant handle = db.driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
            m_db = *static_cast<sqlite3 *const *>(handle.constData());
        if (!m_db)
            m_error = StoreError(StoreError::Failed, StoreError::Reading, path,
                                 QStringLiteral("the SQLite driver gave no handle"));
        else if (transaction && sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            m_error = sqliteError(m_db, path);
        m_transaction = transaction;
    }
    ~ReadConnection()
    {
        if (m_db && m_transaction)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    ReadConnection(const ReadConnection &) = delete;
    ReadConnection &operator=(const ReadConnection &) = delete;

    sqlite3 *db() const { return m_db; }
    StoreError error() const { return m_error; }

private:
    QString m_name;
    sqlite3 *m_db = nullptr;
    bool m_transaction = false;
    StoreError m_error;
};

std::function<void()> &beforeFieldRead()
{
    static std::function<void()> hook;
    return hook;
}

// Names spelt as first seen, one per key, in that order.
struct NameOrder
{
    QList<QByteArray> keys;
    QStringList spellings;
    void see(const char *name, int length)
    {
        const QString spelling = QString::fromUtf8(name, length);
        const QByteArray key = AddressFields::nameKey(spelling).toUtf8();
        if (!keys.contains(key)) {
            keys.append(key);
            spellings.append(spelling);
        }
    }
};

// The values a reading thread has seen of one column, so that a value met
// again names the text already there: a list's fields mostly repeat (a
// class, a city, a date), and a million of them took tens of MB. Short
// values only, and a column of mostly new values soon gives up.
class ValuePool
{
public:
    bool takes(int length) const { return !m_full && length <= kMaxLength; }
    // The offset of the value in bytes, or 0 when it is not there yet.
    quint32 find(const char *value, int length, const QByteArray &bytes, quint32 hash) const
    {
        if (m_full || m_slots.empty() || length > kMaxLength)
            return 0;
        for (quint32 at = hash & kMask;; at = (at + 1) & kMask) {
            const quint32 offset = m_slots[at];
            if (!offset)
                return 0;
            const char *stored = bytes.constData() + offset;
            if (std::memcmp(stored, value, size_t(length)) == 0 && stored[length] == '\0')
                return offset;
        }
    }
    void add(int length, quint32 offset, quint32 hash)
    {
        if (m_full || length > kMaxLength)
            return;
        if (m_slots.empty())
            m_slots.assign(kMask + 1, 0);
        if (++m_count > kMaxValues) {
            m_full = true;
            m_slots = std::vector<quint32>();
            return;
        }
        quint32 at = hash & kMask;
        while (m_slots[at])
            at = (at + 1) & kMask;
        m_slots[at] = offset;
    }
    static quint32 hashOf(const char *value, int length)
    {
        quint32 hash = 2166136261u;
        for (int i = 0; i < length; ++i) {
            hash ^= quint8(value[i]);
            hash *= 16777619u;
        }
        return hash ^ (hash >> 15);
    }

    static constexpr int kMaxLength = 40;

private:
    static constexpr int kMaxValues = 4096; // at most half the slots taken
    static constexpr quint32 kMask = 8191;
    std::vector<quint32> m_slots;
    int m_count = 0;
    bool m_full = false;
};

// The first fields' rows tell the first names; the rest come with the fields.
constexpr int kFirstFieldRows = 2000;
// Rows looked up before the oldest are dropped.
constexpr int kMaxLookedUpRows = 4096;

} // namespace

// The rows of each address: an open table of row numbers by the folded
// address, 4 bytes a slot: the row (row + 1; 0 is empty) in the low bits,
// the bits the rows leave free holding the hash's low bits, which spares most
// comparisons of text. At a million, 6 MB where 8-byte slots took 16 MB.
class AddressTable::RowIndex
{
public:
    explicit RowIndex(qsizetype expected) { reset(qMax<qsizetype>(expected, 1)); }
    // The row of the address, or -1 with *slot where it would go.
    template <class TextOf>
    int find(const char *text, int length, const TextOf &textOf, qsizetype *slot = nullptr) const
    {
        const quint32 hash = hashFolded(text, length);
        const quint32 tag = tagOf(hash);
        for (qsizetype at = slotOf(hash);; at = at + 1 == m_size ? 0 : at + 1) {
            const quint32 entry = m_slots[size_t(at)];
            if (!entry) {
                if (slot)
                    *slot = at;
                return -1;
            }
            if ((entry & ~m_rowMask) == tag) {
                const int row = int(entry & m_rowMask) - 1;
                if (equalFolded(textOf(row), text, length))
                    return row;
            }
        }
    }
    // At the slot find() gave; rows come in order, each once. A row beyond
    // what was expected makes the table anew, bigger.
    template <class TextOf>
    void insert(qsizetype slot, const char *text, int length, int row, const TextOf &textOf)
    {
        if (quint32(row) + 1 > m_rowMask || ++m_used * 3 > m_size * 2) {
            reset(qsizetype(row + 1) * 2);
            for (int old = 0; old < row; ++old) {
                const char *oldText = textOf(old);
                place(hashFolded(oldText, int(std::strlen(oldText))), old);
            }
            place(hashFolded(text, length), row);
            return;
        }
        m_slots[size_t(slot)] = tagOf(hashFolded(text, length)) | quint32(row + 1);
    }

private:
    // The hash's low bits, as its top ones pick the slot.
    quint32 tagOf(quint32 hash) const { return m_rowBits >= 32 ? 0 : hash << m_rowBits; }
    // Any size: the hash's top bits scaled to it.
    qsizetype slotOf(quint32 hash) const { return qsizetype((quint64(hash) * quint64(m_size)) >> 32); }
    void reset(qsizetype expected)
    {
        m_size = expected + expected / 2 + 16; // at most two thirds full
        int bits = 1;
        while (bits < 31 && (quint64(1) << bits) <= quint64(expected) + 1)
            ++bits;
        m_rowBits = bits;
        m_rowMask = quint32((quint64(1) << bits) - 1);
        m_slots.assign(size_t(m_size), 0);
        m_used = 0;
    }
    void place(quint32 hash, int row)
    {
        qsizetype at = slotOf(hash);
        while (m_slots[size_t(at)])
            at = at + 1 == m_size ? 0 : at + 1;
        m_slots[size_t(at)] = tagOf(hash) | quint32(row + 1);
        ++m_used;
    }

    std::vector<quint32> m_slots;
    qsizetype m_size = 0;
    qsizetype m_used = 0;
    int m_rowBits = 0;
    quint32 m_rowMask = 0;
};

// A field name as the reading threads share it: its column, first seen at
// that row identity (the order of the names), spelt as there.
struct AddressTable::Column
{
    QByteArray key;
    QByteArray spelling;
    qint64 firstSeen = 0;
    QVector<quint32> cells;
};

// The main thread's connection for the cells asked for before the fields
// are in, one indexed query an address, and what it gave.
struct AddressTable::LookUp
{
    explicit LookUp(const QString &path) : connection(path, false) {}
    ReadConnection connection;
    std::unique_ptr<Statement> statement;
    QHash<int, QVector<QByteArray>> rows; // row -> a value a field column
};

void AddressTable::setBeforeFieldRead(std::function<void()> hook)
{
    beforeFieldRead() = std::move(hook);
}

void AddressTable::clear()
{
    *this = AddressTable();
}

const char *AddressTable::cell(int row, int column) const
{
    if (row < 0 || row >= m_rows || column < 0 || column >= m_columns)
        return "";
    if (column >= m_cells.size())
        return m_lookingUp ? lookedUp(row, column) : "";
    return text(m_cells[column][row]);
}

const char *AddressTable::lookedUp(int row, int column) const
{
    if (const auto edited = m_editedMeanwhile.constFind({row, column});
        edited != m_editedMeanwhile.cend())
        return edited->constData();
    LookUp &lookUp = *m_lookUp;
    auto found = lookUp.rows.constFind(row);
    if (found == lookUp.rows.cend()) {
        if (!lookUp.connection.db())
            return "";
        if (!lookUp.statement) {
            // The store's key is (email, name) COLLATE NOCASE: this is its index.
            lookUp.statement = std::make_unique<Statement>(
                lookUp.connection.db(),
                "SELECT name, value FROM Field WHERE email = ?1 COLLATE NOCASE");
        }
        sqlite3_stmt *s = lookUp.statement->get();
        if (!s)
            return "";
        const char *address = text(m_cells[0][row]);
        sqlite3_bind_text(s, 1, address, -1, SQLITE_STATIC);
        QVector<QByteArray> values(m_columns - 1);
        int step;
        while ((step = sqlite3_step(s)) == SQLITE_ROW) {
            const char *name = columnText(s, 0);
            const char *value = columnText(s, 1);
            if (!name || !value)
                continue;
            const QByteArray key =
                AddressFields::nameKey(QString::fromUtf8(name, sqlite3_column_bytes(s, 0))).toUtf8();
            for (int c = 1; c < m_columns; ++c) {
                if (AddressFields::nameKey(m_columnNames[c]).toUtf8() == key)
                    values[c - 1] = QByteArray(value, sqlite3_column_bytes(s, 1));
            }
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (step != SQLITE_DONE)
            return ""; // asked again at the next paint
        if (lookUp.rows.size() >= kMaxLookedUpRows)
            lookUp.rows.clear();
        found = lookUp.rows.insert(row, values);
    }
    return found->at(column - 1).constData();
}

StoreError AddressTable::read()
{
    clear();
    const QString path = QDir::current().absoluteFilePath(DataControl::fileName());
    const QFileInfo info(path);
    if (!info.exists())
        return {}; // reading makes no file
    if (!info.isFile())
        return StoreError(StoreError::NotADatabase, StoreError::Reading, path,
                          QStringLiteral("it is a folder, not a file"));
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return StoreError(StoreError::Failed, StoreError::Reading, path, file.errorString());
        const QByteArray head = file.read(DataControl::sqliteHeader().size());
        if (head.isEmpty())
            return {};
        if (head != DataControl::sqliteHeader())
            return StoreError(StoreError::NotADatabase, StoreError::Reading, path,
                              QStringLiteral("it was not made by SQLite"));
    }

    ReadConnection connection(path);
    if (connection.error().isError())
        return connection.error();
    sqlite3 *db = connection.db();
    const auto fail = [&](const StoreError &error) {
        clear();
        return error;
    };
    if (!hasTable(db, "Notify"))
        return {};

    qsizetype expected = 0;
    {
        Statement count(db, "SELECT count(*) FROM Notify");
        if (!count.isValid() || sqlite3_step(count.get()) != SQLITE_ROW)
            return fail(sqliteError(db, path));
        expected = sqlite3_column_int64(count.get(), 0);
    }
    auto shared = std::make_shared<RowIndex>(expected);
    RowIndex &index = *shared;
    QVector<quint32> addresses;
    addresses.reserve(expected);
    QByteArray &bytes = m_chunks[0];
    const auto addressOf = [&](int row) { return bytes.constData() + addresses[row]; };
    {
        const QByteArray order = rowIdentity(db, "Notify");
        const QByteArray sql = "SELECT email FROM Notify"
            + (order.isEmpty() ? QByteArray() : " ORDER BY " + order);
        Statement notify(db, sql.constData());
        if (!notify.isValid())
            return fail(sqliteError(db, path));
        int step;
        while ((step = sqlite3_step(notify.get())) == SQLITE_ROW) {
            const char *email = columnText(notify.get(), 0);
            if (!email)
                continue; // no address to show
            const int length = sqlite3_column_bytes(notify.get(), 0);
            qsizetype slot = 0;
            if (index.find(email, length, addressOf, &slot) >= 0)
                continue; // each address once
            const int row = int(addresses.size());
            index.insert(slot, email, length, row, addressOf);
            addresses.append(length ? quint32(bytes.size()) : 0);
            if (length)
                appendGrowing(bytes, email, length + 1); // with its NUL
        }
        if (step != SQLITE_DONE)
            return fail(sqliteError(db, path));
        if (bytes.size() > qsizetype(kOffsetMask))
            return fail(StoreError(StoreError::Failed, StoreError::Reading, path,
                                   QStringLiteral("the addresses are too long to show")));
    }
    m_rows = int(addresses.size());
    m_cells.append(std::move(addresses));

    if (hasTable(db, "Field")) {
        if (const StoreError error = readFirstNames(db, path, index); error.isError())
            return fail(error);
    }
    m_columns = int(m_columnNames.size());
    if (m_columns > 1) {
        m_pending = true;
        m_lookingUp = true;
        m_path = path;
        m_index = std::move(shared);
        m_lookUp = std::make_shared<LookUp>(path);
    } else {
        buildSearchText();
    }
    return {};
}

// The names of the first rows of Field, of addresses on the list, in the
// order the whole reading will give them: the first names of that order.
StoreError AddressTable::readFirstNames(sqlite3 *db, const QString &path, const RowIndex &index)
{
    const QByteArray identity = rowIdentity(db, "Field");
    const QByteArray sql = "SELECT email, name FROM Field"
        + (identity.isEmpty() ? QByteArray() : " ORDER BY " + identity) + " LIMIT "
        + QByteArray::number(kFirstFieldRows);
    Statement first(db, sql.constData());
    if (!first.isValid())
        return sqliteError(db, path);
    const QByteArray &bytes = m_chunks[0];
    const QVector<quint32> &addresses = m_cells[0];
    const auto addressOf = [&](int row) { return bytes.constData() + addresses[row]; };
    NameOrder names;
    int step;
    while ((step = sqlite3_step(first.get())) == SQLITE_ROW) {
        const char *email = columnText(first.get(), 0);
        const char *name = columnText(first.get(), 1);
        if (email && name && index.find(email, sqlite3_column_bytes(first.get(), 0), addressOf) >= 0)
            names.see(name, sqlite3_column_bytes(first.get(), 1));
    }
    if (step != SQLITE_DONE)
        return sqliteError(db, path);
    m_columnNames.append(names.spellings);
    return {};
}

std::function<std::shared_ptr<AddressTable::Fields>()>
AddressTable::fieldReader(std::shared_ptr<std::atomic<bool>> cancel)
{
    // Copies share the text: an edit meanwhile copies it on the main thread.
    // The index is the reading's alone, to go as soon as it has read.
    return [path = m_path, bytes = m_chunks[0], addresses = m_cells.value(0),
            index = std::move(m_index), cancel,
            hook = beforeFieldRead()]() mutable -> std::shared_ptr<Fields> {
        auto fields = std::make_shared<Fields>();
        if (index)
            readFields(path, bytes, addresses, std::move(index), *cancel, fields.get());
        if (hook)
            hook();
        return cancel->load() ? nullptr : fields;
    };
}

// Reads the fields in ranges of the row identity, a thread and a connection
// each; a table without one is read by one thread in its own order.
void AddressTable::readFields(const QString &path, const QByteArray &addressBytes,
                              const QVector<quint32> &addresses,
                              std::shared_ptr<const RowIndex> indexHeld,
                              const std::atomic<bool> &cancel, Fields *result)
{
    const RowIndex &index = *indexHeld;
    // No transaction here: holding a read lock while each part takes one of
    // its own would, under a writer waiting in between (an edit made
    // meanwhile), leave both waiting for each other until the busy timeout.
    ReadConnection connection(path, false);
    if (connection.error().isError()) {
        result->error = connection.error();
        return;
    }
    sqlite3 *db = connection.db();
    const auto fail = [&](const StoreError &error) { result->error = error; };
    if (!hasTable(db, "Field"))
        return;
    const QByteArray identity = rowIdentity(db, "Field");
    qint64 first = 0;
    qint64 last = -1;
    if (!identity.isEmpty()) {
        const QByteArray sql = "SELECT min(" + identity + "), max(" + identity + ") FROM Field";
        Statement range(db, sql.constData());
        if (!range.isValid() || sqlite3_step(range.get()) != SQLITE_ROW)
            return fail(sqliteError(db, path));
        if (sqlite3_column_type(range.get(), 0) == SQLITE_NULL)
            return; // no fields
        first = sqlite3_column_int64(range.get(), 0);
        last = sqlite3_column_int64(range.get(), 1);
    }
    int threads = 1;
    const int rows = int(addresses.size());
    if (!identity.isEmpty() && rows > 50000)
        threads = std::clamp(QThread::idealThreadCount(), 1, kMaxThreads);
    const qint64 span = last - first + 1;

    QMutex namesLock;
    std::vector<std::unique_ptr<Column>> columns;
    const auto addressOf = [&](int row) { return addressBytes.constData() + addresses[row]; };

    struct Part
    {
        QByteArray bytes = QByteArray(1, '\0');
        StoreError error;
    };
    std::vector<Part> parts(static_cast<size_t>(threads));
    const auto readPart = [&](int part) {
        Part &out = parts[size_t(part)];
        ReadConnection connection(path);
        if (connection.error().isError()) {
            out.error = connection.error();
            return;
        }
        sqlite3 *partDb = connection.db();
        // One pass in order: a small cache serves it as well as the 2 MB default.
        sqlite3_exec(partDb, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
        QByteArray sql = "SELECT email, name, value";
        if (!identity.isEmpty())
            sql += ", " + identity + " FROM Field WHERE " + identity + " BETWEEN ?1 AND ?2 ORDER BY "
                + identity;
        else
            sql += " FROM Field";
        Statement field(partDb, sql.constData());
        if (!field.isValid()) {
            out.error = sqliteError(partDb, path);
            return;
        }
        sqlite3_stmt *s = field.get();
        if (!identity.isEmpty()) {
            sqlite3_bind_int64(s, 1, first + span * part / threads);
            sqlite3_bind_int64(s, 2, first + span * (part + 1) / threads - 1);
        }
        const quint32 chunk = quint32(part + 1) << kChunkBits;
        QList<QPair<QByteArray, Column *>> known; // this thread's names
        std::vector<ValuePool> pools;               // by the names above
        int lastName = -1;
        QByteArray lastEmail;
        int lastRow = -1;
        qint64 sequence = 0;
        quint32 stepped = 0;
        int step;
        while ((step = sqlite3_step(s)) == SQLITE_ROW) {
            if ((++stepped & 0xfff) == 0 && cancel.load())
                return;
            const char *email = columnText(s, 0);
            const char *name = columnText(s, 1);
            if (!email || !name)
                continue;
            const int emailLength = sqlite3_column_bytes(s, 0);
            // An address's fields mostly come one after another.
            if (lastRow < 0 || lastEmail.size() != emailLength
                || std::memcmp(lastEmail.constData(), email, size_t(emailLength)) != 0) {
                lastEmail = QByteArray(email, emailLength);
                lastRow = index.find(email, emailLength, addressOf);
            }
            if (lastRow < 0)
                continue; // not on the list
            const int nameLength = sqlite3_column_bytes(s, 1);
            // The names mostly come in the same turn: the next one first.
            Column *column = nullptr;
            for (int k = 0; k < known.size() && !column; ++k) {
                const int candidate = int((lastName + 1 + k) % known.size());
                const QByteArray &key = known[candidate].first;
                if (key.size() == nameLength
                    && std::memcmp(key.constData(), name, size_t(nameLength)) == 0) {
                    column = known[candidate].second;
                    lastName = candidate;
                }
            }
            if (!column) {
                const qint64 seen = identity.isEmpty() ? sequence : sqlite3_column_int64(s, 3);
                const QByteArray spelling(name, nameLength);
                const QByteArray key = AddressFields::nameKey(QString::fromUtf8(spelling)).toUtf8();
                QMutexLocker locker(&namesLock);
                for (const auto &shared : columns) {
                    if (shared->key == key)
                        column = shared.get();
                }
                if (!column) {
                    columns.push_back(std::make_unique<Column>());
                    column = columns.back().get();
                    column->key = key;
                    column->spelling = spelling;
                    column->firstSeen = seen;
                    column->cells = QVector<quint32>(rows, 0);
                } else if (seen < column->firstSeen) {
                    column->firstSeen = seen;
                    column->spelling = spelling;
                }
                known.append({spelling, column}); // as spelt here: another spelling is looked up once more
                pools.emplace_back();
                lastName = int(known.size()) - 1;
            }
            ++sequence;
            const int valueLength = sqlite3_column_bytes(s, 2);
            if (valueLength > 0) {
                // Each (address, name) is one row of Field: no cell is
                // written by two threads.
                const char *value = columnText(s, 2);
                ValuePool &pool = pools[size_t(lastName)];
                const quint32 hash = pool.takes(valueLength) ? ValuePool::hashOf(value, valueLength) : 0;
                quint32 offset = pool.find(value, valueLength, out.bytes, hash);
                if (!offset) {
                    offset = quint32(out.bytes.size());
                    appendGrowing(out.bytes, value, valueLength + 1);
                    pool.add(valueLength, offset, hash);
                }
                column->cells.data()[lastRow] = chunk | offset;
                if (out.bytes.size() > qsizetype(kOffsetMask)) {
                    out.error = StoreError(StoreError::Failed, StoreError::Reading, path,
                                           QStringLiteral("the fields are too long to show"));
                    return;
                }
            }
        }
        if (step != SQLITE_DONE)
            out.error = sqliteError(partDb, path);
    };
    std::vector<std::thread> workers;
    for (int part = 1; part < threads; ++part)
        workers.emplace_back(readPart, part);
    readPart(0);
    for (std::thread &worker : workers)
        worker.join();
    indexHeld.reset(); // its room before the fields are handed over
    for (Part &part : parts) {
        if (part.error.isError())
            return fail(part.error);
    }
    for (Part &part : parts) {
        part.bytes.squeeze(); // what the growth kept in reserve: tens of MB
        result->chunks.append(std::move(part.bytes));
    }
    std::stable_sort(columns.begin(), columns.end(),
                     [](const auto &a, const auto &b) { return a->firstSeen < b->firstSeen; });
    for (const auto &column : columns) {
        result->names.append(QString::fromUtf8(column->spelling));
        result->cells.append(std::move(column->cells));
    }
}

void AddressTable::takeFields(const Fields &fields)
{
    if (!m_pending)
        return;
    m_pending = false;
    if (fields.error.isError())
        return; // still looked up
    // The edits meanwhile by their name, as the columns may have moved.
    QList<std::tuple<int, QString, QString>> edits;
    for (auto edit = m_editedMeanwhile.cbegin(); edit != m_editedMeanwhile.cend(); ++edit)
        edits.append({edit.key().first, AddressFields::nameKey(m_columnNames[edit.key().second]),
                      QString::fromUtf8(edit.value())});
    m_editedMeanwhile.clear();
    m_lookingUp = false;
    m_lookUp.reset();
    m_index.reset();
    m_cells.resize(1);
    m_cells.append(fields.cells);
    m_chunks.resize(1);
    m_chunks.append(fields.chunks);
    m_columnNames = QStringList{AddressFields::reservedName()} + fields.names;
    m_columns = int(m_columnNames.size());
    m_editedSegment.clear();
    buildSearchText();
    for (const auto &[row, key, value] : std::as_const(edits)) {
        for (int column = 1; column < m_columns; ++column) {
            if (AddressFields::nameKey(m_columnNames[column]) == key)
                setText(row, column, value);
        }
    }
}

QByteArray AddressTable::folded(const QString &text)
{
    return text.toCaseFolded().toUtf8();
}

int AddressTable::segmentLength(int row) const
{
    int length = 0;
    for (int column = 0; column < m_cells.size(); ++column) {
        const char *text = cell(row, column);
        const char *end = text;
        bool ascii = true;
        for (; *end; ++end)
            ascii = ascii && quint8(*end) < 0x80;
        length += ascii ? int(end - text) : int(folded(QString::fromUtf8(text, end - text)).size());
        ++length; // its NUL
    }
    return length;
}

char *AddressTable::writeSearchText(int row, char *out) const
{
    for (int column = 0; column < m_cells.size(); ++column) {
        const char *text = cell(row, column);
        const char *c = text;
        for (; *c && quint8(*c) < 0x80; ++c)
            *out++ = foldAscii(*c);
        if (*c) {
            const QByteArray rest = folded(QString::fromUtf8(text));
            out -= c - text;
            std::memcpy(out, rest.constData(), size_t(rest.size()));
            out += rest.size();
        }
        *out++ = '\0';
    }
    return out;
}

bool AddressTable::isAsciiRow(int row) const
{
    for (int column = 0; column < m_cells.size(); ++column) {
        if (!isAscii(cell(row, column)))
            return false;
    }
    return true;
}

void AddressTable::addSegment(int row)
{
    const qsizetype start = m_search.size();
    m_search.resize(start + segmentLength(row));
    writeSearchText(row, m_search.data() + start);
    m_segmentStart.append(quint32(m_search.size()));
    m_segmentRow.append(row);
    m_hasSegment.setBit(row);
}

int AddressTable::segmentOf(int row) const
{
    if (const auto edited = m_editedSegment.constFind(row); edited != m_editedSegment.cend())
        return *edited;
    const auto first = std::lower_bound(m_firstSegmentRows.cbegin(), m_firstSegmentRows.cend(), row);
    return int(first - m_firstSegmentRows.cbegin());
}

// The folded text of the rows that are not all ASCII, found side by side.
void AddressTable::buildSearchText()
{
    m_search = QByteArray();
    m_segmentStart = QVector<quint32>{0};
    m_segmentRow = QVector<int>();
    m_editedSegment.clear();
    m_hasSegment = QBitArray(m_rows);
    QVector<bool> ascii(m_rows);
    bool *asciiRows = ascii.data();
    inParts(m_rows, [this, asciiRows](qsizetype from, qsizetype to) {
        for (qsizetype row = from; row < to; ++row)
            asciiRows[row] = isAsciiRow(int(row));
    });
    m_firstSegmentRows = QVector<int>();
    for (int row = 0; row < m_rows; ++row) {
        if (!asciiRows[row]) {
            m_firstSegmentRows.append(row);
            addSegment(row);
        }
    }
}

void AddressTable::setText(int row, int column, const QString &value)
{
    if (row < 0 || row >= m_rows || column < 0 || column >= m_columns)
        return;
    const QByteArray bytes = value.toUtf8();
    if (column >= m_cells.size()) {
        m_editedMeanwhile.insert({row, column}, bytes);
        return; // laid over the fields when they come
    }
    QByteArray &edits = m_chunks[0];
    if (bytes.isEmpty() || edits.size() + bytes.size() + 1 > qsizetype(kOffsetMask)) {
        m_cells[column][row] = 0;
    } else {
        m_cells[column][row] = quint32(edits.size());
        edits.append(bytes.constData(), bytes.size() + 1);
    }
    if (m_lookingUp)
        return; // no search text yet
    if (m_hasSegment.testBit(row)) {
        m_segmentRow[segmentOf(row)] = -1;
        m_editedSegment.remove(row);
        m_hasSegment.clearBit(row);
    }
    if (!isAsciiRow(row)) {
        m_editedSegment.insert(row, int(m_segmentRow.size()));
        addSegment(row);
    }
}

QVector<int> AddressTable::sortedBy(int column, bool descending) const
{
    QVector<int> rows(m_rows);
    std::iota(rows.begin(), rows.end(), 0);
    if (column < 0 || column >= m_cells.size())
        return rows; // a field column before the fields are in
    const quint32 *cells = m_cells[column].constData();
    std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
        const int order = compareNatural(text(cells[a]), text(cells[b]));
        return descending ? order > 0 : order < 0;
    });
    return rows;
}

QVector<bool> AddressTable::matching(const QString &query) const
{
    QByteArray needle = folded(query);
    needle.replace('\0', QByteArray()); // no cell holds one
    if (needle.isEmpty())
        return QVector<bool>(m_rows, true);
    QVector<bool> matches(m_rows, false);
    if (m_lookingUp) {
        // Before the fields: the addresses alone, folded one at a time, which
        // spares a second search text its memory at the fields' peak.
        QByteArray address;
        for (int row = 0; row < m_rows; ++row) {
            const char *stored = text(m_cells[0][row]);
            const int length = int(std::strlen(stored));
            address.resize(length);
            bool ascii = true;
            for (int i = 0; i < length; ++i) {
                ascii = ascii && quint8(stored[i]) < 0x80;
                address[i] = foldAscii(stored[i]);
            }
            if (!ascii)
                address = folded(QString::fromUtf8(stored, length));
            matches[row] = memmem(address.constData(), size_t(address.size()), needle.constData(),
                                  size_t(needle.size()))
                != nullptr;
        }
        return matches;
    }
    const char *text = m_search.constData();
    const qsizetype length = m_search.size();
    qsizetype from = 0;
    while (from < length) {
        const void *hit = memmem(text + from, size_t(length - from), needle.constData(),
                                 size_t(needle.size()));
        if (!hit)
            break;
        const quint32 at = quint32(static_cast<const char *>(hit) - text);
        const auto next = std::upper_bound(m_segmentStart.cbegin(), m_segmentStart.cend(), at);
        const qsizetype segment = next - m_segmentStart.cbegin() - 1;
        if (const int row = m_segmentRow[segment]; row >= 0)
            matches[row] = true;
        from = *next; // on to the next row
    }
    // The other rows in their cells: folded, a needle of other letters could
    // not be in them.
    if (!isAscii(needle.constData()))
        return matches;
    bool *matched = matches.data();
    inParts(m_rows, [this, matched, &needle](qsizetype from, qsizetype to) {
        for (qsizetype row = from; row < to; ++row) {
            if (m_hasSegment.testBit(row))
                continue;
            for (int column = 0; column < m_cells.size() && !matched[row]; ++column)
                matched[row] = containsFolded(this->text(m_cells[column][row]), needle);
        }
    });
    return matches;
}
