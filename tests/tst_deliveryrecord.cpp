// The delivery record on its own: what a killed program or a restarted
// machine leaves in doubt, the CSV export, and a broadcast killed again and
// again until it ends, checked against what a real server received.
#include "store/deliverycsv.h"
#include "store/broadcastlock.h"
#include "store/deliveryrecord.h"
#include "store/deliveryreply.h"
#include "store/connectionsettings.h"
#include "realsmtpserver.h"
#include "storesupport.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// The number is padded to three digits, so the list begins user000, user001 and so on, and up to
// 1000 addresses sort as text in list order. An address's place in this list is the index that
// reserve() and recordOutcome() take.
QStringList addresses(int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QStringLiteral("user%1@example.org").arg(i, 3, 10, QLatin1Char('0'));
    return list;
}

// The address, time and version are left at their defaults. The index handed to recordOutcome()
// ties the outcome to its address, and tests that need a certain time rewrite it afterwards
// through SQL.
RecordedDelivery delivered()
{
    RecordedDelivery row;
    row.outcome = RecordedOutcome::Delivered;
    row.step = QStringLiteral("message");
    row.code = QStringLiteral("250");
    row.reply = QStringLiteral("250 OK");
    return row;
}

// Printed so that a failing run can be repeated with QUILLORA_KILL_SEED.
quint32 killSeed()
{
    bool given = false;
    const quint32 seed = qEnvironmentVariableIntValue("QUILLORA_KILL_SEED", &given);
    return given ? seed : QRandomGenerator::system()->generate();
}

VersionExtras someExtras()
{
    VersionExtras extras;
    extras.html = VersionExtras::Html::Markdown;
    extras.htmlSource = QStringLiteral("Dear *{name}*,\n\nsee [the news](https://club.example/n).");
    extras.replyTo = QStringLiteral("office@club.example");
    extras.listId = QStringLiteral("Club News <club-news.club.example>");
    // Values that a careless round trip would damage: a path and a name outside ASCII, given as
    // UTF-8 bytes, and a size of 5,000,000,123 bytes, which does not fit in 32 bits.
    extras.files.append({false, QString::fromUtf8("/home/j\xc3\xb6rg/r\xc3\xa9sum\xc3\xa9.pdf"),
                         QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.pdf"), 5'000'000'123,
                         QByteArray(64, 'a')});
    return extras;
}

// A broadcast of count addresses, each delivered (or refused), its first
// version with extras and one returned message; its rows then moved to these
// times, written as this version writes them or as an earlier one did.
qint64 recordBroadcast(int count, const QDateTime &started, const QDateTime &delivered,
                       bool earlierTimes = false, bool refused = false)
{
    const QStringList list = addresses(count);
    // 0 is what the caller gets when a step fails. Callers check it with QVERIFY, since this
    // helper is no test function and cannot fail the row by itself.
    qint64 id = 0;
    {
        DeliveryRecord record;
        if (record.open().isError())
            return 0;
        // The extras have to be set before startBroadcast(), because that call already writes
        // version 1 of the message and the extras belong to it. Nothing here calls useVersion(),
        // yet rowsOf() later counts one version and one extras row.
        record.setVersionExtras(someExtras());
        if (record.startBroadcast("News", "Hello", list).isError())
            return 0;
        id = record.currentBroadcast();
        // The parameter of the same name hides the helper function, so the call needs the leading
        // scope operator. Without it the compiler would try to call a QDateTime.
        RecordedDelivery row = ::delivered();
        if (refused) {
            row.outcome = RecordedOutcome::Refused;
            row.code = "550";
            row.reply = "550 no such user";
        }
        for (int i = 0; i < count; ++i) {
            if (record.reserve(i).isError() || record.recordOutcome(i, row).isError())
                return 0;
        }
        if (record.endBroadcast(false).isError())
            return 0;
    }
    // The record above has gone out of scope by now, so its connection is closed before a second
    // one rewrites the rows.
    TestSupport::OtherProgram other;
    // A delivery's time comes in two forms: ISO text with milliseconds as earlier versions wrote
    // it, or milliseconds since the epoch as decimal digits. The start of the broadcast is ISO
    // text in both cases.
    const QVariant time = earlierTimes ? QVariant(delivered.toString(Qt::ISODateWithMs))
                                       : QVariant(QString::number(delivered.toMSecsSinceEpoch()));
    if (!other.exec("UPDATE Broadcast SET started = ? WHERE ID = ?",
                    {started.toString(Qt::ISODateWithMs), id})
        || !other.exec("UPDATE Delivery SET time = ? WHERE broadcast = ?", {time, id})
        || !other.exec("CREATE TABLE IF NOT EXISTS Returned (id INTEGER PRIMARY KEY, broadcast "
                       "INTEGER NOT NULL, seq INTEGER NOT NULL, address TEXT NOT NULL)")
        || !other.exec("INSERT INTO Returned (broadcast, seq, address) VALUES (?, 0, ?)",
                       {id, list.first()}))
        return 0;
    return id;
}

// The rows of each table that name this broadcast.
QList<int> rowsOf(qint64 broadcast)
{
    // The counts keep the order of the queries: broadcast, deliveries, versions, extras, returned
    // messages. A broadcast of 30 from recordBroadcast() gives {1, 30, 1, 1, 1}, and a forgotten
    // one gives five zeros.
    QList<int> counts;
    TestSupport::OtherProgram other;
    for (const char *sql : {"SELECT count(*) FROM Broadcast WHERE ID = ?",
                            "SELECT count(*) FROM Delivery WHERE broadcast = ?",
                            "SELECT count(*) FROM MessageVersion WHERE broadcast = ?",
                            "SELECT count(*) FROM MessageVersionExtra WHERE broadcast = ?",
                            "SELECT count(*) FROM Returned WHERE broadcast = ?"}) {
        QSqlQuery query(other.db());
        query.prepare(sql);
        query.addBindValue(broadcast);
        // A query that fails, for instance because its table does not exist, gives -1, so it
        // cannot pass for a table without matching rows.
        counts.append(query.exec() && query.next() ? query.value(0).toInt() : -1);
    }
    return counts;
}

bool hasExtrasTable()
{
    // The schema is asked, not the table itself, so a missing table is an ordinary answer of false
    // and not an SQL error.
    TestSupport::OtherProgram other;
    QSqlQuery query(other.db());
    return query.exec("SELECT count(*) FROM sqlite_master WHERE name = 'MessageVersionExtra'")
        && query.next() && query.value(0).toInt() == 1;
}

} // namespace

// QTest columns and QFETCH carry their values in the meta-type system, which versionKeepsItsExtras
// needs for this type. The macro has to stand outside any namespace, hence its place after the
// anonymous one.
Q_DECLARE_METATYPE(VersionExtras)

class DeliveryRecordTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void undecidedAfterAnEnd_data();
    void undecidedAfterAnEnd();
    void reservesAheadInOneStep();
    void neverWritesAFileNotSqlites_data();
    void neverWritesAFileNotSqlites();
    void csv_data();
    void csv();
    void versionKeepsThePlaceholderSetting_data();
    void versionKeepsThePlaceholderSetting();
    void versionKeepsItsExtras_data();
    void versionKeepsItsExtras();
    void killedBroadcastEndsWithoutDuplicates_data();
    void killedBroadcastEndsWithoutDuplicates();
    void replyKeptAndShown_data();
    void replyKeptAndShown();
    void rowsReadBackAsWritten_data();
    void rowsReadBackAsWritten();
    void forgetKeepsWhatIsStillNeeded_data();
    void forgetKeepsWhatIsStillNeeded();
    void forgetThatFailsLeavesEverything_data();
    void forgetThatFailsLeavesEverything();
    void forgetGivesTheSpaceBack_data();
    void forgetGivesTheSpaceBack();

