/*
 * Keeps the record of broadcasts in SQLite: one Broadcast row per broadcast, one Delivery row per
 * address in the order walked, and the message texts sent. A writer calls open(), then
 * startBroadcast() or continueBroadcast(), reserve() before each address is sent to,
 * recordOutcome() after it, and endBroadcast() last. Rows are put on the disk without an outcome
 * before their addresses are used, so that a reader can tell after a kill or a crash which ones
 * are in doubt. Lists, summaries, resuming and forgetting apply the same settling rules, which
 * stand in inDoubt() and isListed().
 */
#include "store/deliveryrecord.h"

#include "store/broadcastlock.h"
#include "store/deliveryreply.h"
#include "store/subscriberaddress.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Numbers the database connections. Qt keeps connections by name for the whole process, so two
// records must not share one; the counter is atomic so that records made in different threads
// still get different names.
QAtomicInteger<quint64> connectionCount;

struct OutcomeName
{
    RecordedOutcome outcome;
    const char *name;
};
// These names are what the outcome column holds. Renaming one makes the rows already written under
// the old name read as unconfirmed, both in takeRow() and in the counts of summarize().
constexpr OutcomeName kOutcomeNames[] = {
    {RecordedOutcome::Delivered, "delivered"},   {RecordedOutcome::Refused, "refused"},
    {RecordedOutcome::FailedForNow, "failed"},   {RecordedOutcome::Unconfirmed, "unconfirmed"},
    {RecordedOutcome::Cancelled, "cancelled"},   {RecordedOutcome::Skipped, "skipped"},
};

QString stateName(BroadcastSummary::State state)
{
    switch (state) {
    case BroadcastSummary::State::Running:
        return QStringLiteral("running");
    case BroadcastSummary::State::Stopped:
        return QStringLiteral("stopped");
    case BroadcastSummary::State::Ended:
        return QStringLiteral("ended");
    }
    return {};
}

// Any other text reads as running. That is no dead end: broadcasts() turns a running broadcast
// that nobody walks into a stopped one.
BroadcastSummary::State stateFrom(const QString &name)
{
    if (name == QLatin1String("ended"))
        return BroadcastSummary::State::Ended;
    if (name == QLatin1String("stopped"))
        return BroadcastSummary::State::Stopped;
    return BroadcastSummary::State::Running;
}

QString now()
{
    // What toString(Qt::ISODateWithMs) gives in UTC, for a fraction of its
    // cost: it is written with every address's outcome.
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch();
    // gmtime_r wants whole seconds; the milliseconds cut off here come back as the last three
    // digits of the text, from msecs % 1000.
    const time_t seconds = time_t(msecs / 1000);
    struct tm utc{};
    if (!gmtime_r(&seconds, &utc))
        return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(Qt::ISODateWithMs);
    // A year of four digits gives 24 characters, as in 2023-11-14T22:13:20.000Z, so the buffer has
    // room to spare for longer years.
    char text[40];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                     utc.tm_min, utc.tm_sec, int(msecs % 1000));
    // snprintf returns the length it would have needed, or a negative number on an error. Clamping
    // it keeps the read inside the buffer in both cases.
    return QString::fromLatin1(text, std::clamp(length, 0, int(sizeof text) - 1));
}

// A Delivery time in either form (see kTimeAtOrAfter), or a Broadcast's
// start.
QDateTime timeFrom(const QVariant &value)
{
    // A row without an outcome has no time; it gives an invalid QDateTime, which callers can test
    // with isValid().
    if (value.isNull())
        return QDateTime();
    const QString text = value.toString();
    bool number = false;
    // The two forms cannot be confused: 1700000000000 parses as a number and gives
    // 2023-11-14T22:13:20 UTC, while an ISO text has dashes and colons, so the conversion fails
    // and the text is parsed as a date.
    const qint64 msecs = text.toLongLong(&number);
    return number ? QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC)
                  : QDateTime::fromString(text, Qt::ISODateWithMs);
}

// The kernel's id of this boot: rows reserved under another one may have
// been sent to before a crash lost the marks that said so.
QString currentBootId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown"); // never equal to a recorded one: the safe side
    // The kernel ends the id with a line break. It is cut off here because sameBoot() compares the
    // whole string with the one stored in Broadcast.
    return QString::fromLatin1(file.readAll().trimmed());
}

// The step of a reserved row whose address waits for the pace.
const QString kWaitingStep = QStringLiteral("waiting");
// The step a delivery ends at; a delivered row leaves it out.
const QString kDeliveredStep = QStringLiteral("message");
// The step of a row whose conversation has started, when several run at once.
const QString kSendingStep = QStringLiteral("sending");

// A version's extras, as MessageVersionExtra keeps them: JSON, each member
// left out while it is empty.
const char *const kHtmlNames[] = {"none", "markdown", "file"};

QString extrasJson(const VersionExtras &extras)
{
    QJsonObject object;
    // The enum's value is the index into kHtmlNames, so the array's order must follow the enum's.
    // The name is stored rather than the number, and extrasFrom() goes back through the same
    // array.
    object.insert(QStringLiteral("html"), QLatin1String(kHtmlNames[int(extras.html)]));
    const auto text = [&object](const char *key, const QString &value) {
        if (!value.isEmpty())
            object.insert(QLatin1String(key), value);
    };
    text("htmlSource", extras.htmlSource);
    text("htmlFile", extras.htmlFile);
    text("replyTo", extras.replyTo);
    text("listId", extras.listId);
    QJsonArray files;
    // The size is written as a double because JSON numbers are doubles in Qt; whole numbers stay
    // exact up to 2 to the power of 53, far beyond the size of a real file.
    for (const VersionExtras::File &file : extras.files)
        files.append(QJsonObject{{QStringLiteral("picture"), file.picture},
                                 {QStringLiteral("path"), file.path},
                                 {QStringLiteral("name"), file.name},
                                 {QStringLiteral("size"), double(file.size)},
                                 {QStringLiteral("sha256"), QString::fromLatin1(file.sha256)}});
    if (!files.isEmpty())
        object.insert(QStringLiteral("files"), files);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// What cannot be read reads as none of it: a version's text still stands.
VersionExtras extrasFrom(const QString &json)
{
    VersionExtras extras;
    // Text that does not parse gives an empty object, and each lookup below then falls back to an
    // empty value, so no error has to be passed on.
    const QJsonObject object = QJsonDocument::fromJson(json.toUtf8()).object();
    const QString html = object.value(QStringLiteral("html")).toString();
    // A name that is not in the array leaves the html member as VersionExtras sets it by default.
    for (int i = 0; i < int(std::size(kHtmlNames)); ++i)
        if (html == QLatin1String(kHtmlNames[i]))
            extras.html = VersionExtras::Html(i);
    extras.htmlSource = object.value(QStringLiteral("htmlSource")).toString();
    extras.htmlFile = object.value(QStringLiteral("htmlFile")).toString();
    extras.replyTo = object.value(QStringLiteral("replyTo")).toString();
    extras.listId = object.value(QStringLiteral("listId")).toString();
    const QJsonArray files = object.value(QStringLiteral("files")).toArray();
    for (const QJsonValue &value : files) {
        const QJsonObject file = value.toObject();
        extras.files.append({file.value(QStringLiteral("picture")).toBool(),
                             file.value(QStringLiteral("path")).toString(),
                             file.value(QStringLiteral("name")).toString(),
                             qint64(file.value(QStringLiteral("size")).toDouble()),
                             file.value(QStringLiteral("sha256")).toString().toLatin1()});
    }
    return extras;
}

// 86400000 milliseconds: the window of the daily limit, within which makeForgetPlan() keeps a
// broadcast that has a delivery.
constexpr qint64 kDayMs = 24 * 60 * 60 * 1000;
// Returned mail is matched to broadcasts of the last month.
constexpr int kReturnsDays = 30;

// A Delivery time at or after a moment: the ISO text in UTC of earlier
// versions sorts as text, the milliseconds since the epoch of this one as a
// number. Bound by bindTimeAtOrAfter.
const QString kTimeAtOrAfter =
    QStringLiteral("(CASE WHEN time GLOB '*-*' THEN time >= ? ELSE CAST(time AS INTEGER) >= ? END)");

// Binds the one moment twice, for the two question marks of kTimeAtOrAfter: first as text, then as
// a number. The binding is by position, so the values of any question marks that stand earlier in
// the statement must be bound before this is called.
void bindTimeAtOrAfter(QSqlQuery &query, const QDateTime &since)
{
    query.addBindValue(since.toUTC().toString(Qt::ISODateWithMs));
    query.addBindValue(since.toMSecsSinceEpoch());
}

const QString kUnconfirmedReply =
    QStringLiteral("Quillora ended during this delivery: whether the message arrived is not known");

// Of the rows without an outcome (in the order walked; marked those whose
// conversation started, firstStep the first one's step), those that may
// have been sent to, as the class comment says.
QSet<qint64> inDoubt(bool sameBoot, const QVector<qint64> &undecided,
                     const QVector<qint64> &marked, const QString &firstStep)
{
    // Take undecided rows 4, 5 and 6. After a reboot all three are in doubt. Within the same boot,
    // marks on 4 and 6 put just those two in doubt; without marks it is row 4 alone, or none if
    // row 4 was waiting for the pace.
    QSet<qint64> inFlight;
    if (!sameBoot) {
        // Any reserved row may have been sent to before the restart.
        for (qint64 seq : undecided)
            inFlight.insert(seq);
    } else if (!marked.isEmpty()) {
        // Several conversations at once mark each row as it starts.
        for (qint64 seq : marked)
            inFlight.insert(seq);
    } else if (!undecided.isEmpty() && firstStep != kWaitingStep) {
        inFlight.insert(undecided.first()); // one at a time: the first was under way
    }
    return inFlight;
}

// Whether deliveries() lists a row: the one place its rows without an
// outcome are settled for reading (see the class comment).
bool isListed(bool hasOutcome, bool retryPending, bool walking, bool inFlight)
{
    // A retry counts as pending while its walk lasts, so its first result is shown until then.
    // Once nobody walks the broadcast the row disappears from the list, and resumeOffer() finds
    // the address among those still to be sent to.
    if (retryPending && !walking)
        return false; // its walk ended before the retry: not sent, for the resume
    return hasOutcome || inFlight; // else reserved, never started, or waited for the pace
}

// The columns takeRow() reads, up to the WHERE.
QString selectDeliveries(bool hasVersions, bool hasRetries)
{
    // takeRow() and deliveryRows() read these columns by number, 0 to 8. A column the file does
    // not have yet is replaced by NULL, which keeps the numbers the same and reads as version 0
    // and no retry.
    return QStringLiteral("SELECT email, outcome, step, code, reply, time, seq, ")
        + (hasVersions ? QStringLiteral("version") : QStringLiteral("NULL"))
        + (hasRetries ? QStringLiteral(", retry") : QStringLiteral(", NULL"))
        + QStringLiteral(" FROM Delivery ");
}

// The row under the query as deliveries() lists it; false when it is not.
bool takeRow(const QSqlQuery &query, bool walking, const QSet<qint64> &inFlight,
             RecordedDelivery *row)
{
    // The number, the address and the retry mark are filled in before the row is judged. After a
    // false return the row is therefore half filled, and the caller must drop it or reset it.
    row->seq = query.value(6).toLongLong();
    row->address = query.value(0).toString();
    row->retryPending = !query.value(8).isNull();
    const bool hasOutcome = !query.value(1).isNull();
    const bool doubted = !hasOutcome && inFlight.contains(row->seq);
    if (!isListed(hasOutcome, row->retryPending, walking, doubted))
        return false;
    if (hasOutcome) {
        // A name that fromName() does not know reads as unconfirmed: something was recorded, but
        // not that the message arrived.
        row->outcome = RecordedOutcomes::fromName(query.value(1).toString())
                           .value_or(RecordedOutcome::Unconfirmed);
        // The reverse of what recordOutcome() does: it leaves out the step of a delivered row that
        // ended at the message, to keep the commonest row small. A NULL step with another outcome
        // stays empty.
        row->step = query.value(2).isNull() && row->outcome == RecordedOutcome::Delivered
            ? kDeliveredStep
            : query.value(2).toString();
        row->code = query.value(3).toString();
        // The counterpart of DeliveryReply::stored() in recordOutcome(): the reply column may hold
        // less than the full text, so it must be read together with the code.
        row->reply = DeliveryReply::shown(row->code, query.value(4).toString());
        row->time = timeFrom(query.value(5));
        row->version = query.value(7).toLongLong();
    } else {
        // A row in doubt has no result of its own. Its step, code, time and version stay at their
        // defaults, and the fixed reply tells the user why.
        row->outcome = RecordedOutcome::Unconfirmed;
        row->reply = kUnconfirmedReply;
    }
    return true;
}

} // namespace

