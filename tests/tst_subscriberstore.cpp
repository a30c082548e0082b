#include "mail/mainwindow.h"
#include "subscribers/subscriberstore.h"
#include "storesupport.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using TestSupport::kNullEmail;
using TestSupport::OtherProgram;
using TestSupport::readFile;
using TestSupport::writeFile;


namespace {

// Reads on from the current record; copies share the position, so this moves
// the record set it is given to its end.
QStringList walk(SubscriberRecordset records)
{
    QStringList values;
    for (; !records.isEOF(); records.MoveNext())
        values << records.Fields("email").Value();
    return values;
}

QByteArray fileOfAnotherEngine()
{
    // Laid out like a Jet 4 database page: a version stamp and the engine's
    // name up front, then binary page data.
    QByteArray bytes("\x00\x01\x00\x00Standard Jet DB\x00\x01\x00\x00\x00", 24);
    for (int i = bytes.size(); i < 4096; ++i)
        bytes.append(char((i * 37 + 11) & 0xff));
    return bytes;
}

// Shows another window over the main window and closes it again, so that
// the main window becomes active anew.
void showOverAndReturn(QWidget &over, QWidget &window)
{
    over.show();
    over.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&over));
    over.hide();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
}

} // namespace

class SubscriberStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void contract_data();
    void contract();
    void createsWhatIsMissing_data();
    void createsWhatIsMissing();
    void unusableFileIsLeftAsItWas_data();
    void unusableFileIsLeftAsItWas();
    void failedWriteChangesNothing_data();
    void failedWriteChangesNothing();
    void lockHeldBrieflyIsWaitedFor();
    void mainWindowRefreshesOnActivation();
    void mainWindowTellsAFailureOnce();

private:
    QTemporaryDir *dir = nullptr;
    QString previousDir;
};

void SubscriberStoreTest::init()
{
    // data.mdb is looked for in the working directory: one folder per test.
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
}

void SubscriberStoreTest::cleanup()
{
    QDir::setCurrent(previousDir);
    delete dir;
    dir = nullptr;
}

