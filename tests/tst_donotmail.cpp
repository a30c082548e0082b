// Who a send to the list leaves out, driven without a window: addresses on
// the do-not-mail list are skipped by the broadcast and its resume, and Send
// Again to Failed leaves out those removed since, saying so in its question.
#include "broadcast/broadcast.h"
#include "fakesmtpserver.h"
#include "storesupport.h"
#include "store/deliveryrecord.h"
#include "testbroadcasthost.h"
#include "testsupport.h"

#include <QSqlQuery>
#include <QtTest>

using Fake = FakeSmtpServer;

namespace {

// The seeded list and also the order in which recordBroadcast walks it: position 0 is a, 1 is b, 2
// is c. The cases of sendsLeaveOut change b, so an address follows the one left out and shows that
// the walk goes on.
const QStringList kListed{"a@example.net", "b@example.net", "c@example.net"};

// The texts are compared whole, line break included. Send Again adds its line about those left out
// to this same question.
QString usualQuestion(int count)
{
    return QStringLiteral("Total User %1\r\nAre you sure to send message").arg(count);
}

// The recipient stands in the TO header, so a message sent to the wrong address does not match its
// script. The line with a single dot ends the message in SMTP.
QByteArray messageTo(const QString &recipient)
{
    return "FROM: Club <club@example.org>\r\nTO:  <" + recipient.toLatin1()
        + ">\r\nSUBJECT: News\r\nDate: *\r\nMessage-ID: *\r\n\r\nHello\r\n.\r\n";
}

// One script for each recipient, in the order given. No recipients means no scripts, for the cases
// where nothing may be sent.
QList<Fake::Script> deliveredTo(const QStringList &recipients)
{
    QList<Fake::Script> scripts;
    for (const QString &recipient : recipients)
        scripts << Fake::standardScript("club@example.org", recipient.toLatin1(),
                                        messageTo(recipient));
    return scripts;
}

// -1 marks a failed read, so it cannot be taken for a real count, not even for an empty record.
int broadcastCount()
{
    DeliveryRecord record;
    QVector<BroadcastSummary> broadcasts;
    if (record.open().isError() || record.broadcasts(&broadcasts).isError())
        return -1;
    return int(broadcasts.size());
}

// A broadcast of the list in the record: each address with its outcome,
// none for one not walked yet (then it was stopped there). Its id.
qint64 recordBroadcast(const QList<std::optional<RecordedOutcome>> &outcomes)
{
    // Outcomes go by position in kListed. {Delivered, nullopt} records a, then ends the broadcast
    // as stopped with b and c not walked, which is what a resume starts from. Three outcomes walk
    // the whole list and end it as finished. 0 means the record could not be written.
    DeliveryRecord record;
    if (record.open().isError() || record.startBroadcast("News", "Hello", kListed).isError())
        return 0;
    bool stopped = false;
    for (int i = 0; i < outcomes.size(); ++i) {
        if (!outcomes.at(i)) {
            stopped = true;
            break;
        }
        RecordedDelivery result;
        result.outcome = outcomes.at(i);
        // A failure for now carries the 4xx reply that SMTP uses for a passing refusal; the other
        // outcomes are recorded without step, code or reply.
        if (result.outcome == RecordedOutcome::FailedForNow) {
            result.step = "RCPT";
            result.code = "451";
            result.reply = "451 4.3.0 try again later";
        }
        // Each position is reserved before its outcome is recorded, in the order of the walk.
        if (record.reserve(i).isError() || record.recordOutcome(i, result).isError())
            return 0;
    }
    // The id is taken while the broadcast is still the current one, then given back only if ending
    // it worked.
    const qint64 id = record.currentBroadcast();
    return record.endBroadcast(stopped).isError() ? 0 : id;
}

// How an address leaves the list or comes back to it.
void removeAsRemoveAddressesDoes(const QStringList &addresses)
{
    DataControl list;
    QVERIFY(!list.Refresh().isError());
    qsizetype removed = 0;
    QVERIFY(!list.Recordset().removeAll(addresses, &removed).isError());
    QCOMPARE(removed, addresses.size());
}

// Writes to the Notify table alone and does not touch the do-not-mail list, so an address removed
// earlier can be on both.
void addAsAnotherProgramDoes(const QString &address)
{
    QVERIFY(TestSupport::OtherProgram().exec("INSERT INTO Notify (email) VALUES (?)", {address}));
}

// Deletes from Notify without going through removeAll. That is the difference between "gone" and
// "removed" in the cases below, and the questions word the two differently.
void deleteAsAnotherProgramDoes(const QString &address)
{
    QVERIFY(TestSupport::OtherProgram().exec("DELETE FROM Notify WHERE email = ?", {address}));
}

} // namespace

