// What came back, kept in data.mdb: a check's page taken off the list and
// put back by its undo, written whole or not at all, the secret made once,
// where each mailbox was read to, and the sums the later checks go by.
#include "storesupport.h"
#include "mailbox/returnedmessage.h"
#include "store/deliveryrecord.h"
#include "store/returnedrecord.h"
#include "testsupport.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The mailbox most tests check. It is a key and not a name, so positionOfEachMailbox can build it
// again from a server typed in other letters and expect the same position.
const QString kMailbox = ReturnedRecord::mailboxKey("imap.example.org", 993, "returns", "INBOX");

// An event as a page hands it in. Its check and time are left as they are by default:
// eventsAndSumsOfABroadcast expects both to be set once the event is read back from the record.
ReturnedEvent returned(qint64 broadcast, qint64 seq, const QString &address, ReturnedKind kind,
                    const QString &status = {})
{
    ReturnedEvent event;
    event.broadcast = broadcast;
    event.seq = seq;
    event.address = address;
    event.kind = kind;
    event.status = status;
    event.diagnostic = "550 no such user";
    return event;
}

// "broadcast seq address kind [status]", as the rows write events.
QVector<ReturnedEvent> eventsFrom(const QStringList &lines)
{
    QVector<ReturnedEvent> events;
    for (const QString &line : lines) {
        const QStringList parts = line.split(' ');
        events << returned(parts.at(0).toLongLong(), parts.at(1).toLongLong(), parts.at(2),
                        *ReturnedKinds::fromName(parts.at(3)), parts.value(4));
    }
    return events;
}

// The changes a check kept, one line each, in the order the record gives them. An error becomes a
// line of its own, so that the caller's comparison fails and shows it.
QStringList changesOf(ReturnedRecord &record, qint64 check)
{
    QVector<AddressChange> changes;
    if (record.changesOf(check, &changes).isError())
        return {"(error)"};
    QStringList lines;
    for (const AddressChange &change : changes) {
        lines << (change.action == AddressChange::Action::Removed ? "removed " : "marked ")
                + change.address + ' ' + ReturnedKinds::name(change.why)
                + (change.status.isEmpty() ? QString() : ' ' + change.status);
    }
    return lines;
}

// Reads through a connection other than the record's, so what it returns has been committed. The
// values of a row are joined by '|'. A query that fails gives "(no table)", which keeps a missing
// table apart from an empty one. The query is declared after the connection and so is destroyed
// before it.
QStringList column(const QString &sql)
{
    TestSupport::OtherProgram other;
    QSqlQuery query(other.db());
    if (!query.exec(sql))
        return {"(no table)"};
    QStringList values;
    while (query.next()) {
        QStringList row;
        for (int i = 0; i < query.record().count(); ++i)
            row << query.value(i).toString();
        values << row.join('|');
    }
    return values;
}

// Empty, too, while the file has no such list.
QStringList doNotMail()
{
    const QStringList list = column("SELECT email FROM DoNotMail ORDER BY rowid");
    return list == QStringList{"(no table)"} ? QStringList() : list;
}

// For field rows, whose order is not kept: an undo writes an address's fields again behind the
// others.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Everything a page writes, as another program reads it.
QStringList everything()
{
    // Each query's text goes in before its rows, so a row that turned up in another table would
    // not compare equal. A table that is missing shows as "(no table)", so making one counts as a
    // change as well.
    QStringList all;
    // Digests are raw bytes, hence hex(): as text they might not come through whole.
    for (const char *sql :
         {"SELECT email FROM Notify ORDER BY rowid", "SELECT * FROM Field ORDER BY rowid",
          "SELECT email FROM DoNotMail ORDER BY rowid", "SELECT * FROM Returned ORDER BY id",
          "SELECT * FROM MailboxChange ORDER BY id", "SELECT hex(digest) FROM ReturnedSeen",
          "SELECT * FROM MailboxState", "SELECT * FROM MailboxCheck"})
        all << QString::fromLatin1(sql) << column(QString::fromLatin1(sql));
    return all;
}