// Each step acts on the first control's record set unless it starts with
// "B." (the second control, the other window) or "held." (a record set taken
// from the first control by the step "hold"). Steps that look write what they
// saw into the observations; "walk" reads from the current record to the end.
void SubscriberStoreTest::contract_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("observed");
    QTest::addColumn<QStringList>("storedAfter");

    QTest::newRow("empty table")
        << QStringList{} << QStringList{"refresh", "count", "eof"}
        << QStringList{"count 0", "eof"} << QStringList{};
    QTest::newRow("refresh reads all in order of addition, on the first")
        << QStringList{"c@x", "a@x", "b@x"} << QStringList{"refresh", "count", "value", "walk"}
        << QStringList{"count 3", "value c@x", "walk c@x|a@x|b@x"}
        << QStringList{"c@x", "a@x", "b@x"};
    QTest::newRow("filter for a missing address, then add it")
        << QStringList{"a@x"}
        << QStringList{"refresh", "filter:new@x", "count", "eof", "add:new@x", "eof", "value"}
        << QStringList{"count 0", "eof", "not eof", "value new@x"}
        << QStringList{"a@x", "new@x"};
    QTest::newRow("refresh after a filter brings all back, on the first")
        << QStringList{"a@x", "b@x", "c@x"}
        << QStringList{"refresh", "filter:b@x", "count", "refresh", "count", "value"}
        << QStringList{"count 1", "count 3", "value a@x"} << QStringList{"a@x", "b@x", "c@x"};
    QTest::newRow("apostrophe looked up, added and deleted")
        << QStringList{"o'neil@x"}
        << QStringList{"refresh", "filter:o'neil@x", "count", "add:d'arcy@x", "refresh",
                       "filter:o'neil@x", "delete", "refresh", "walk"}
        << QStringList{"count 1", "walk d'arcy@x"} << QStringList{"d'arcy@x"};
    QTest::newRow("percent and underscore are plain characters")
        << QStringList{"a%b@x", "axb@x", "a_b@x", "aab@x"}
        << QStringList{"refresh", "filter:a%b@x", "count", "value", "filter:a_b@x", "count",
                       "delete", "filter:%", "count"}
        << QStringList{"count 1", "value a%b@x", "count 1", "count 0"}
        << QStringList{"a%b@x", "axb@x", "aab@x"};
    QTest::newRow("quotes, star and SQL are plain characters")
        << QStringList{"say \"hi\"@x", "*@x", "any@x"}
        << QStringList{"refresh", "filter:say \"hi\"@x", "count", "filter:*", "count",
                       "filter:x' OR '1'='1", "count", "add:x' OR '1'='1"}
        << QStringList{"count 1", "count 0", "count 0"}
        << QStringList{"say \"hi\"@x", "*@x", "any@x", "x' OR '1'='1"};
    QTest::newRow("only the whole value matches")
        << QStringList{"ann@x", " ann@x", "ann@x "}
        << QStringList{"refresh", "filter:ann", "count", "filter:ann@x", "count", "value"}
        << QStringList{"count 0", "count 1", "value ann@x"}
        << QStringList{"ann@x", " ann@x", "ann@x "};
    QTest::newRow("case of ASCII letters is ignored, other letters are not")
        << QStringList{"Bob@Example.org", QString::fromUtf8("\xc3\x89mile@x")}
        << QStringList{"refresh", "filter:bob@example.org", "count", "value",
                       "filter:BOB@EXAMPLE.ORG", "count", QString::fromUtf8("filter:\xc3\xa9mile@x"),
                       "count"}
        << QStringList{"count 1", "value Bob@Example.org", "count 1", "count 0"}
        << QStringList{"Bob@Example.org", QString::fromUtf8("\xc3\x89mile@x")};
    QTest::newRow("same address twice: filter counts 2, delete removes the first")
        << QStringList{"d@x", "e@x", "d@x"}
        << QStringList{"refresh", "filter:d@x", "count", "delete", "refresh", "walk"}
        << QStringList{"count 2", "walk e@x|d@x"} << QStringList{"e@x", "d@x"};
    QTest::newRow("delete with no current record deletes nothing")
        << QStringList{"a@x"}
        << QStringList{"refresh", "filter:zz@x", "delete", "refresh", "count"}
        << QStringList{"count 1"} << QStringList{"a@x"};
    QTest::newRow("move next from the last record ends the walk and stays ended")
        << QStringList{"a@x", "b@x"}
        << QStringList{"refresh", "next", "value", "eof", "next", "eof", "value", "next", "eof"}
        << QStringList{"value b@x", "not eof", "eof", "value ", "eof"}
        << QStringList{"a@x", "b@x"};
    QTest::newRow("a record without a value reads as empty text")
        << QStringList{"a@x", kNullEmail}
        << QStringList{"refresh", "count", "next", "value", "filter:", "count"}
        << QStringList{"count 2", "value ", "count 0"} << QStringList{"a@x", kNullEmail};
    QTest::newRow("a write through one control shows in the other after its refresh")
        << QStringList{"a@x"}
        << QStringList{"refresh", "B.refresh", "B.add:b@x", "count", "walk", "refresh", "walk",
                       "B.filter:a@x", "B.delete", "first", "walk", "refresh", "walk"}
        << QStringList{"count 1", "walk a@x", "walk a@x|b@x", "walk a@x|b@x", "walk b@x"}
        << QStringList{"b@x"};
    QTest::newRow("a record set taken before a refresh keeps its content and position")
        << QStringList{"a@x", "b@x", "c@x"}
        << QStringList{"refresh", "next", "hold", "B.refresh", "B.filter:c@x", "B.delete",
                       "B.add:d@x", "refresh", "held.count", "held.walk", "walk"}
        << QStringList{"held.count 3", "held.walk b@x|c@x", "walk a@x|b@x|d@x"}
        << QStringList{"a@x", "b@x", "d@x"};
    QTest::newRow("deleting a record that the other control deleted already")
        << QStringList{"a@x", "b@x"}
        << QStringList{"refresh", "B.refresh", "B.filter:a@x", "B.delete", "delete", "refresh",
                       "walk", "filter:a@x", "count"}
        << QStringList{"walk b@x", "count 0"} << QStringList{"b@x"};
}

