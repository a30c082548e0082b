/*
 * Checks, with Qt Test, how the subscriber store reads and writes data.mdb, from plain steps on a
 * record set to locks, damaged or replaced files, odd table layouts, extra fields and imports. A
 * slot ending in _data supplies rows, and its partner fetches one row at a time and runs the same
 * code on it. A typical run puts a file in place, calls Refresh() on a DataControl, works through
 * its Recordset(), then compares the outcome with what a separate OtherProgram connection reads
 * from the file. Where a failure is expected, the error kind and message are checked, and mostly
 * also that the stored data is the same as before. The tests rely on the working directory being a
 * fresh temporary folder, which init() arranges and cleanup() undoes.
 */
#include "store/subscriberstore.h"
#include "storesupport.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using TestSupport::fieldRows;
using TestSupport::fileOfAnotherEngine;
using TestSupport::kNullEmail;
using TestSupport::OtherProgram;
using TestSupport::readFile;
using TestSupport::walk;
using TestSupport::writeFile;

class SubscriberStoreTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds these two slots by name and runs them around each test, and for a test with
    // data around each of its rows, so no row sees a file left by the one before.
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
    void lockHeldBrieflyIsWaitedFor_data();
    void lockHeldBrieflyIsWaitedFor();
    void sameAddressAddedAtOnceIsStoredOnce();
    void replacedFileIsReadAnew_data();
    void replacedFileIsReadAnew();
    void tableWithColumnsNamedLikeTheRowIdentity_data();
    void tableWithColumnsNamedLikeTheRowIdentity();
    void fields_data();
    void fields();
    void importWritesFields_data();
    void importWritesFields();
    void failedImportLeavesFieldsAsTheyWere_data();
    void failedImportLeavesFieldsAsTheyWere();

private:
    // Owned here. It is made in init() and deleted in cleanup(), so the pointer is valid only
    // while a row runs.
    QTemporaryDir *dir = nullptr;
    QString previousDir;
};

void SubscriberStoreTest::init()
{
    // data.mdb is looked for in the working directory: one folder per test.
    dir = new QTemporaryDir;
    // Must be read before the change of directory, or cleanup() would have nowhere to go back to.
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
}