private:
    // Made by init() and deleted by cleanup(), so each data row gets an empty folder of its own
    // and no data.mdb is carried over from one row to the next.
    QTemporaryDir *dir = nullptr;
    QString previousDir;
};

void DeliveryRecordTest::init()
{
    // The record is opened without a path and works on data.mdb in the current folder. Moving into
    // a fresh folder therefore decides which file each DeliveryRecord, OtherProgram and helper
    // process of the row uses.
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir->path());
}

void DeliveryRecordTest::cleanup()
{
    // The folder is left before it is deleted, because some systems refuse to remove the current
    // folder of a running process. QTest calls this after a failed row too.
    QDir::setCurrent(previousDir);
    delete dir;
}

void DeliveryRecordTest::undecidedAfterAnEnd_data()
{
    QTest::addColumn<int>("listed");
    // In each row decided + unconfirmed + remaining equals listed: an address has an outcome, is
    // in doubt, or is still to be sent to. For the kill in mid-walk that is 10 + 1 + 49 = 60.
    QTest::addColumn<int>("decided"); // outcomes recorded before the end
    QTest::addColumn<bool>("stopped"); // Stop Broadcast, not a kill
    QTest::addColumn<bool>("restarted"); // the machine came up again since
    QTest::addColumn<bool>("waiting"); // the next address waited for the pace
    QTest::addColumn<int>("unconfirmed");
    QTest::addColumn<int>("remaining");

    // A kill leaves the one address in flight in doubt; the reserved ones
    // after it were never started.
    QTest::newRow("killed at the first address") << 60 << 0 << false << false << false << 1 << 59;
    QTest::newRow("killed mid-walk") << 60 << 10 << false << false << false << 1 << 49;
    // After a crash of the machine, any reserved address may have had it.
    QTest::newRow("restarted mid-walk") << 60 << 10 << false << true << false << 40 << 10;
    // Addresses are reserved in blocks of 25, with one block ahead. Reaching index 50 puts 100
    // rows on the disk, so with 55 decided there are 45 reserved rows without an outcome, all in
    // doubt, and the last 20 were never reserved.
    QTest::newRow("restarted in the second reservation") << 120 << 55 << false << true << false << 45 << 20;
    // A stop is written down by endBroadcast(), so the address reserved last is known not to be in
    // flight. Nothing is in doubt, and a later restart cannot change that.
    QTest::newRow("stopped") << 60 << 10 << true << false << false << 0 << 50;
    QTest::newRow("stopped, then restarted") << 60 << 10 << true << true << false << 0 << 50;
    // Killed while the next address waited for the pace: it was never sent
    // to, so the resume sends to it; after a crash of the machine the mark
    // may be older than what followed it, so it counts for nothing.
    QTest::newRow("killed during a pace wait") << 60 << 10 << false << false << true << 0 << 50;
    // Index 25 opens the second block, whose rows are already on the disk since index 0 was
    // reserved. The waiting mark has to count there too, so nothing is in doubt and 60 - 25 = 35
    // remain.
    QTest::newRow("killed during a pace wait at a block's start")
        << 60 << 25 << false << false << true << 0 << 35;
    // The same numbers as a restart without the mark: 50 rows reserved, 10 decided, 40 in doubt
    // and 10 never reserved.
    QTest::newRow("restarted after a pace wait") << 60 << 10 << false << true << true << 40 << 10;
}

void DeliveryRecordTest::undecidedAfterAnEnd()
{
    QFETCH(int, listed);
    QFETCH(int, decided);
    QFETCH(bool, stopped);
    QFETCH(bool, restarted);
    QFETCH(bool, waiting);
    QFETCH(int, unconfirmed);
    QFETCH(int, remaining);

    const QStringList list = addresses(listed);
    QVERIFY(TestSupport::seedStore(list));
    {
        // The scope plays the program that dies. Unless the row stops the broadcast, the record is
        // destroyed without endBroadcast(), so the file keeps just what the single steps have
        // committed.
        DeliveryRecord record;
        // The boot id stands for one run of the machine. The broadcast is started under boot-1,
        // and a later record with another id has to conclude that the machine was restarted in
        // between.
        record.setBootId("boot-1");
        QVERIFY(!record.open().isError());
        QVERIFY(!record.startBroadcast("News", "Hello", list).isError());
        for (int i = 0; i < decided; ++i) {
            QVERIFY(!record.reserve(i).isError());
            QVERIFY(!record.recordOutcome(i, delivered()).isError());
        }
        // The mark takes the place of reserve() for this index: either the next address is waiting
        // and has not been contacted, or its conversation has begun. That difference decides
        // whether a kill leaves it in doubt.
        if (waiting)
            QVERIFY(!record.markWaiting(decided, true).isError());
        else
            QVERIFY(!record.reserve(decided).isError()); // the conversation starts
        if (stopped)
            QVERIFY(!record.endBroadcast(true).isError());
    } // a kill: nothing more is written

    // Two passes over the same file. The first settles what the end left behind and resumes, then
    // is itself dropped without an end; the second has to find the same counts. In the restarted
    // rows both passes have a new boot id, so the second is a further restart.
    for (const QString boot : {"boot-2", "boot-3"}) {
        DeliveryRecord record;
        record.setBootId(restarted ? boot : "boot-1");
        QVERIFY(!record.open().isError());
        std::optional<ResumeOffer> offer;
        QVERIFY(!record.resumeOffer("News", "Hello", list, &offer).isError());
        QVERIFY(offer);
        QCOMPARE(offer->broadcast.unconfirmed, unconfirmed);
        // An unconfirmed address counts as having an outcome. This is what keeps it out of the
        // remaining ones, so a resume does not send to it a second time.
        QCOMPARE(offer->broadcast.withOutcome(), decided + unconfirmed);
        QCOMPARE(offer->broadcast.total, listed);
        // What remains is the tail of the list in its old order. With 60 listed and 49 remaining
        // the tail starts at index 11, after 10 decided addresses and the one in doubt.
        QCOMPARE(offer->remaining, list.mid(listed - remaining));
        // Nobody walks it any more, whatever ended it.
        QCOMPARE(offer->broadcast.state, BroadcastSummary::State::Stopped);
        // Another message is another broadcast.
        std::optional<ResumeOffer> other;
        QVERIFY(!record.resumeOffer("News", "Hello!", list, &other).isError());
        QVERIFY(!other);
        // The resume makes the settlement final: a later restart does not
        // widen the doubt.
        QVERIFY(!record.continueBroadcast(offer->broadcast.id, offer->remaining).isError());
    }
}

void DeliveryRecordTest::reservesAheadInOneStep()
{
    const QStringList list = addresses(120);
    QVERIFY(TestSupport::seedStore(list));
    DeliveryRecord record;
    QVERIFY(!record.open().isError());
    QVERIFY(!record.startBroadcast("News", "Hello", list).isError());
    // A second connection sees committed rows only, so its count tells what would outlive a kill
    // at this moment, not what the record holds in memory.
    TestSupport::OtherProgram other;
    const auto rows = [&] {
        QSqlQuery query(other.db());
        query.exec("SELECT count(*) FROM Delivery");
        query.next();
        return query.value(0).toInt();
    };
    // Starting a broadcast writes no delivery rows. They appear with the first reserve().
    QCOMPARE(rows(), 0);
    // A block on the disk and the next one on its way there.
    const QList<QPair<int, int>> steps{{0, 50}, {24, 50}, {25, 75}, {50, 100}, {75, 120},
                                       {119, 120}};
    // The expected count is (index / 25 + 2) * 25, capped at the length of the list. Index 24
    // gives 50, index 25 gives 75, and index 75 would give 125 but stops at 120. Index 119 adds
    // nothing, as the whole list is reserved by then.
    for (const auto &[index, expected] : steps) {
        QVERIFY(!record.reserve(index).isError());
        QCOMPARE(rows(), expected);
    }
    // WAL, so that commits need no fsync each.
    QSqlQuery mode(other.db());
    // The WAL mode is kept in the database file, so a different connection can ask for it and gets
    // the mode the record has set.
    QVERIFY(mode.exec("PRAGMA journal_mode") && mode.next());
    QCOMPARE(mode.value(0).toString(), QString("wal"));
}