// An outcome missing from kOutcomeNames gives a null string, so a new enum value must be added to
// that table before it can be stored or counted.
QString RecordedOutcomes::name(RecordedOutcome outcome)
{
    for (const OutcomeName &entry : kOutcomeNames) {
        if (entry.outcome == outcome)
            return QLatin1String(entry.name);
    }
    return {};
}

// Compares exactly, with upper and lower case distinct. No value means an unknown name, and the
// caller decides what that stands for; takeRow() takes it as unconfirmed.
std::optional<RecordedOutcome> RecordedOutcomes::fromName(const QString &name)
{
    for (const OutcomeName &entry : kOutcomeNames) {
        if (name == QLatin1String(entry.name))
            return entry.outcome;
    }
    return std::nullopt;
}

// The same three outcomes that summarize() counts as not delivered; keep the two in step.
// Unconfirmed is left out because the message may have arrived, and skipped because it is counted
// on its own.
bool RecordedOutcomes::isFailed(RecordedOutcome outcome)
{
    return outcome == RecordedOutcome::FailedForNow || outcome == RecordedOutcome::Refused
        || outcome == RecordedOutcome::Cancelled;
}

// Touches no database yet. It settles the connection's name and reads the boot id once, so that
// every broadcast this object writes and each comparison it makes use the same id.
DeliveryRecord::DeliveryRecord()
    : m_name(QStringLiteral("quillora-record-%1").arg(++connectionCount)),
      m_bootId(currentBootId())
{
}

// The order matters: the background sync ends first, then the kept statements go, then the
// connection closes.
DeliveryRecord::~DeliveryRecord()
{
    if (m_sync.valid())
        m_sync.wait();
    // Qt's close fails while any statement of the handle is left.
    for (sqlite3_stmt *&statement : m_kept) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    if (m_db.isValid()) {
        // removeDatabase() complains and leaves the connection in use while a QSqlDatabase still
        // refers to it, so m_db is replaced by an empty one before the name is removed.
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
}

bool DeliveryRecord::isOpen() const
{
    return m_db.isValid() && m_db.isOpen();
}

StoreError DeliveryRecord::error(const QSqlError &sqlError, StoreError::Operation operation) const
{
    return StoreError::fromSqlError(sqlError, operation, m_path);
}

// Checks the file before SQLite is given it, remembers which file it was, opens it and learns what
// tables and columns it has. A file without the tables is no error: the readers then return empty
// lists. An empty StoreError means success.
StoreError DeliveryRecord::open()
{
    m_path = QDir::current().absoluteFilePath(DataControl::fileName());
    // As the store: only a file that is SQLite's already is written, and the
    // record never creates data.mdb (the address list comes first).
    const QFileInfo info(m_path);
    if (!info.isFile()) {
        return StoreError(StoreError::NotADatabase, StoreError::ReadingRecord, m_path,
                          info.exists() ? QStringLiteral("it is a folder, not a file")
                                        : QStringLiteral("there is no file by that name"));
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return StoreError(StoreError::Failed, StoreError::ReadingRecord, m_path, file.errorString());
    // A file shorter than the header fails here as well, since read() then returns fewer bytes
    // than are compared.
    if (file.read(DataControl::sqliteHeader().size()) != DataControl::sqliteHeader()) {
        return StoreError(StoreError::NotADatabase, StoreError::ReadingRecord, m_path,
                          QStringLiteral("it was not made by SQLite"));
    }
    file.close();
    // The device and inode identify the file itself rather than its name. checkStillListed()
    // compares them before writes, to notice that another file has taken the name or that the name
    // is gone.
    struct stat status;
    if (::stat(QFile::encodeName(m_path).constData(), &status) != 0) {
        return StoreError(StoreError::Failed, StoreError::ReadingRecord, m_path,
                          QStringLiteral("it vanished while being opened"));
    }
    m_device = quint64(status.st_dev);
    m_inode = quint64(status.st_ino);

    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    // The path goes in as an encoded file URI, so that a question mark, a hash or a percent sign
    // in a folder's name is not read as part of the URI. The mode rw opens for writing but does
    // not create the file, should it vanish just now.
    m_db.setDatabaseName(QUrl::fromLocalFile(m_path).toString(QUrl::FullyEncoded)
                         + QStringLiteral("?mode=rw"));
    m_db.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(DataControl::kBusyTimeoutMs));
    if (!m_db.open())
        return error(m_db.lastError(), StoreError::ReadingRecord);

    // Reading writes nothing: the tables are made by the first broadcast.
    // Files of an earlier Quillora have no versions; the first broadcast
    // adds them.
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("SELECT (SELECT count(*) FROM sqlite_master WHERE type = "
                                   "'table' AND name IN ('Broadcast', 'Delivery')), (SELECT "
                                   "count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                                   "'MessageVersion'), (SELECT count(*) FROM "
                                   "pragma_table_info('Delivery') WHERE name = 'version'), "
                                   "(SELECT count(*) FROM pragma_table_info('Delivery') WHERE "
                                   "name = 'retry'), (SELECT count(*) FROM "
                                   "pragma_table_info('MessageVersion') WHERE name = "
                                   "'placeholders')"))
        || !query.next())
        return error(query.lastError(), StoreError::ReadingRecord);
    // Both tables must be there; one alone counts as none. The flags below build on this one, and
    // the readers use them to choose columns that exist.
    m_hasTables = query.value(0).toInt() == 2;
    // Versions need two things, the MessageVersion table and the version column of Delivery. With
    // just one of them the file is read as having no versions, and prepareForWriting() adds what
    // is missing.
    m_hasVersions = m_hasTables && query.value(1).toInt() == 1 && query.value(2).toInt() == 1;
    m_hasRetries = m_hasTables && query.value(3).toInt() == 1;
    m_hasVersionSetting = m_hasVersions && query.value(4).toInt() == 1;
    return {};
}