void SubscriberStoreTest::cleanup()
{
    // The folder is left before it is deleted. Some platforms refuse to remove a working
    // directory, and the next init() would otherwise record a path that no longer exists.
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
    // Addresses are given in the order they are added, and kNullEmail stands for a record whose
    // email is NULL.
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("observed");
    QTest::addColumn<QStringList>("storedAfter");

    QTest::newRow("empty table")
        << QStringList{} << QStringList{"refresh", "count", "eof"}
        << QStringList{"count 0", "eof"} << QStringList{};
    // The addresses are out of alphabetical order on purpose: a store that sorted them would give
    // a@x first instead of c@x.
    QTest::newRow("refresh reads all in order of addition, on the first")
        << QStringList{"c@x", "a@x", "b@x"} << QStringList{"refresh", "count", "value", "walk"}
        << QStringList{"count 3", "value c@x", "walk c@x|a@x|b@x"}
        << QStringList{"c@x", "a@x", "b@x"};
    // The added record joins the filtered set and becomes its current one, so the set goes from
    // end of data to new@x without another refresh. The file keeps a@x, which the filter had only
    // hidden.
    QTest::newRow("filter for a missing address, then add it")
        << QStringList{"a@x"}
        << QStringList{"refresh", "filter:new@x", "count", "eof", "add:new@x", "eof", "value"}
        << QStringList{"count 0", "eof", "not eof", "value new@x"}
        << QStringList{"a@x", "new@x"};
    QTest::newRow("refresh after a filter brings all back, on the first")
        << QStringList{"a@x", "b@x", "c@x"}
        << QStringList{"refresh", "filter:b@x", "count", "refresh", "count", "value"}
        << QStringList{"count 1", "count 3", "value a@x"} << QStringList{"a@x", "b@x", "c@x"};
    // The add happens while the filter for o'neil@x is in force. After the refresh the set holds
    // both records, the second filter makes o'neil@x current, and the delete leaves d'arcy@x alone
    // in the file.
    QTest::newRow("apostrophe looked up, added and deleted")
        << QStringList{"o'neil@x"}
        << QStringList{"refresh", "filter:o'neil@x", "count", "add:d'arcy@x", "refresh",
                       "filter:o'neil@x", "delete", "refresh", "walk"}
        << QStringList{"count 1", "walk d'arcy@x"} << QStringList{"d'arcy@x"};
    // Taken as LIKE patterns, a%b@x and a_b@x would each match all four addresses and a lone %
    // would match everything. The counts 1, 1 and 0 hold only for a plain comparison, and the
    // delete then removes a_b@x and nothing else.
    QTest::newRow("percent and underscore are plain characters")
        << QStringList{"a%b@x", "axb@x", "a_b@x", "aab@x"}
        << QStringList{"refresh", "filter:a%b@x", "count", "value", "filter:a_b@x", "count",
                       "delete", "filter:%", "count"}
        << QStringList{"count 1", "value a%b@x", "count 1", "count 0"}
        << QStringList{"a%b@x", "axb@x", "aab@x"};
    // Pasted into the SQL text, the last filter would be true for all three rows and count 3. It
    // has to count 0, and the same text must then be stored as an ordinary address.
    QTest::newRow("quotes, star and SQL are plain characters")
        << QStringList{"say \"hi\"@x", "*@x", "any@x"}
        << QStringList{"refresh", "filter:say \"hi\"@x", "count", "filter:*", "count",
                       "filter:x' OR '1'='1", "count", "add:x' OR '1'='1"}
        << QStringList{"count 1", "count 0", "count 0"}
        << QStringList{"say \"hi\"@x", "*@x", "any@x", "x' OR '1'='1"};
    // Spaces at either end are part of the value: three stored addresses differ only by them, and
    // ann@x finds one.
    QTest::newRow("only the whole value matches")
        << QStringList{"ann@x", " ann@x", "ann@x "}
        << QStringList{"refresh", "filter:ann", "count", "filter:ann@x", "count", "value"}
        << QStringList{"count 0", "count 1", "value ann@x"}
        << QStringList{"ann@x", " ann@x", "ann@x "};
    // The last filter differs from the stored address only in its first letter, the small form of
    // an accented capital. Only A to Z are folded, so it counts 0, and a look-up that folded all
    // of Unicode would fail here.
    QTest::newRow("case of ASCII letters is ignored, other letters are not")
        << QStringList{"Bob@Example.org", QString::fromUtf8("\xc3\x89mile@x")}
        << QStringList{"refresh", "filter:bob@example.org", "count", "value",
                       "filter:BOB@EXAMPLE.ORG", "count", QString::fromUtf8("filter:\xc3\xa9mile@x"),
                       "count"}
        << QStringList{"count 1", "value Bob@Example.org", "count 1", "count 0"}
        << QStringList{"Bob@Example.org", QString::fromUtf8("\xc3\x89mile@x")};
    // The filter holds the first and third records and stands on the first. Deleting that one
    // leaves e@x, then the second d@x, which shows that the delete goes by record and not by
    // address.
    QTest::newRow("same address twice: filter counts 2, delete removes the first")
        << QStringList{"d@x", "e@x", "d@x"}
        << QStringList{"refresh", "filter:d@x", "count", "delete", "refresh", "walk"}
        << QStringList{"count 2", "walk e@x|d@x"} << QStringList{"e@x", "d@x"};
    QTest::newRow("add unless registered: a new address is written like add")
        << QStringList{"a@x"}
        << QStringList{"refresh", "add unless registered:b@x", "value", "refresh", "walk"}
        << QStringList{"value b@x", "walk a@x|b@x"} << QStringList{"a@x", "b@x"};
    // The stored spelling stays as it was, and the count of 2 after the refresh shows that the
    // refused address was not written.
    QTest::newRow("add unless registered: refused in any letter case, nothing written")
        << QStringList{"a@x", "Bob@Example.org"}
        << QStringList{"refresh", "add unless registered:bob@EXAMPLE.org", "refresh", "count"}
        << QStringList{"registered", "count 2"} << QStringList{"a@x", "Bob@Example.org"};
    // The first control has not refreshed since b@x was written, and its set still counts 1 at the
    // end. The refusal therefore has to come from looking in the file, not in the loaded records.
    QTest::newRow("add unless registered: another program's address counts too")
        << QStringList{"a@x"}
        << QStringList{"refresh", "B.refresh", "B.add:b@x", "add unless registered:b@x", "count"}
        << QStringList{"registered", "count 1"} << QStringList{"a@x", "b@x"};
    // Only UpdateUnlessRegistered() looks for an existing address; plain Update() does not. The
    // filter in another letter case then finds both records.
    QTest::newRow("plain add of a stored address: two records, two subscribers")
        << QStringList{"d@x"} << QStringList{"refresh", "add:d@x", "refresh", "filter:D@x", "count"}
        << QStringList{"count 2"} << QStringList{"d@x", "d@x"};
    // A filter that matches nothing leaves no current record. Delete then returns no error and
    // must not fall back on some other record.
    QTest::newRow("delete with no current record deletes nothing")
        << QStringList{"a@x"}
        << QStringList{"refresh", "filter:zz@x", "delete", "refresh", "count"}
        << QStringList{"count 1"} << QStringList{"a@x"};
    // The first next reaches b@x, which is still a record. The second passes the end, where the
    // value reads as empty text, and the third must change nothing.
    QTest::newRow("move next from the last record ends the walk and stays ended")
        << QStringList{"a@x", "b@x"}
        << QStringList{"refresh", "next", "value", "eof", "next", "eof", "value", "next", "eof"}
        << QStringList{"value b@x", "not eof", "eof", "value ", "eof"}
        << QStringList{"a@x", "b@x"};
    // NULL reads as empty text but is not equal to it in SQL, so a filter for the empty string
    // counts 0 although the second record shows an empty value.
    QTest::newRow("a record without a value reads as empty text")
        << QStringList{"a@x", kNullEmail}
        << QStringList{"refresh", "count", "next", "value", "filter:", "count"}
        << QStringList{"count 2", "value ", "count 0"} << QStringList{"a@x", kNullEmail};
    // The first control sees neither the add nor the delete until it refreshes, so a@x still shows
    // in its third walk after it has left the file. The step "first" is needed because a walk ends
    // past the last record.
    QTest::newRow("a write through one control shows in the other after its refresh")
        << QStringList{"a@x"}
        << QStringList{"refresh", "B.refresh", "B.add:b@x", "count", "walk", "refresh", "walk",
                       "B.filter:a@x", "B.delete", "first", "walk", "refresh", "walk"}
        << QStringList{"count 1", "walk a@x", "walk a@x|b@x", "walk a@x|b@x", "walk b@x"}
        << QStringList{"b@x"};
    // The set is taken while it stands on b@x, so its walk starts there and still has c@x, which
    // is gone from the file by then. The control's own set starts anew at a@x with d@x at the end.
    QTest::newRow("a record set taken before a refresh keeps its content and position")
        << QStringList{"a@x", "b@x", "c@x"}
        << QStringList{"refresh", "next", "hold", "B.refresh", "B.filter:c@x", "B.delete",
                       "B.add:d@x", "refresh", "held.count", "held.walk", "walk"}
        << QStringList{"held.count 3", "held.walk b@x|c@x", "walk a@x|b@x|d@x"}
        << QStringList{"a@x", "b@x", "d@x"};
    // The first control still stands on a@x, which is no longer in the file. The delete must
    // report no error and must not take b@x in its place.
    QTest::newRow("deleting a record that the other control deleted already")
        << QStringList{"a@x", "b@x"}
        << QStringList{"refresh", "B.refresh", "B.filter:a@x", "B.delete", "delete", "refresh",
                       "walk", "filter:a@x", "count"}
        << QStringList{"walk b@x", "count 0"} << QStringList{"b@x"};
    // The changed address keeps its place, since an UPDATE leaves the row's identity alone, while
    // the new row goes last.
    QTest::newRow("refresh after another program changed, removed and added rows")
        << QStringList{"a@x", "b@x", "c@x"}
        << QStringList{"refresh", "walk", "other:UPDATE Notify SET email = 'B@x' WHERE email = 'b@x'",
                       "other:DELETE FROM Notify WHERE email = 'a@x'",
                       "other:INSERT INTO Notify (email) VALUES ('d@x')", "refresh", "count",
                       "walk", "addresses"}
        << QStringList{"walk a@x|b@x|c@x", "count 3", "walk B@x|c@x|d@x", "addresses B@x|c@x|d@x"}
        << QStringList{"B@x", "c@x", "d@x"};
    // addresses gives the whole set wherever it stands and does not move it: the value read
    // afterwards is still the second record, d@x. The NULL record appears as the empty entry
    // between two bars.
    QTest::newRow("addresses are the walk in store order, duplicates and empty ones too")
        << QStringList{QString::fromUtf8("\xc3\x89mile@x"), "d@x", kNullEmail, "d@x",
                       QString::fromUtf8("\xe5\xbc\xa0@x")}
        << QStringList{"refresh", "next", "addresses", "value", "first", "walk"}
        << QStringList{QString::fromUtf8("addresses \xc3\x89mile@x|d@x||d@x|\xe5\xbc\xa0@x"),
                       "value d@x", QString::fromUtf8("walk \xc3\x89mile@x|d@x||d@x|\xe5\xbc\xa0@x")}
        << QStringList{QString::fromUtf8("\xc3\x89mile@x"), "d@x", kNullEmail, "d@x",
                       QString::fromUtf8("\xe5\xbc\xa0@x")};
    // The accented letters take two bytes each in UTF-8, so byte and character positions differ.
    // Deleting the second record and adding one at the end must leave the neighbouring addresses
    // whole, before a refresh as well as after it. The delete makes the following record, b@x,
    // current.
    QTest::newRow("addresses follow a delete between long letters and an add")
        << QStringList{QString::fromUtf8("\xc3\xa9@x"), QString::fromUtf8("\xc3\xbc\xc3\xbc@x"),
                       "b@x", QString::fromUtf8("\xc3\x9f@x")}
        << QStringList{"refresh", "next", "delete", "value", "addresses", "add:z@x", "addresses",
                       "value", "refresh", "walk"}
        << QStringList{"value b@x", QString::fromUtf8("addresses \xc3\xa9@x|b@x|\xc3\x9f@x"),
                       QString::fromUtf8("addresses \xc3\xa9@x|b@x|\xc3\x9f@x|z@x"), "value z@x",
                       QString::fromUtf8("walk \xc3\xa9@x|b@x|\xc3\x9f@x|z@x")}
        << QStringList{QString::fromUtf8("\xc3\xa9@x"), "b@x", QString::fromUtf8("\xc3\x9f@x"),
                       "z@x"};
    // After the refresh the control's own set holds only b@x, and the delete empties it. The held
    // set, taken earlier, must still give both addresses and count 2, so the two sets may not
    // share their contents.
    QTest::newRow("a held record set keeps its addresses through a refresh and a delete")
        << QStringList{"a@x", "b@x"}
        << QStringList{"refresh", "hold", "other:DELETE FROM Notify WHERE email = 'a@x'", "refresh",
                       "delete", "held.addresses", "addresses", "refresh", "held.count", "count"}
        << QStringList{"held.addresses a@x|b@x", "addresses ", "held.count 2", "count 0"}
        << QStringList{};
}