// Each listed address with a field or two of its own, through the list's store.
bool seedWithFields(const QStringList &listed)
{
    if (!TestSupport::seedStore(listed))
        return false;
    DataControl list;
    if (list.Refresh().isError())
        return false;
    for (const QString &address : listed) {
        if (list.Recordset().setField(address, "name", address.section('@', 0, 0)).isError()
            || list.Recordset().setField(address, "city", "Oslo").isError())
            return false;
    }
    return true;
}

} // namespace

// Each test, and each row of a table of rows, runs in a temporary directory of its own between
// init() and cleanup(), so none sees the data.mdb of another.
class ReturnedRecordTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void pageTakesOffAndUndoPutsBack_data();
    void pageTakesOffAndUndoPutsBack();
    void failingPageChangesNothing_data();
    void failingPageChangesNothing();
    void secretMadeOnceAndKept();
    void positionOfEachMailbox();
    void countingFailures_data();
    void countingFailures();
    void eventsAndSumsOfABroadcast();
    void readsOfAFileWithoutTheTablesChangeNothing();

private:
    // Made in init() and deleted in cleanup(), not held by value, since one test object serves all
    // the tests and each needs a new directory.
    QTemporaryDir *m_dir = nullptr;
    QString m_previousDir;
};

void ReturnedRecordTest::init()
{
    m_dir = new QTemporaryDir;
    m_previousDir = QDir::currentPath();
    // The stores find data.mdb through the current directory, so this has to come before anything
    // is seeded or opened.
    QDir::setCurrent(m_dir->path());
}

void ReturnedRecordTest::cleanup()
{
    // Left before it is deleted, as some platforms do not remove a current directory. It also puts
    // things right when secretMadeOnceAndKept fails while it is in its second directory: cleanup()
    // runs after a failed test too.
    QDir::setCurrent(m_previousDir);
    delete m_dir;
}

// What to take off is given apart from the events, as a page has both: the events are only
// recorded and marked, and an address leaves the list because it is in "remove". The last row
// removes with no event at all.
void ReturnedRecordTest::pageTakesOffAndUndoPutsBack_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("doNotMailBefore");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("remove");
    QTest::addColumn<QStringList>("listedAfter");
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QStringList>("listedAfterUndo");
    QTest::addColumn<QStringList>("doNotMailAfterUndo");

    const QString ann = "Ann@Example.net";
    const QString bob = "bob@example.net";
    // The event and the removal are in small letters, the list is not: matching ignores case, and
    // the change keeps the list's spelling, which is what the undo puts back. It comes back at the
    // end, so ann, bob turns into bob, ann.
    QTest::newRow("an unsubscribe request: off with its fields, back with them")
        << QStringList{ann, bob} << QStringList()
        << QStringList{"1 0 ann@example.net unsubscribed"} << QStringList{"ann@example.net"}
        << QStringList{bob} << QStringList{"removed Ann@Example.net unsubscribed"}
        << QStringList{bob, ann} << QStringList();
    // The undo takes off the do-not-mail list only what the check itself put there. The older
    // entry also keeps its own small letters, as the page adds no second one for the same address.
    QTest::newRow("on the do-not-mail list before: stays on it after the undo")
        << QStringList{ann, bob} << QStringList{"ann@example.net"}
        << QStringList{"1 1 Ann@Example.net complained"} << QStringList{ann}
        << QStringList{bob} << QStringList{"removed Ann@Example.net complained"}
        << QStringList{bob, ann} << QStringList{"ann@example.net"};
    // Two records in different letters, asked for in a third spelling. Both go, but one change is
    // kept, with the spelling of the first, so the undo restores one and the expected count is 1.
    QTest::newRow("every record of it goes, one comes back")
        << QStringList{ann, bob, "ann@example.NET"} << QStringList()
        << QStringList{"1 0 ann@example.net unsubscribed"} << QStringList{"ANN@example.net"}
        << QStringList{bob} << QStringList{"removed Ann@Example.net unsubscribed"}
        << QStringList{bob, ann} << QStringList();
    // The bounce comes first in the page, yet the change names the complaint. It has no status,
    // because the bounce's 5.1.1 is not carried over to it.
    QTest::newRow("removed and bounced in one page: the complaint says why")
        << QStringList{ann, bob} << QStringList()
        << QStringList{"2 1 ann@example.net bounced 5.1.1", "2 1 ann@example.net complained"}
        << QStringList{ann} << QStringList{bob} << QStringList{"removed Ann@Example.net complained"}
        << QStringList{bob, ann} << QStringList();
    // Bob's two bounces are of different broadcasts but have the same address, kind and status, so
    // they make one mark. Marks take nothing off, and the undo of this check restores 0.
    QTest::newRow("bounces only mark, once for the same words")
        << QStringList{ann, bob} << QStringList()
        << QStringList{"1 1 bob@example.net bounced 5.2.2", "2 1 bob@example.net bounced 5.2.2",
                       "2 1 Ann@Example.net delayed 4.4.1"}
        << QStringList() << QStringList{ann, bob}
        << QStringList{"marked bob@example.net bounced 5.2.2", "marked Ann@Example.net delayed 4.4.1"}
        << QStringList{ann, bob} << QStringList();
    // An address that is not listed leaves no change, and so is not put on the do-not-mail list
    // either.
    QTest::newRow("no longer on the list: no change, no error")
        << QStringList{bob} << QStringList() << QStringList() << QStringList{"gone@example.net"}
        << QStringList{bob} << QStringList() << QStringList{bob} << QStringList();
}