void SubscriberStoreTest::contract()
{
    QFETCH(QStringList, stored);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, observed);
    QFETCH(QStringList, storedAfter);

    QVERIFY(TestSupport::seedStore(stored));
    DataControl first;
    DataControl second;
    SubscriberRecordset held;
    QStringList observations;
    for (const QString &step : steps) {
        QString command = step.section(QLatin1Char(':'), 0, 0);
        const QString argument = step.section(QLatin1Char(':'), 1);
        DataControl *control = &first;
        QString prefix;
        if (command.startsWith(QLatin1String("B."))) {
            control = &second;
            command.remove(0, 2);
        } else if (command.startsWith(QLatin1String("held."))) {
            prefix = QStringLiteral("held.");
            command.remove(0, 5);
        }
        SubscriberRecordset records = prefix.isEmpty() ? control->Recordset() : held;
        StoreError error;
        if (command == "refresh") {
            error = control->Refresh();
        } else if (command == "hold") {
            held = control->Recordset();
        } else if (command == "filter") {
            error = records.Filter(argument);
        } else if (command == "add") {
            records.AddNew();
            records.Fields("email").setValue(argument);
            error = records.Update();
        } else if (command == "delete") {
            error = records.Delete(1);
        } else if (command == "first") {
            records.MoveFirst();
        } else if (command == "next") {
            records.MoveNext();
        } else if (command == "count") {
            observations << prefix + "count " + QString::number(records.RecordCount());
        } else if (command == "eof") {
            observations << prefix + (records.isEOF() ? "eof" : "not eof");
        } else if (command == "value") {
            observations << prefix + "value " + records.Fields("email").Value();
        } else if (command == "walk") {
            observations << prefix + "walk " + walk(records).join('|');
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
        QVERIFY2(!error.isError(), qPrintable(step + ": " + error.message()));
    }
    QCOMPARE(observations, observed);
    QCOMPARE(OtherProgram().emails(), storedAfter);
}

void SubscriberStoreTest::createsWhatIsMissing_data()
{
    QTest::addColumn<QString>("start");
    QTest::newRow("no file") << "none";
    QTest::newRow("an empty file") << "empty";
    QTest::newRow("a database without the table") << "other table";
}

void SubscriberStoreTest::createsWhatIsMissing()
{
    QFETCH(QString, start);
    if (start == "empty")
        QVERIFY(writeFile("data.mdb", {}));
    if (start == "other table")
        QVERIFY(OtherProgram().exec("CREATE TABLE Keep (x TEXT)"));

    {
        DataControl control;
        const QByteArray before = readFile("data.mdb");
        const StoreError error = control.Refresh();
        QVERIFY2(!error.isError(), qPrintable(error.message()));
        QCOMPARE(control.Recordset().RecordCount(), 0);
        // A file that exists is left as it is until the first address is added.
        if (start != "none")
            QCOMPARE(readFile("data.mdb"), before);
        SubscriberRecordset records = control.Recordset();
        QVERIFY(!records.Filter("kept@x").isError());
        QCOMPARE(records.RecordCount(), 0);
        records.AddNew();
        records.Fields("email").setValue("kept@x");
        QVERIFY(!records.Update().isError());
    }
    // The record is in the file once Update has returned, with no connection left open.
    OtherProgram other;
    QCOMPARE(other.emails(), QStringList{"kept@x"});
    if (start == "other table")
        QVERIFY(other.exec("SELECT x FROM Keep"));
}

void SubscriberStoreTest::unusableFileIsLeftAsItWas_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("kind");

    QTest::newRow("garbage") << "garbage" << int(StoreError::NotADatabase);
    QTest::newRow("made by another engine") << "other engine" << int(StoreError::NotADatabase);
    QTest::newRow("damaged SQLite file") << "damaged" << int(StoreError::NotADatabase);
    QTest::newRow("a folder where the file goes") << "folder" << int(StoreError::NotADatabase);
    QTest::newRow("folder where nothing can be made") << "cannot create"
                                                      << int(StoreError::CannotCreate);
    QTest::newRow("locked by another writer") << "locked" << int(StoreError::Locked);
}