// Runs the step language described above contract_data(). Steps that look add a line to the
// observations, other steps must finish without an error, and at the end both the observations and
// the file are compared with the row.
void SubscriberStoreTest::contract()
{
    QFETCH(QStringList, stored);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, observed);
    QFETCH(QStringList, storedAfter);

    QVERIFY(TestSupport::seedStore(stored));
    // Two controls on the same file stand for two windows. Neither is told of the other's writes,
    // so changes pass between them only through data.mdb.
    DataControl first;
    DataControl second;
    SubscriberRecordset held;
    QStringList observations;
    for (const QString &step : steps) {
        QString command = step.section(QLatin1Char(':'), 0, 0);
        // Takes everything after the first colon, so an argument may itself contain colons.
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
        // A record set is fetched afresh for each step, yet a filter or move made in one step has
        // to show in the next. The rows hold only if copies of a control's record set share one
        // state, and if Refresh() gives the control a new set instead of changing the one already
        // handed out.
        SubscriberRecordset records = prefix.isEmpty() ? control->Recordset() : held;
        // Starts as no error, so steps that return nothing pass the check at the end of the loop.
        StoreError error;
        if (command == "refresh") {
            error = control->Refresh();
        } else if (command == "hold") {
            held = control->Recordset();
        } else if (command == "filter") {
            error = records.Filter(argument);
        } else if (command == "add") {
            // The order matters: AddNew() opens a new record, setValue() fills it, and only
            // Update() writes it to the file.
            records.AddNew();
            records.Fields("email").setValue(argument);
            error = records.Update();
        } else if (command == "add unless registered") {
            records.AddNew();
            records.Fields("email").setValue(argument);
            error = records.UpdateUnlessRegistered();
            // A refusal is an outcome that the row can expect, so it is noted and cleared. Any
            // other error stays and fails the step below.
            if (error.kind() == StoreError::AlreadyRegistered) {
                observations << prefix + "registered";
                error = StoreError();
            }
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
            // The walk moves the record set to its end, so a later step that needs a record must
            // move, filter or refresh first.
            observations << prefix + "walk " + walk(records).join('|');
        } else if (command == "addresses") {
            observations << prefix + "addresses " + records.addresses().toStringList().join('|');
        } else if (command == "other") {
            QVERIFY2(OtherProgram().exec(argument), qPrintable(argument));
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
        QVERIFY2(!error.isError(), qPrintable(step + ": " + error.message()));
    }
    QCOMPARE(observations, observed);
    // Read from the file through another connection, so a change that only lived in a control's
    // memory would be caught here.
    QCOMPARE(OtherProgram().emails(), storedAfter);
}

void SubscriberStoreTest::createsWhatIsMissing_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<bool>("unlessRegistered"); // added as the Add button does
    QTest::newRow("no file") << "none" << false;
    QTest::newRow("an empty file") << "empty" << false;
    QTest::newRow("a database without the table") << "other table" << false;
    QTest::newRow("an empty file, added unless registered") << "empty" << true;
    QTest::newRow("a database without the table, added unless registered") << "other table"
                                                                           << true;
}

void SubscriberStoreTest::createsWhatIsMissing()
{
    QFETCH(QString, start);
    QFETCH(bool, unlessRegistered);
    if (start == "empty")
        QVERIFY(writeFile("data.mdb", {}));
    if (start == "other table")
        QVERIFY(OtherProgram().exec("CREATE TABLE Keep (x TEXT)"));

    {
        // The inner block ends the control and its record sets before the file is looked at from
        // outside.
        DataControl control;
        const QByteArray before = readFile("data.mdb");
        const StoreError error = control.Refresh();
        QVERIFY2(!error.isError(), qPrintable(error.message()));
        // A missing table, or a missing file, counts as an empty list and not as an error.
        QCOMPARE(control.Recordset().RecordCount(), 0);
        // A file that exists is left as it is until the first address is added.
        if (start != "none")
            QCOMPARE(readFile("data.mdb"), before);
        SubscriberRecordset records = control.Recordset();
        // In the rows that start with a file, its bytes have just been shown to be unchanged, so
        // there is no Notify table yet. The filter must then find nothing instead of failing.
        QVERIFY(!records.Filter("kept@x").isError());
        QCOMPARE(records.RecordCount(), 0);
        records.AddNew();
        records.Fields("email").setValue("kept@x");
        // Both ways of adding have to make the missing table themselves.
        const StoreError added = unlessRegistered ? records.UpdateUnlessRegistered() : records.Update();
        QVERIFY2(!added.isError(), qPrintable(added.message()));
    }
    // The record is in the file once Update has returned, with no connection left open.
    OtherProgram other;
    QCOMPARE(other.emails(), QStringList{"kept@x"});
    // The other program's table must still be there after Notify has been made beside it.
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

    // The file whose bytes must not change. It is not data.mdb itself in the rows where that name
    // is a folder or a link.
    QString watched = "data.mdb";
    OtherProgram *locker = nullptr;
    if (file == "garbage") {
        QByteArray bytes;
        // A fixed pattern, so that a failure can be repeated. It starts with a zero byte, whereas
        // an SQLite file starts with the letter S.
        for (int i = 0; i < 5000; ++i)
            bytes.append(char((i * 7919) >> 3));
        QVERIFY(writeFile("data.mdb", bytes));
    } else if (file == "other engine") {
        QVERIFY(writeFile("data.mdb", fileOfAnotherEngine()));
    } else if (file == "damaged") {
        QStringList many;
        // Enough rows to fill the file past 8192 bytes, so there is a second block of 4096 bytes
        // to damage.
        for (int i = 0; i < 500; ++i)
            many << QStringLiteral("user%1@example.org").arg(i);
        QVERIFY(TestSupport::seedStore(many));
        QByteArray bytes = readFile("data.mdb");
        // Bytes 4096 to 8191 must all exist: replace() on a shorter file would lengthen it instead
        // of only overwriting what is there.
        QVERIFY(bytes.size() > 8192);
        bytes.replace(4096, 4096, QByteArray(4096, '\xa5')); // the table's pages, not the header
        QVERIFY(writeFile("data.mdb", bytes));
    } else if (file == "folder") {
        QVERIFY(QDir().mkdir("data.mdb"));
        // A folder has no bytes of its own to compare, so a file inside it shows whether the
        // folder was emptied or replaced.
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
        // With SQLite's rollback journal, an exclusive transaction shuts out readers as well as
        // writers, so even Refresh() runs into it. BEGIN IMMEDIATE, used for the failed writes
        // further down, would still let it read.
        QVERIFY(locker->exec("BEGIN EXCLUSIVE"));
        QVERIFY(locker->exec("INSERT INTO Notify (email) VALUES ('pending@x')"));
    }
    // Read after the lock and the pending insert are in place, so that a difference found later
    // can only come from what the control does.
    const QByteArray before = readFile(watched);

    DataControl control;
    for (int attempt = 0; attempt < 2; ++attempt) { // each refresh tries again
        const StoreError error = control.Refresh();
        QCOMPARE(int(error.kind()), kind);
        QVERIFY(error.message().contains("data.mdb"));
        // A list of another program's is brought in, not read in place.
        if (kind == StoreError::NotADatabase) {
            QVERIFY(error.message().contains("export its table to a CSV file with that program, "
                                             "move data.mdb out of the folder"));
            QVERIFY(error.message().contains("Tools > Import Addresses..."));
        }
        // After a failed refresh the record set can still be used and is empty; it does not hold
        // half-read rows.
        QCOMPARE(control.Recordset().RecordCount(), 0);
        // Compared after each attempt, so a repair or overwrite on the second try would be noticed
        // too.
        QCOMPARE(readFile(watched), before);
    }

    // The same control must recover once the lock is gone. The walk shows a@x alone, because
    // pending@x was rolled back.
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

    // The two obstacles must be told apart: a missing journal gives CannotWrite, which waiting
    // would not cure, while another writer gives Locked.
    QTest::newRow("add, read-only folder") << "read-only folder" << "add"
                                           << int(StoreError::CannotWrite);
    QTest::newRow("delete, read-only folder") << "read-only folder" << "delete"
                                              << int(StoreError::CannotWrite);
    QTest::newRow("add, locked by another writer") << "locked" << "add" << int(StoreError::Locked);
    QTest::newRow("delete, locked by another writer") << "locked" << "delete"
                                                      << int(StoreError::Locked);
    QTest::newRow("add unless registered, locked by another writer")
        << "locked" << "add unless registered" << int(StoreError::Locked);
}