void ReturnedRecordTest::pageTakesOffAndUndoPutsBack()
{
    QFETCH(QStringList, listed);
    QFETCH(QStringList, doNotMailBefore);
    QFETCH(QStringList, events);
    QFETCH(QStringList, remove);
    QFETCH(QStringList, listedAfter);
    QFETCH(QStringList, changes);
    QFETCH(QStringList, listedAfterUndo);
    QFETCH(QStringList, doNotMailAfterUndo);

    // Fields are seeded along with the addresses, so that the undo can be held to bringing back
    // more than the address.
    QVERIFY(seedWithFields(listed));
    if (!doNotMailBefore.isEmpty()) {
        TestSupport::OtherProgram other;
        QVERIFY(other.exec("CREATE TABLE DoNotMail (email TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
                           " since TEXT)"));
        for (const QString &address : doNotMailBefore)
            QVERIFY(other.exec("INSERT INTO DoNotMail (email, since) VALUES (?, 'before')",
                               {address}));
    }
    const QStringList fieldsBefore = sorted(TestSupport::fieldRows());

    ReturnedRecord record;
    QVERIFY(!record.open().isError());
    qint64 check = 0;
    // The number given here ties the rest together: the page is committed under it, and the
    // changes and the undo are asked for by it.
    QVERIFY(!record.beginCheck(kMailbox, &check).isError());
    CheckPage page;
    page.uidValidity = 77;
    page.lastUid = 12;
    page.events = eventsFrom(events);
    page.remove = remove;
    // Two digests in every row, whatever the number of events. The summary's count of messages
    // read is compared with these further down, and with nothing else.
    page.digests = {QByteArray(32, '\1'), QByteArray(32, '\2')};
    QVERIFY(!record.commitPage(check, page).isError());
    QVERIFY(!record.endCheck(check, true).isError());

    QCOMPARE(column("SELECT email FROM Notify ORDER BY rowid"), listedAfter);
    QCOMPARE(changesOf(record, check), changes);
    QStringList fieldsAfter;
    // What should be left is worked out from the rows seen before: the part up to the first '|' is
    // the address, and a row stays if that address is still listed. With ann taken off, bob's rows
    // remain and hers go.
    for (const QString &row : fieldsBefore) {
        if (listedAfter.contains(row.section('|', 0, 0), Qt::CaseInsensitive))
            fieldsAfter << row;
    }
    QCOMPARE(sorted(TestSupport::fieldRows()), fieldsAfter);
    // The do-not-mail list should hold what it held before, then each removed address that was not
    // on it in any letters, spelled as the change spells it. Marked addresses are passed over.
    QStringList doNotMailAfter = doNotMailBefore;
    for (const QString &change : changes) {
        const QString address = change.section(' ', 1, 1);
        if (change.startsWith("removed ") && !doNotMailAfter.contains(address, Qt::CaseInsensitive))
            doNotMailAfter << address;
    }
    QCOMPARE(doNotMail(), doNotMailAfter);

    // Starts at a value no undo returns, so a call that left it unset would not pass for 0.
    qsizetype restored = -1;
    QVERIFY(!record.undoCheck(check, &restored).isError());
    // Only removals count as restored. An undone mark adds nothing to the number.
    QCOMPARE(restored, std::count_if(changes.cbegin(), changes.cend(), [](const QString &change) {
                 return change.startsWith("removed ");
             }));
    QCOMPARE(column("SELECT email FROM Notify ORDER BY rowid"), listedAfterUndo);
    QCOMPARE(sorted(TestSupport::fieldRows()), fieldsBefore);
    QCOMPARE(doNotMail(), doNotMailAfterUndo);
    // Its events are gone, the messages stay read, the check says it was undone.
    QHash<qint64, QVector<ReturnedEvent>> left;
    QVERIFY(!record.eventsOf(1, &left).isError());
    QVERIFY(left.isEmpty());
    bool read = false;
    // A message stays read after the undo, so that a later check does not take the same address
    // off again.
    QVERIFY(!record.wasRead(QByteArray(32, '\2'), &read).isError());
    QVERIFY(read);
    QVector<CheckSummary> checks;
    QVERIFY(!record.checks(&checks).isError());
    QCOMPARE(checks.size(), 1);
    QVERIFY(checks.first().undone);
    QCOMPARE(checks.first().read, 2);

    // Once only.
    const QStringList undone = everything();
    // A second undo succeeds and restores nothing. If it ran again, the address would be added to
    // the list twice.
    QVERIFY(!record.undoCheck(check, &restored).isError());
    QCOMPARE(restored, qsizetype(0));
    QCOMPARE(everything(), undone);
}