void SubscriberStoreTest::unusableFileIsLeftAsItWas()
{
    QFETCH(QString, file);
    QFETCH(int, kind);

    QString watched = "data.mdb";
    OtherProgram *locker = nullptr;
    if (file == "garbage") {
        QByteArray bytes;
        for (int i = 0; i < 5000; ++i)
            bytes.append(char((i * 7919) >> 3));
        QVERIFY(writeFile("data.mdb", bytes));
    } else if (file == "other engine") {
        QVERIFY(writeFile("data.mdb", fileOfAnotherEngine()));
    } else if (file == "damaged") {
        QStringList many;
        for (int i = 0; i < 500; ++i)
            many << QStringLiteral("user%1@example.org").arg(i);
        QVERIFY(TestSupport::seedStore(many));
        QByteArray bytes = readFile("data.mdb");
        QVERIFY(bytes.size() > 8192);
        bytes.replace(4096, 4096, QByteArray(4096, '\xa5')); // the table's pages, not the header
        QVERIFY(writeFile("data.mdb", bytes));
    } else if (file == "folder") {
        QVERIFY(QDir().mkdir("data.mdb"));
        QVERIFY(writeFile("data.mdb/inside", "keep"));
        watched = "data.mdb/inside";
    } else if (file == "cannot create") {
        // Root may write anywhere: the folder is made unusable by its shape,
        // data.mdb pointing through a plain file.
        QVERIFY(writeFile("plain", "keep"));
        QVERIFY(QFile::link(dir->filePath("plain/data.mdb"), "data.mdb"));
        watched = "plain";
    } else if (file == "locked") {
        QVERIFY(TestSupport::seedStore({"a@x"}));
        locker = new OtherProgram;
        QVERIFY(locker->exec("BEGIN EXCLUSIVE"));
        QVERIFY(locker->exec("INSERT INTO Notify (email) VALUES ('pending@x')"));
    }
    const QByteArray before = readFile(watched);

    DataControl control;
    for (int attempt = 0; attempt < 2; ++attempt) { // each refresh tries again
        const StoreError error = control.Refresh();
        QCOMPARE(int(error.kind()), kind);
        QVERIFY(error.message().contains("data.mdb"));
        QCOMPARE(control.Recordset().RecordCount(), 0);
        QCOMPARE(readFile(watched), before);
    }

    if (locker) {
        QVERIFY(locker->exec("ROLLBACK"));
        delete locker;
        QVERIFY(!control.Refresh().isError());
        QCOMPARE(walk(control.Recordset()), QStringList{"a@x"});
    }
}

void SubscriberStoreTest::failedWriteChangesNothing_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("kind");

    QTest::newRow("add, read-only folder") << "read-only folder" << "add"
                                           << int(StoreError::CannotWrite);
    QTest::newRow("delete, read-only folder") << "read-only folder" << "delete"
                                              << int(StoreError::CannotWrite);
    QTest::newRow("add, locked by another writer") << "locked" << "add" << int(StoreError::Locked);
    QTest::newRow("delete, locked by another writer") << "locked" << "delete"
                                                      << int(StoreError::Locked);
}