// Brings the file to the present layout before the first write. The flag is set at the very end,
// so a failure half way is tried again by the next call; that works because each step checks
// whether it has been done already.
StoreError DeliveryRecord::prepareForWriting()
{
    if (m_preparedForWriting)
        return {};
    if (const StoreError e = checkStillListed(StoreError::Recording); e.isError())
        return e;
    // WAL keeps every commit against a killed process without an fsync per
    // commit. The mode stays with the file; a file system that cannot share
    // WAL's index keeps its mode, which is as safe against a kill, only
    // slower.
    QSqlQuery query(m_db);
    query.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    query.finish();
    // Delivery is stored in the order of its key, broadcast and then seq. Reading one broadcast's
    // rows in the order walked thus needs no sort, and adding rows at its end or deleting all of
    // them touches neighbouring pages.
    const QString statements[] = {
        QStringLiteral("PRAGMA synchronous=NORMAL"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS Broadcast (ID INTEGER PRIMARY KEY, started TEXT "
                       "NOT NULL, subject TEXT NOT NULL, body TEXT NOT NULL, total INTEGER NOT "
                       "NULL, state TEXT NOT NULL, boot TEXT NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS Delivery (broadcast INTEGER NOT NULL, seq "
                       "INTEGER NOT NULL, email TEXT NOT NULL, outcome TEXT, step TEXT, code "
                       "TEXT, reply TEXT, time TEXT, version INTEGER, retry INTEGER, PRIMARY KEY "
                       "(broadcast, seq)) WITHOUT ROWID"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS MessageVersion (broadcast INTEGER NOT NULL, "
                       "version INTEGER NOT NULL, subject TEXT NOT NULL, body TEXT NOT NULL, "
                       "placeholders INTEGER, PRIMARY KEY (broadcast, version)) WITHOUT ROWID"),
    };
    for (const QString &statement : statements) {
        if (const StoreError e = exec(statement, {}, StoreError::Recording); e.isError())
            return e;
    }
    // Tables of an earlier Quillora gain the columns: Delivery's rows name
    // no version (their broadcast's own text is what they sent) and wait for
    // no retry; a MessageVersion without the setting had placeholders off.
    struct Column
    {
        const char *table;
        const char *name;
        // Whether open() has already seen the column, in which case the table is not asked again.
        bool known;
    };
    const Column columns[] = {{"Delivery", "version", m_hasVersions},
                              {"Delivery", "retry", m_hasRetries},
                              {"MessageVersion", "placeholders", m_hasVersionSetting}};
    for (const auto &[table, name, known] : columns) {
        if (known)
            continue;
        QSqlQuery column(m_db);
        // Asked again although open() looked: CREATE TABLE may just have made the table with the
        // column in it, or another connection may have added it since. A second ALTER TABLE for
        // the same column would fail.
        column.prepare(QStringLiteral("SELECT count(*) FROM pragma_table_info('%1') WHERE "
                                      "name = ?")
                           .arg(QLatin1String(table)));
        column.addBindValue(QLatin1String(name));
        if (!column.exec() || !column.next())
            return error(column.lastError(), StoreError::Recording);
        const bool hasColumn = column.value(0).toInt() == 1;
        column.finish();
        if (!hasColumn) {
            if (const StoreError e = exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 INTEGER")
                                              .arg(QLatin1String(table), QLatin1String(name)),
                                          {}, StoreError::Recording);
                e.isError())
                return e;
        }
    }
    // From here on the readers of this object select the new columns too, without opening the file
    // again.
    m_hasTables = true;
    m_hasVersions = true;
    m_hasRetries = true;
    m_hasVersionSetting = true;
    m_preparedForWriting = true;
    return {};
}

StoreError DeliveryRecord::checkStillListed(StoreError::Operation operation) const
{
    // A record written into a file that is no longer data.mdb is no record.
    struct stat status;
    // Both numbers are compared, because an inode number is unique just within its own file
    // system. A stat that fails for whatever reason also counts as moved, so nothing is written on
    // a guess.
    if (::stat(QFile::encodeName(m_path).constData(), &status) == 0
        && quint64(status.st_dev) == m_device && quint64(status.st_ino) == m_inode)
        return {};
    return StoreError(StoreError::Moved, operation, m_path,
                      QStringLiteral("the file it was writing to is no longer under its name"));
}

// Runs a statement once, with the values bound to its question marks in order. It returns no rows,
// so it suits statements that change something; those run for each address go through kept()
// instead, which saves preparing them anew.
StoreError DeliveryRecord::exec(const QString &sql, const QVariantList &values,
                                StoreError::Operation operation)
{
    if (!isOpen())
        return StoreError(StoreError::Failed, operation, m_path,
                          QStringLiteral("the record is not open"));
    QSqlQuery query(m_db);
    if (!query.prepare(sql))
        return error(query.lastError(), operation);
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        return error(query.lastError(), operation);
    return {};
}

// Adds to the counts in the summary instead of setting them, so the summary must come in with
// zeros. The callers read the lock first, since whether a broadcast is being walked decides which
// rows count.
StoreError DeliveryRecord::summarize(BroadcastSummary *summary)
{
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    // A retry still to come counts once its walk has ended: as not sent.
    const bool walking = isWalking(summary->id);
    // One pass without a sort: a GROUP BY over a million rows costs three
    // times as much. Any other outcome name reads as unconfirmed.
    const auto named = [](RecordedOutcome outcome) {
        // The names come from kOutcomeNames and hold no quotes, so they can be put into the SQL
        // text, which leaves the broadcast's id as the one value to bind.
        return QLatin1Char('\'') + RecordedOutcomes::name(outcome) + QLatin1Char('\'');
    };
    // count(outcome) passes over NULL, so the first column is the number of rows without an
    // outcome. The retry condition at the end follows isListed(): it leaves out pending retries
    // once the walk is over.
    query.prepare(QStringLiteral("SELECT count(*) - count(outcome), count(outcome), "
                                 "count(*) FILTER (WHERE outcome = %1), "
                                 "count(*) FILTER (WHERE outcome = %2), "
                                 "count(*) FILTER (WHERE outcome IN (%3, %4, %5)) "
                                 "FROM Delivery WHERE broadcast = ? ")
                      .arg(named(RecordedOutcome::Delivered), named(RecordedOutcome::Skipped),
                           named(RecordedOutcome::Refused), named(RecordedOutcome::FailedForNow),
                           named(RecordedOutcome::Cancelled))
                  + (m_hasRetries && !walking ? QStringLiteral("AND retry IS NULL ")
                                              : QString()));
    query.addBindValue(summary->id);
    if (!query.exec())
        return error(query.lastError(), StoreError::ReadingRecord);
    int undecided = 0;
    if (query.next()) {
        undecided = query.value(0).toInt();
        const int decided = query.value(1).toInt();
        summary->delivered += query.value(2).toInt();
        summary->skipped += query.value(3).toInt();
        summary->notDelivered += query.value(4).toInt();
        // What is left has outcome unconfirmed or an unknown name. With 9 decided rows, of which 6
        // delivered, 1 skipped and 1 refused, it is 9 - 6 - 1 - 1 = 1.
        summary->unconfirmed +=
            decided - query.value(2).toInt() - query.value(3).toInt() - query.value(4).toInt();
    }
    if (query.lastError().isValid())
        return error(query.lastError(), StoreError::ReadingRecord);
    // Rows without an outcome, settled as the class comment says; the walk
    // under way here has none in doubt.
    if (undecided > 0 && !walking) {
        query.finish();
        QVector<qint64> rows;
        QSet<qint64> inFlight;
        if (const StoreError e = undecidedRows(summary->id, &rows, &inFlight); e.isError())
            return e;
        // Just the rows in doubt are counted. The other undecided ones were never started, so they
        // belong to no count and remain for a resume.
        summary->unconfirmed += int(inFlight.size());
    }
    return {};
}

// The SQLite connection inside Qt's driver, or null if the driver holds something else. The type
// name is checked because the QVariant is read through a raw pointer. The driver owns the handle:
// it must not be closed here and is gone once m_db closes.
sqlite3 *DeliveryRecord::sqliteHandle() const
{
    const QVariant handle = m_db.driver()->handle();
    return handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
        ? *static_cast<sqlite3 *const *>(handle.constData())
        : nullptr;
}

// Gives the prepared statement for a job, preparing it at its first use and keeping it in m_kept
// for the life of the connection. The caller binds and runs it through step() but must not
// finalize it; the destructor does that.
StoreError DeliveryRecord::kept(Kept which, sqlite3_stmt **statement)
{
    *statement = m_kept[which];
    if (*statement)
        return {};
    // The index is the Kept enum, so a statement added here needs its enumerator at the same
    // place. The numbers used in the bind calls follow the order of the question marks in these
    // texts.
    static const char *const sql[KeptCount] = {
        "BEGIN IMMEDIATE",
        "COMMIT",
        "ROLLBACK",
        "PRAGMA synchronous=FULL",
        "PRAGMA synchronous=NORMAL",
        "INSERT INTO Delivery (broadcast, seq, email) VALUES (?, ?, ?)",
        ("UPDATE Delivery SET outcome = ?, step = ?, code = ?, reply = ?, time = ?, version = ?, "
         "retry = ? WHERE broadcast = ? AND seq = ?"),
        "UPDATE Delivery SET outcome = NULL, retry = NULL WHERE broadcast = ? AND seq = ?",
        "UPDATE Delivery SET step = ? WHERE broadcast = ? AND seq = ? AND outcome IS NULL",
    };
    sqlite3 *const handle = isOpen() ? sqliteHandle() : nullptr;
    if (!handle)
        return StoreError(StoreError::Failed, StoreError::Recording, m_path,
                          QStringLiteral("the record is not open"));
    // The persistent flag tells SQLite that the statement will be kept for long, which lets it
    // choose its memory accordingly.
    if (sqlite3_prepare_v3(handle, sql[which], -1, SQLITE_PREPARE_PERSISTENT, &m_kept[which],
                           nullptr)
        != SQLITE_OK) {
        // The error is taken before anything else is called on the connection. The slot is then
        // set back to null, so that the next call tries again instead of handing out a statement
        // that was never made.
        const StoreError failure = StoreError::fromSqlite(handle, StoreError::Recording, m_path);
        sqlite3_finalize(m_kept[which]);
        m_kept[which] = nullptr;
        return failure;
    }
    *statement = m_kept[which];
    return {};
}

// Runs a kept statement to its end, ignoring rows, and makes it ready for the next use. The error
// is fetched before the reset. Clearing the bindings also drops the pointers to texts bound as
// SQLITE_STATIC, so those need to live no longer than this call.
StoreError DeliveryRecord::step(sqlite3_stmt *statement)
{
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    // Reset at once: a statement left stepping would hold its lock.
    const StoreError failure = result == SQLITE_DONE
        ? StoreError()
        : StoreError::fromSqlite(sqlite3_db_handle(statement), StoreError::Recording, m_path);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return failure;
}

// For the kept statements without question marks: the transaction commands and the two synchronous
// settings.
StoreError DeliveryRecord::runKept(Kept which)
{
    sqlite3_stmt *statement = nullptr;
    if (const StoreError e = kept(which, &statement); e.isError())
        return e;
    return step(statement);
}

// Takes one reading of which broadcast is being walked. The readers call it at their start, so
// that the decisions within one call rest on the same state even if a walk begins or ends
// meanwhile.
void DeliveryRecord::readLock()
{
    m_locked = BroadcastLock::runningBroadcast(m_path);
}

// A preview that deletes nothing. forget() makes its plan anew inside its own transaction, so what
// it really removes can differ from what was shown here.
StoreError DeliveryRecord::planForget(const ForgetChoice &choice, ForgetPlan *plan)
{
    *plan = {};
    if (!m_hasTables)
        return {};
    readLock();
    return makeForgetPlan(choice, QDateTime::currentDateTimeUtc(), plan);
}

// Sorts the broadcasts asked for into those to forget and those kept, testing in this order: being
// walked, delivered to within a day, still needed for returned mail. The first reason that holds
// is the one reported, so a broadcast stands in one list.
StoreError DeliveryRecord::makeForgetPlan(const ForgetChoice &choice, const QDateTime &now,
                                          ForgetPlan *plan)
{
    *plan = {};
    const QSet<qint64> chosen(choice.chosen.cbegin(), choice.chosen.cend());
    const QDateTime returnsSince = now.addDays(-kReturnsDays);
    QVector<std::pair<qint64, QDateTime>> asked;
    {
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT ID, started FROM Broadcast ORDER BY ID")))
            return error(query.lastError(), StoreError::ReadingRecord);
        while (query.next()) {
            const qint64 id = query.value(0).toLongLong();
            const QDateTime started = timeFrom(query.value(1));
            // Asked for by id or by age. A start that cannot be read never matches by age, so such
            // a broadcast can be removed only by naming it.
            if (chosen.contains(id)
                || (choice.olderThan.isValid() && started.isValid() && started < choice.olderThan))
                asked.append({id, started});
        }
        if (query.lastError().isValid())
            return error(query.lastError(), StoreError::ReadingRecord);
    }
    // A delivery within the day, or one recorded while the clock was ahead:
    // the daily limit counts it.
    QSqlQuery limit(m_db);
    limit.setForwardOnly(true);
    // EXISTS stops at the first delivery that matches, so a broadcast with many recent deliveries
    // is not counted through. This statement and the next are prepared once and run for each
    // broadcast in turn.
    limit.prepare(QStringLiteral("SELECT EXISTS (SELECT 1 FROM Delivery WHERE broadcast = ? AND "
                                 "outcome = ? AND ")
                  + kTimeAtOrAfter + QStringLiteral(")"));
    QSqlQuery rows(m_db);
    rows.setForwardOnly(true);
    rows.prepare(QStringLiteral("SELECT count(*) FROM Delivery WHERE broadcast = ?"));
    const QDateTime limitSince = now.addMSecs(-kDayMs);
    for (const auto &[id, started] : std::as_const(asked)) {
        if (isWalking(id)) {
            plan->keptRunning.append(id);
            continue;
        }
        limit.addBindValue(id);
        limit.addBindValue(RecordedOutcomes::name(RecordedOutcome::Delivered));
        // Comes after the id and the outcome, as the question marks for the time stand last in the
        // statement.
        bindTimeAtOrAfter(limit, limitSince);
        if (!limit.exec() || !limit.next())
            return error(limit.lastError(), StoreError::ReadingRecord);
        const bool deliveredToday = limit.value(0).toInt() != 0;
        limit.finish();
        if (deliveredToday) {
            plan->keptForLimit.append(id);
            continue;
        }
        // Returned mail names its broadcast for a month; one chosen by name
        // goes all the same.
        if (!chosen.contains(id) && (!started.isValid() || started >= returnsSince)) {
            plan->keptForReturns.append(id);
            continue;
        }
        rows.addBindValue(id);
        if (!rows.exec() || !rows.next())
            return error(rows.lastError(), StoreError::ReadingRecord);
        // The count is for telling the user how many addresses go. It is taken just for broadcasts
        // that passed all the tests.
        plan->deliveries += rows.value(0).toLongLong();
        rows.finish();
        plan->forgotten.append(id);
    }
    return {};
}

StoreError DeliveryRecord::tableExists(const QString &name, bool *exists)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                 "name = ?"));
    query.addBindValue(name);
    if (!query.exec() || !query.next())
        return error(query.lastError(), StoreError::Recording);
    *exists = query.value(0).toInt() > 0;
    return {};
}