// Each test prepares the list and the record, lets a Broadcast talk to a scripted server, then
// checks what the host was asked, shown and given to log, and what the record holds.
class DoNotMailTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sendsLeaveOut_data();
    void sendsLeaveOut();
    void sendAgainSaysWhoIsLeftOut_data();
    void sendAgainSaysWhoIsLeftOut();
    void severalConnectionsSkipToo();
    void readsWithoutTheTable();

private:
    std::unique_ptr<TestSupport::TestFolder> dir;
    // The broadcast keeps working with this host through a pointer. Members are destroyed in
    // reverse order, so the broadcast, declared after it, goes first.
    TestBroadcastHost host;
    std::unique_ptr<Broadcast> broadcast;
};

void DoNotMailTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>();
    QVERIFY(dir->isValid());
    QVERIFY(TestSupport::seedStore(kListed));
    // One test object serves all data rows, so the host is replaced; otherwise questions and log
    // lines of the row before would still be in it.
    host = TestBroadcastHost();
}

void DoNotMailTest::cleanup()
{
    // The broadcast goes before the folder, as it works with the files in there.
    broadcast.reset();
    dir.reset();
}

void DoNotMailTest::sendsLeaveOut_data()
{
    // start serves both "broadcast" and "resume": the two differ only in whether the record
    // already holds a stopped broadcast.
    QTest::addColumn<QString>("send");   // broadcast, resume or send again
    QTest::addColumn<QString>("change"); // what happened to b@example.net before it
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QStringList>("received");
    QTest::addColumn<QStringList>("recorded"); // the newest broadcast's rows
    QTest::addColumn<QString>("logged");       // the line in place of b's conversation
    QTest::addColumn<QString>("shown");

    // The log and the record name the address as it is on the list at the time of the send.
    const QString skippedLine("Not sent to b@example.net: it is on the do-not-mail list");
    const QString skippedRow("b@example.net skipped: on the do-not-mail list");

    // Removed, then back on the list in other letters: Add, a backup.
    QTest::newRow("broadcast, on the do-not-mail list")
        << "broadcast" << "back on the list" << QStringList{usualQuestion(3)}
        << QStringList{"a@example.net", "c@example.net"}
        << QStringList{"a@example.net delivered", "c@example.net delivered", skippedRow}
        << skippedLine << "";
    // The question counts the list, so it says 2 here but 3 in the case above, where b is still
    // listed and is skipped only during the walk.
    QTest::newRow("broadcast, no longer on the list")
        << "broadcast" << "gone" << QStringList{usualQuestion(2)}
        << QStringList{"a@example.net", "c@example.net"}
        << QStringList{"a@example.net delivered", "c@example.net delivered"} << "" << "";

    const QString resumeQuestion("The last broadcast of this message stopped after 1 of 3 "
                                 "addresses.\r\nSend it only to the %1 addresses that have not "
                                 "had it?");
    // a has been delivered, which leaves b and c: the question says 2 although b is going to be
    // skipped. In the next case b is off the list and the question says 1.
    QTest::newRow("resume, on the do-not-mail list")
        << "resume" << "back on the list" << QStringList{resumeQuestion.arg(2)}
        << QStringList{"c@example.net"}
        << QStringList{"a@example.net delivered", "c@example.net delivered", skippedRow}
        << skippedLine << "";
    QTest::newRow("resume, no longer on the list")
        << "resume" << "gone" << QStringList{resumeQuestion.arg(1)}
        << QStringList{"c@example.net"}
        << QStringList{"a@example.net delivered", "c@example.net delivered"} << "" << "";

    // b failed for now (a 451); nobody is left to send to again.
    const QString nobody("The address of that broadcast that failed is left out: it is %1. "
                         "There is nobody to send it to again.");
    // With nobody left to send to, no broadcast is started, so the newest one in the record is
    // still the earlier one, with its three rows as they were.
    const QStringList untouched{"a@example.net delivered", "b@example.net failed",
                                "c@example.net delivered"};
    QTest::newRow("send again, on the do-not-mail list")
        << "send again" << "back on the list" << QStringList{} << QStringList{} << untouched << ""
        << nobody.arg("on the do-not-mail list");
    QTest::newRow("send again, removed the way Remove does")
        << "send again" << "removed" << QStringList{} << QStringList{} << untouched << ""
        << nobody.arg("on the do-not-mail list");
    QTest::newRow("send again, no longer on the list")
        << "send again" << "gone" << QStringList{} << QStringList{} << untouched << ""
        << nobody.arg("no longer on the list");
    // The control case: the newest broadcast holds b alone, as a and c were delivered the first
    // time.
    QTest::newRow("send again, still on the list")
        << "send again" << "none" << QStringList{usualQuestion(1)}
        << QStringList{"b@example.net"} << QStringList{"b@example.net delivered"} << "" << "";
}