void SubscriberStoreTest::failedWriteChangesNothing()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, operation);
    QFETCH(int, kind);

    QVERIFY(TestSupport::seedStore({"a@x", "b@x"}));
    DataControl control;
    // The record set is read before the obstacle is set up, so it is the write that fails and not
    // the reading. The delete then has a@x as its current record.
    QVERIFY(!control.Refresh().isError());
    const QByteArray before = readFile("data.mdb");

    OtherProgram *locker = nullptr;
    if (obstacle == "locked") {
        locker = new OtherProgram;
        // Takes the write lock without changing a row, so the file's bytes stay comparable and
        // readers are not shut out.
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
    } else if (operation == "add unless registered") {
        records.AddNew();
        records.Fields("email").setValue("c@x");
        error = records.UpdateUnlessRegistered();
    } else {
        error = records.Delete(1);
    }
    QVERIFY2(int(error.kind()) == kind, qPrintable(error.message()));
    QVERIFY(error.message().contains("data.mdb"));
    // The message makes a promise to the user, and the comparison of bytes on the next line holds
    // the store to it.
    QVERIFY(error.message().contains("Nothing was changed."));
    QCOMPARE(readFile("data.mdb"), before);

    if (locker) {
        QVERIFY(locker->exec("ROLLBACK"));
        delete locker;
    } else {
        QVERIFY(QDir().rmdir("data.mdb-journal"));
    }
    // The obstacle is removed first. The refresh then shows that the failed write is not carried
    // out late and that the control still works.
    QVERIFY(!control.Refresh().isError());
    QCOMPARE(walk(control.Recordset()), (QStringList{"a@x", "b@x"}));
}

void SubscriberStoreTest::lockHeldBrieflyIsWaitedFor_data()
{
    QTest::addColumn<bool>("unlessRegistered");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("storedAfter");

    // The order proves the waiting: other@x is committed first, so b@x can only come after it.
    QTest::newRow("add: written after the other program's record")
        << false << "b@x" << int(StoreError::NoError) << QStringList{"a@x", "other@x", "b@x"};
    QTest::newRow("add unless registered: written after the other program's record")
        << true << "b@x" << int(StoreError::NoError) << QStringList{"a@x", "other@x", "b@x"};
    // Not yet committed when the add starts: only a look-up made while
    // holding the write lock finds it.
    QTest::newRow("add unless registered, the address the other program is writing: refused")
        << true << "Other@x" << int(StoreError::AlreadyRegistered)
        << QStringList{"a@x", "other@x"};
}

void SubscriberStoreTest::lockHeldBrieflyIsWaitedFor()
{
    QFETCH(bool, unlessRegistered);
    QFETCH(QString, address);
    QFETCH(int, kind);
    QFETCH(QStringList, storedAfter);

    QVERIFY(TestSupport::seedStore({"a@x"}));
    DataControl control;
    QVERIFY(!control.Refresh().isError());

    // Another program writes for a moment; the add waits for it instead of failing.
    bool locked = false;
    QSemaphore lockTaken;
    // An absolute path, so the thread's connection does not depend on the working directory.
    const QString path = dir->filePath("data.mdb");
    std::thread other([&] {
        {
            // A Qt database connection may only be used in the thread that made it, so the thread
            // opens its own under its own name. The inner block ends db before removeDatabase(),
            // which must not be called while the connection is still in use.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "other-thread");
            db.setDatabaseName(path);
            locked = db.open() && QSqlQuery(db).exec("BEGIN IMMEDIATE");
            // Released even when the lock could not be taken. Otherwise the main thread would wait
            // for ever instead of failing on the check of locked.
            lockTaken.release();
            // The store has to be willing to wait longer than this. Its patience is still limited,
            // as the rows named "locked" in the other tests end in StoreError::Locked.
            QThread::msleep(300);
            QSqlQuery(db).exec("INSERT INTO Notify (email) VALUES ('other@x')");
            QSqlQuery(db).exec("COMMIT");
        }
        QSqlDatabase::removeDatabase("other-thread");
    });
    // The add may not start before the other side holds the lock, or it could be written first and
    // the expected order would not hold.
    lockTaken.acquire();
    SubscriberRecordset records = control.Recordset();
    records.AddNew();
    records.Fields("email").setValue(address);
    const StoreError error = unlessRegistered ? records.UpdateUnlessRegistered() : records.Update();
    // Joined before any check, because a failing QVERIFY returns at once and destroying a thread
    // that is still joinable ends the whole program.
    other.join();

    QVERIFY(locked);
    QVERIFY2(int(error.kind()) == kind, qPrintable(error.message()));
    QCOMPARE(OtherProgram().emails(), storedAfter);
}