void DeliveryRecordTest::neverWritesAFileNotSqlites_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("another engine's file") << TestSupport::fileOfAnotherEngine();
    QTest::newRow("text") << QByteArray("email\r\nann@example.org\r\n");
}

void DeliveryRecordTest::neverWritesAFileNotSqlites()
{
    QFETCH(QByteArray, content);
    // The file gets the name the record opens, so open() meets foreign content where its own
    // database should be.
    QVERIFY(TestSupport::writeFile("data.mdb", content));
    DeliveryRecord record;
    const StoreError error = record.open();
    QCOMPARE(error.kind(), StoreError::NotADatabase);
    QVERIFY(error.message().contains("delivery record"));
    // After the failed open, a broadcast cannot be started either. The call has to report an error
    // and must not create a database over the file.
    QVERIFY(record.startBroadcast("News", "Hello", {"a@example.org"}).isError());
    QCOMPARE(TestSupport::readFile("data.mdb"), content);
    // SQLite puts its journal, WAL and shared memory files next to the database. One of them here
    // would show that the file had been treated as a database after all.
    QCOMPARE(QDir().entryList(QDir::Files), QStringList{"data.mdb"}); // no side files
}

void DeliveryRecordTest::csv_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reply");
    // The outcome and the code are the same in each row, and csv() adds the header, the time and
    // the line ends. The cells therefore hold what changes: how an address and a reply are quoted
    // and escaped.
    QTest::addColumn<QByteArray>("cells"); // address, outcome, code, reply as written

    const QString plain = "bob@example.org";
    QTest::newRow("plain") << plain << "250 OK" << QByteArray("bob@example.org,refused,550,250 OK");
    QTest::newRow("commas") << "b,ob@example.org" << "550 no, never"
                            << QByteArray("\"b,ob@example.org\",refused,550,\"550 no, never\"");
    // A cell with a quote in it is put in quotes, and each quote inside is doubled. That is the
    // usual CSV rule, which readers undo.
    QTest::newRow("quotes")
        << plain << "550 \"bob\" unknown"
        << QByteArray("bob@example.org,refused,550,\"550 \"\"bob\"\" unknown\"");
    QTest::newRow("non-ASCII") << plain << QString::fromUtf8("550 Empfänger unbekannt")
                               << QByteArray("bob@example.org,refused,550,550 Empf\xc3\xa4nger "
                                             "unbekannt");
    // What a server sends is written so that it is seen, not obeyed.
    QTest::newRow("line breaks and a tab") << plain << "421 busy\r\ntry\tlater\n"
                                           << QByteArray("bob@example.org,refused,550,"
                                                         "421 busy\\r\\ntry\\tlater\\n");
    // The text goes through a byte array literal, which knows its length. As a plain C string it
    // would end at the zero byte, and the escape and delete characters after it would go untested.
    QTest::newRow("zero byte, escape, delete")
        << plain << QString::fromLatin1(QByteArrayLiteral("550 \0\x1B[2J\x7F"))
        << QByteArray("bob@example.org,refused,550,550 \\x00\\x1B[2J\\x7F");
    // Control characters between U+0080 and U+009F are a single code unit in the string but two
    // bytes in UTF-8. They are written as one escape with two hex digits, so U+0085 becomes \x85.
    QTest::newRow("C1 controls") << plain << QString::fromUtf8("550 a\u0085b\u009Bc")
                                 << QByteArray("bob@example.org,refused,550,550 a\\x85b\\x9Bc");
    QTest::newRow("Unicode separators and frame marks")
        << plain << QString::fromUtf8("550 a\u2028b\u2029c\uFDD0d\uFDD1")
        << QByteArray("bob@example.org,refused,550,550 a\\u2028b\\u2029c\\uFDD0d\\uFDD1");
    // A backslash in the reply is doubled. Otherwise a reply that really contains a backslash and
    // an r would look the same as one with a carriage return, which is written that way.
    QTest::newRow("a backslash stays one") << plain << "550 C:\\new \\r"
                                           << QByteArray("bob@example.org,refused,550,"
                                                         "550 C:\\\\new \\\\r");
    // A cell a spreadsheet would work out as a formula starts with an
    // apostrophe.
    QTest::newRow("address starting with =") << "=1+1@x.example" << "250 OK"
                                             << QByteArray("'=1+1@x.example,refused,550,250 OK");
    QTest::newRow("address starting with @")
        << "@SUM(1+1)@x.example" << "250 OK"
        << QByteArray("'@SUM(1+1)@x.example,refused,550,250 OK");
    // Both cells of the row are guarded, each by its own first character. The minus sign in the
    // middle of a reply needs no apostrophe.
    QTest::newRow("reply starting with - and +") << "+x@x.example" << "-1+1"
                                                 << QByteArray("'+x@x.example,refused,550,'-1+1");
}

void DeliveryRecordTest::csv()
{
    QFETCH(QString, address);
    QFETCH(QString, reply);
    QFETCH(QByteArray, cells);
    RecordedDelivery row;
    row.address = address;
    row.outcome = RecordedOutcome::Refused;
    row.code = "550";
    row.reply = reply;
    // A fixed time in UTC makes the expected line exact: whole seconds with a Z at the end,
    // whatever the time zone of the machine.
    row.time = QDateTime(QDate(2026, 12, 22), QTime(11, 30, 5), Qt::UTC);
    const QByteArray expected =
        "address,outcome,code,reply,time\r\n" + cells + ",2026-12-22T11:30:05Z\r\n";
    // The expected bytes include the header and the CRLF after each line, the last one too. The
    // reply stays on one line because its own line breaks have been escaped.
    QCOMPARE(DeliveryCsv::build({row}), expected);
    // Saved whole: the file holds exactly that.
    QVERIFY(DeliveryCsv::save(dir->filePath("report.csv"), {row}).isEmpty());
    QCOMPARE(TestSupport::readFile(dir->filePath("report.csv")), expected);
    // A folder in its place: an error, not a half-written file.
    QVERIFY(QDir().mkdir("taken.csv"));
    // save() returns the text of the error, and an empty text means success. A file cannot be put
    // where a folder of that name stands, so here the text must not be empty.
    QVERIFY(!DeliveryCsv::save(dir->filePath("taken.csv"), {row}).isEmpty());
}

void DeliveryRecordTest::versionKeepsThePlaceholderSetting_data()
{
    QTest::addColumn<bool>("earlierFile"); // MessageVersion without the setting's column
    QTest::addColumn<bool>("startedWith");
    QTest::addColumn<bool>("resumedWith");
    // An offer is made exactly when the broadcast is resumed with the setting it was started with.
    // The subject and body are the same in each row, so the setting alone decides.
    QTest::addColumn<bool>("offered");

    QTest::newRow("on, resumed on") << false << true << true << true;
    QTest::newRow("on, resumed off") << false << true << false << false;
    QTest::newRow("off, resumed on") << false << false << true << false;
    QTest::newRow("off, resumed off") << false << false << false << true;
    // Written before the setting was kept: placeholders were off.
    QTest::newRow("earlier file, resumed off") << true << false << false << true;
    QTest::newRow("earlier file, resumed on") << true << false << true << false;
}