StoreError DeliveryRecord::pageCount(qint64 *pages, qint64 *pageSize)
{
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("SELECT * FROM pragma_page_count, pragma_page_size"))
        || !query.next())
        return error(query.lastError(), StoreError::Recording);
    *pages = query.value(0).toLongLong();
    *pageSize = query.value(1).toLongLong();
    return {};
}

// Removes what the choice asks for and reports it in the plan. When it fails, the plan comes back
// empty; when nothing qualified, the plan still tells why broadcasts were kept.
StoreError DeliveryRecord::forget(const ForgetChoice &choice, ForgetPlan *plan)
{
    *plan = {};
    if (!m_hasTables)
        return {};
    if (const StoreError e = checkStillListed(StoreError::Recording); e.isError())
        return e;
    // Measured before the transaction, to be compared with the count after the vacuum below.
    qint64 pagesBefore = 0;
    qint64 pageSize = 0;
    if (const StoreError e = pageCount(&pagesBefore, &pageSize); e.isError())
        return e;
    // One transaction: a broadcast goes with everything of it, or nothing
    // goes. The lock is read inside it, so that a copy that starts walking
    // one meanwhile either waits for this or is seen.
    if (const StoreError e = exec(QStringLiteral("BEGIN IMMEDIATE"), {}, StoreError::Recording);
        e.isError())
        return e;
    readLock();
    StoreError failure = makeForgetPlan(choice, QDateTime::currentDateTimeUtc(), plan);
    if (failure.isError())
        failure = StoreError(failure.kind(), StoreError::Recording, failure.path(), failure.detail());
    // Returned mail of a forgotten broadcast would match nothing any more.
    QStringList tables{QStringLiteral("Delivery")};
    // These tables may be missing, since they are made later or not at all, and a DELETE on a
    // missing table would fail and undo the whole. After an earlier failure exists stays false and
    // nothing more is asked.
    for (const char *table : {"MessageVersion", "MessageVersionExtra", "Returned"}) {
        bool exists = false;
        if (!failure.isError())
            failure = tableExists(QLatin1String(table), &exists);
        if (exists)
            tables.append(QLatin1String(table));
    }
    // The rows that name the broadcast go before the Broadcast row itself. The first failure stops
    // the loop, and the rollback below brings back whatever was deleted.
    for (qsizetype i = 0; i < plan->forgotten.size() && !failure.isError(); ++i) {
        const qint64 id = plan->forgotten.at(i);
        for (const QString &table : std::as_const(tables)) {
            if (!failure.isError())
                failure = exec(QStringLiteral("DELETE FROM %1 WHERE broadcast = ?").arg(table),
                               {id}, StoreError::Recording);
        }
        if (!failure.isError())
            failure = exec(QStringLiteral("DELETE FROM Broadcast WHERE ID = ?"), {id},
                           StoreError::Recording);
    }
    if (!failure.isError())
        failure = exec(QStringLiteral("COMMIT"), {}, StoreError::Recording);
    if (failure.isError()) {
        // Also reached when COMMIT itself failed, for instance because the file was busy; without
        // it the transaction would stay open and hold the write lock.
        QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
        const ForgetPlan none;
        *plan = none;
        return failure;
    }
    if (plan->forgotten.isEmpty())
        return {};
    // The space back to the file system, a page at a time rather than a
    // copy of the whole file as VACUUM makes. A file made before it had
    // auto_vacuum keeps its free pages for the next broadcasts. What fails
    // here leaves the pages free, the forgetting done.
    if (sqlite3 *const handle = sqliteHandle()) {
        // Gives free pages back from the end of the file. It does nothing unless the file was made
        // with incremental auto_vacuum.
        sqlite3_exec(handle, "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);
        // Passive: it waits for no reader; the file shrinks at the latest
        // when the last connection closes.
        sqlite3_exec(handle, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
    }
    qint64 pagesAfter = pagesBefore;
    // With 1000 pages before, 900 after and 4096 bytes a page, 409600 bytes are reported. Another
    // connection may have made the file grow meanwhile; the maximum with 0 keeps that from showing
    // as a negative number.
    if (!pageCount(&pagesAfter, &pageSize).isError())
        plan->bytesFreed = std::max<qint64>(0, pagesBefore - pagesAfter) * pageSize;
    return {};
}

// Lists all broadcasts with the newest first, an order resumeOffer() relies on. The texts are read
// in one query, and the counts are added by summarize() after that query has ended.
StoreError DeliveryRecord::broadcasts(QVector<BroadcastSummary> *list)
{
    list->clear();
    if (!m_hasTables)
        return {};
    readLock();
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    // Columns 6 to 8 are the latest version's text and setting. The LEFT JOIN keeps a broadcast
    // that has no version recorded, with NULL in all three, and the other branches supply NULL
    // where the file lacks the table or the column.
    const QString latest = m_hasVersions
        ? (m_hasVersionSetting ? QStringLiteral("v.subject, v.body, v.placeholders")
                               : QStringLiteral("v.subject, v.body, NULL"))
            + QStringLiteral(" FROM Broadcast b LEFT JOIN MessageVersion v ON "
                             "v.broadcast = b.ID AND v.version = (SELECT max(version) FROM "
                             "MessageVersion WHERE broadcast = b.ID)")
        : QStringLiteral("NULL, NULL, NULL FROM Broadcast b");
    if (!query.exec(QStringLiteral("SELECT b.ID, b.started, b.subject, b.body, b.total, b.state, ")
                    + latest + QStringLiteral(" ORDER BY b.ID DESC")))
        return error(query.lastError(), StoreError::ReadingRecord);
    while (query.next()) {
        BroadcastSummary summary;
        summary.id = query.value(0).toLongLong();
        summary.started = timeFrom(query.value(1));
        summary.subject = query.value(2).toString();
        summary.body = query.value(3).toString();
        summary.total = query.value(4).toInt();
        summary.state = stateFrom(query.value(5).toString());
        // Nobody walks it: a kill ended it, and it reads as a stop does.
        if (summary.state == BroadcastSummary::State::Running && !isWalking(summary.id))
            summary.state = BroadcastSummary::State::Stopped;
        // MessageVersion's subject is NOT NULL, so a NULL here means that there is no version row,
        // and the text first sent is also the last one. An empty subject is not NULL and is taken
        // as it stands.
        const bool versioned = !query.value(6).isNull();
        summary.lastSubject = versioned ? query.value(6).toString() : summary.subject;
        summary.lastBody = versioned ? query.value(7).toString() : summary.body;
        // NULL converts to 0, so a file without the setting reads as having placeholders off.
        summary.lastFillPlaceholders = query.value(8).toInt() != 0;
        list->append(summary);
    }
    if (query.lastError().isValid())
        return error(query.lastError(), StoreError::ReadingRecord);
    query.finish();
    for (BroadcastSummary &summary : *list) {
        if (const StoreError e = summarize(&summary); e.isError())
            return e;
    }
    return {};
}

// Gives the whole list in memory, which suits comparing and exporting. For showing a long one a
// page at a time there are deliveryIndex() and deliveryRows(), which list the same rows by the
// same rules.
StoreError DeliveryRecord::deliveries(qint64 broadcast, QVector<RecordedDelivery> *list)
{
    list->clear();
    if (!m_hasTables)
        return {};
    readLock();
    const bool walking = isWalking(broadcast);
    QVector<qint64> undecided;
    QSet<qint64> inFlight;
    // While the broadcast is being walked, rows without an outcome are simply not done yet, so the
    // set stays empty and takeRow() leaves them out.
    if (!walking) {
        if (const StoreError e = undecidedRows(broadcast, &undecided, &inFlight); e.isError())
            return e;
    }
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    query.prepare(selectDeliveries(m_hasVersions, m_hasRetries)
                  + QStringLiteral("WHERE broadcast = ? ORDER BY seq"));
    query.addBindValue(broadcast);
    if (!query.exec())
        return error(query.lastError(), StoreError::ReadingRecord);
    while (query.next()) {
        RecordedDelivery row;
        if (takeRow(query, walking, inFlight, &row))
            list->append(row);
    }
    if (query.lastError().isValid())
        return error(query.lastError(), StoreError::ReadingRecord);
    return {};
}

// Turns a place in the list into the row's seq. Take two runs, rows 0 to 2 with seq 0 to 2, and
// rows 3 and 4 with seq 7 and 8: row 4 falls into the second, which gives 7 + (4 - 3) = 8. A row
// outside the list gives 0, which is also a real seq, so callers check the range.
qint64 DeliveryIndex::seqAt(int row) const
{
    if (row < 0 || row >= count)
        return 0;
    // Finds the first run that begins after the row; the one before it holds the row. There is one
    // before it, because the first run begins at row 0 and the row has been checked.
    const auto run = std::upper_bound(runs.cbegin(), runs.cend(), row,
                                      [](int r, const Run &x) { return r < x.firstRow; });
    return (run - 1)->firstSeq + (row - (run - 1)->firstRow);
}

// Reads which rows of a broadcast are listed, without their contents, as runs of consecutive seq
// numbers. A broadcast whose rows all have an outcome needs a single run, however long it is. The
// refused rows are collected on the way with address, step and code, but without reply or time.
StoreError DeliveryRecord::deliveryIndex(qint64 broadcast, DeliveryIndex *index)
{
    *index = {};
    index->broadcast = broadcast;
    if (!m_hasTables)
        return {};
    readLock();
    index->walking = isWalking(broadcast);
    // The local variable hides the method of the same name, hence the this-> in the call.
    bool sameBoot = false;
    if (const StoreError e = this->sameBoot(broadcast, &sameBoot); e.isError())
        return e;
    // A million rows through QSqlQuery cost most of a second: SQLite's own
    // interface on the driver's handle, in one pass that also learns the
    // rows without an outcome and takes the refused.
    const QVariant handle = m_db.driver()->handle();
    sqlite3 *db = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
        ? *static_cast<sqlite3 *const *>(handle.constData())
        : nullptr;
    if (!db)
        return StoreError(StoreError::Failed, StoreError::ReadingRecord, m_path,
                          QStringLiteral("the SQLite driver gave no handle"));
    const QByteArray refused = RecordedOutcomes::name(RecordedOutcome::Refused).toLatin1();
    // The third column is the constant 0 for a file without the retry column, so the numbers of
    // the columns after it do not change.
    const QByteArray sql = QByteArrayLiteral("SELECT seq, outcome IS NOT NULL, ")
        + (m_hasRetries ? QByteArrayLiteral("retry IS NOT NULL") : QByteArrayLiteral("0"))
        // The few rows without an outcome give their step, the refused their
        // address, step and code, in a column that is empty for the others.
        + QByteArrayLiteral(", CASE WHEN outcome IS NULL THEN step WHEN outcome = '") + refused
        + QByteArrayLiteral("' THEN email || char(10) || ifnull(step, '') || char(10) || "
                            "ifnull(code, '') END FROM Delivery WHERE broadcast = ?1 ORDER BY "
                            "seq");
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK)
        return StoreError(StoreError::Failed, StoreError::ReadingRecord, m_path,
                          QString::fromUtf8(sqlite3_errmsg(db)));
    sqlite3_bind_int64(statement, 1, broadcast);
    const auto text = [statement](int column) {
        return QString::fromUtf8(
            reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
            sqlite3_column_bytes(statement, column));
    };
    // Rows with an outcome as runs; those without, decided once all are known.
    QVector<DeliveryIndex::Run> decided;
    QVector<qint64> undecided;
    // Retry marks found on rows without an outcome, kept aside because isListed() needs them once
    // the rows in doubt are known.
    QSet<qint64> undecidedRetries;
    QVector<qint64> marked;
    QString firstStep;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        const qint64 seq = sqlite3_column_int64(statement, 0);
        const bool hasOutcome = sqlite3_column_int(statement, 1) != 0;
        const bool retry = sqlite3_column_int(statement, 2) != 0;
        if (!hasOutcome) {
            const QString mark = text(3);
            // The step of the first undecided row is all that inDoubt() needs for a walk with one
            // conversation at a time.
            if (undecided.isEmpty())
                firstStep = mark;
            undecided.append(seq);
            if (retry)
                undecidedRetries.insert(seq);
            if (mark == kSendingStep)
                marked.append(seq);
            continue;
        }
        if (!isListed(true, retry, index->walking, false))
            continue;
        // A seq that follows directly on the last run makes it longer; a gap begins a new one. The
        // first row is left at 0 here, as it is known only after the merge with the rows in doubt.
        if (decided.isEmpty() || decided.constLast().firstSeq + decided.constLast().length != seq)
            decided.append({0, seq, 0});
        ++decided.last().length;
        // Rows without an outcome have left the loop above, so a value in this column means a
        // refused row.
        if (sqlite3_column_type(statement, 3) != SQLITE_NULL) {
            // An address may hold a line break; its step and code do not.
            const QString fields = text(3);
            // Searched from the end: in the text a@b, line break, rcpt, line break, 550, the
            // breaks are at 8 and 3. That gives the address from the first 3 characters, the step
            // from 4 to 7 and the code from 9 on.
            const qsizetype codeAt = fields.lastIndexOf(QLatin1Char('\n'));
            const qsizetype stepAt = fields.lastIndexOf(QLatin1Char('\n'), codeAt - 1);
            RecordedDelivery row;
            row.seq = seq;
            row.address = fields.left(stepAt);
            row.outcome = RecordedOutcome::Refused;
            row.step = fields.mid(stepAt + 1, codeAt - stepAt - 1);
            row.code = fields.mid(codeAt + 1);
            index->refused.append(row);
        }
    }
    // The message belongs to the connection and can be replaced by the next call, so it is copied
    // before the statement is finalized.
    const QString failure =
        step == SQLITE_DONE ? QString() : QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    if (!failure.isEmpty())
        return StoreError(StoreError::Failed, StoreError::ReadingRecord, m_path, failure);

    // The walk under way here has none in doubt.
    if (!index->walking)
        index->inFlight = inDoubt(sameBoot, undecided, marked, firstStep);
    QVector<qint64> doubted;
    for (qint64 seq : std::as_const(undecided)) {
        if (isListed(false, undecidedRetries.contains(seq), index->walking,
                     index->inFlight.contains(seq)))
            doubted.append(seq);
    }
    // Both in the order walked: merged into one list of runs.
    auto run = decided.cbegin();
    auto single = doubted.cbegin();
    // Lengthens the last run when the new piece follows on it, else begins a run at the present
    // count. Decided 0 to 2 and 4 to 5 with row 3 in doubt thus become one run of 6.
    const auto append = [index](qint64 firstSeq, int length) {
        if (index->runs.isEmpty()
            || index->runs.constLast().firstSeq + index->runs.constLast().length != firstSeq)
            index->runs.append({index->count, firstSeq, 0});
        index->runs.last().length += length;
        index->count += length;
    };
    while (run != decided.cend() || single != doubted.cend()) {
        // Takes whichever piece has the smaller seq. A row is either decided or in doubt, so the
        // two never hold the same seq, and a single in doubt falls between runs, not inside one.
        if (single == doubted.cend() || (run != decided.cend() && run->firstSeq < *single)) {
            append(run->firstSeq, run->length);
            ++run;
        } else {
            append(*single, 1);
            ++single;
        }
    }
    return {};
}