void SubscriberStoreTest::sameAddressAddedAtOnceIsStoredOnce()
{
    // Programs whose Add is clicked at the same moment, in a few rounds.
    constexpr int kPrograms = 12;
    constexpr int kRounds = 5;
    // Separate processes are used, so nothing inside one program can settle who is first and only
    // the file can. As used here, the helper prints "ready", waits for a line on its input, then
    // prints one word for the outcome and ends.
    const QString helper =
        QStringLiteral(QUILLORA_HELPERS_DIR "/store_add_same_address/store_add_same_address");
    QVERIFY(TestSupport::seedStore({"a@x"}));
    for (int round = 0; round < kRounds; ++round) {
        const QString address = QStringLiteral("Round%1@Example.org").arg(round);
        std::vector<std::unique_ptr<QProcess>> programs;
        for (int i = 0; i < kPrograms; ++i) {
            auto program = std::make_unique<QProcess>();
            program->setWorkingDirectory(dir->path());
            // Error output goes straight to the test's own, which keeps the helper's standard
            // output to the lines read below.
            program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // Half of them type it in other letters: the look-up ignores case.
            program->start(helper, {i % 2 ? address : address.toLower()});
            programs.push_back(std::move(program));
        }
        // None is told to go until all have reported ready, otherwise the early ones could finish
        // before the late ones have started. Reading the "ready" line here also leaves only the
        // outcome to be read at the end.
        for (const auto &program : programs) {
            QVERIFY2(program->waitForStarted(10000) && program->waitForReadyRead(10000),
                     qPrintable(program->errorString()));
            QCOMPARE(program->readLine().trimmed(), QByteArray("ready"));
        }
        // write() may only queue the line. Queuing for all programs first and flushing afterwards
        // keeps the starts close together.
        for (const auto &program : programs)
            program->write("go\n");
        for (const auto &program : programs)
            QVERIFY(program->waitForBytesWritten(10000));
        QStringList outcomes;
        for (const auto &program : programs) {
            QVERIFY(program->waitForFinished(20000));
            outcomes << QString::fromUtf8(program->readAllStandardOutput().trimmed());
        }
        // With 12 programs this means one "added" and 11 "registered". Any other word, such as one
        // for a lock that was not waited out, fails the round.
        QVERIFY2(outcomes.count("added") == 1 && outcomes.count("registered") == kPrograms - 1,
                 qPrintable(QStringLiteral("round %1: %2").arg(round).arg(outcomes.join(", "))));

        OtherProgram other;
        QSqlQuery copies(other.db());
        // Ignores letter case because the row may hold either spelling, depending on which program
        // won.
        QVERIFY(copies.prepare("SELECT count(*) FROM Notify WHERE email = ? COLLATE NOCASE"));
        copies.addBindValue(address);
        QVERIFY(copies.exec() && copies.next());
        QCOMPARE(copies.value(0).toInt(), 1);
    }
    // The seeded address and one for each of the 5 rounds make 6.
    QCOMPARE(OtherProgram().emails().size(), 1 + kRounds);
}

void SubscriberStoreTest::replacedFileIsReadAnew_data()
{
    QTest::addColumn<QString>("replacement");
    QTest::addColumn<QStringList>("listedAfter");
    // False for the copy in place: there the name still leads to the file that the control has
    // open, with other contents, so the checks for Moved do not apply.
    QTest::addColumn<bool>("openFileGone"); // from under the name, that is

    QTest::newRow("a backup renamed over the file")
        << "rename over" << QStringList{"backup@x", "b@x"} << true;
    QTest::newRow("the file moved away, a backup moved in")
        << "move away, move in" << QStringList{"backup@x", "b@x"} << true;
    QTest::newRow("the file deleted") << "delete" << QStringList{} << true;
    QTest::newRow("the file moved away") << "move away" << QStringList{} << true;
    QTest::newRow("a backup copied over the file in place")
        << "copy in place" << QStringList{"backup@x", "b@x"} << false;
}

void SubscriberStoreTest::replacedFileIsReadAnew()
{
    QFETCH(QString, replacement);
    QFETCH(QStringList, listedAfter);
    QFETCH(bool, openFileGone);

    // File and backup have each seen one commit since they parted: their
    // change counters agree, and so SQLite alone cannot tell them apart.
    QVERIFY(TestSupport::seedStore({"a@x", "b@x"}));
    QVERIFY(QFile::copy("data.mdb", "backup.mdb"));
    QVERIFY(OtherProgram("backup.mdb").exec("UPDATE Notify SET email = 'backup@x' WHERE email = 'a@x'"));
    // Only data.mdb gets c@x and only the backup gets backup@x, so the list read at the end tells
    // which file it came from.
    QVERIFY(OtherProgram().exec("INSERT INTO Notify (email) VALUES ('c@x')"));

    DataControl control;
    QVERIFY(!control.Refresh().isError());
    QCOMPARE(walk(control.Recordset()), (QStringList{"a@x", "b@x", "c@x"}));
    SubscriberRecordset held = control.Recordset(); // read from the file that goes

    const QByteArray backup = readFile("backup.mdb");
    if (replacement == "rename over") {
        // std::rename replaces an existing target on POSIX systems, whereas QFile::rename refuses
        // to, which is why the row that uses the latter moves data.mdb away first.
        QVERIFY(std::rename("backup.mdb", "data.mdb") == 0);
    } else if (replacement == "move away, move in") {
        QVERIFY(QFile::rename("data.mdb", "moved.mdb"));
        QVERIFY(QFile::rename("backup.mdb", "data.mdb"));
    } else if (replacement == "delete") {
        QVERIFY(QFile::remove("data.mdb"));
    } else if (replacement == "move away") {
        QVERIFY(QFile::rename("data.mdb", "moved.mdb"));
    } else if (replacement == "copy in place") {
        // Opened without truncating, written over from the start and then cut to the backup's
        // size, so the file stays the same one and only its contents change.
        QFile file("data.mdb");
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.write(backup) == backup.size() && file.resize(backup.size()));
        // Stamped as a copy made a moment after the last read would be.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(2),
                                 QFileDevice::FileModificationTime));
    }
    // Kept for the comparison at the end. In the rows that move nothing away there is no such file
    // either time.
    const QByteArray moved = readFile("moved.mdb");

    if (openFileGone) {
        // Writes through what was read before go nowhere, and are not
        // blamed on a read-only file.
        held.AddNew();
        held.Fields("email").setValue("late@x");
        StoreError error = held.Update();
        QCOMPARE(int(error.kind()), int(StoreError::Moved));
        QVERIFY(error.message().contains("data.mdb"));
        QVERIFY(!error.message().contains("read-only"));
        QVERIFY(error.message().contains("Nothing was changed."));
        // Gives Delete() a current record. Without one it would return no error and do nothing, as
        // a row of contract() shows, and the check for Moved would fail.
        held.MoveFirst();
        error = held.Delete(1);
        QCOMPARE(int(error.kind()), int(StoreError::Moved));
    }

    // The same control is used again, so it has to notice by itself that another file, or none, is
    // now under the name.
    const StoreError error = control.Refresh();
    QVERIFY2(!error.isError(), qPrintable(error.message()));
    QCOMPARE(walk(control.Recordset()), listedAfter);
    // With nothing under the name, the file is made anew as at a first start.
    QVERIFY(OtherProgram().exec("SELECT email FROM Notify"));
    SubscriberRecordset records = control.Recordset();
    records.AddNew();
    records.Fields("email").setValue("new@x");
    QVERIFY(!records.Update().isError());
    // The new address must land in the file now under the name, after what that file already held.
    QCOMPARE(OtherProgram().emails(), listedAfter + QStringList{"new@x"});
    QVERIFY(!control.Refresh().isError());
    QCOMPARE(walk(control.Recordset()), listedAfter + QStringList{"new@x"});
    // The file that was moved away must not receive the late writes or the new address, even
    // though the control had it open.
    QCOMPARE(readFile("moved.mdb"), moved);
}