void DeliveryRecordTest::versionKeepsThePlaceholderSetting()
{
    QFETCH(bool, earlierFile);
    QFETCH(bool, startedWith);
    QFETCH(bool, resumedWith);
    QFETCH(bool, offered);

    const QStringList list = addresses(3);
    const QString subject = QStringLiteral("News for {name}");
    const QString body = QStringLiteral("Dear {name|friend},");
    QVERIFY(TestSupport::seedStore(list));
    if (earlierFile) {
        // The tables are built by hand with the columns of an earlier version, so MessageVersion
        // has none for the setting. The rows then describe the same state as the other branch: one
        // of three addresses delivered, and the broadcast stopped.
        TestSupport::OtherProgram earlier;
        QVERIFY(earlier.exec("CREATE TABLE Broadcast (ID INTEGER PRIMARY KEY, started TEXT NOT "
                             "NULL, subject TEXT NOT NULL, body TEXT NOT NULL, total INTEGER NOT "
                             "NULL, state TEXT NOT NULL, boot TEXT NOT NULL)"));
        QVERIFY(earlier.exec("CREATE TABLE Delivery (broadcast INTEGER NOT NULL, seq INTEGER NOT "
                             "NULL, email TEXT NOT NULL, outcome TEXT, step TEXT, code TEXT, "
                             "reply TEXT, time TEXT, version INTEGER, retry INTEGER, PRIMARY KEY "
                             "(broadcast, seq)) WITHOUT ROWID"));
        QVERIFY(earlier.exec("CREATE TABLE MessageVersion (broadcast INTEGER NOT NULL, version "
                             "INTEGER NOT NULL, subject TEXT NOT NULL, body TEXT NOT NULL, "
                             "PRIMARY KEY (broadcast, version)) WITHOUT ROWID"));
        QVERIFY(earlier.exec("INSERT INTO Broadcast VALUES (1, '2026-12-01T10:00:00.000Z', ?, ?, "
                             "3, 'stopped', 'boot')",
                             {subject, body}));
        QVERIFY(earlier.exec("INSERT INTO MessageVersion VALUES (1, 1, ?, ?)", {subject, body}));
        QVERIFY(earlier.exec("INSERT INTO Delivery (broadcast, seq, email, outcome, time, version) "
                             "VALUES (1, 0, ?, 'delivered', '2026-12-01T10:00:01.000Z', 1)",
                             {list.first()}));
    } else {
        DeliveryRecord record;
        QVERIFY(!record.open().isError());
        QVERIFY(!record.startBroadcast(subject, body, list, startedWith).isError());
        qint64 version = 0;
        // startBroadcast() has already stored this message as version 1. Asking for the same text
        // and setting must find that version again and not add another.
        QVERIFY(!record.useVersion(subject, body, startedWith, &version).isError());
        QCOMPARE(version, 1);
        QVERIFY(!record.reserve(0).isError());
        QVERIFY(!record.recordOutcome(0, delivered()).isError());
        // The broadcast is ended as stopped with two addresses still open. With nothing left to
        // send there would be no offer in any row, and the setting could not be seen to matter.
        QVERIFY(!record.endBroadcast(true).isError());
    }

    DeliveryRecord record;
    QVERIFY(!record.open().isError());
    QVector<MessageVersion> versions;
    QVERIFY(!record.versions(1, &versions).isError());
    QCOMPARE(versions.size(), 1);
    // The text is kept with its placeholders unfilled. The stored text is what a resume compares
    // with the message now typed, and that one has its placeholders too.
    QCOMPARE(versions.first().subject, subject); // as typed
    QCOMPARE(versions.first().body, body);
    QCOMPARE(versions.first().fillPlaceholders, startedWith);
    std::optional<ResumeOffer> offer;
    QVERIFY(!record.resumeOffer(subject, body, list, &offer, resumedWith).isError());
    QCOMPARE(offer.has_value(), offered);

    // Going on with it, the setting changed midway: a version of its own.
    QVERIFY(!record.continueBroadcast(1, list.mid(1)).isError());
    qint64 version = 0;
    QVERIFY(!record.useVersion(subject, body, startedWith, &version).isError());
    QCOMPARE(version, 1);
    // The same text with the setting turned round is a different message to the recipients, so it
    // gets version 2. Version 1 must keep its own setting, because the deliveries already made
    // refer to it.
    QVERIFY(!record.useVersion(subject, body, !startedWith, &version).isError());
    QCOMPARE(version, 2);
    QVERIFY(!record.versions(1, &versions).isError());
    QCOMPARE(versions.size(), 2);
    QCOMPARE(versions.at(0).fillPlaceholders, startedWith);
    QCOMPARE(versions.at(1).fillPlaceholders, !startedWith);
    QVERIFY(!record.endBroadcast(true).isError());
}

void DeliveryRecordTest::versionKeepsItsExtras_data()
{
    QTest::addColumn<VersionExtras>("start");
    QTest::addColumn<VersionExtras>("midway"); // set before the second address
    // One version where the extras stay equal, two where they change between the first and the
    // second address. The table exists as soon as either of the two carries any extras.
    QTest::addColumn<int>("versionsMade");
    QTest::addColumn<bool>("table");

    const VersionExtras plain;
    const VersionExtras some = someExtras();
    VersionExtras fileChanged = some;
    // Name, path and size stay the same and only the digest differs, as when a file is edited in
    // place. That is enough for a new version, since the recipients get different content.
    fileChanged.files.first().sha256 = QByteArray(64, 'b');
    VersionExtras htmlFile = some;
    htmlFile.html = VersionExtras::Html::File;
    // The comma and the quotes in the file name would break a stored form that separates values
    // without escaping them. The second file adds a size of 0, which has to come back as 0.
    htmlFile.htmlFile = QStringLiteral("/home/ann/news, \"March\".html");
    htmlFile.htmlSource = QStringLiteral("<p>Hello</p>");
    htmlFile.files.append({true, QStringLiteral("/home/ann/logo.png"), QStringLiteral("logo.png"), 0, QByteArray(64, 'c')});

    QTest::newRow("a plain broadcast makes no table") << plain << plain << 1 << false;
    QTest::newRow("extras from the start") << some << some << 1 << true;
    QTest::newRow("a file's digest changed midway") << some << fileChanged << 2 << true;
    QTest::newRow("an HTML file with a picture midway") << some << htmlFile << 2 << true;
    QTest::newRow("extras first set midway") << plain << some << 2 << true;
    QTest::newRow("extras dropped midway") << some << plain << 2 << true;
}

void DeliveryRecordTest::versionKeepsItsExtras()
{
    QFETCH(VersionExtras, start);
    QFETCH(VersionExtras, midway);
    QFETCH(int, versionsMade);
    QFETCH(bool, table);

    const QStringList list = addresses(3);
    const QString subject = QStringLiteral("News");
    const QString body = QStringLiteral("Hello");
    QVERIFY(TestSupport::seedStore(list));
    {
        DeliveryRecord record;
        QVERIFY(!record.open().isError());
        record.setVersionExtras(start);
        QVERIFY(!record.startBroadcast(subject, body, list, false).isError());
        qint64 version = 0;
        QVERIFY(!record.useVersion(subject, body, false, &version).isError());
        QCOMPARE(version, 1);
        QVERIFY(!record.reserve(0).isError());
        QVERIFY(!record.recordOutcome(0, delivered()).isError());
        // New extras change nothing by themselves. The useVersion() call that follows compares
        // them, together with the text and the setting, with the stored version and decides
        // whether a new one is needed.
        record.setVersionExtras(midway);
        QVERIFY(!record.useVersion(subject, body, false, &version).isError());
        QCOMPARE(version, versionsMade);
        QVERIFY(!record.reserve(1).isError());
        QVERIFY(!record.recordOutcome(1, delivered()).isError());
        QVERIFY(!record.endBroadcast(true).isError());
    }
    // Asked after the record is closed, so the answer describes what the broadcast left in the
    // file. A plain broadcast must leave its tables as they would be without this feature.
    QCOMPARE(hasExtrasTable(), table);

    DeliveryRecord record;
    QVERIFY(!record.open().isError());
    QVector<MessageVersion> versions;
    QVERIFY(!record.versions(1, &versions).isError());
    QCOMPARE(versions.size(), versionsMade);
    QCOMPARE(versions.first().extras, start);
    QCOMPARE(versions.last().extras, midway);
    // Filled with other values on purpose: a call that succeeds but leaves its result untouched
    // would be noticed. For the plain broadcast the call has to clear them.
    VersionExtras latest = someExtras();
    QVERIFY(!record.latestExtras(1, &latest).isError());
    QCOMPARE(latest, midway);
    // An unknown broadcast is no error. The result is reset to empty extras, so a caller cannot go
    // on with values from an earlier call.
    QVERIFY(!record.latestExtras(2, &latest).isError()); // no such broadcast
    QCOMPARE(latest, VersionExtras());
    QCOMPARE(hasExtrasTable(), table); // reading made nothing

    // Resumed with what the latest version carried: no new version.
    record.setVersionExtras(midway);
    // Two of the three addresses have an outcome, so the resume gets the last one. This record is
    // a new object, which is why the extras had to be set on it again before useVersion() compares
    // them.
    QVERIFY(!record.continueBroadcast(1, list.mid(2)).isError());
    qint64 version = 0;
    QVERIFY(!record.useVersion(subject, body, false, &version).isError());
    QCOMPARE(version, versionsMade);
    QVERIFY(!record.endBroadcast(true).isError());
}

