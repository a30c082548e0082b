/*
 * Checks how addresses are found in text and files, matched against a list, picked from delivery
 * results and removed from data.mdb, both through a recordset and as a job that can be cancelled.
 * The two removal tests share a pattern: seed five records, let a second connection interfere,
 * remove, then read back the records and the do-not-mail list. Both must have changed together or
 * not at all. The other tests work on plain values or one small file. Tests run in a temporary
 * current directory, so relative file names belong to one data row.
 */
#include "store/deliveryrecord.h"
#include "store/addressremoval.h"
#include "store/bulkjob.h"
#include "store/bulkwrites.h"
#include "store/subscriberstore.h"
#include "storesupport.h"
#include "testsupport.h"

#include <QDir>
#include <QSqlQuery>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::OtherProgram;
using TestSupport::writeFile;

class AddressRemovalTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void findAddresses_data();
    void findAddresses();
    void readFile_data();
    void readFile();
    void previewCountsRecordsAndNamesTheOthers();
    void removeAllIsAllOrNothing_data();
    void removeAllIsAllOrNothing();
    void bulkRemovalAsTheStoreOrNothing_data();
    void bulkRemovalAsTheStoreOrNothing();
    void refusedAtRecipient();

private:
    // Made by init() and deleted by cleanup() for each data row, so no data.mdb or requests.csv is
    // left over from the row before.
    QTemporaryDir *dir = nullptr;
    QString previousDir;
};

void AddressRemovalTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
}

void AddressRemovalTest::cleanup()
{
    // Leaves the directory before deleting it, as some platforms will not remove the current
    // directory of a running process.
    QDir::setCurrent(previousDir);
    delete dir;
    dir = nullptr;
}

void AddressRemovalTest::findAddresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("found");

    QTest::newRow("one a line") << "ann@x.org\nbob@x.org\n" << QStringList{"ann@x.org", "bob@x.org"};
    QTest::newRow("a request's headers")
        << "From: Ann Smith <Ann@X.org>\r\nTo: news@me.example\r\nSubject: unsubscribe\r\n"
        << QStringList{"Ann@X.org", "news@me.example"};
    QTest::newRow("inside other words and punctuation")
        << "(bob@x.org), mailto:carl@x.org?subject=unsubscribe;\"dan@x.org\". Thanks...eve@x.org"
        << QStringList{"bob@x.org", "carl@x.org", "dan@x.org", "eve@x.org"};
    // The equals sign and the ampersand end the address on either side.
    QTest::newRow("in a link's query") << "https://me.example/u?email=fay@x.org&id=7"
                                       << QStringList{"fay@x.org"};
    QTest::newRow("letter case apart, the first spelling kept")
        << "Gus@X.org, gus@x.org; GUS@X.ORG hal@x.org" << QStringList{"Gus@X.org", "hal@x.org"};
    QTest::newRow("plus, percent and letters beyond ASCII")
        << QString::fromUtf8("a+b%c@x.org zoë@bücher.example")
        << QStringList{"a+b%c@x.org", QString::fromUtf8("zoë@bücher.example")};
    // Each at sign here lacks something directly before or after it: "@ 5" and "me@ home" have a
    // space, "@handle" has no name in front.
    QTest::newRow("nothing that is an address")
        << "see you @ 5, or write to me@ home; @handle" << QStringList{};
}

void AddressRemovalTest::findAddresses()
{
    QFETCH(QString, text);
    QFETCH(QStringList, found);
    // Compares order and spelling too, not just which addresses were found.
    QCOMPARE(AddressRemoval::findAddresses(text), found);
}

void AddressRemovalTest::readFile_data()
{
    QTest::addColumn<QByteArray>("bytes"); // empty: no file
    QTest::addColumn<QStringList>("found");
    QTest::addColumn<bool>("refused");

    // The encoder puts a byte order mark in front of its first output, so the file begins with one
    // as UTF-16 exports commonly do.
    QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    QTest::newRow("a spreadsheet's export in UTF-16, addresses in two columns")
        << QByteArray(utf16(QString::fromUtf8("Name;Email;Referred by\r\nZoë;zoë@x.org;ann@x.org\r\n"
                                              "Bob;BOB@x.org;\r\n")))
        << QStringList{QString::fromUtf8("zoë@x.org"), "ann@x.org", "BOB@x.org"} << false;
    // The byte F6 is ö in Windows-1252 and cannot occur in UTF-8, so reading the file as UTF-8
    // would lose the letter.
    QTest::newRow("Windows-1252 text") << QByteArray("j\xF6rg@x.org\r\n")
                                       << QStringList{QString::fromUtf8("jörg@x.org")} << false;
    QTest::newRow("not a text file") << QByteArrayLiteral("\x89PNG\r\n\x1a\n\0\0\0\rIHDR a@b.c")
                                     << QStringList{} << true;
    QTest::newRow("no such file") << QByteArray() << QStringList{} << true;
}