// Fetches one page of the list an index describes. The result has one entry for each place asked
// for within the list, in order, even if the record has changed since: the first entry belongs to
// row first. It judges rows by the walking state and the doubts stored in the index, so both views
// agree.
StoreError DeliveryRecord::deliveryRows(const DeliveryIndex &index, int first, int count,
                                        QVector<RecordedDelivery> *rows)
{
    rows->clear();
    first = std::max(first, 0);
    // Cut to what the index holds: of 100 rows, a request for 50 from row 80 gives 20. A start
    // beyond the end makes the count negative, which the next test catches.
    count = std::min(count, index.count - first);
    if (count <= 0 || !m_hasTables)
        return {};
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    query.prepare(selectDeliveries(m_hasVersions, m_hasRetries)
                  + QStringLiteral("WHERE broadcast = ? AND seq BETWEEN ? AND ? ORDER BY seq"));
    query.addBindValue(index.broadcast);
    query.addBindValue(index.seqAt(first));
    // BETWEEN covers all numbers from the first seq to the last, including those in the gaps
    // between runs; the loop below passes over rows found there.
    query.addBindValue(index.seqAt(first + count - 1));
    if (!query.exec())
        return error(query.lastError(), StoreError::ReadingRecord);
    rows->reserve(count);
    int row = first;
    // Walks the query and the index side by side, both rising by seq. An index entry smaller than
    // the row read has been deleted and gets an entry with just its seq.
    while (row < first + count && query.next()) {
        const qint64 seq = query.value(6).toLongLong();
        while (row < first + count && index.seqAt(row) < seq) {
            RecordedDelivery gone; // no longer in the record
            gone.seq = index.seqAt(row++);
            rows->append(gone);
        }
        if (row == first + count || index.seqAt(row) != seq)
            continue; // not listed when the index was read
        RecordedDelivery delivery;
        if (!takeRow(query, index.walking, index.inFlight, &delivery)) {
            // The row is in the index but would not be listed now, for example because its outcome
            // was taken back for a retry. It keeps its place with its address and no result.
            delivery = {};
            delivery.seq = seq;
            delivery.address = query.value(0).toString();
        }
        rows->append(delivery);
        ++row;
    }
    if (query.lastError().isValid())
        return error(query.lastError(), StoreError::ReadingRecord);
    // The query ran out before the page was full: the last rows asked for are gone from the
    // record, and they get entries with just their seq.
    for (; row < first + count; ++row) {
        RecordedDelivery gone;
        gone.seq = index.seqAt(row);
        rows->append(gone);
    }
    return {};
}