void DeliveryRecordTest::killedBroadcastEndsWithoutDuplicates_data()
{
    // Each open connection can have one address in flight when the kill comes, so this number also
    // bounds how many addresses a single kill may leave in doubt.
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("perConnection");
    QTest::newRow("one connection, one message each") << 1 << 1;
    QTest::newRow("four connections, ten messages each") << 4 << 10;
}

void DeliveryRecordTest::killedBroadcastEndsWithoutDuplicates()
{
    QFETCH(int, connections);
    QFETCH(int, perConnection);
    constexpr int kListed = 300;
    constexpr int kKills = 15;
    const quint32 seed = killSeed();
    qInfo("QUILLORA_KILL_SEED=%u", seed);
    QRandomGenerator random(seed);

    RealSmtpServer server;
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    const QStringList list = addresses(kListed);
    QVERIFY(TestSupport::seedStore(list));
    // The helper process inherits the current folder, so the settings and data.mdb written here
    // are the ones it works with. The real server listens on the local machine.
    QVERIFY(TestSupport::writeFile("setting.txt", "127.0.0.1\r\nClub\r\nclub@example.org\r\n"));
    PaceSettings pace;
    pace.connectionsAtOnce = connections;
    pace.messagesPerConnection = perConnection;
    QCOMPARE(ConnectionSettingsFile::besideSettings("setting.txt").writePace(pace), QString());

    // Killed at a random moment after it starts, again and again; then left
    // to end. Every start after the first resumes through the Yes.
    QElapsedTimer clock;
    clock.start();
    int kills = 0;
    int resumed = 0; // runs killed after they took the Yes of a resume
    // The record is opened anew for each look, so the list reflects the file after the latest run.
    // Before the first broadcast the list is empty, and its first entry is the one the loop
    // follows.
    const auto recorded = [] {
        DeliveryRecord record;
        QVector<BroadcastSummary> broadcasts;
        record.open();
        record.broadcasts(&broadcasts);
        return broadcasts;
    };
    // The loop is left at the top, when the broadcast reads as ended or nothing remains to be
    // resumed. A run that finishes normally does not break out itself; the next round finds the
    // ended state. The limit of 40 turns a broadcast that makes no progress into a failure.
    for (int run = 0;; ++run) {
        QVERIFY2(run < 40, "the broadcast never ended");
        // Once there is a broadcast, the helper only resumes it: a kill just
        // after its end must not start another.
        const QVector<BroadcastSummary> before = recorded();
        if (!before.isEmpty() && before.first().state == BroadcastSummary::State::Ended)
            break;
        // Killed with only its last addresses in flight: they are in doubt,
        // and nothing is left to resume.
        std::optional<ResumeOffer> offer;
        DeliveryRecord reading;
        // Without this check the helper would be started to resume a broadcast that has no address
        // left. Its state is not Ended, as the kill came before the end was written, so the check
        // above does not catch it.
        if (!before.isEmpty() && !reading.open().isError()
            && !reading.resumeOffer("News", "Hello", list, &offer).isError() && !offer)
            break;
        QStringList arguments{QString::number(server.port())};
        if (!before.isEmpty())
            arguments << "resume";
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(QUILLORA_HELPERS_DIR "/broadcast_to_the_end/broadcast_to_the_end"),
                    arguments);
        QVERIFY(child.waitForStarted(10000));
        bool finished = false;
        if (kills == 0) {
            // However fast the machine, the first kill comes in the middle:
            // soon after the server has taken a message.
            const qsizetype taken = server.messages().size();
            // The server is looked at about every 2 ms until it holds one more message than before
            // or the helper has exited. A further wait of 0 to 19 ms then varies where in the
            // conversation the kill lands.
            while (!(finished = child.waitForFinished(2)) && server.messages().size() == taken) {
            }
            if (!finished)
                finished = child.waitForFinished(int(random.bounded(0, 20)));
        } else {
            // Later runs get between 30 and 349 ms before they are killed. After 15 kills the
            // helper is left alone for up to a minute, which must be enough to finish what
            // remains.
            finished = kills < kKills ? child.waitForFinished(int(random.bounded(30, 350)))
                                      : child.waitForFinished(60000);
        }
        if (!finished && kills < kKills) {
            // The process gets no chance to clean up: no destructor runs and no end is written.
            // Only what was committed before can tell the next run where to go on.
            child.kill(); // SIGKILL
            QVERIFY(child.waitForFinished(10000));
            ++kills;
            // At most one address in doubt for each connection that was open.
            const QVector<BroadcastSummary> after = recorded();
            // Doubts of earlier kills stay in the count for good, so the difference is what this
            // kill has added. With four connections it may add up to four.
            const int unconfirmedBefore = before.isEmpty() ? 0 : before.first().unconfirmed;
            const int unconfirmedAfter = after.isEmpty() ? 0 : after.first().unconfirmed;
            QVERIFY2(unconfirmedAfter - unconfirmedBefore <= connections,
                     qPrintable(QString::number(unconfirmedAfter - unconfirmedBefore)));
            // The helper prints the question it was asked, so its output shows whether this run
            // had really reached the resume. The number is for the log alone, and the test does
            // not depend on it.
            if (child.readAllStandardOutput().contains("asked: The last broadcast of this message"))
                ++resumed;
            continue;
        }
        QVERIFY(finished);
        const QByteArray output = child.readAllStandardOutput();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // A clean exit is not enough. The helper must say that the broadcast ended, and it must
        // not have shown a message on the way.
        QVERIFY2(output.contains("ended\n") && !output.contains("shown:"), output.constData());
    }
    qInfo("%d kills, %d of them in a resumed run, %lld ms", kills, resumed, clock.elapsed());
    // If the helper had finished before the first kill, everything below would hold without having
    // tested a thing.
    QVERIFY(kills > 0);

    QHash<QString, int> received;
    // Counted from the recipients the server itself took, not from the record. This independent
    // count is what can reveal a message sent twice or a delivery recorded but not made.
    for (const QJsonValue &message : server.messages())
        ++received[message.toObject().value("rcpt_tos").toArray().at(0).toString()];

    DeliveryRecord record;
    QVERIFY(!record.open().isError());
    QVector<BroadcastSummary> broadcasts;
    QVERIFY(!record.broadcasts(&broadcasts).isError());
    QVERIFY(!broadcasts.isEmpty());
    // It ended, or a kill at its very end left nothing to resume (and reads
    // as stopped, as every broadcast nobody walks does).
    std::optional<ResumeOffer> left;
    QVERIFY(!record.resumeOffer("News", "Hello", list, &left).isError());
    QVERIFY(!left);
    // Every address walked once, in one broadcast (a kill before the first
    // one was recorded leaves none).
    QHash<QString, RecordedOutcome> outcomes;
    for (const BroadcastSummary &broadcast : broadcasts) {
        QVector<RecordedDelivery> rows;
        QVERIFY(!record.deliveries(broadcast.id, &rows).isError());
        // Several broadcasts may be listed, but rows are allowed in one of them only. A second one
        // with rows would mean that a later run had started over and not resumed.
        QVERIFY(rows.isEmpty() || broadcast.id == broadcasts.first().id);
        for (const RecordedDelivery &row : rows) {
            // After the last run no reserved address may be left open: each row has an outcome,
            // even if that is Unconfirmed. The next check makes sure that no address appears in
            // two rows.
            QVERIFY2(row.outcome, qPrintable(row.address));
            QVERIFY2(!outcomes.contains(row.address), qPrintable(row.address));
            outcomes.insert(row.address, *row.outcome);
        }
    }
    QCOMPARE(outcomes.size(), kListed);
    int unconfirmed = 0;
    for (const QString &address : list) {
        const int count = received.value(address);
        switch (outcomes.value(address)) {
        case RecordedOutcome::Delivered:
            // A recorded delivery means exactly one message at the server. None would be a false
            // record, and two would be a duplicate.
            QVERIFY2(count == 1, qPrintable(address + " got " + QString::number(count)));
            break;
        case RecordedOutcome::Unconfirmed:
            ++unconfirmed;
            // The kill may have come before or after the server took the message, so 0 and 1 are
            // both right. Two would mean that an address in doubt was sent to again.
            QVERIFY2(count <= 1, qPrintable(address + " got " + QString::number(count)));
            break;
        default:
            QFAIL(qPrintable(address + " was not delivered"));
        }
    }
    // One doubt at most for each connection and kill: 15 kills with four connections allow 60 of
    // the 300 addresses. Without a bound, a record that called everything unconfirmed would pass.
    QVERIFY2(unconfirmed <= kills * connections, qPrintable(QString::number(unconfirmed)));
    QCOMPARE(broadcasts.first().unconfirmed, unconfirmed);
    QCOMPARE(broadcasts.first().delivered, kListed - unconfirmed);
}

