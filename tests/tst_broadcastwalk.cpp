// The walk of a broadcast, driven without a window: what each address gets
// in the log and in the delivery record, against a scripted server. The
// window's side of the same walk (the question, the log box) is
// tst_broadcast's.
#include "broadcast/broadcast.h"
#include "fakesmtpserver.h"
#include "storesupport.h"
#include "testbroadcasthost.h"
#include "testsupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using Fake = FakeSmtpServer;

// Makes Script known to Qt's meta-type system, so that a QList of scripts can be a column of test
// data and be fetched again in walk().
Q_DECLARE_METATYPE(FakeSmtpServer::Script)

namespace {

QByteArray messageTo(const QString &recipient)
{
    // Date and Message-ID differ from run to run, so a star stands where their values would. The
    // recipient passes through Latin-1, which is enough because the rows build scripts for plain
    // ASCII addresses alone.
    return "FROM: Club <club@example.org>\r\nTO:  <" + recipient.toLatin1()
        + ">\r\nSUBJECT: News\r\nDate: *\r\nMessage-ID: *\r\n\r\nHello\r\n.\r\n";
}

Fake::Script deliveredTo(const QString &recipient)
{
    return Fake::standardScript("club@example.org", recipient.toLatin1(), messageTo(recipient));
}

} // namespace

class BroadcastWalkTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void walk_data();
    void walk();
    void secondStartWhileOneRunsIsRefused();

private:
    // Members are destroyed in reverse order, so the broadcast goes before the host it points to
    // and the folder whose path it was given. Keep it declared last.
    std::unique_ptr<TestSupport::TestFolder> dir;
    TestBroadcastHost host;
    std::unique_ptr<Broadcast> broadcast;
};

void BroadcastWalkTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>();
    QVERIFY(dir->isValid());
    // Assigning a fresh value empties what the previous row recorded while the host stays at the
    // same address.
    host = TestBroadcastHost();
}

void BroadcastWalkTest::cleanup()
{
    // The broadcast was given the folder's path, so it goes first and the folder after it.
    broadcast.reset();
    dir.reset();
}

void BroadcastWalkTest::walk_data()
{
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QList<Fake::Script>>("scripts");
    // The number in a "Messages Sent" line counts deliveries so far, not places in the list: with
    // the second of three addresses skipped, the third still logs 2.
    QTest::addColumn<QStringList>("expectedCounts"); // the lines after each address
    QTest::addColumn<QStringList>("expectedOutcomes");

    // Two scripts serve three addresses, because an address without an at-sign is skipped before
    // it takes up a session with the server.
    QTest::newRow("the second has no at-sign")
        << QStringList{"a@example.net", "nobody", "c@example.net"}
        << QList<Fake::Script>{deliveredTo("a@example.net"), deliveredTo("c@example.net")}
        << QStringList{"1 Messages Sent", "Invalid mail address of the sender", "2 Messages Sent"}
        << QStringList{"a@example.net delivered", "nobody skipped", "c@example.net delivered"};
    // The second script stops after the RCPT command and gives a cue where the reply would be. The
    // cue cancels, the client must answer with QUIT, and the third address is still delivered: a
    // cancel ends one message, not the walk.
    QTest::newRow("cancel during the second")
        << QStringList{"a@example.net", "b@example.net", "c@example.net"}
        << QList<Fake::Script>{deliveredTo("a@example.net"),
                               Fake::upTo(deliveredTo("b@example.net"), Fake::Cut::RcptCommand)
                                   + Fake::Script{Fake::cue(), Fake::expect("QUIT\r\n")},
                               deliveredTo("c@example.net")}
        << QStringList{"1 Messages Sent", "Message not sent to b@example.net", "2 Messages Sent"}
        << QStringList{"a@example.net delivered", "b@example.net cancelled",
                       "c@example.net delivered"};
    // A 550 to RCPT is recorded as refused, where the row above records cancelled, though both log
    // the same line. The walk goes on to the next address.
    QTest::newRow("the server refuses one recipient")
        << QStringList{"a@example.net", "gone@example.net", "c@example.net"}
        << QList<Fake::Script>{deliveredTo("a@example.net"),
                               Fake::upTo(deliveredTo("gone@example.net"), Fake::Cut::RcptCommand)
                                   + Fake::Script{Fake::send("550 5.1.1 unknown\r\n"),
                                                  Fake::expect("QUIT\r\n"), Fake::awaitClose()},
                               deliveredTo("c@example.net")}
        << QStringList{"1 Messages Sent", "Message not sent to gone@example.net", "2 Messages Sent"}
        << QStringList{"a@example.net delivered", "gone@example.net refused",
                       "c@example.net delivered"};
    // Repeats are not merged: two entries take two sessions and leave two records.
    QTest::newRow("the same address twice")
        << QStringList{"a@example.net", "a@example.net"}
        << QList<Fake::Script>{deliveredTo("a@example.net"), deliveredTo("a@example.net")}
        << QStringList{"1 Messages Sent", "2 Messages Sent"}
        << QStringList{"a@example.net delivered", "a@example.net delivered"};
    // The list reaches the walk packed as UTF-8: each address comes back
    // whole and in its place, repeats included.
    QTest::newRow("letters beyond ASCII, repeated")
        << QStringList{"zoë", "a@example.net", "zoë", "名前", "a@example.net"}
        << QList<Fake::Script>{deliveredTo("a@example.net"), deliveredTo("a@example.net")}
        << QStringList{"Invalid mail address of the sender", "1 Messages Sent",
                       "Invalid mail address of the sender", "Invalid mail address of the sender",
                       "2 Messages Sent"}
        << QStringList{"zoë skipped", "a@example.net delivered", "zoë skipped", "名前 skipped",
                       "a@example.net delivered"};
}