void ReturnedRecordTest::failingPageChangesNothing_data()
{
    // The table whose next insert is made to fail. One row for each place the page writes to after
    // the list itself.
    QTest::addColumn<QString>("failingTable");

    // Each a write that comes after others in the page's transaction.
    QTest::newRow("the do-not-mail list") << "DoNotMail";
    QTest::newRow("the change kept for the undo") << "MailboxChange";
    QTest::newRow("the events") << "Returned";
    QTest::newRow("the digests") << "ReturnedSeen";
    QTest::newRow("the position") << "MailboxState";
}

void ReturnedRecordTest::failingPageChangesNothing()
{
    QFETCH(QString, failingTable);

    // Bob is there for the mark and ann for the removal, so the failing page has both kinds of
    // change to take back.
    QVERIFY(seedWithFields({"ann@example.net", "bob@example.net"}));
    ReturnedRecord record;
    QVERIFY(!record.open().isError());
    qint64 check = 0;
    QVERIFY(!record.beginCheck(kMailbox, &check).isError());
    // This page goes through. It makes the tables the trigger is put on, as SQLite refuses a
    // trigger on a table that does not exist, and it leaves a position of 3 to fall back to.
    CheckPage first;
    first.uidValidity = 5;
    first.lastUid = 3;
    first.events = {returned(1, 0, "bob@example.net", ReturnedKind::Bounced, "5.2.2")};
    first.digests = {QByteArray(32, 'a')};
    QVERIFY(!record.commitPage(check, first).isError());
    {
        TestSupport::OtherProgram other;
        // The first page only marked, so the do-not-mail list may not exist yet, and the trigger
        // of the first row needs it.
        QVERIFY(other.exec("CREATE TABLE IF NOT EXISTS DoNotMail (email TEXT NOT NULL PRIMARY KEY"
                           " COLLATE NOCASE, since TEXT)"));
        // ABORT undoes the failing insert alone and leaves the transaction open with its earlier
        // writes, so they go only if the record rolls back. The position's row relies on that
        // write being an insert even though the mailbox already has a position from the first
        // page.
        QVERIFY(other.exec(QString("CREATE TRIGGER Failing BEFORE INSERT ON %1 BEGIN"
                                   " SELECT RAISE(ABORT, 'the disk is full'); END").arg(failingTable)));
    }
    // Taken after the trigger is in place and the first page is in, so any difference later comes
    // from the failing page.
    const QStringList before = everything();

    CheckPage page;
    page.uidValidity = 5;
    page.lastUid = 9;
    // Between them the removal, the mark, the events, the digests and the new position write to
    // every table a row can make fail.
    page.events = {returned(1, 0, "ann@example.net", ReturnedKind::Unsubscribed),
                   returned(1, 1, "bob@example.net", ReturnedKind::Bounced, "5.1.1")};
    page.remove = {"ann@example.net"};
    page.digests = {QByteArray(32, 'b'), QByteArray(32, 'c')};
    const StoreError failure = record.commitPage(check, page);
    QVERIFY(failure.isError());
    // The trigger's own words must come through, which also shows that the page failed there and
    // not at something else.
    QVERIFY2(failure.message().contains("the disk is full"), qPrintable(failure.message()));
    QCOMPARE(everything(), before);
    MailboxPosition position;
    // Asked of the record itself, where everything() looks from outside: writes left pending in
    // the record's own transaction would show here as 9.
    QVERIFY(!record.position(kMailbox, &position).isError());
    QCOMPARE(position.lastUid, quint32(3));

    // The same page goes through once the failure is gone.
    TestSupport::OtherProgram().exec("DROP TRIGGER Failing");
    // Same check, same page: the failure must leave no transaction open, and no digest or event of
    // the page behind, for this to go through as if for the first time.
    QVERIFY(!record.commitPage(check, page).isError());
    QCOMPARE(column("SELECT email FROM Notify"), QStringList{"bob@example.net"});
    QVERIFY(!record.position(kMailbox, &position).isError());
    QCOMPARE(position.lastUid, quint32(9));
}