void DeliveryRecordTest::replyKeptAndShown_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");

    const auto row = [](const char *name, const char *code, const char *reply, const char *stored,
                        const char *shown) {
        QTest::newRow(name) << QString(code) << QString(reply) << QString(stored) << QString(shown);
    };
    // A 250 reply that ends in a queue id is kept as a mark and the id, and the reply is rebuilt
    // from these for display. The server's own wording and the enhanced code 2.0.0 are lost in
    // this.
    row("Postfix", "250", "250 2.0.0 Ok: queued as 4Hx9Kq1Zb7z3f", "@4Hx9Kq1Zb7z3f",
        "250 queued as 4Hx9Kq1Zb7z3f");
    row("Exim", "250", "250 OK id=1abcde-000123-AB", "@1abcde-000123-AB",
        "250 queued as 1abcde-000123-AB");
    row("an id after OK", "250", "250 2.6.0 OK 28a4e5f0", "@28a4e5f0", "250 queued as 28a4e5f0");
    // Shortening the rebuilt text gives the same kept form again, so a reply that was read back
    // and stored once more does not change.
    row("the shown form itself", "250", "250 queued as 4Hx9Kq", "@4Hx9Kq", "250 queued as 4Hx9Kq");
    // The sinks' replies name no id: kept as they are.
    row("queued, no id", "250", "250 2.0.0 Ok: queued", "250 2.0.0 Ok: queued",
        "250 2.0.0 Ok: queued");
    row("250 OK without an id", "250", "250 OK", "250 OK", "250 OK");
    row("250 Ok", "250", "250 2.0.0 Ok", "250 2.0.0 Ok", "250 2.0.0 Ok");
    // The id is at the end here too, but the reply has more than one line, and shortening it would
    // drop the first one. It is kept whole.
    row("multi-line", "250", "250 first / 250 queued as 4Hx9Kq",
        "250 first / 250 queued as 4Hx9Kq", "250 first / 250 queued as 4Hx9Kq");
    row("251", "251", "251 2.1.5 forwarded, queued as 4Hx9Kq",
        "251 2.1.5 forwarded, queued as 4Hx9Kq", "251 2.1.5 forwarded, queued as 4Hx9Kq");
    row("a refusal", "550", "550 5.1.1 no such user, id=7", "550 5.1.1 no such user, id=7",
        "550 5.1.1 no such user, id=7");
    row("an id of odd characters", "250", "250 Ok: queued as <4Hx9Kq>",
        "250 Ok: queued as <4Hx9Kq>", "250 Ok: queued as <4Hx9Kq>");
    // The id has to be the last thing in the reply. Here a word follows it, and rebuilding the
    // text from the id would lose that word.
    row("text after the id", "250", "250 2.0.0 OK 1766740000 qx7 - gsmtp",
        "250 2.0.0 OK 1766740000 qx7 - gsmtp", "250 2.0.0 OK 1766740000 qx7 - gsmtp");
    // A digit is what tells an id from an ordinary word after OK. Without that rule this reply
    // would be shown as queued under the id accepted.
    row("a word without a digit after OK", "250", "250 Ok: accepted", "250 Ok: accepted",
        "250 Ok: accepted");
    const QString tooLong = "250 OK id=" + QString(65, '7');
    QTest::newRow("an id too long") << "250" << tooLong << tooLong << tooLong;
    row("no reply, a problem", "", "The connection was lost", "The connection was lost",
        "The connection was lost");
    // Texts that look like the kept form stay what they were.
    row("starts with the mark", "250", "@4Hx9Kq", "@@4Hx9Kq", "@4Hx9Kq");
    // With code 250 a text that already starts with the mark gets one more in front, and showing
    // it takes one away: @@x is kept as @@@x and comes back as @@x.
    row("starts with the mark twice", "250", "@@x", "@@@x", "@@x");
    row("the mark alone", "250", "@", "@@", "@");
    // The code decides whether the mark means anything. A reply with another code is not
    // shortened, so its leading mark needs no doubling and is shown as it stands.
    row("the mark, another code", "550", "@4Hx9Kq", "@4Hx9Kq", "@4Hx9Kq");
}

void DeliveryRecordTest::replyKeptAndShown()
{
    QFETCH(QString, code);
    QFETCH(QString, reply);
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QCOMPARE(DeliveryReply::stored(code, reply), stored);
    QCOMPARE(DeliveryReply::shown(code, stored), shown);

    // Through the record: the kept form in the table, the shown one read back.
    QVERIFY(TestSupport::seedStore({"ann@example.org"}));
    {
        DeliveryRecord record;
        QVERIFY(!record.open().isError());
        QVERIFY(!record.startBroadcast("News", "Hello", {"ann@example.org"}).isError());
        const qint64 broadcast = record.currentBroadcast();
        RecordedDelivery row = delivered();
        row.code = code;
        row.reply = reply;
        QVERIFY(!record.reserve(0).isError());
        QVERIFY(!record.recordOutcome(0, row).isError());
        QVERIFY(!record.endBroadcast(false).isError());
        QVector<RecordedDelivery> rows;
        QVERIFY(!record.deliveries(broadcast, &rows).isError());
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().reply, shown);
        QCOMPARE(rows.first().code, code);
    }
    // The table is read directly, because deliveries() has already turned the kept form back into
    // the shown one and would hide what is really on the disk.
    TestSupport::OtherProgram other;
    QSqlQuery query(other.db());
    QVERIFY(query.exec("SELECT reply FROM Delivery") && query.next());
    QCOMPARE(query.value(0).toString(), stored);
}