// Finds the rows without an outcome and those among them that are in doubt. deliveryIndex()
// collects the same facts during its own pass, so a change to the rule for marks or for the first
// step must be made in both. Callers use it for a broadcast that nobody walks.
StoreError DeliveryRecord::undecidedRows(qint64 broadcast, QVector<qint64> *undecided,
                                         QSet<qint64> *inFlight)
{
    undecided->clear();
    inFlight->clear();
    bool sameBoot = false;
    if (const StoreError e = this->sameBoot(broadcast, &sameBoot); e.isError())
        return e;
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    // The order by seq is needed, not cosmetic: inDoubt() takes the first row as the one that was
    // under way.
    query.prepare(QStringLiteral("SELECT seq, step FROM Delivery WHERE broadcast = ? AND outcome "
                                 "IS NULL ORDER BY seq"));
    query.addBindValue(broadcast);
    if (!query.exec())
        return error(query.lastError(), StoreError::ReadingRecord);
    QVector<qint64> marked;
    QString firstStep;
    while (query.next()) {
        const qint64 seq = query.value(0).toLongLong();
        const QString step = query.value(1).toString();
        if (undecided->isEmpty())
            firstStep = step;
        undecided->append(seq);
        if (step == kSendingStep)
            marked.append(seq);
    }
    if (query.lastError().isValid())
        return error(query.lastError(), StoreError::ReadingRecord);
    *inFlight = inDoubt(sameBoot, *undecided, marked, firstStep);
    return {};
}

// Whether the broadcast was last started or continued under the present boot. A broadcast that is
// not there gives false, which leads to the cautious reading in inDoubt().
StoreError DeliveryRecord::sameBoot(qint64 broadcast, bool *same)
{
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT boot FROM Broadcast WHERE ID = ?"));
    query.addBindValue(broadcast);
    if (!query.exec())
        return error(query.lastError(), StoreError::ReadingRecord);
    *same = query.next() && query.value(0).toString() == m_bootId;
    return {};
}

// Looks for a broadcast of exactly this message that was cut short, and for the addresses of the
// present list that it has not dealt with. The offer stays empty, without an error, when there is
// none.
StoreError DeliveryRecord::resumeOffer(const QString &subject, const QString &body,
                                       const AddressArray &listNow,
                                       std::optional<ResumeOffer> *offer, bool fillPlaceholders)
{
    offer->reset();
    QVector<BroadcastSummary> all;
    if (const StoreError e = broadcasts(&all); e.isError())
        return e;
    // The list has the newest first, so this finds the latest broadcast with the text. If that one
    // has ended there is no offer, even when an older one with the same text was stopped.
    const auto last = std::find_if(all.cbegin(), all.cend(), [&](const BroadcastSummary &b) {
        return b.lastSubject == subject && b.lastBody == body
            && b.lastFillPlaceholders == fillPlaceholders;
    });
    if (last == all.cend() || last->state == BroadcastSummary::State::Ended)
        return {};
    QVector<RecordedDelivery> rows;
    if (const StoreError e = deliveries(last->id, &rows); e.isError())
        return e;
    // All listed rows count as dealt with, whatever their outcome: refused, failed and unconfirmed
    // addresses are not offered again. Both sides are compared by their match key, so the stored
    // form and the one in the list need not be written alike.
    QSet<QString> had;
    for (const RecordedDelivery &row : rows)
        had.insert(SubscriberAddress::matchKey(row.address));
    ResumeOffer found{*last, {}};
    for (const QString &address : listNow) {
        if (!had.contains(SubscriberAddress::matchKey(address)))
            found.remaining.append(address);
    }
    // A stopped broadcast whose addresses have all been dealt with is nothing to resume.
    if (!found.remaining.isEmpty())
        *offer = found;
    return {};
}

// Must run inside the caller's transaction, since it changes rows one by one. After it, each row
// left for the broadcast has an outcome and none waits for a retry, which is what
// continueBroadcast() counts on.
StoreError DeliveryRecord::settle(qint64 broadcast)
{
    // What a reading shows, made so: the undecided rows in doubt become
    // unconfirmed for good, and the rows never started go (the resume walks
    // them anew).
    QVector<qint64> undecided;
    QSet<qint64> inFlight;
    if (const StoreError e = undecidedRows(broadcast, &undecided, &inFlight); e.isError())
        return StoreError(e.kind(), StoreError::Recording, e.path(), e.detail());
    for (const qint64 seq : std::as_const(undecided)) {
        const StoreError e = inFlight.contains(seq)
            ? exec(QStringLiteral("UPDATE Delivery SET outcome = ?, reply = ?, time = ? "
                                  "WHERE broadcast = ? AND seq = ?"),
                   {RecordedOutcomes::name(RecordedOutcome::Unconfirmed), kUnconfirmedReply, now(),
                    broadcast, seq},
                   StoreError::Recording)
            : exec(QStringLiteral("DELETE FROM Delivery WHERE broadcast = ? AND seq = ?"),
                   {broadcast, seq}, StoreError::Recording);
        if (e.isError())
            return e;
    }
    // A retry its walk did not reach: the resume walks the address anew.
    return exec(QStringLiteral("DELETE FROM Delivery WHERE broadcast = ? AND retry IS NOT NULL"),
                {broadcast}, StoreError::Recording);
}

// Begins a new broadcast and makes this object its writer. The addresses are not written yet;
// reserve() does that in blocks. Extras must have been given to setVersionExtras() beforehand, as
// they go in with version 1.
StoreError DeliveryRecord::startBroadcast(const QString &subject, const QString &body,
                                          const AddressArray &walk, bool fillPlaceholders)
{
    if (const StoreError e = prepareForWriting(); e.isError())
        return e;
    // The broadcast and its first version go together or not at all.
    if (const StoreError e = exec(QStringLiteral("BEGIN IMMEDIATE"), {}, StoreError::Recording);
        e.isError())
        return e;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT INTO Broadcast (started, subject, body, total, state, boot)"
                                 " VALUES (?, ?, ?, ?, ?, ?)"));
    for (const QVariant &value :
         QVariantList{now(), subject, body, walk.size(),
                      stateName(BroadcastSummary::State::Running), m_bootId})
        query.addBindValue(value);
    StoreError failure;
    qint64 broadcast = 0;
    if (!query.exec()) {
        failure = error(query.lastError(), StoreError::Recording);
    } else {
        broadcast = query.lastInsertId().toLongLong();
        failure = insertVersion(broadcast, 1, subject, body, fillPlaceholders, m_extrasToRecord);
    }
    if (!failure.isError())
        failure = exec(QStringLiteral("COMMIT"), {}, StoreError::Recording);
    if (failure.isError()) {
        QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
        return failure;
    }
    // The members change only after the commit, so a broadcast that could not be written is not
    // taken for the current one. Address i of the walk is stored under seq m_firstSeq + i.
    m_broadcast = broadcast;
    m_version = 1;
    m_versionSubject = subject;
    m_versionBody = body;
    m_versionFillPlaceholders = fillPlaceholders;
    m_versionExtras = m_extrasToRecord;
    m_walk = walk;
    m_firstSeq = 0;
    // Two marks in the walk, counted from its start: addresses below m_reserved have their rows in
    // the database, and those below m_durable have them on the disk. Both only rise during a walk,
    // and an address at or above m_durable must not be sent to yet.
    m_reserved = 0;
    m_durable = 0;
    return {};
}

// Takes up a stopped broadcast for the addresses in walk, which should be those still left, as
// resumeOffer() gives them. The new rows follow the old ones under the same broadcast, and this
// boot's id replaces the old one.
StoreError DeliveryRecord::continueBroadcast(qint64 broadcast, const AddressArray &walk)
{
    if (const StoreError e = prepareForWriting(); e.isError())
        return e;
    // One transaction: the settled rows and the broadcast's new owner go
    // together or not at all.
    if (const StoreError e = exec(QStringLiteral("BEGIN IMMEDIATE"), {}, StoreError::Recording);
        e.isError())
        return e;
    StoreError failure = settle(broadcast);
    qint64 nextSeq = 0;
    int decided = 0;
    if (!failure.isError()) {
        QSqlQuery query(m_db);
        // The next seq and the number of rows differ once settle() has deleted some. With rows 0
        // to 9 of which 3 and 7 are gone, the next is 10 and the count 8; a walk of 5 gets seq 10
        // to 14, and the total becomes 13.
        query.prepare(QStringLiteral("SELECT coalesce(max(seq) + 1, 0), count(*) FROM Delivery "
                                     "WHERE broadcast = ?"));
        query.addBindValue(broadcast);
        if (!query.exec() || !query.next()) {
            failure = error(query.lastError(), StoreError::Recording);
        } else {
            nextSeq = query.value(0).toLongLong();
            decided = query.value(1).toInt();
        }
    }
    if (!failure.isError())
        failure = takeLatestVersion(broadcast);
    if (!failure.isError())
        failure = exec(QStringLiteral("UPDATE Broadcast SET total = ?, state = ?, boot = ? "
                                      "WHERE ID = ?"),
                       {decided + walk.size(), stateName(BroadcastSummary::State::Running),
                        m_bootId, broadcast},
                       StoreError::Recording);
    if (!failure.isError())
        failure = exec(QStringLiteral("COMMIT"), {}, StoreError::Recording);
    if (failure.isError()) {
        QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
        return failure;
    }
    m_broadcast = broadcast;
    m_walk = walk;
    m_firstSeq = nextSeq;
    m_reserved = 0;
    m_durable = 0;
    return {};
}

// Writes rows for the walk from m_reserved up to, but not including, end, in one transaction. On a
// failure none of them stays and m_reserved does not move, so the same stretch can be tried again.
StoreError DeliveryRecord::insertReservation(int end, bool synced)
{
    // A synced commit makes every commit before it durable too.
    if (synced) {
        // Set before BEGIN because SQLite does not change this setting inside a transaction. It
        // goes back to NORMAL at the end whether or not the rows went in; otherwise every later
        // outcome would pay for a sync.
        if (const StoreError e = runKept(SyncFull); e.isError())
            return e;
    }
    StoreError failure = runKept(Begin);
    if (!failure.isError()) {
        sqlite3_stmt *insert = nullptr;
        failure = kept(Reserve, &insert);
        for (int i = m_reserved; i < end && !failure.isError(); ++i) {
            const QString &address = m_walk.at(i);
            sqlite3_bind_int64(insert, 1, m_broadcast);
            sqlite3_bind_int64(insert, 2, m_firstSeq + i);
            // The length is in bytes, two for each UTF-16 unit. SQLITE_STATIC makes no copy, which
            // works because the address belongs to m_walk and step() clears the binding before the
            // next one.
            sqlite3_bind_text16(insert, 3, address.utf16(), int(address.size() * 2), SQLITE_STATIC);
            failure = step(insert);
        }
    }
    if (!failure.isError())
        failure = runKept(Commit);
    if (failure.isError())
        runKept(Rollback);
    else
        m_reserved = end;
    if (synced) {
        // An error in restoring the setting is reported only if nothing failed before it, so that
        // the first cause is the one seen.
        const StoreError normal = runKept(SyncNormal);
        if (!failure.isError())
            failure = normal;
    }
    return failure;
}