// existingSecret() only looks, secret() makes one if there is none. Both records are opened before
// there is a secret, so the second cannot have picked it up on opening.
void ReturnedRecordTest::secretMadeOnceAndKept()
{
    QVERIFY(TestSupport::seedStore({"ann@example.net"}));
    ReturnedRecord first;
    ReturnedRecord second;
    QVERIFY(!first.open().isError());
    QVERIFY(!second.open().isError());
    // Filled beforehand, so that an empty result shows the call cleared it.
    QByteArray secret = "x";
    QVERIFY(!first.existingSecret(&secret).isError());
    QVERIFY(secret.isEmpty());
    // Looking must not make the table. sqlite_master is always there to be queried, so no table
    // gives an empty list here and not "(no table)".
    QCOMPARE(column("SELECT name FROM sqlite_master WHERE name = 'ReturnSecret'"), QStringList());

    QVERIFY(!first.secret(&secret).isError());
    QCOMPARE(secret.size(), 32);
    QVERIFY(secret != QByteArray(32, '\0'));
    // Another connection that looked before it was made gets the same one.
    QByteArray other;
    QVERIFY(!second.secret(&other).isError());
    QCOMPARE(other, secret);
    ReturnedRecord later;
    QVERIFY(!later.open().isError());
    QVERIFY(!later.existingSecret(&other).isError());
    QCOMPARE(other, secret);
    // Two records have asked for the secret, and one row is all there may be: a second would leave
    // it open which one is meant.
    QCOMPARE(column("SELECT count(*) FROM ReturnSecret"), QStringList{"1"});

    // Another data.mdb, another secret.
    QTemporaryDir elsewhere;
    // A new current directory means a new data.mdb. The record opened below is declared after the
    // directory, so it is closed before the directory is deleted.
    QDir::setCurrent(elsewhere.path());
    QVERIFY(TestSupport::seedStore({"ann@example.net"}));
    ReturnedRecord another;
    QVERIFY(!another.open().isError());
    QVERIFY(!another.secret(&other).isError());
    QCOMPARE(other.size(), 32);
    QVERIFY(other != secret);
    QDir::setCurrent(m_dir->path());
}