void DoNotMailTest::sendsLeaveOut()
{
    QFETCH(QString, send);
    QFETCH(QString, change);
    QFETCH(QStringList, asked);
    QFETCH(QStringList, received);
    QFETCH(QStringList, recorded);
    QFETCH(QString, logged);
    QFETCH(QString, shown);

    qint64 earlier = 0;
    if (send == "resume")
        earlier = recordBroadcast({RecordedOutcome::Delivered, std::nullopt});
    else if (send == "send again")
        earlier = recordBroadcast({RecordedOutcome::Delivered, RecordedOutcome::FailedForNow,
                                   RecordedOutcome::Delivered});
    // A plain broadcast needs no earlier one; for the other two a 0 means the record could not be
    // prepared.
    QVERIFY(send == "broadcast" || earlier != 0);

    // The changes come after the earlier broadcast is recorded and before the new send. For "back
    // on the list" the order matters: b is removed in capitals and then inserted in small letters,
    // so the skip has to match whatever the letters.
    if (change == "back on the list" || change == "removed")
        removeAsRemoveAddressesDoes({"B@EXAMPLE.NET"});
    if (change == "back on the list")
        addAsAnotherProgramDoes("b@example.net");
    if (change == "gone")
        deleteAsAnotherProgramDoes("b@example.net");

    // Only the addresses expected to receive mail have a script. The server comes first because
    // the broadcast needs its port.
    Fake server(deliveredTo(received));
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    if (send == "send again")
        broadcast->sendAgainToFailed(earlier);
    else
        broadcast->start(TestSupport::listedAddresses());

    // Lets the event loop run until the scripts are used up, as the sending goes on after start
    // has returned.
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // Used-up scripts alone would not reveal a further connection, such as one for the skipped
    // address.
    QCOMPARE(server.connectionCount(), int(received.size()));
    QCOMPARE(host.asked, asked);
    QCOMPARE(TestSupport::recordedOutcomes(true), recorded);
    // First that there is exactly one line about the do-not-mail list, or none, then its exact
    // words. A skip logged twice would fail here.
    QCOMPARE(host.log.filter("do-not-mail").size(), logged.isEmpty() ? 0 : 1);
    if (!logged.isEmpty())
        QVERIFY2(host.log.contains(logged), qPrintable(host.log.join('\n')));
    QCOMPARE(host.shown, shown.isEmpty() ? QStringList{} : QStringList{shown});
    // Nobody left: no new broadcast in the record either.
    if (send == "send again" && received.isEmpty())
        QCOMPARE(broadcastCount(), 1);
}

void DoNotMailTest::sendAgainSaysWhoIsLeftOut_data()
{
    QTest::addColumn<QStringList>("removed"); // as Remove Addresses does
    QTest::addColumn<QStringList>("gone");    // deleted by another program
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QStringList>("received");
    QTest::addColumn<QString>("shown");

    // All three failed; a was delivered but goes nowhere either way.
    QTest::newRow("one of each")
        << QStringList{"b@example.net"} << QStringList{"c@example.net"}
        << QStringList{usualQuestion(1)
                       + "\r\n2 addresses that failed are left out: 1 is no longer on the list, "
                         "1 is on the do-not-mail list."}
        << QStringList{"d@example.net"} << "";
    // With a single reason for all of them the sentence says "they are" instead of counting each
    // reason. The capitals show that removal goes by the address whatever its letters.
    QTest::newRow("two removed, in other letters")
        << QStringList{"B@Example.net", "C@EXAMPLE.NET"} << QStringList{}
        << QStringList{usualQuestion(1)
                       + "\r\n2 addresses that failed are left out: they are on the do-not-mail "
                         "list."}
        << QStringList{"d@example.net"} << "";
    QTest::newRow("two gone")
        << QStringList{} << QStringList{"b@example.net", "d@example.net"}
        << QStringList{usualQuestion(1)
                       + "\r\n2 addresses that failed are left out: they are no longer on the "
                         "list."}
        << QStringList{"c@example.net"} << "";
    // 1 gone and 2 removed make up all 3, so the text is shown as a message and no question is
    // asked.
    QTest::newRow("all left out")
        << QStringList{"c@example.net", "d@example.net"} << QStringList{"b@example.net"}
        << QStringList{} << QStringList{}
        << "The 3 addresses of that broadcast that failed are all left out: 1 is no longer on "
           "the list, 2 are on the do-not-mail list. There is nobody to send it to again.";
    QTest::newRow("none left out")
        << QStringList{} << QStringList{} << QStringList{usualQuestion(3)}
        << QStringList{"b@example.net", "c@example.net", "d@example.net"} << "";
}