void AddressRemovalTest::readFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, found);
    QFETCH(bool, refused);

    if (!bytes.isEmpty())
        QVERIFY(writeFile("requests.csv", bytes));
    const AddressRemoval::FileAddresses file = AddressRemoval::readFile("requests.csv");
    // An error text is present exactly when the file is refused, and the address list is then
    // empty.
    QCOMPARE(!file.error.isEmpty(), refused);
    QCOMPARE(file.addresses, found);
}

void AddressRemovalTest::previewCountsRecordsAndNamesTheOthers()
{
    const AddressRemoval::Preview preview = AddressRemoval::preview(
        {"ANN@x.org", "zed@x.org", "bob@x.org", "Ann@X.ORG"},
        {"ann@x.org", "keep@x.org", "Ann@x.org", "bob@x.org"});
    QCOMPARE(preview.onList, (QStringList{"ANN@x.org", "bob@x.org"}));
    QCOMPARE(preview.records, qsizetype(3));
    QCOMPARE(preview.notOnList, QStringList{"zed@x.org"});
    QVERIFY(preview.otherLetterCase); // ANN@x.org took ann@x.org and Ann@x.org
    // Spelled as the records are, duplicates included: the capitals played no part.
    const AddressRemoval::Preview same = AddressRemoval::preview(
        {"bob@x.org", "zed@x.org"}, {"bob@x.org", "keep@x.org", "bob@x.org"});
    QCOMPARE(same.records, qsizetype(2));
    QVERIFY(!same.otherLetterCase);
    QVERIFY(AddressRemoval::preview({"Bob@x.org"}, {"bob@x.org", "Bob@x.org"}).otherLetterCase);
}

void AddressRemovalTest::removeAllIsAllOrNothing_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<int>("kind"); // StoreError::Kind
    QTest::addColumn<int>("removed");
    QTest::addColumn<QStringList>("storedAfter");
    QTest::addColumn<QStringList>("doNotMailAfter");

    const QStringList before{"ann@x.org", "Bob@X.org", "keep@x.org", "bob@x.org", "carl@x.org"};
    const QStringList removedOnes{"ANN@x.org", "bob@x.org", "carl@x.org"};
    QTest::newRow("every match, letter case aside, duplicates included")
        << "" << int(StoreError::NoError) << 4 << QStringList{"keep@x.org"} << removedOnes;
    QTest::newRow("added again and removed again: listed once")
        << "again" << int(StoreError::NoError) << 1 << QStringList{"keep@x.org"} << removedOnes;
    QTest::newRow("refused half-way") << "refused" << int(StoreError::Failed) << 0 << before
                                      << QStringList{};
    QTest::newRow("locked by another writer") << "locked" << int(StoreError::Locked) << 0 << before
                                              << QStringList{};
}