// Three checks of one mailbox: one that fails, one that finds nothing, and one that commits a page
// and then fails. Time and position are kept apart: the second check gives a time without a
// position.
void ReturnedRecordTest::positionOfEachMailbox()
{
    QVERIFY(TestSupport::seedStore({"ann@example.net"}));
    ReturnedRecord record;
    QVERIFY(!record.open().isError());
    MailboxPosition position;
    // Set the wrong way round first, so the call has to clear it.
    position.known = true;
    QVERIFY(!record.position(kMailbox, &position).isError());
    QVERIFY(!position.known);

    // A check that failed before reading anything says nothing of the mailbox.
    qint64 check = 0;
    QVERIFY(!record.beginCheck(kMailbox, &check).isError());
    QVERIFY(!record.endCheck(check, false).isError());
    QVERIFY(!record.position(kMailbox, &position).isError());
    QVERIFY(!position.known);
    QVERIFY(!position.lastChecked.isValid());
    // One that found the folder empty gives a time, still no position.
    QVERIFY(!record.beginCheck(kMailbox, &check).isError());
    QVERIFY(!record.endCheck(check, true).isError());
    QVERIFY(!record.position(kMailbox, &position).isError());
    QVERIFY(!position.known);
    QVERIFY(position.lastChecked.isValid());

    QVERIFY(!record.beginCheck(kMailbox, &check).isError());
    CheckPage page;
    // At the top of what 32 unsigned bits hold, 4294967295 being 2^32 - 1. Kept or read back as
    // signed 32-bit numbers, these would come out as -1 and -2.
    page.uidValidity = 4294967295u;
    page.lastUid = 4294967294u;
    QVERIFY(!record.commitPage(check, page).isError());
    // The check ends as failed, yet its page counts: the position goes in with commitPage() and
    // does not wait for a good end.
    QVERIFY(!record.endCheck(check, false).isError());
    // A second record reads the position from the file, not from anything the first one may still
    // hold.
    ReturnedRecord reopened;
    QVERIFY(!reopened.open().isError());
    QVERIFY(!reopened.position(kMailbox, &position).isError());
    QVERIFY(position.known);
    QCOMPARE(position.uidValidity, 4294967295u);
    QCOMPARE(position.lastUid, 4294967294u);
    // Only the folder differs, and that is enough to make it another mailbox with no position.
    const QString other = ReturnedRecord::mailboxKey("imap.example.org", 993, "returns", "Bounces");
    QVERIFY(!reopened.position(other, &position).isError());
    QVERIFY(!position.known);
    // The same mailbox however its server's name is typed.
    QVERIFY(!reopened.position(ReturnedRecord::mailboxKey(" IMAP.example.org", 993, "returns",
                                                          "INBOX"),
                               &position)
                 .isError());
    QVERIFY(position.known);

    QVector<CheckSummary> checks;
    QVERIFY(!reopened.checks(&checks).isError());
    // All three are listed, the failed ones too.
    QCOMPARE(checks.size(), 3);
    QCOMPARE(checks.first().id, check); // newest first
    QCOMPARE(checks.first().mailbox, kMailbox);
    // A check that ended as failed has its end time all the same.
    QVERIFY(checks.first().ended.isValid());
}

void ReturnedRecordTest::countingFailures_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("unknownAddress");
    QTest::addColumn<int>("delayedBroadcasts");

    // Both 5.1.1 and 5.1.10 count as unknown, in broadcasts 1 and 2, so two deliveries.
    QTest::newRow("two deliveries bounced as unknown")
        << QStringList{"1 4 ann@example.net bounced 5.1.1", "2 4 ann@example.net bounced 5.1.10"}
        << 2 << 0;
    // Both events are of broadcast 1, seq 4. Deliveries are counted and not events, so a server
    // that reports twice does not count double.
    QTest::newRow("one delivery bounced twice counts once")
        << QStringList{"1 4 ann@example.net bounced 5.1.1", "1 4 ann@example.net bounced 5.1.1"}
        << 1 << 0;
    QTest::newRow("in other letters") << QStringList{"1 4 ANN@example.NET bounced 5.1.1"} << 1 << 0;
    // Each event misses by one thing: another status, 5.10.1 which only looks like 5.1.x, a
    // complaint, another address, and 4.1.1 which is not of class 5.
    QTest::newRow("other statuses, kinds and addresses do not count")
        << QStringList{"1 4 ann@example.net bounced 5.2.2", "2 4 ann@example.net bounced 5.10.1",
                       "3 4 ann@example.net complained", "4 4 bob@example.net bounced 5.1.1",
                       "5 4 ann@example.net bounced 4.1.1"}
        << 0 << 0;
    QTest::newRow("a 5.1.x that does not say the address is unknown")
        << QStringList{"1 4 ann@example.net bounced 5.1.0", "2 4 ann@example.net bounced 5.1.1"}
        << 1 << 0;
    // Ann's delays are in broadcast 1, twice, and in broadcast 2 in other letters: that makes two
    // broadcasts out of three events. Broadcast 3 is bob's.
    QTest::newRow("delays in two broadcasts")
        << QStringList{"1 4 ann@example.net delayed 4.4.1", "1 5 ann@example.net delayed 4.4.1",
                       "2 4 Ann@example.net delayed 4.2.2", "3 4 bob@example.net delayed 4.4.1"}
        << 0 << 2;
}