void SubscriberStoreTest::failedWriteChangesNothing()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, operation);
    QFETCH(int, kind);

    QVERIFY(TestSupport::seedStore({"a@x", "b@x"}));
    DataControl control;
    QVERIFY(!control.Refresh().isError());
    const QByteArray before = readFile("data.mdb");

    OtherProgram *locker = nullptr;
    if (obstacle == "locked") {
        locker = new OtherProgram;
        QVERIFY(locker->exec("BEGIN IMMEDIATE"));
    } else {
        // A folder that takes no new file: the journal a write needs cannot
        // be made (a folder already stands in its place).
        QVERIFY(QDir().mkdir("data.mdb-journal"));
    }

    SubscriberRecordset records = control.Recordset();
    StoreError error;
    if (operation == "add") {
        records.AddNew();
        records.Fields("email").setValue("c@x");
        error = records.Update();
    } else {
        error = records.Delete(1);
    }
    QCOMPARE(int(error.kind()), kind);
    QVERIFY(error.message().contains("data.mdb"));
    QVERIFY(error.message().contains("Nothing was changed."));
    QCOMPARE(readFile("data.mdb"), before);

    if (locker) {
        QVERIFY(locker->exec("ROLLBACK"));
        delete locker;
    } else {
        QVERIFY(QDir().rmdir("data.mdb-journal"));
    }
    QVERIFY(!control.Refresh().isError());
    QCOMPARE(walk(control.Recordset()), (QStringList{"a@x", "b@x"}));
}

void SubscriberStoreTest::lockHeldBrieflyIsWaitedFor()
{
    QVERIFY(TestSupport::seedStore({"a@x"}));
    DataControl control;
    QVERIFY(!control.Refresh().isError());

    // Another program writes for a moment; the add waits for it instead of failing.
    bool locked = false;
    QSemaphore lockTaken;
    const QString path = dir->filePath("data.mdb");
    std::thread other([&] {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "other-thread");
            db.setDatabaseName(path);
            locked = db.open() && QSqlQuery(db).exec("BEGIN IMMEDIATE");
            lockTaken.release();
            QThread::msleep(300);
            QSqlQuery(db).exec("INSERT INTO Notify (email) VALUES ('other@x')");
            QSqlQuery(db).exec("COMMIT");
        }
        QSqlDatabase::removeDatabase("other-thread");
    });
    lockTaken.acquire();
    SubscriberRecordset records = control.Recordset();
    records.AddNew();
    records.Fields("email").setValue("b@x");
    const StoreError error = records.Update();
    other.join();

    QVERIFY(locked);
    QVERIFY2(!error.isError(), qPrintable(error.message()));
    QCOMPARE(OtherProgram().emails(), (QStringList{"a@x", "other@x", "b@x"}));
}

void SubscriberStoreTest::mainWindowRefreshesOnActivation()
{
    QVERIFY(TestSupport::seedStore({"a@x"}));
    Main window;
    window.setEndsProgramOnClose(false);
    QCOMPARE(window.User->objectName(), QString("User"));
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTRY_COMPARE(window.User->Recordset().RecordCount(), 1);

    // A window shown over the main window adds through its own control.
    QWidget over;
    over.show();
    over.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&over));
    DataControl overControl;
    QVERIFY(!overControl.Refresh().isError());
    SubscriberRecordset records = overControl.Recordset();
    records.AddNew();
    records.Fields("email").setValue("b@x");
    QVERIFY(!records.Update().isError());
    QCOMPARE(window.User->Recordset().RecordCount(), 1);

    over.close();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTRY_COMPARE(window.User->Recordset().RecordCount(), 2);
    QCOMPARE(walk(window.User->Recordset()), (QStringList{"a@x", "b@x"}));
}

void SubscriberStoreTest::mainWindowTellsAFailureOnce()
{
    QVERIFY(writeFile("data.mdb", fileOfAnotherEngine()));
    ScriptedMessageBoxes boxes;
    Main window;
    window.setEndsProgramOnClose(false);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTRY_COMPARE(boxes.shown.size(), 1);
    QVERIFY(boxes.shown[0].contains("data.mdb"));

    // Activations that fail the same way stay quiet; once the file is good
    // again the next one reads it.
    QWidget over;
    for (int i = 0; i < 2; ++i) {
        showOverAndReturn(over, window);
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(readFile("data.mdb"), fileOfAnotherEngine());

    QVERIFY(QFile::remove("data.mdb"));
    QVERIFY(TestSupport::seedStore({"a@x"}));
    showOverAndReturn(over, window);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE(window.User->Recordset().RecordCount(), 1);
    QCOMPARE(boxes.shown.size(), 1);
}

QTEST_MAIN(SubscriberStoreTest)
#include "tst_subscriberstore.moc"