void SubscriberStoreTest::tableWithColumnsNamedLikeTheRowIdentity_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<int>("kind"); // of removing b@x
    QTest::addColumn<QStringList>("storedAfter"); // then new@x added, in the table's order

    const QStringList abcd{"a@x", "b@x", "c@x", "d@x"};
    // Three rows share the column's value, and the last holds the smallest.
    QTest::newRow("a column of its own named rowid")
        << QStringList{"CREATE TABLE Notify (email TEXT, rowid INTEGER)",
                       "INSERT INTO Notify VALUES ('a@x', 7), ('b@x', 7), ('c@x', 7), ('d@x', 1)"}
        << abcd << int(StoreError::NoError) << QStringList{"a@x", "c@x", "d@x", "new@x"};
    // Column names ignore letter case, so both rowid and _rowid_ are taken and only oid still
    // leads to the hidden key.
    QTest::newRow("columns of its own named ROWID and _RowId_")
        << QStringList{"CREATE TABLE Notify (ROWID INTEGER, email TEXT, _RowId_ INTEGER)",
                       "INSERT INTO Notify VALUES (7, 'a@x', 7), (7, 'b@x', 7), (7, 'c@x', 7),"
                       " (1, 'd@x', 1)"}
        << abcd << int(StoreError::NoError) << QStringList{"a@x", "c@x", "d@x", "new@x"};
    QTest::newRow("a generated column named rowid")
        << QStringList{"CREATE TABLE Notify (email TEXT,"
                       " rowid INTEGER GENERATED ALWAYS AS (length(email) > 3))",
                       "INSERT INTO Notify (email) VALUES ('a@x'), ('b@x'), ('c@x'), ('dd@x')"}
        << QStringList{"a@x", "b@x", "c@x", "dd@x"} << int(StoreError::NoError)
        << QStringList{"a@x", "c@x", "dd@x", "new@x"};
    // With no name left for the hidden key, a single row cannot be pointed at. The delete must
    // then be refused, and not carried out by address or by one of the columns.
    QTest::newRow("all three names taken: read, added to, not removed from")
        << QStringList{"CREATE TABLE Notify (email TEXT, rowid INTEGER, _rowid_ INTEGER, oid INTEGER)",
                       "INSERT INTO Notify VALUES ('a@x', 7, 7, 7), ('b@x', 7, 7, 7), ('c@x', 7, 7, 7)"}
        << QStringList{"a@x", "b@x", "c@x"} << int(StoreError::NoRowIdentity)
        << QStringList{"a@x", "b@x", "c@x", "new@x"};
    // Such a table has no hidden key and is kept in the order of its primary key, so c, a, b comes
    // out as a, b, c. The added new@x sorts after c@x and therefore also stands last.
    QTest::newRow("WITHOUT ROWID: read, added to, not removed from")
        << QStringList{"CREATE TABLE Notify (email TEXT PRIMARY KEY) WITHOUT ROWID",
                       "INSERT INTO Notify VALUES ('c@x'), ('a@x'), ('b@x')"}
        << QStringList{"a@x", "b@x", "c@x"} << int(StoreError::NoRowIdentity)
        << QStringList{"a@x", "b@x", "c@x", "new@x"};
}

void SubscriberStoreTest::tableWithColumnsNamedLikeTheRowIdentity()
{
    QFETCH(QStringList, setup);
    QFETCH(QStringList, listed);
    QFETCH(int, kind);
    QFETCH(QStringList, storedAfter);

    {
        OtherProgram other;
        for (const QString &statement : setup)
            QVERIFY(other.exec(statement));
    }
    DataControl control;
    StoreError error = control.Refresh();
    QVERIFY2(!error.isError(), qPrintable(error.message()));
    QCOMPARE(walk(control.Recordset()), listed); // in the order the rows were added

    SubscriberRecordset records = control.Recordset();
    QVERIFY(!records.Filter("b@x").isError());
    QCOMPARE(records.RecordCount(), 1);
    // The filter makes b@x current, so the delete concerns it alone. Expecting a@x and c@x
    // afterwards shows that rows with the same column value were left alone.
    error = records.Delete(SubscriberRecordset::AffectCurrent);
    QCOMPARE(int(error.kind()), kind);
    if (error.isError()) {
        QVERIFY(error.message().contains("data.mdb"));
        QVERIFY(error.message().contains("Nothing was changed."));
    }
    // Also done after a refused delete, since a table without row identity must still accept
    // additions.
    records.AddNew();
    records.Fields("email").setValue("new@x");
    error = records.UpdateUnlessRegistered();
    QVERIFY2(!error.isError(), qPrintable(error.message()));

    OtherProgram other;
    // No ORDER BY, so the rows come in the order the table itself keeps them, and the last walk
    // must agree with it.
    QSqlQuery query("SELECT email FROM Notify", other.db());
    QStringList stored;
    while (query.next())
        stored << query.value(0).toString();
    QCOMPARE(stored, storedAfter);
    QVERIFY(!control.Refresh().isError());
    QCOMPARE(walk(control.Recordset()), storedAfter);
}


namespace {

// Sorted so that the text does not depend on the container's order: name Bob and member number 7
// become "member number=7, name=Bob".
QString shown(const FieldValues &values)
{
    QStringList pairs;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        pairs << it.key() + "=" + it.value();
    pairs.sort();
    return pairs.join(", ");
}

// data.mdb as the row names it: "(no file)", "(no Notify)" (another
// program's file), or these addresses in Notify.
bool makeStore(const QStringList &stored)
{
    if (stored == QStringList{"(no file)"})
        return true;
    if (stored == QStringList{"(no Notify)"})
        return OtherProgram().exec("CREATE TABLE Other (x TEXT)");
    return TestSupport::seedStore(stored);
}

} // namespace