// Call this before sending to the address at index; a success means that its row is on the disk.
// With blocks of 100 and a walk of 250, reserve(0) writes 0 to 99 with a sync and 100 to 199
// ahead. reserve(100) waits for that second sync, raises m_durable to 200 and sends 200 to 249
// ahead. The calls between do nothing.
StoreError DeliveryRecord::reserve(int index)
{
    if (index >= m_durable && m_sync.valid()) {
        // The block reserved ahead: its sync has long ended, mostly.
        const QString failure = m_sync.get();
        if (!failure.isEmpty())
            return StoreError(StoreError::CannotWrite, StoreError::Recording, m_path, failure);
        // Just now, with the result of the sync known, may the block count as durable. get() also
        // leaves m_sync empty, which allows the next block to be started below.
        m_durable = m_syncEnd;
    }
    // Reached at the start of a walk, when no block has been written ahead. This one is synced at
    // once, since its first address is about to be used.
    if (index >= m_durable) {
        if (const StoreError e = checkStillListed(StoreError::Recording); e.isError())
            return e;
        const int end = std::min<int>(int(m_walk.size()), index + kReservation);
        if (const StoreError e = insertReservation(end, true); e.isError())
            return e;
        m_durable = end;
    }
    // The next block goes in now, without a sync of its own; the disk takes
    // it in another thread while this block is sent to. Addresses of a block
    // are sent to only once it is on the disk.
    if (!m_sync.valid() && m_reserved < m_walk.size()) {
        if (const StoreError e = checkStillListed(StoreError::Recording); e.isError())
            return e;
        const int end = std::min<int>(int(m_walk.size()), m_reserved + kReservation);
        if (const StoreError e = insertReservation(end, false); e.isError())
            return e;
        // Remembers how far the sync under way reaches. m_durable takes this value when the sync
        // has succeeded, and not before.
        m_syncEnd = end;
        const QByteArray file = QFile::encodeName(m_path);
        // The thread gets its own copy of the file name and touches neither this object nor the
        // SQLite connection. It returns the reason of a failure as text, which reserve() turns
        // into an error.
        m_sync = std::async(std::launch::async, [file] {
            // WAL mode keeps the commits in the -wal file; a file left in
            // another mode keeps them in the database itself.
            for (const QByteArray &path : {file + "-wal", file}) {
                const int descriptor = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
                if (descriptor < 0)
                    continue;
                const bool synced = ::fdatasync(descriptor) == 0;
                // Saved at once, because close() may change errno before the message is made.
                const int reason = errno;
                ::close(descriptor);
                if (!synced)
                    return QString::fromLocal8Bit(std::strerror(reason));
            }
            return QString();
        });
    }
    return {};
}

namespace {

// A null QString as NULL, as Qt's driver binds it.
void bindText(sqlite3_stmt *statement, int column, const QString &text)
{
    // A null string and an empty one are kept apart: the second is stored as empty text. As no
    // copy is made, the string must stay alive until step() has run the statement.
    if (text.isNull())
        sqlite3_bind_null(statement, column);
    else
        sqlite3_bind_text16(statement, column, text.utf16(), int(text.size() * 2), SQLITE_STATIC);
}

} // namespace

// Writes the result of one address, in a commit of its own. The row must have been reserved: an
// UPDATE that finds no row is no error in SQLite, so a wrong index would lose the result silently.
// A second call for the same index replaces the first result.
StoreError DeliveryRecord::recordOutcome(int index, const RecordedDelivery &result)
{
    // The one commit per address, so kept cheap: a statement prepared once
    // and bound directly, and the file's name checked with each reservation
    // rather than here.
    sqlite3_stmt *update = nullptr;
    if (const StoreError e = kept(Outcome, &update); e.isError())
        return e;
    const RecordedOutcome outcome = result.outcome.value_or(RecordedOutcome::Unconfirmed);
    // Points into kOutcomeNames, whose texts last for the whole program, so it can be bound
    // without a copy or a conversion.
    const char *name = "";
    for (const OutcomeName &entry : kOutcomeNames) {
        if (entry.outcome == outcome)
            name = entry.name;
    }
    sqlite3_bind_text(update, 1, name, -1, SQLITE_STATIC);
    // A delivery ends at the message: left out, and read back so.
    if (outcome == RecordedOutcome::Delivered && result.step == kDeliveredStep)
        sqlite3_bind_null(update, 2);
    else
        bindText(update, 2, result.step);
    bindText(update, 3, result.code);
    // Held in a variable of its own, since the binding points to its characters until the
    // statement has run; a temporary would be gone by then.
    const QString reply = DeliveryReply::stored(result.code, result.reply);
    bindText(update, 4, reply);
    // Milliseconds since the epoch: kept as their digits in the text column.
    sqlite3_bind_int64(update, 5, QDateTime::currentMSecsSinceEpoch());
    // Version numbers start at 1, so 0 means that no version was given and is stored as NULL,
    // which reads back as 0.
    if (result.version > 0)
        sqlite3_bind_int64(update, 6, result.version);
    else
        sqlite3_bind_null(update, 6);
    // The readers test only whether the column is NULL. A final result after a retry writes NULL
    // here and thereby ends the waiting.
    if (result.retryPending)
        sqlite3_bind_int(update, 7, 1);
    else
        sqlite3_bind_null(update, 7);
    sqlite3_bind_int64(update, 8, m_broadcast);
    sqlite3_bind_int64(update, 9, m_firstSeq + index);
    return step(update);
}

// Writes a version and, if there are any, its extras. It leaves the members alone; the callers
// update them after it succeeds. The key is broadcast and version, so a number used twice fails
// instead of overwriting a text already sent.
StoreError DeliveryRecord::insertVersion(qint64 broadcast, qint64 version, const QString &subject,
                                        const QString &body, bool fillPlaceholders,
                                        const VersionExtras &extras)
{
    const QString insert = QStringLiteral("INSERT INTO MessageVersion (broadcast, version, "
                                          "subject, body, placeholders) VALUES (?, ?, ?, ?, ?)");
    const QVariantList values{broadcast, version, subject, body, int(fillPlaceholders)};
    // A plain message's version is one row, as before extras were kept.
    if (extras.isEmpty())
        return exec(insert, values, StoreError::Recording);
    // The version and its extras in one commit (or in the caller's
    // transaction): the table made by the first version that needs it.
    if (const StoreError e = exec(QStringLiteral("SAVEPOINT version"), {}, StoreError::Recording);
        e.isError())
        return e;
    StoreError failure = exec(insert, values, StoreError::Recording);
    if (!failure.isError())
        failure = exec(QStringLiteral("CREATE TABLE IF NOT EXISTS MessageVersionExtra (broadcast "
                                      "INTEGER NOT NULL, version INTEGER NOT NULL, extras TEXT "
                                      "NOT NULL, PRIMARY KEY (broadcast, version)) WITHOUT ROWID"),
                       {}, StoreError::Recording);
    if (!failure.isError())
        failure = exec(QStringLiteral("INSERT INTO MessageVersionExtra (broadcast, version, extras) "
                                      "VALUES (?, ?, ?)"),
                       {broadcast, version, extrasJson(extras)}, StoreError::Recording);
    if (failure.isError()) {
        // ROLLBACK TO undoes the work but leaves the savepoint standing. The RELEASE after it
        // removes that too; without it a call from useVersion() would leave a transaction open.
        QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK TO version"));
        QSqlQuery(m_db).exec(QStringLiteral("RELEASE version"));
        return failure;
    }
    return exec(QStringLiteral("RELEASE version"), {}, StoreError::Recording);
}

// Asked of the database each time instead of being kept in a flag like the other tables, since
// insertVersion() can make the table at any point of a broadcast.
StoreError DeliveryRecord::hasExtrasTable(bool *has)
{
    *has = false;
    if (!m_hasTables)
        return {};
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                   "name = 'MessageVersionExtra'"))
        || !query.next())
        return error(query.lastError(), StoreError::ReadingRecord);
    *has = query.value(0).toInt() == 1;
    return {};
}

// Reads the extras of one version, or of all the broadcast's versions when version is 0, keyed by
// version number. A version without extras has no entry, and a file without the table gives an
// empty result and no error.
StoreError DeliveryRecord::readExtras(qint64 broadcast, qint64 version,
                                      QHash<qint64, VersionExtras> *extras)
{
    extras->clear();
    bool has = false;
    if (const StoreError e = hasExtrasTable(&has); e.isError() || !has)
        return e;
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    query.prepare(version > 0 ? QStringLiteral("SELECT version, extras FROM MessageVersionExtra "
                                               "WHERE broadcast = ? AND version = ?")
                              : QStringLiteral("SELECT version, extras FROM MessageVersionExtra "
                                               "WHERE broadcast = ?"));
    query.addBindValue(broadcast);
    if (version > 0)
        query.addBindValue(version);
    if (!query.exec())
        return error(query.lastError(), StoreError::ReadingRecord);
    while (query.next())
        extras->insert(query.value(0).toLongLong(), extrasFrom(query.value(1).toString()));
    if (query.lastError().isValid())
        return error(query.lastError(), StoreError::ReadingRecord);
    return {};
}