void ReturnedRecordTest::countingFailures()
{
    QFETCH(QStringList, events);
    QFETCH(int, unknownAddress);
    QFETCH(int, delayedBroadcasts);

    QVERIFY(TestSupport::seedStore({"ann@example.net"}));
    ReturnedRecord record;
    QVERIFY(!record.open().isError());
    // Each event read by a check of its own.
    for (const ReturnedEvent &one : eventsFrom(events)) {
        // The checks are never ended. The sums go by the pages committed, across all checks,
        // whether or not a check was finished.
        qint64 check = 0;
        QVERIFY(!record.beginCheck(kMailbox, &check).isError());
        CheckPage page;
        page.events = {one};
        QVERIFY(!record.commitPage(check, page).isError());
    }
    int count = -1;
    // Which statuses mean an unknown address is decided by the function passed in. The record
    // brings the failures of the address and counts the deliveries.
    QVERIFY(!record.unknownAddressFailures("ann@example.net", &ReturnedMessage::saysAddressUnknown, &count).isError());
    QCOMPARE(count, unknownAddress);
    QVERIFY(!record.delayedBroadcasts("ann@example.net", &count).isError());
    QCOMPARE(count, delayedBroadcasts);
}

// Sends a broadcast to three addresses through DeliveryRecord, then reads it through
// ReturnedRecord: both work on the same data.mdb, and the number and seq of a delivery mean the
// same in each.
void ReturnedRecordTest::eventsAndSumsOfABroadcast()
{
    const QStringList listed{"ann@example.net", "bob@example.net", "cid@example.net"};
    QVERIFY(TestSupport::seedStore(listed));
    qint64 broadcast = 0;
    {
        DeliveryRecord deliveries;
        QVERIFY(!deliveries.open().isError());
        QVERIFY(!deliveries.startBroadcast("News", "Hello", listed).isError());
        broadcast = deliveries.currentBroadcast();
        // A delivery is reserved before its outcome is recorded. Only seq 0 and 1 are sent: cid,
        // at seq 2, stays without an outcome.
        for (int i = 0; i < 2; ++i) {
            RecordedDelivery result;
            result.outcome = RecordedOutcome::Delivered;
            QVERIFY(!deliveries.reserve(i).isError());
            QVERIFY(!deliveries.recordOutcome(i, result).isError());
        }
        QVERIFY(!deliveries.endBroadcast(true).isError());
    }
    ReturnedRecord record;
    QVERIFY(!record.open().isError());
    QString address = "x";
    // Seq counts from 0 in the order of the list, so 1 is bob.
    QVERIFY(!record.deliveredAddress(broadcast, 1, &address).isError());
    QCOMPARE(address, listed.at(1));
    // The list ends at seq 2. Past it, or in a broadcast that does not exist, the answer is an
    // empty address and no error.
    QVERIFY(!record.deliveredAddress(broadcast, 3, &address).isError());
    QCOMPARE(address, QString());
    QVERIFY(!record.deliveredAddress(broadcast + 1, 0, &address).isError());
    QCOMPARE(address, QString());

    qint64 check = 0;
    QVERIFY(!record.beginCheck(kMailbox, &check).isError());
    CheckPage page;
    const QString b = QString::number(broadcast);
    // Out of order on purpose, with one bounce reported twice. Neither cid's missing outcome nor
    // broadcast 99, which was never sent, keeps the page from being recorded.
    page.events = eventsFrom({b + " 2 cid@example.net bounced 5.1.1",
                              b + " 0 ann@example.net delayed 4.4.1",
                              b + " 2 cid@example.net complained",
                              b + " 0 ann@example.net bounced 5.2.2",
                              b + " 2 cid@example.net bounced 5.1.1",
                              "99 1 bob@example.net complained"});
    QVERIFY(!record.commitPage(check, page).isError());

    QHash<qint64, QVector<ReturnedEvent>> events;
    QVERIFY(!record.eventsOf(broadcast, &events).isError());
    // One key for each delivery with events, here 0 and 2. Bob's complaint belongs to broadcast 99
    // and must not appear.
    QCOMPARE(events.keys().size(), 2);
    QStringList kinds;
    for (const qint64 seq : {0, 2}) {
        for (const ReturnedEvent &one : events.value(seq)) {
            QCOMPARE(one.seq, seq);
            QCOMPARE(one.check, check);
            QVERIFY(one.when.isValid());
            kinds << QString::number(seq) + ' ' + ReturnedKinds::name(one.kind) + ' ' + one.status;
        }
    }
    // Within a delivery the events keep the page's order, and the repeated bounce is kept. A
    // complaint has no status, which leaves the space at the end of "2 complained ".
    QCOMPARE(kinds, QStringList({"0 delayed 4.4.1", "0 bounced 5.2.2", "2 bounced 5.1.1",
                                 "2 complained ", "2 bounced 5.1.1"}));
    int bounced = -1;
    int complained = -1;
    QVERIFY(!record.counts(broadcast, &bounced, &complained).isError());
    // Deliveries again, not events: seq 0 bounced once and seq 2 twice, which makes 2. The delay
    // is in neither sum.
    QCOMPARE(bounced, 2);
    QCOMPARE(complained, 1);
}