void DeliveryRecordTest::forgetKeepsWhatIsStillNeeded_data()
{
    QTest::addColumn<int>("startedDaysAgo");
    QTest::addColumn<int>("deliveredHoursAgo"); // negative: the clock was ahead
    QTest::addColumn<bool>("earlierTimes");     // the times as an earlier version wrote them
    QTest::addColumn<bool>("refused");          // refused, not delivered
    QTest::addColumn<bool>("byName");
    QTest::addColumn<int>("olderThanDaysAgo"); // 0: no date
    QTest::addColumn<bool>("walked");          // another copy walks it
    // Names the one list of the plan in which the broadcast must turn up. The text "asked for
    // nothing" matches none of them, so there all the lists have to be empty.
    QTest::addColumn<QString>("expected");

    // Started 5 days ago and still forgotten: a broadcast chosen by name is not held back by the
    // 30 days in which returned messages may be expected.
    QTest::newRow("chosen by name within 30 days")
        << 5 << 48 << false << false << true << 0 << false << "forgotten";
    QTest::newRow("older than a date, within 30 days")
        << 10 << 240 << false << false << false << 7 << false << "returns";
    QTest::newRow("older than a date, past 30 days")
        << 40 << 960 << false << false << false << 7 << false << "forgotten";
    QTest::newRow("older than a date, earlier times")
        << 40 << 960 << true << false << false << 7 << false << "forgotten";
    // The limit is 50 days ago and the broadcast began 40 days ago, so the date does not select
    // it. It appears in no list, as it was not asked for in the first place.
    QTest::newRow("started after the date")
        << 40 << 960 << false << false << false << 50 << false << "asked for nothing";
    // The start 40 days ago does not matter here. A delivery 2 hours ago still counts towards the
    // daily limit, and deleting its row would let the program send more than allowed.
    QTest::newRow("a delivery in the last 24 hours")
        << 40 << 2 << false << false << true << 0 << false << "limit";
    QTest::newRow("a delivery in the last 24 hours, earlier times")
        << 40 << 2 << true << false << true << 7 << false << "limit";
    // The time lies 48 hours in the future. It is treated as a recent delivery, so a clock that
    // was set back does not free a part of the daily limit.
    QTest::newRow("a delivery while the clock was ahead")
        << 40 << -48 << false << false << true << 0 << false << "limit";
    // A refused address did not use up any of the daily limit, so rows of refusals do not hold the
    // broadcast back, however recent they are.
    QTest::newRow("only refusals in the last 24 hours")
        << 40 << 2 << false << true << true << 0 << false << "forgotten";
    // Chosen by name and old enough as well, so without the lock it would be forgotten. The copy
    // that walks it still needs its rows.
    QTest::newRow("walked by another copy")
        << 40 << 960 << false << false << true << 7 << true << "running";
}

void DeliveryRecordTest::forgetKeepsWhatIsStillNeeded()
{
    QFETCH(int, startedDaysAgo);
    QFETCH(int, deliveredHoursAgo);
    QFETCH(bool, earlierTimes);
    QFETCH(bool, refused);
    QFETCH(bool, byName);
    QFETCH(int, olderThanDaysAgo);
    QFETCH(bool, walked);
    QFETCH(QString, expected);

    QVERIFY(TestSupport::seedStore(addresses(30)));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Another broadcast, never asked for, stays untouched.
    const qint64 other = recordBroadcast(30, now.addDays(-1), now.addSecs(-3600 * 20));
    // The hours are turned into seconds to go back: 48 hours become -172,800 seconds. A negative
    // number of hours moves the time forward instead.
    const qint64 asked = recordBroadcast(30, now.addDays(-startedDaysAgo),
                                         now.addSecs(-3600 * deliveredHoursAgo), earlierTimes,
                                         refused);
    QVERIFY(other && asked);
    const QList<int> otherRows = rowsOf(other);
    const QList<int> askedRows = rowsOf(asked);
    QCOMPARE(askedRows, (QList<int>{1, 30, 1, 1, 1}));

    // Declared outside the condition so that the lock is held until the test ends. Inside the
    // block it would be released before planForget() and forget() look for it.
    BroadcastLock lock;
    if (walked) {
        QCOMPARE(lock.take(QDir::current().absoluteFilePath("data.mdb")),
                 BroadcastLock::Result::Taken);
        lock.setBroadcast(asked);
    }
    ForgetChoice choice;
    if (byName)
        choice.chosen = {asked};
    if (olderThanDaysAgo > 0)
        choice.olderThan = now.addDays(-olderThanDaysAgo);

    DeliveryRecord record;
    QVERIFY(!record.open().isError());
    // planForget() and forget() get the same choice, and the same checks are made on both plans.
    // What a user is told beforehand must be what is then done.
    ForgetPlan planned;
    QVERIFY(!record.planForget(choice, &planned).isError());
    QCOMPARE(rowsOf(asked), askedRows); // planning writes nothing
    ForgetPlan done;
    QVERIFY(!record.forget(choice, &done).isError());

    const QVector<qint64> one{asked};
    for (const ForgetPlan &plan : {planned, done}) {
        QCOMPARE(plan.forgotten, expected == "forgotten" ? one : QVector<qint64>());
        QCOMPARE(plan.keptForReturns, expected == "returns" ? one : QVector<qint64>());
        QCOMPARE(plan.keptForLimit, expected == "limit" ? one : QVector<qint64>());
        QCOMPARE(plan.keptRunning, expected == "running" ? one : QVector<qint64>());
        QCOMPARE(plan.deliveries, expected == "forgotten" ? 30 : 0);
    }
    const QList<int> none{0, 0, 0, 0, 0};
    // Forgetting takes the broadcast out of all five tables, the returned messages and the extras
    // included. In each other case not one row may be missing.
    QCOMPARE(rowsOf(asked), expected == "forgotten" ? none : askedRows);
    QCOMPARE(rowsOf(other), otherRows);
    QVector<BroadcastSummary> left;
    QVERIFY(!record.broadcasts(&left).isError());
    QCOMPARE(left.size(), expected == "forgotten" ? 1 : 2);
}

void DeliveryRecordTest::forgetThatFailsLeavesEverything_data()
{
    QTest::addColumn<QString>("otherProgram"); // what it does to data.mdb first
    QTest::addColumn<bool>("holdsTheLock");    // and keeps a write transaction open

    // The last row of a broadcast refused: what went before it comes back.
    QTest::newRow("refused midway") << "CREATE TRIGGER keep BEFORE DELETE ON Broadcast BEGIN "
                                       "SELECT RAISE(ABORT, 'kept'); END"
                                    << false;
    QTest::newRow("locked by another program") << "" << true;
}

void DeliveryRecordTest::forgetThatFailsLeavesEverything()
{
    QFETCH(QString, otherProgram);
    QFETCH(bool, holdsTheLock);

    QVERIFY(TestSupport::seedStore(addresses(30)));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const qint64 first = recordBroadcast(30, now.addDays(-60), now.addDays(-59));
    // Two broadcasts, both old enough to go, so that a failure cannot leave one of them deleted
    // and the other not.
    const qint64 second = recordBroadcast(30, now.addDays(-50), now.addDays(-49));
    QVERIFY(first && second);
    const QList<int> firstRows = rowsOf(first);
    const QList<int> secondRows = rowsOf(second);

    TestSupport::OtherProgram other;
    if (!otherProgram.isEmpty())
        QVERIFY(other.exec(otherProgram));
    // This takes the write lock at once but leaves reading possible, so the record still opens.
    // The lock is first met when forget() wants to write.
    if (holdsTheLock)
        QVERIFY(other.exec("BEGIN IMMEDIATE"));
    DeliveryRecord record;
    QVERIFY(!record.open().isError());
    ForgetChoice choice;
    choice.olderThan = now;
    ForgetPlan plan;
    const StoreError failure = record.forget(choice, &plan);
    QVERIFY(failure.isError());
    // The two failures must be told apart: a lock passes and the user can try again later, while a
    // refused deletion is a failure of its own.
    QCOMPARE(failure.kind(), holdsTheLock ? StoreError::Locked : StoreError::Failed);
    // The plan had both broadcasts to forget, but since the deletion was undone it must not claim
    // any as forgotten.
    QVERIFY(plan.forgotten.isEmpty());
    if (holdsTheLock)
        QVERIFY(other.exec("ROLLBACK"));
    QCOMPARE(rowsOf(first), firstRows);
    QCOMPARE(rowsOf(second), secondRows);
}