void DoNotMailTest::sendAgainSaysWhoIsLeftOut()
{
    QFETCH(QStringList, removed);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, asked);
    QFETCH(QStringList, received);
    QFETCH(QString, shown);

    // d has to be on the list before the changes below, or it would count as gone in every case.
    addAsAnotherProgramDoes("d@example.net");
    qint64 earlier = 0;
    {
        // a delivered; b refused, c failed for now, d cancelled: all three
        // are what Send Again to Failed takes.
        DeliveryRecord record;
        // Four addresses in the same order as the four outcomes, so position 3 is d and cancelled.
        const QStringList walked = kListed + QStringList{"d@example.net"};
        QVERIFY(!record.open().isError());
        QVERIFY(!record.startBroadcast("News", "Hello", walked).isError());
        const RecordedOutcome outcomes[] = {RecordedOutcome::Delivered, RecordedOutcome::Refused,
                                            RecordedOutcome::FailedForNow,
                                            RecordedOutcome::Cancelled};
        for (int i = 0; i < 4; ++i) {
            RecordedDelivery result;
            result.outcome = outcomes[i];
            QVERIFY(!record.reserve(i).isError());
            QVERIFY(!record.recordOutcome(i, result).isError());
        }
        // Ended as finished, not stopped. The block then closes the record before other writers
        // change the list.
        earlier = record.currentBroadcast();
        QVERIFY(!record.endBroadcast(false).isError());
    }
    if (!removed.isEmpty())
        removeAsRemoveAddressesDoes(removed);
    for (const QString &address : gone)
        deleteAsAnotherProgramDoes(address);

    Fake server(deliveredTo(received));
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    broadcast->sendAgainToFailed(earlier);

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // Zero when all are left out: not even a connection may be opened.
    QCOMPARE(server.connectionCount(), int(received.size()));
    QCOMPARE(host.asked, asked);
    QCOMPARE(host.shown, shown.isEmpty() ? QStringList{} : QStringList{shown});
}

void DoNotMailTest::severalConnectionsSkipToo()
{
    PaceSettings pace;
    // Two connections at once, so that the skip is tried apart from the sending of one address
    // after the other. The setting is written before the broadcast is made; writePace gives an
    // empty text when it worked.
    pace.connectionsAtOnce = 2;
    QVERIFY(ConnectionSettingsFile::besideSettings(dir->filePath("setting.txt")).writePace(pace)
                .isEmpty());
    removeAsRemoveAddressesDoes({"b@example.net"});
    // Removed with a small b and put back with a capital one. The log line and the recorded row
    // must carry the capital, as the list has it now.
    addAsAnotherProgramDoes("B@example.net");
    Fake server(deliveredTo({"a@example.net", "c@example.net"}));
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());

    broadcast->start(TestSupport::listedAddresses());

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(host.asked, QStringList{usualQuestion(3)});
    QVERIFY(host.log.contains("Not sent to B@example.net: it is on the do-not-mail list"));
    // The skipped address is recorded as a row of its own, so the record accounts for all three
    // listed addresses.
    QCOMPARE(TestSupport::recordedOutcomes(true), QStringList({"a@example.net delivered", "c@example.net delivered",
                                          "B@example.net skipped: on the do-not-mail list"}));
}

void DoNotMailTest::readsWithoutTheTable()
{
    // A data.mdb from before the do-not-mail list: no table, nothing made.
    Fake server(deliveredTo(kListed));
    // The folder is only seeded and no address is removed, so nothing in the test itself makes the
    // table.
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    broadcast->start(TestSupport::listedAddresses());
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // The missing table must not be reported to the user as an error; all three addresses still
    // get their mail.
    QVERIFY(host.shown.isEmpty());
    TestSupport::OtherProgram other;
    QSqlQuery tables(other.db());
    // sqlite_master lists what the database contains. count(*) gives one row even when nothing
    // matches, so next() must succeed and the value is 0, unless the send has made the table.
    QVERIFY(tables.exec("SELECT count(*) FROM sqlite_master WHERE name = 'DoNotMail'"));
    QVERIFY(tables.next());
    QCOMPARE(tables.value(0).toInt(), 0);
}

QTEST_MAIN(DoNotMailTest)
#include "tst_donotmail.moc"