void AddressRemovalTest::removeAllIsAllOrNothing()
{
    QFETCH(QString, meanwhile);
    QFETCH(int, kind);
    QFETCH(int, removed);
    QFETCH(QStringList, storedAfter);
    QFETCH(QStringList, doNotMailAfter);

    QVERIFY(TestSupport::seedStore(
        {"ann@x.org", "Bob@X.org", "keep@x.org", "bob@x.org", "carl@x.org"}));
    const QStringList toRemove{"ANN@x.org", "bob@x.org", "carl@x.org", "nobody@x.org"};
    DataControl control;
    // Read before the other connection interferes, as the exclusive lock would stand in the way of
    // reading later.
    QVERIFY(!control.Refresh().isError());
    // Starts at a value no removal can give, which shows that removeAll() sets the count on
    // failure as well, to 0.
    qsizetype count = -1;
    OtherProgram other;
    if (meanwhile == "again") {
        QVERIFY(!control.Recordset().removeAll(toRemove, &count).isError());
        QVERIFY(other.exec("INSERT INTO Notify (email) VALUES ('Carl@x.org')"));
        // Lets the control see the record that the other connection has just added.
        QVERIFY(!control.Refresh().isError());
    } else if (meanwhile == "refused") {
        // The third address's record refuses to go, after two went.
        QVERIFY(other.exec("CREATE TRIGGER refuse BEFORE DELETE ON Notify WHEN OLD.email = "
                           "'carl@x.org' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    } else if (meanwhile == "locked") {
        // Holds the database until the ROLLBACK below, so the removal cannot write.
        QVERIFY(other.exec("BEGIN EXCLUSIVE"));
    }

    SubscriberRecordset records = control.Recordset();
    const StoreError error = records.removeAll(toRemove, &count);
    QVERIFY2(int(error.kind()) == kind, qPrintable(error.message()));
    QCOMPARE(count, qsizetype(removed));
    if (error.isError()) {
        QVERIFY(error.message().contains("could not remove the addresses from data.mdb"));
        QVERIFY(error.message().endsWith("Nothing was changed."));
    }
    // Walks the recordset used for the removal without a refresh: what it holds in memory has to
    // agree with the file after success and failure alike.
    QCOMPARE(TestSupport::walk(records), storedAfter);
    if (meanwhile == "locked")
        QVERIFY(other.exec("ROLLBACK"));
    // Asked of the other connection, so this is the state of the file.
    QCOMPARE(other.emails(), storedAfter);
    QVERIFY(!control.Refresh().isError());
    QStringList doNotMail;
    QVERIFY(!control.Recordset().readDoNotMail(&doNotMail).isError());
    QCOMPARE(doNotMail, doNotMailAfter);
}

void AddressRemovalTest::bulkRemovalAsTheStoreOrNothing_data()
{
    QTest::addColumn<bool>("withoutRowId"); // a table WITHOUT ROWID, searched address by address
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<int>("cancelAt"); // the job's step; 0: never
    QTest::addColumn<int>("kind");     // StoreError::Kind
    QTest::addColumn<int>("removed");
    QTest::addColumn<QStringList>("storedAfter");
    QTest::addColumn<QStringList>("doNotMailAfter");

    const QStringList before{"ann@x.org", "Bob@X.org", "keep@x.org", "bob@x.org", "carl@x.org"};
    const QStringList removedOnes{"ANN@x.org", "bob@x.org", "carl@x.org"};
    const int ok = int(StoreError::NoError);
    QTest::newRow("every match, letter case aside, duplicates included")
        << false << "" << 0 << ok << 4 << QStringList{"keep@x.org"} << removedOnes;
    QTest::newRow("a table without row identity")
        << true << "" << 0 << ok << 4 << QStringList{"keep@x.org"} << removedOnes;
    // Steps: finding (1, then a record each: 2 to 6), removing (7, then an
    // address each: 8 to 11).
    QTest::newRow("cancelled while finding the records")
        << false << "" << 3 << ok << 0 << before << QStringList{};
    QTest::newRow("cancelled after some went") << false << "" << 10 << ok << 0 << before
                                               << QStringList{};
    // Even at the last step the records already deleted have to come back.
    QTest::newRow("cancelled at the last address") << false << "" << 11 << ok << 0 << before
                                                   << QStringList{};
    QTest::newRow("without row identity, cancelled after some went")
        << true << "" << 4 << ok << 0 << before << QStringList{};
    QTest::newRow("refused half-way") << false << "refused" << 0 << int(StoreError::Failed) << 0
                                      << before << QStringList{};
    QTest::newRow("locked by another writer") << false << "locked" << 0 << int(StoreError::Locked)
                                              << 0 << before << QStringList{};
}

void AddressRemovalTest::bulkRemovalAsTheStoreOrNothing()
{
    QFETCH(bool, withoutRowId);
    QFETCH(QString, meanwhile);
    QFETCH(int, cancelAt);
    QFETCH(int, kind);
    QFETCH(int, removed);
    QFETCH(QStringList, storedAfter);
    QFETCH(QStringList, doNotMailAfter);

    const QStringList seeded{"ann@x.org", "Bob@X.org", "keep@x.org", "bob@x.org", "carl@x.org"};
    if (withoutRowId) {
        OtherProgram maker;
        QVERIFY(maker.exec("CREATE TABLE Notify (email TEXT PRIMARY KEY) WITHOUT ROWID"));
        for (const QString &email : seeded)
            QVERIFY(maker.exec("INSERT INTO Notify (email) VALUES (?)", {email}));
    } else {
        QVERIFY(TestSupport::seedStore(seeded));
    }
    {
        DataControl control;
        QVERIFY(!control.Refresh().isError());
        // One address that will be removed and one that stays each get a field, so the last check
        // can tell them apart.
        QVERIFY(!control.Recordset().setField("ann@x.org", "Name", "Ann").isError());
        QVERIFY(!control.Recordset().setField("keep@x.org", "Name", "Keep").isError());
    }
    // Taken before the other connection locks the file, to compare with when nothing may change.
    const QStringList fieldsBefore = TestSupport::fieldRows();
    OtherProgram other;
    if (meanwhile == "refused") {
        QVERIFY(other.exec("CREATE TRIGGER refuse BEFORE DELETE ON Notify WHEN OLD.email = "
                           "'carl@x.org' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    } else if (meanwhile == "locked") {
        QVERIFY(other.exec("BEGIN EXCLUSIVE"));
    }

    BulkJob job;
    int steps = 0;
    // Cancels from within the job at a chosen step. The count starts at 1 with the first step, so
    // a cancelAt of 0 never matches.
    BulkJob::setBeforeStep([&] {
        if (++steps == cancelAt)
            job.cancel();
    });
    qsizetype count = -1;
    const StoreError error = BulkWrites::removeAddresses(
        QDir::current().absoluteFilePath("data.mdb"),
        {"ANN@x.org", "bob@x.org", "carl@x.org", "nobody@x.org"}, &job, &count);
    // The hook is static and refers to this function's job and steps, so it has to be taken away
    // before they go out of scope.
    BulkJob::setBeforeStep({});
    QVERIFY2(int(error.kind()) == kind, qPrintable(error.message()));
    QCOMPARE(count, qsizetype(removed));
    // The job tells a cancelled run from a finished one, since both return without an error.
    QCOMPARE(job.wasStopped(), cancelAt != 0);
    if (error.isError()) {
        QVERIFY(error.message().contains("could not remove the addresses from data.mdb"));
        QVERIFY(error.message().endsWith("Nothing was changed."));
    }
    if (meanwhile == "locked")
        QVERIFY(other.exec("ROLLBACK"));
    // Read without a row identity, which a table WITHOUT ROWID lacks.
    QSqlQuery read(other.db());
    QVERIFY(read.exec("SELECT email FROM Notify"));
    QStringList stored;
    while (read.next())
        stored.append(read.value(0).toString());
    // Both lists are sorted because the order differs by table: one WITHOUT ROWID gives its
    // records in key order, not as they were inserted.
    stored.sort();
    storedAfter.sort();
    QCOMPARE(stored, storedAfter);
    DataControl control;
    QVERIFY(!control.Refresh().isError());
    QStringList doNotMail;
    QVERIFY(!control.Recordset().readDoNotMail(&doNotMail).isError());
    QCOMPARE(doNotMail, doNotMailAfter);
    // The removed address's fields went with it; the others' stayed.
    QCOMPARE(TestSupport::fieldRows(),
             removed ? QStringList{"keep@x.org|Name|Keep"} : fieldsBefore);
}

void AddressRemovalTest::refusedAtRecipient()
{
    // Builds a delivery from the four parts that differ between the rows below; the other members
    // keep their defaults.
    const auto row = [](const char *address, RecordedOutcome outcome, const char *step,
                        const char *code) {
        RecordedDelivery delivery;
        delivery.address = QLatin1String(address);
        delivery.outcome = outcome;
        delivery.step = QLatin1String(step);
        delivery.code = QLatin1String(code);
        return delivery;
    };
    const QVector<RecordedDelivery> deliveries{
        row("gone@x.org", RecordedOutcome::Refused, "RCPT", "550"),
        row("full@x.org", RecordedOutcome::FailedForNow, "RCPT", "452"),
        row("sent@x.org", RecordedOutcome::Delivered, "message", "250"),
        row("sender@x.org", RecordedOutcome::Refused, "MAIL", "553"),
        row("spam@x.org", RecordedOutcome::Refused, "message", "554"),
        row("Gone@X.org", RecordedOutcome::Refused, "RCPT", "550"),
        row("nouser@x.org", RecordedOutcome::Refused, "RCPT", "551"),
        row("never@x.org", RecordedOutcome::Skipped, "", ""),
    };
    QCOMPARE(AddressRemoval::refusedAtRecipient(deliveries),
             (QStringList{"gone@x.org", "nouser@x.org"}));
}

// A QCoreApplication is enough here, as no test opens a window, so these can run without a
// display.
QTEST_GUILESS_MAIN(AddressRemovalTest)
#include "tst_addressremoval.moc"