void DeliveryRecordTest::forgetGivesTheSpaceBack_data()
{
    QTest::addColumn<bool>("newFile"); // made by this version's store, else by an earlier one
    QTest::newRow("a new file") << true;
    QTest::newRow("a file of an earlier version") << false;
}

void DeliveryRecordTest::forgetGivesTheSpaceBack()
{
    QFETCH(bool, newFile);
    if (newFile) {
        // The program's own store makes the file here, while seedStore() makes it as an earlier
        // version did. Whether SQLite can hand free pages back depends on how the file was first
        // set up.
        DataControl store;
        QVERIFY(!store.Refresh().isError());
    } else {
        QVERIFY(TestSupport::seedStore({}));
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // A broadcast that stays, written before the large one, so that giving space back has rows to
    // preserve. They are counted at the end.
    const qint64 kept = recordBroadcast(50, now.addDays(-60), now.addDays(-59));
    const qint64 forgotten = recordBroadcast(400, now.addDays(-50), now.addDays(-49));
    QVERIFY(kept && forgotten);
    // The page count includes free pages. It drops when the file really becomes shorter, not when
    // rows are merely deleted.
    const auto pages = [] {
        TestSupport::OtherProgram other;
        QSqlQuery query(other.db());
        return query.exec("PRAGMA page_count") && query.next() ? query.value(0).toLongLong() : -1;
    };
    const qint64 before = pages();

    DeliveryRecord record;
    QVERIFY(!record.open().isError());
    ForgetChoice choice;
    choice.chosen = {forgotten};
    ForgetPlan plan;
    QVERIFY(!record.forget(choice, &plan).isError());
    QCOMPARE(plan.forgotten, QVector<qint64>{forgotten});
    const qint64 after = pages();
    if (newFile) {
        QVERIFY2(plan.bytesFreed > 0, qPrintable(QString::number(plan.bytesFreed)));
        // The freed bytes must agree with the pages that are gone, at 4096 bytes a page: ten pages
        // fewer would be 40,960 bytes.
        QCOMPARE(plan.bytesFreed, (before - after) * 4096);
    } else {
        // The pages stay free in the file, for the next broadcasts.
        QCOMPARE(plan.bytesFreed, 0);
        QCOMPARE(after, before);
    }
    QCOMPARE(rowsOf(kept), (QList<int>{1, 50, 1, 1, 1}));
}

void DeliveryRecordTest::rowsReadBackAsWritten_data()
{
    QTest::addColumn<bool>("earlierVersion"); // the row written by SQL as an earlier one wrote it
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("shownReply");

    const QString postfix = "250 2.0.0 Ok: queued as 4Hx9Kq1Zb7z3f";
    QTest::newRow("delivered") << false << "delivered" << "message" << "250" << postfix
                               << "250 queued as 4Hx9Kq1Zb7z3f";
    // A row of an earlier version holds the whole reply. It has no mark at its start, so it is
    // shown unchanged, while the same reply written now comes back in its short form.
    QTest::newRow("delivered, written earlier")
        << true << "delivered" << "message" << "250" << postfix << postfix;
    QTest::newRow("refused at RCPT") << false << "refused" << "RCPT" << "550"
                                     << "550 5.1.1 no such user" << "550 5.1.1 no such user";
    QTest::newRow("refused, written earlier") << true << "refused" << "RCPT" << "550"
                                              << "550 5.1.1 no such user"
                                              << "550 5.1.1 no such user";
    // No step is left out but a delivery's at the message.
    QTest::newRow("failed for now, no step") << false << "failed" << "" << ""
                                             << "The connection was lost"
                                             << "The connection was lost";
    // A delivery recorded at a step other than the message must keep that step. If it were left
    // out as well, reading would fill in the wrong one.
    QTest::newRow("delivered at another step") << false << "delivered" << "DATA" << "250"
                                               << "250 OK" << "250 OK";
}

void DeliveryRecordTest::rowsReadBackAsWritten()
{
    QFETCH(bool, earlierVersion);
    QFETCH(QString, outcome);
    QFETCH(QString, step);
    QFETCH(QString, code);
    QFETCH(QString, reply);
    QFETCH(QString, shownReply);

    QVERIFY(TestSupport::seedStore({"ann@example.org"}));
    // Both forms of the time keep milliseconds, so the value read back can be compared exactly,
    // with no rounding allowed for.
    const QDateTime when = QDateTime::currentDateTimeUtc().addSecs(-3600);
    qint64 broadcast = 0;
    {
        DeliveryRecord record;
        QVERIFY(!record.open().isError());
        QVERIFY(!record.startBroadcast("News", "Hello", {"ann@example.org"}).isError());
        broadcast = record.currentBroadcast();
        RecordedDelivery row;
        row.outcome = RecordedOutcomes::fromName(outcome);
        row.step = step.isEmpty() ? QString() : step;
        row.code = code.isEmpty() ? QString() : code;
        row.reply = reply;
        row.version = 1;
        QVERIFY(!record.reserve(0).isError());
        QVERIFY(!record.recordOutcome(0, row).isError());
        QVERIFY(!record.endBroadcast(false).isError());
    }
    {
        TestSupport::OtherProgram other;
        // Rows of an earlier version get their step, full reply and ISO time written over what the
        // record stored. For the others only the time is moved, so the step and the reply stay in
        // the form recordOutcome() chose.
        if (earlierVersion)
            QVERIFY(other.exec("UPDATE Delivery SET step = ?, reply = ?, time = ?",
                               {step, reply, when.toString(Qt::ISODateWithMs)}));
        else
            QVERIFY(other.exec("UPDATE Delivery SET time = ?",
                               {QString::number(when.toMSecsSinceEpoch())}));
    }
    DeliveryRecord record;
    QVERIFY(!record.open().isError());
    QVector<RecordedDelivery> rows;
    QVERIFY(!record.deliveries(broadcast, &rows).isError());
    QCOMPARE(rows.size(), 1);
    QCOMPARE(RecordedOutcomes::name(rows.first().outcome.value()), outcome);
    // A step that was left out when written has to be filled in again on reading. For the plain
    // delivery this is where "message" must come back.
    QCOMPARE(rows.first().step, step);
    QCOMPARE(rows.first().code, code);
    QCOMPARE(rows.first().reply, shownReply);
    QCOMPARE(rows.first().time, when);
    QCOMPARE(rows.first().version, 1);
    // The daily limit counts a delivery in either form of its time.
    QVector<QDateTime> times;
    QVERIFY(!record.deliveredSince(when.addSecs(-1), when.addSecs(60), &times).isError());
    // Deliveries are what counts here: the refused row and the one that failed for now lie in the
    // same span of time and must not turn up.
    QCOMPARE(times, outcome == "delivered" ? QVector<QDateTime>{when} : QVector<QDateTime>());
    // The span now starts one second after the delivery. The list still holds the earlier result
    // for a delivered row, so it comes out empty only if the call replaces its content.
    QVERIFY(!record.deliveredSince(when.addSecs(1), when.addSecs(60), &times).isError());
    QVERIFY(times.isEmpty());
}

// No test here needs a window, so the program runs without a display. The include after it brings
// in the meta-object code, which a class with Q_OBJECT defined in a source file needs.
QTEST_GUILESS_MAIN(DeliveryRecordTest)
#include "tst_deliveryrecord.moc"