// Steps: "set:address|name|value", "names", "of:address", "all" or
// "all:name key|...", "delete:address" (its first record), "remove:a|b"
// (removeAll), "sql:statement" (another program), "replace:address|name|value"
// (a file of that one address and field renamed over data.mdb), "file".
void SubscriberStoreTest::fields_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("observed");
    QTest::addColumn<QStringList>("fieldsAfter");

    // One value is kept per address and name, whatever their letter case. "NAME" overwrites Ann
    // with Annie, and the field keeps the spelling it was first given, "Name", also when bob@x
    // gets one as "name". Rows are stored under the address as listed, Ann@X, while reads return
    // lower-case keys.
    QTest::newRow("set and read, address and name letter case aside")
        << QStringList{"Ann@X", "bob@x"}
        << QStringList{"set:ann@x|Name|Ann", "set:ANN@x|NAME|Annie", "set:bob@x|member number|7",
                       "set:bob@x|name|Bob", "names", "of:aNN@x", "of:BOB@X", "of:carl@x", "all",
                       "all:name"}
        << QStringList{"names Name|member number", "of aNN@x: name=Annie",
                       "of BOB@X: member number=7, name=Bob", "of carl@x: ",
                       "all ann@x{name=Annie} bob@x{member number=7, name=Bob}",
                       "all ann@x{name=Annie} bob@x{name=Bob}"}
        << QStringList{"Ann@X|Name|Annie", "bob@x|member number|7", "bob@x|Name|Bob"};
    // Setting a field to empty text keeps its row and its name, unlike an empty cell in an import,
    // which writes nothing.
    QTest::newRow("an empty value is a value")
        << QStringList{"a@x"} << QStringList{"set:a@x|name|A", "set:a@x|name|", "of:a@x", "names"}
        << QStringList{"of a@x: name=", "names name"} << QStringList{"a@x|name|"};
    // The four refusals must come before the table is made: the file still has no Field table at
    // the end.
    QTest::newRow("unlisted address and unusable names are refused, nothing made")
        << QStringList{"a@x"}
        << QStringList{"set:zz@x|name|Z", "set:a@x|Email|x", "set:a@x|na{me|x", "set:a@x| |x",
                       "names"}
        << QStringList{"set NotListed zz@x", "set BadFieldName", "set BadFieldName",
                       "set BadFieldName", "names "}
        << QStringList{"(no table)"};
    QTest::newRow("a file without the table reads as no fields and makes none")
        << QStringList{"a@x"} << QStringList{"names", "of:a@x", "all"}
        << QStringList{"names ", "of a@x: ", "all"} << QStringList{"(no table)"};
    // Without Notify no address is listed, so the set is refused and neither table is added to the
    // other program's file.
    QTest::newRow("another program's file without Notify")
        << QStringList{"(no Notify)"} << QStringList{"names", "of:a@x", "all", "set:a@x|name|A"}
        << QStringList{"names ", "of a@x: ", "all", "set NotListed a@x"}
        << QStringList{"(no table)"};
    QTest::newRow("no data.mdb: reading makes no file")
        << QStringList{"(no file)"} << QStringList{"names", "of:a@x", "all", "file"}
        << QStringList{"names ", "of a@x: ", "all", "no file"} << QStringList{};
    // The fields belong to the address and not to one record. The first delete takes a@x while A@x
    // remains, so name=A stays; the second takes A@x, the last one, and the field goes with it.
    QTest::newRow("fields stay while another record of the address does, go with the last")
        << QStringList{"a@x", "b@x", "A@x"}
        << QStringList{"set:a@x|name|A", "set:b@x|name|B", "delete:a@x", "of:a@x",
                       "delete:a@x", "of:a@x", "of:b@x"}
        << QStringList{"of a@x: name=A", "of a@x: ", "of b@x: name=B"}
        << QStringList{"b@x|name|B"};
    // A@X removes both a@x and A@x, since letter case is ignored, and c@x goes with both its
    // fields. Only b@x keeps its own.
    QTest::newRow("remove all takes the removed addresses' fields")
        << QStringList{"a@x", "A@x", "b@x", "c@x"}
        << QStringList{"set:a@x|name|A", "set:b@x|name|B", "set:c@x|name|C", "set:c@x|n|1",
                       "remove:A@X|c@x", "all"}
        << QStringList{"all b@x{name=B}"} << QStringList{"b@x|name|B"};
    // The reader's connection has just been used when the other program updates. A read
    // transaction left open would block that write, and a remembered value would show A instead of
    // Other.
    QTest::newRow("another program's write shows at once; a read holds no lock")
        << QStringList{"a@x"}
        << QStringList{"set:a@x|name|A", "of:a@x", "sql:UPDATE Field SET value = 'Other'",
                       "of:a@x"}
        << QStringList{"of a@x: name=A", "of a@x: name=Other"} << QStringList{"a@x|name|Other"};
    // The rename leaves the reader with a file that no longer has the name, so its second read
    // must open the new one to find New.
    QTest::newRow("a data.mdb replaced between two reads is read anew")
        << QStringList{"a@x"}
        << QStringList{"set:a@x|name|Old", "of:a@x", "replace:a@x|name|New", "of:a@x", "names"}
        << QStringList{"of a@x: name=Old", "of a@x: name=New", "names name"}
        << QStringList{"a@x|name|New"};
}

void SubscriberStoreTest::fields()
{
    QFETCH(QStringList, stored);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, observed);
    QFETCH(QStringList, fieldsAfter);

    QVERIFY(makeStore(stored));
    DataControl control;
    // Never refreshed in this test: the field reads must work from the file without a record set
    // having been loaded.
    DataControl reader; // as a broadcast would, beside the window's control
    QStringList observations;
    for (const QString &step : steps) {
        const QString command = step.section(QLatin1Char(':'), 0, 0);
        // split() yields at least one element, so at(0) exists even for a step without arguments,
        // and "set:a@x|name|" gives an empty third element.
        const QStringList arguments = step.section(QLatin1Char(':'), 1).split(QLatin1Char('|'));
        StoreError error;
        if (command == "set") {
            QVERIFY(!control.Refresh().isError());
            error = control.Recordset().setField(arguments.at(0), arguments.at(1), arguments.at(2));
            // These two refusals are outcomes that a row can expect, so they are noted and
            // cleared. Any other error fails the step at the end of the loop.
            if (error.kind() == StoreError::NotListed || error.kind() == StoreError::BadFieldName) {
                observations << QStringLiteral("set %1%2")
                                    .arg(error.kind() == StoreError::NotListed ? "NotListed"
                                                                               : "BadFieldName",
                                         error.kind() == StoreError::NotListed
                                             ? " " + error.detail()
                                             : QString());
                QVERIFY(error.message().contains("Nothing was changed."));
                error = StoreError();
            }
        } else if (command == "names") {
            QStringList names;
            error = reader.fieldNames(&names);
            observations << "names " + names.join('|');
        } else if (command == "of") {
            // Filled beforehand, so a read that finds nothing has to clear it: "of carl@x: " would
            // otherwise show the stale pair.
            FieldValues values{{"stale", "value"}};
            error = reader.fieldsOf(arguments.at(0), &values);
            observations << "of " + arguments.at(0) + ": " + shown(values);
        } else if (command == "all") {
            QHash<QString, FieldValues> all{{"stale@x", {}}};
            // An empty list of keys asks for all fields, while "all:name" limits the answer to
            // that one.
            const QStringList keys = step.contains(':') ? arguments : QStringList();
            error = reader.allFields(&all, keys);
            QStringList addresses = all.keys();
            // A QHash has no fixed order, so the addresses are sorted to make the line comparable.
            addresses.sort();
            QString line = "all";
            for (const QString &address : addresses)
                line += " " + address + "{" + shown(all.value(address)) + "}";
            observations << line;
        } else if (command == "delete") {
            QVERIFY(!control.Refresh().isError());
            QVERIFY(!control.Recordset().Filter(arguments.at(0)).isError());
            error = control.Recordset().Delete(1);
        } else if (command == "remove") {
            QVERIFY(!control.Refresh().isError());
            qsizetype removed = 0;
            error = control.Recordset().removeAll(arguments, &removed);
        } else if (command == "sql") {
            QVERIFY(OtherProgram().exec(arguments.at(0)));
        } else if (command == "replace") {
            // The replacement is completed under another name first, then takes the place of
            // data.mdb in a single rename, as a restored backup would.
            QVERIFY(TestSupport::seedStore({arguments.at(0)}, "backup.mdb"));
            // The primary key over both columns, with letter case ignored, is what allows only one
            // value per address and name.
            QVERIFY(OtherProgram("backup.mdb")
                        .exec("CREATE TABLE Field (email TEXT NOT NULL COLLATE NOCASE, name TEXT "
                              "NOT NULL COLLATE NOCASE, value TEXT, PRIMARY KEY (email, name))"));
            QVERIFY(OtherProgram("backup.mdb")
                        .exec("INSERT INTO Field VALUES (?, ?, ?)",
                              {arguments.at(0), arguments.at(1), arguments.at(2)}));
            QVERIFY(std::rename("backup.mdb", "data.mdb") == 0);
        } else if (command == "file") {
            observations << (QFile::exists("data.mdb") ? "file" : "no file");
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
        QVERIFY2(!error.isError(), qPrintable(step + ": " + error.message()));
    }
    QCOMPARE(observations, observed);
    // Without a file there is nothing to compare, as in the row where reading must not make one.
    if (QFile::exists("data.mdb"))
        QCOMPARE(fieldRows(), fieldsAfter);
}