// Every read is asked of a store that has none of the record's tables. Each must answer "nothing"
// without an error and without making the tables.
void ReturnedRecordTest::readsOfAFileWithoutTheTablesChangeNothing()
{
    ReturnedRecord none;
    QVERIFY(none.open().isError());
    // Opening a database in SQLite makes the file by default. Here a missing one has to be an
    // error and stay missing.
    QVERIFY(!QFile::exists("data.mdb"));

    QVERIFY(TestSupport::seedStore({"ann@example.net"}));
    const QByteArray before = TestSupport::readFile("data.mdb");
    // The names as well as the bytes, so a journal or other file left beside data.mdb would be
    // noticed.
    const QStringList filesBefore = QDir::current().entryList(QDir::Files);
    {
        // In a block, so the record is closed before the file is compared and anything written on
        // closing counts too.
        ReturnedRecord record;
        QVERIFY(!record.open().isError());
        QVERIFY(record.isOpen());
        QByteArray secret = "x";
        QVERIFY(!record.existingSecret(&secret).isError());
        QVERIFY(secret.isEmpty());
        MailboxPosition position;
        QVERIFY(!record.position(kMailbox, &position).isError());
        QVERIFY(!position.known);
        bool read = true;
        QVERIFY(!record.wasRead(QByteArray(32, 'a'), &read).isError());
        QVERIFY(!read);
        QVector<CheckSummary> checks;
        QVERIFY(!record.checks(&checks).isError());
        QVERIFY(checks.isEmpty());
        int count = -1;
        QVERIFY(!record.unknownAddressFailures("ann@example.net", &ReturnedMessage::saysAddressUnknown, &count).isError());
        QCOMPARE(count, 0);
        count = -1;
        QVERIFY(!record.delayedBroadcasts("ann@example.net", &count).isError());
        QCOMPARE(count, 0);
        QString address = "x";
        QVERIFY(!record.deliveredAddress(1, 0, &address).isError());
        QVERIFY(address.isEmpty());
        QCOMPARE(changesOf(record, 1), QStringList());
        QHash<qint64, QVector<ReturnedEvent>> events;
        QVERIFY(!record.eventsOf(1, &events).isError());
        QVERIFY(events.isEmpty());
        int bounced = -1;
        int complained = -1;
        QVERIFY(!record.counts(1, &bounced, &complained).isError());
        // Both start at -1, so a sum of 0 needs the call to have set them.
        QCOMPARE(bounced + complained, 0);
        qsizetype restored = -1;
        // The undo is a write, but with no such check there is nothing to do: it restores 0 and
        // makes no table either.
        QVERIFY(!record.undoCheck(1, &restored).isError());
        QCOMPARE(restored, qsizetype(0));
    }
    QCOMPARE(TestSupport::readFile("data.mdb"), before);
    QCOMPARE(QDir::current().entryList(QDir::Files), filesBefore);
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc file is included
// after it because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(ReturnedRecordTest)
#include "tst_returnedrecord.moc"