// Loads the broadcast's newest version into the members, so that useVersion() can tell whether the
// text has changed since. It may also insert a row, so it belongs inside the transaction of
// continueBroadcast().
StoreError DeliveryRecord::takeLatestVersion(qint64 broadcast)
{
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT version, subject, body, placeholders FROM "
                                 "MessageVersion WHERE broadcast = ? ORDER BY version DESC LIMIT 1"));
    query.addBindValue(broadcast);
    if (!query.exec())
        return error(query.lastError(), StoreError::Recording);
    if (query.next()) {
        m_version = query.value(0).toLongLong();
        m_versionSubject = query.value(1).toString();
        m_versionBody = query.value(2).toString();
        m_versionFillPlaceholders = query.value(3).toInt() != 0;
        query.finish();
        QHash<qint64, VersionExtras> extras;
        const StoreError e = readExtras(broadcast, m_version, &extras);
        m_versionExtras = extras.value(m_version);
        return e;
    }
    if (query.lastError().isValid())
        return error(query.lastError(), StoreError::Recording);
    query.finish();
    // No version is recorded, so the broadcast's own text is made version 1. From then on a
    // changed text can follow as version 2 with the old one still on record.
    query.prepare(QStringLiteral("SELECT subject, body FROM Broadcast WHERE ID = ?"));
    query.addBindValue(broadcast);
    if (!query.exec() || !query.next())
        return error(query.lastError(), StoreError::Recording);
    m_versionSubject = query.value(0).toString();
    m_versionBody = query.value(1).toString();
    query.finish();
    m_version = 1;
    m_versionFillPlaceholders = false; // from before the setting
    m_versionExtras = VersionExtras();
    return insertVersion(broadcast, m_version, m_versionSubject, m_versionBody, false);
}

// Gives the version number to record with the deliveries of this message, adding a version when
// something differs from the current one. Only the current one is compared: sending text A, then
// B, then A again makes versions 1, 2 and 3. A broadcast must have been started or continued
// before.
StoreError DeliveryRecord::useVersion(const QString &subject, const QString &body,
                                      bool fillPlaceholders, qint64 *version)
{
    if (m_version > 0 && subject == m_versionSubject && body == m_versionBody
        && fillPlaceholders == m_versionFillPlaceholders && m_extrasToRecord == m_versionExtras) {
        *version = m_version;
        return {};
    }
    // Each change of the text or of what goes with it is a version of its
    // own, in the order sent.
    if (const StoreError e = insertVersion(m_broadcast, m_version + 1, subject, body,
                                           fillPlaceholders, m_extrasToRecord);
        e.isError())
        return e;
    // Raised after the insert has succeeded, so a failed one leaves the number free and the next
    // call tries it again.
    ++m_version;
    m_versionSubject = subject;
    m_versionBody = body;
    m_versionFillPlaceholders = fillPlaceholders;
    m_versionExtras = m_extrasToRecord;
    *version = m_version;
    return {};
}

// Lists the texts a broadcast was sent with, oldest first. The extras are read in a second query
// and matched by version number.
StoreError DeliveryRecord::versions(qint64 broadcast, QVector<MessageVersion> *list)
{
    list->clear();
    if (!m_hasTables)
        return {};
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    // A broadcast of an earlier Quillora has none recorded: its own text is
    // its one version.
    const QString own =
        QStringLiteral("SELECT 1, subject, body, NULL FROM Broadcast WHERE ID = :id");
    // The second half of the UNION gives the broadcast's own text as version 1, but only if
    // MessageVersion has no row for it, so a text is not listed twice. The id appears several
    // times in the statement under one name, which is why it is bound by name.
    query.prepare(m_hasVersions
                      ? QStringLiteral("SELECT version, subject, body, %1 FROM MessageVersion "
                                       "WHERE broadcast = :id UNION ALL ")
                                .arg(m_hasVersionSetting ? QStringLiteral("placeholders")
                                                         : QStringLiteral("NULL"))
                          + own
                          + QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM MessageVersion WHERE "
                                           "broadcast = :id) ORDER BY 1")
                      : own);
    query.bindValue(QStringLiteral(":id"), broadcast);
    if (!query.exec())
        return error(query.lastError(), StoreError::ReadingRecord);
    while (query.next())
        list->append({query.value(0).toLongLong(), query.value(1).toString(),
                      query.value(2).toString(), query.value(3).toInt() != 0, VersionExtras()});
    if (query.lastError().isValid())
        return error(query.lastError(), StoreError::ReadingRecord);
    query.finish();
    QHash<qint64, VersionExtras> extras;
    if (const StoreError e = readExtras(broadcast, 0, &extras); e.isError())
        return e;
    // value() gives empty extras for a version that has none stored.
    for (MessageVersion &version : *list)
        version.extras = extras.value(version.version);
    return {};
}

// Makes the row undecided again when its address is about to be tried once more. If the program is
// killed during that second conversation, the row is then judged by inDoubt() like any other,
// instead of showing the first result. The step recorded earlier stays until a mark or a result
// replaces it.
StoreError DeliveryRecord::forgetOutcome(int index)
{
    // Synced: lost to a crash, the row would read as a retry still to come,
    // and a resume would send to it again.
    if (const StoreError e = runKept(SyncFull); e.isError())
        return e;
    sqlite3_stmt *update = nullptr;
    StoreError failure = kept(Unrecord, &update);
    if (!failure.isError()) {
        sqlite3_bind_int64(update, 1, m_broadcast);
        sqlite3_bind_int64(update, 2, m_firstSeq + index);
        failure = step(update);
    }
    // Restored even when the update failed; the update's error comes first in what is returned.
    const StoreError normal = runKept(SyncNormal);
    return failure.isError() ? failure : normal;
}

// The mark tells inDoubt() that the row, though first in line, has not been sent to. It must be
// taken off before the conversation starts, or a kill during it would leave the row looking
// untouched.
StoreError DeliveryRecord::markWaiting(int index, bool waiting)
{
    return markStep(index, waiting ? kWaitingStep : QString());
}

// For walks with several conversations at once. As soon as one row bears this mark, inDoubt() goes
// by the marks alone, so each conversation has to be marked before it begins.
StoreError DeliveryRecord::markSending(int index, bool sending)
{
    return markStep(index, sending ? kSendingStep : QString());
}

// The statement changes only rows without an outcome, so a mark that comes late cannot overwrite
// the step of a finished delivery. An empty step takes the mark off by writing NULL.
StoreError DeliveryRecord::markStep(int index, const QString &step)
{
    // A row not reserved yet needs no mark: without a row it was never sent to.
    sqlite3_stmt *update = nullptr;
    if (const StoreError e = kept(Mark, &update); e.isError())
        return e;
    if (step.isEmpty())
        sqlite3_bind_null(update, 1);
    else
        bindText(update, 1, step);
    sqlite3_bind_int64(update, 2, m_broadcast);
    sqlite3_bind_int64(update, 3, m_firstSeq + index);
    return this->step(update);
}

// Gives the times of all deliveries since a moment, over all broadcasts and not just the current
// one, for the daily limit. The times come back in rising order.
StoreError DeliveryRecord::deliveredSince(const QDateTime &since, const QDateTime &now,
                                          QVector<QDateTime> *times)
{
    times->clear();
    if (!m_hasTables)
        return {};
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT time FROM Delivery WHERE outcome = ? AND ")
                  + kTimeAtOrAfter);
    query.addBindValue(RecordedOutcomes::name(RecordedOutcome::Delivered));
    bindTimeAtOrAfter(query, since);
    if (!query.exec())
        return error(query.lastError(), StoreError::ReadingRecord);
    // The future ones are taken as now, after the others.
    while (query.next())
        times->append(std::min(timeFrom(query.value(0)), now));
    if (query.lastError().isValid())
        return error(query.lastError(), StoreError::ReadingRecord);
    // The rows come in the order of the table, by broadcast and seq, which need not be the order
    // in time: clipping to now and a clock set back both disturb it.
    std::sort(times->begin(), times->end());
    return {};
}

// Closes the current broadcast as stopped or ended. Rows still without an outcome and retries not
// reached are deleted, so that a later reading finds none in doubt. All conversations must be over
// before this is called.
StoreError DeliveryRecord::endBroadcast(bool stopped)
{
    if (m_sync.valid())
        m_sync.get(); // its rows go now in any case
    // The id is kept for the statements below, while the members are cleared first: the object
    // lets go of the broadcast even if the writing fails. Its state then still says running, which
    // broadcasts() shows as stopped once nobody walks it.
    const qint64 broadcast = m_broadcast;
    m_broadcast = 0;
    m_version = 0;
    if (const StoreError e = checkStillListed(StoreError::Recording); e.isError())
        return e;
    // Nothing is in flight now: reserved rows without an outcome were never
    // started, and the resume walks them.
    if (const StoreError e = exec(QStringLiteral("BEGIN IMMEDIATE"), {}, StoreError::Recording);
        e.isError())
        return e;
    // The deletion and the new state go in together. Were the state written alone, rows never
    // started could later be taken for rows in doubt.
    StoreError failure = exec(QStringLiteral("DELETE FROM Delivery WHERE broadcast = ? AND "
                                             "(outcome IS NULL OR retry IS NOT NULL)"),
                              {broadcast}, StoreError::Recording);
    if (!failure.isError())
        failure = exec(QStringLiteral("UPDATE Broadcast SET state = ? WHERE ID = ?"),
                       {stateName(stopped ? BroadcastSummary::State::Stopped
                                          : BroadcastSummary::State::Ended),
                        broadcast},
                       StoreError::Recording);
    if (!failure.isError())
        failure = exec(QStringLiteral("COMMIT"), {}, StoreError::Recording);
    if (failure.isError())
        QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
    return failure;
}

// Writes nothing by itself. The extras are stored with the next version that startBroadcast() or
// useVersion() makes, and useVersion() treats a difference in them as a change of the message.
void DeliveryRecord::setVersionExtras(const VersionExtras &extras)
{
    m_extrasToRecord = extras;
}

// The extras of the newest version, for taking up a broadcast as it was last sent. Empty extras
// without an error mean that there is no version, or that the newest one has none.
StoreError DeliveryRecord::latestExtras(qint64 broadcast, VersionExtras *extras)
{
    *extras = VersionExtras();
    if (!m_hasTables || !m_hasVersions)
        return {};
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT max(version) FROM MessageVersion WHERE broadcast = ?"));
    query.addBindValue(broadcast);
    if (!query.exec() || !query.next())
        return error(query.lastError(), StoreError::ReadingRecord);
    // max() over no rows still gives one row, holding NULL, which converts to 0. Passing that on
    // would make readExtras() read all versions, so it is caught first.
    const qint64 latest = query.value(0).toLongLong();
    query.finish();
    if (latest <= 0)
        return {};
    QHash<qint64, VersionExtras> found;
    const StoreError e = readExtras(broadcast, latest, &found);
    *extras = found.value(latest);
    return e;
}