// The list holds a@x (name Ann) and b@x; the import brings these addresses
// and, by match key, these values of the columns "name" and "member number".
void SubscriberStoreTest::importWritesFields_data()
{
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QStringList>("names");
    // The values stand in the order of the names column. A row may be shorter than that, and what
    // is missing counts as an empty cell.
    QTest::addColumn<QStringList>("values"); // "address=v1|v2"
    QTest::addColumn<bool>("updateListed");
    QTest::addColumn<int>("added");
    QTest::addColumn<int>("updated");
    QTest::addColumn<QStringList>("fieldsAfter");

    const QStringList before{"a@x|name|Ann"};
    // a@x is already listed and updateListed is false, so Annie and 1 are ignored. New@x gets two
    // rows and other@x one, its name being empty, which makes 2 added and 0 updated. The rows
    // carry the address as imported, not the lower-case key.
    QTest::newRow("new addresses get their values, empty cells make no row")
        << QStringList{"New@x", "other@x"} << QStringList{"Name", "member number"}
        << QStringList{"new@x=Nina|12", "other@x=|13", "a@x=Annie|1"} << false << 2 << 0
        << before + QStringList{"New@x|name|Nina", "New@x|member number|12",
                                "other@x|member number|13"};
    // a@x changes in two fields but counts once, b@x gains a name, and c@x is new and so is not
    // counted as updated: 1 added, 2 updated. The value of b@x has no second part, so no member
    // number is written for it.
    QTest::newRow("update: listed addresses changed, counted once each")
        << QStringList{"c@x"} << QStringList{"name", "member number"}
        << QStringList{"A@X=Annie|1", "b@x=Bob", "c@x=Carl|3"} << true << 1 << 2
        << QStringList{"a@x|name|Annie", "c@x|name|Carl", "c@x|member number|3",
                       "a@x|member number|1", "b@x|name|Bob"};
    // An empty cell neither erases a stored value nor creates a row, and writing Ann over Ann does
    // not count as an update.
    QTest::newRow("update: the same value or an empty cell changes nothing")
        << QStringList{} << QStringList{"name"} << QStringList{"a@x=Ann", "b@x="} << true << 0
        << 0 << before;
    QTest::newRow("no columns ticked: the addresses alone")
        << QStringList{"c@x"} << QStringList{} << QStringList{} << true << 1 << 0 << before;
    // C@x is the same address as c@x, so one record is added, under the first spelling, and the
    // value is written once.
    QTest::newRow("a repeated address is written once, with its values")
        << QStringList{"c@x", "C@x"} << QStringList{"name"} << QStringList{"c@x=Carl"} << false
        << 1 << 0 << before + QStringList{"c@x|name|Carl"};
}

void SubscriberStoreTest::importWritesFields()
{
    QFETCH(QStringList, addresses);
    QFETCH(QStringList, names);
    QFETCH(QStringList, values);
    QFETCH(bool, updateListed);
    QFETCH(int, added);
    QFETCH(int, updated);
    QFETCH(QStringList, fieldsAfter);

    QVERIFY(TestSupport::seedStore({"a@x", "b@x"}));
    DataControl control;
    QVERIFY(!control.Refresh().isError());
    // Both branches leave the same single field, Ann for a@x. The second one builds the table
    // through another connection instead of through setField().
    if (!names.isEmpty())
        QVERIFY(!control.Recordset().setField("a@x", "name", "Ann").isError());
    else
        QVERIFY(OtherProgram().exec("CREATE TABLE Field (email TEXT NOT NULL COLLATE NOCASE, name "
                                    "TEXT NOT NULL COLLATE NOCASE, value TEXT, PRIMARY KEY (email, "
                                    "name))")
                && OtherProgram().exec("INSERT INTO Field VALUES ('a@x', 'name', 'Ann')"));
    FieldImport fields;
    fields.names = names;
    fields.updateListed = updateListed;
    for (const QString &row : values)
        fields.values.insert(row.section('=', 0, 0).toLower(), row.section('=', 1).split('|'));

    // Started at -1, so an expected 0 passes only if the import really sets the count.
    qsizetype addedCount = -1;
    qsizetype updatedCount = -1;
    const StoreError error =
        control.Recordset().addAllUnlessRegistered(addresses, &addedCount, fields, &updatedCount);
    QVERIFY2(!error.isError(), qPrintable(error.message()));
    QCOMPARE(int(addedCount), added);
    QCOMPARE(int(updatedCount), updated);
    // Both sides are sorted because the order in which the import writes the field rows is not
    // part of what is checked.
    QStringList rows = fieldRows();
    rows.sort();
    fieldsAfter.sort();
    QCOMPARE(rows, fieldsAfter);
}

void SubscriberStoreTest::failedImportLeavesFieldsAsTheyWere_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("kind");

    // Another program's trigger refuses one row well into the import.
    QTest::newRow("a field refused midway")
        << "CREATE TRIGGER refuse BEFORE INSERT ON Field WHEN NEW.value = 'boom'"
           " BEGIN SELECT RAISE(ABORT, 'refused'); END"
        << QStringList{"name"} << int(StoreError::Failed);
    // Fires when b@x would go from Bob to boom. RAISE(ABORT) undoes only the statement it stops,
    // so taking back the rest of the import is up to the store.
    QTest::newRow("an update refused midway")
        << "CREATE TRIGGER refuse BEFORE UPDATE ON Field WHEN NEW.value = 'boom'"
           " BEGIN SELECT RAISE(ABORT, 'refused'); END"
        << QStringList{"name"} << int(StoreError::Failed);
    // No trigger is needed here: the brace in the name is enough for the import to be refused.
    QTest::newRow("an unusable column name") << QString() << QStringList{"na{me"}
                                             << int(StoreError::BadFieldName);
}

void SubscriberStoreTest::failedImportLeavesFieldsAsTheyWere()
{
    QFETCH(QString, obstacle);
    QFETCH(QStringList, names);
    QFETCH(int, kind);

    QVERIFY(TestSupport::seedStore({"a@x", "b@x"}));
    DataControl control;
    QVERIFY(!control.Refresh().isError());
    QVERIFY(!control.Recordset().setField("a@x", "name", "Ann").isError());
    QVERIFY(!control.Recordset().setField("b@x", "name", "Bob").isError());
    if (!obstacle.isEmpty())
        QVERIFY(OtherProgram().exec(obstacle));
    const QStringList fieldsBefore = fieldRows();
    const QStringList listBefore = OtherProgram().emails();

    FieldImport fields;
    fields.names = names;
    fields.updateListed = true;
    // Mixes harmless changes with refused ones: c@x and a@x could be written, while boom for d@x
    // or b@x trips the trigger. Whatever had been written by then must be taken back, including
    // the new addresses.
    fields.values = {{"c@x", {"Carl"}}, {"d@x", {"boom"}}, {"a@x", {"Annie"}}, {"b@x", {"boom"}}};
    qsizetype added = -1;
    qsizetype updated = -1;
    const StoreError error = control.Recordset().addAllUnlessRegistered(
        {"c@x", "d@x", "e@x"}, &added, fields, &updated);
    QVERIFY2(int(error.kind()) == kind, qPrintable(error.message()));
    QVERIFY(error.message().contains("Nothing was changed."));
    QCOMPARE(fieldRows(), fieldsBefore);
    // The addresses are part of the same all-or-nothing step as the fields, so not even e@x, which
    // has no values, may stay in the list.
    QCOMPARE(OtherProgram().emails(), listBefore);
    QVERIFY(!control.Refresh().isError());
    QCOMPARE(walk(control.Recordset()), listBefore);
}

// Supplies main(), which runs the slots of the class. The .moc file is included after it because a
// class with Q_OBJECT declared in a .cpp file needs its generated code in the same source.
QTEST_MAIN(SubscriberStoreTest)
#include "tst_subscriberstore.moc"