void BroadcastWalkTest::walk()
{
    QFETCH(QStringList, addresses);
    QFETCH(QList<Fake::Script>, scripts);
    QFETCH(QStringList, expectedCounts);
    QFETCH(QStringList, expectedOutcomes);

    // The walk takes its list from listedAddresses(), not straight from the row, so the store must
    // be seeded before the start.
    QVERIFY(TestSupport::seedStore(addresses));
    Fake server(scripts);
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    // Set before the start, since a cue can come as soon as the client talks to the server. Rows
    // whose scripts hold no cue leave it unused.
    server.onCue = [this] { broadcast->cancel(); };

    broadcast->start(TestSupport::listedAddresses());

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // One question for the whole walk, counting skipped and repeated addresses too: the last row
    // asks about 5 users though 2 messages go out.
    QCOMPARE(host.asked, QStringList{"Total User " + QString::number(addresses.size())
                                     + "\r\nAre you sure to send message"});
    // Picks out the one closing line of each address and drops the rest of the log, so other log
    // lines can change without touching the rows.
    QStringList counts;
    for (const QString &line : std::as_const(host.log)) {
        if (line.endsWith(" Messages Sent") || line.startsWith("Message not sent to")
            || line == "Invalid mail address of the sender")
            counts.append(line);
    }
    QCOMPARE(counts, expectedCounts);
    QCOMPARE(TestSupport::recordedOutcomes(), expectedOutcomes);
    QCOMPARE(host.runningChanges, QList<bool>({true, false}));
    QVERIFY(!broadcast->isRunning());
}

void BroadcastWalkTest::secondStartWhileOneRunsIsRefused()
{
    // Its waits let the caller's handlers run, Send Mail's among them.
    QVERIFY(TestSupport::seedStore({"a@example.net"}));
    Fake::Script first = deliveredTo("a@example.net");
    // The cue becomes the fourth step and the later ones move back by one, so this index depends
    // on the order of steps in standardScript().
    first.insert(3, Fake::cue()); // while HELO is being answered
    Fake server({first});
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    server.onCue = [this] {
        // A failing QCOMPARE returns from this lambda alone: the second start would be left out,
        // but the test still counts as failed.
        QCOMPARE(broadcast->whyBusy(), QString("A broadcast is already under way"));
        broadcast->start(TestSupport::listedAddresses());
    };

    broadcast->start(TestSupport::listedAddresses());

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // The refused start must stop before its question, so the first start's question stays the
    // only one.
    QCOMPARE(host.asked.size(), 1);
    QCOMPARE(host.log.filter("A broadcast is already under way").size(), 1);
    QCOMPARE(TestSupport::recordedOutcomes(), QStringList{"a@example.net delivered"});
    // An empty reason means a new broadcast could start, so the refusal did not leave the object
    // marked as busy.
    QVERIFY(broadcast->whyBusy().isEmpty());
}

QTEST_MAIN(BroadcastWalkTest)
#include "tst_broadcastwalk.moc"
