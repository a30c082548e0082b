/*
 * Prepares and inspects the store's file from two sides: over a separate SQLite connection held by
 * OtherProgram, and through the program's own store classes. seedStore() and fieldRows() go the
 * first way, addThroughStore() and recordedOutcomes() the second. An OtherProgram keeps just a
 * connection name and looks the connection up in Qt's registry at each use.
 */
#include "storesupport.h"

#include "store/deliveryrecord.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace TestSupport {

const QString kNullEmail = QStringLiteral("(null)");

namespace {
// Numbers the connection names: Qt replaces a connection when another is added under its name, so
// two OtherProgram objects must not share one.
int connectionCount = 0;
}

OtherProgram::OtherProgram(const QString &fileName)
    : m_name(QStringLiteral("other-program-%1").arg(++connectionCount))
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(fileName);
    db.open();
}

OtherProgram::~OtherProgram()
{
    // The handle is a temporary that is gone by the end of this statement; removeDatabase() warns
    // if one is still in use. The false keeps the lookup from reopening a closed connection.
    QSqlDatabase::database(m_name, false).close();
    QSqlDatabase::removeDatabase(m_name);
}

QSqlDatabase OtherProgram::db() const
{
    return QSqlDatabase::database(m_name, false);
}

bool OtherProgram::exec(const QString &sql, const QVariantList &values)
{
    QSqlQuery query(db());
    query.prepare(sql);
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        qWarning() << sql << query.lastError().text();
        return false;
    }
    return true;
}

QStringList OtherProgram::emails()
{
    QStringList emails;
    QSqlQuery query(QStringLiteral("SELECT email FROM Notify ORDER BY rowid"), db());
    while (query.next())
        emails << (query.value(0).isNull() ? kNullEmail : query.value(0).toString());
    return emails;
}

bool seedStore(const QStringList &emails, const QString &fileName)
{
    OtherProgram other(fileName);
    if (!other.exec(QStringLiteral("CREATE TABLE Notify (ID INTEGER PRIMARY KEY, email TEXT)")))
        return false;
    // One transaction spares a commit for each row. If an insert fails, the early return leaves it
    // uncommitted and closing the connection rolls it back, though the table, created before,
    // stays.
    if (!other.db().transaction())
        return false;
    for (const QString &email : emails) {
        // An invalid QVariant is bound as NULL, which emails() reads back as kNullEmail; an empty
        // string stays an empty string.
        if (!other.exec(QStringLiteral("INSERT INTO Notify (email) VALUES (?)"),
                        {email == kNullEmail ? QVariant() : QVariant(email)}))
            return false;
    }
    return other.db().commit();
}

QStringList walk(SubscriberRecordset records)
{
    return records.readToTheEnd();
}

QByteArray fileOfAnotherEngine()
{
    // A version stamp and the engine's name up front, then binary page data.
    QByteArray bytes("\x00\x01\x00\x00Standard Jet DB\x00\x01\x00\x00\x00", 24);
    // Fills from byte 24 to a length of 4096. As 37 is odd, the values run through all 256 bytes
    // before repeating; the first is (24 * 37 + 11) & 0xff = 131.
    for (int i = bytes.size(); i < 4096; ++i)
        bytes.append(char((i * 37 + 11) & 0xff));
    return bytes;
}

bool addThroughStore(const QStringList &emails)
{
    DataControl control;
    if (control.Refresh().isError())
        return false;
    for (const QString &email : emails) {
        SubscriberRecordset records = control.Recordset();
        records.AddNew();
        records.Fields(QStringLiteral("email")).setValue(email);
        if (records.Update().isError())
            return false;
    }
    return true;
}

QStringList recordedOutcomes(bool withSkipReasons)
{
    DeliveryRecord record;
    QVector<BroadcastSummary> broadcasts;
    QVector<RecordedDelivery> rows;
    // The order matters: the list is filled and known not to be empty before first() is taken.
    if (record.open().isError() || record.broadcasts(&broadcasts).isError() || broadcasts.isEmpty()
        || record.deliveries(broadcasts.first().id, &rows).isError())
        return {QStringLiteral("(no record)")};
    QStringList outcomes;
    for (const RecordedDelivery &row : rows) {
        QString line = row.address + QLatin1Char(' ')
            + (row.outcome ? RecordedOutcomes::name(*row.outcome) : QStringLiteral("none"));
        if (withSkipReasons && row.outcome == RecordedOutcome::Skipped)
            line += QStringLiteral(": ") + row.reply;
        outcomes.append(line);
    }
    return outcomes;
}

QStringList fieldRows(const QString &fileName)
{
    OtherProgram other(fileName);
    QSqlQuery query(other.db());
    // Asking for the table first tells a missing one from an empty one, which gives an empty list.
    if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'Field'"))
        || !query.next() || query.value(0).toInt() == 0)
        return {QStringLiteral("(no table)")};
    QStringList rows;
    query.exec(QStringLiteral("SELECT email, name, value FROM Field ORDER BY rowid"));
    while (query.next()) {
        rows << query.value(0).toString() + QLatin1Char('|') + query.value(1).toString()
                + QLatin1Char('|') + query.value(2).toString();
    }
    return rows;
}

} // namespace TestSupport
