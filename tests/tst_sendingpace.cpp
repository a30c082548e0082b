// What the sending pace does to a broadcast: the starts spread over the
// minute, the retries and their waits, the server asking to slow down,
// Cancel and Stop during a wait, the daily limit across broadcasts, the
// progress lines. The broadcast alone, against scripted servers.
#include "broadcast/broadcast.h"
#include "fakesmtpserver.h"
#include "storesupport.h"
#include "store/connectionsettings.h"
#include "testbroadcasthost.h"
#include "testsupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>

using Fake = FakeSmtpServer;
using Cut = FakeSmtpServer::Cut;
using TestSupport::recordedOutcomes;

namespace {

// init() writes this same address as the third line of the settings, so the broadcast sends from
// the address the scripts expect. messageTo() spells it out, so the two have to change together.
const QByteArray kSender = "club@example.org";

using TestClock = TestPaceClock;

// The text the server expects once DATA is accepted, with the closing dot line. Date and
// Message-ID differ from message to message, so they stand as *.
QByteArray messageTo(const QString &recipient)
{
    return "FROM: Club <club@example.org>\r\nTO:  <" + recipient.toLatin1()
        + ">\r\nSUBJECT: News\r\nDate: *\r\nMessage-ID: *\r\n\r\nHello\r\n.\r\n";
}

// The whole conversation of a message that goes through. refusedAt() and some rows of
// retries_data() cut it short with Fake::upTo() to end it at a chosen step.
Fake::Script deliveredTo(const QString &recipient)
{
    return Fake::standardScript(kSender, recipient.toLatin1(), messageTo(recipient));
}

// The server answers that step with a 4xx or 5xx; the client says QUIT.
Fake::Script refusedAt(const QString &recipient, Cut command, const QByteArray &reply)
{
    // Keeps the conversation up to and including that command, then puts the reply where the good
    // one would come. The line end is added here, so the reply passed in has none at its end; a
    // bare \r inside it, as in one row of retries_data(), goes out as it stands.
    return Fake::upTo(deliveredTo(recipient), command)
        + Fake::Script{Fake::send(reply + "\r\n"), Fake::expect("QUIT\r\n"), Fake::awaitClose()};
}

// A connection refused at once, whoever it was for.
Fake::Script refusedConnection(const QByteArray &reply)
{
    // The reply takes the place of the greeting, so the client gets no chance to name a sender or
    // a recipient, and QUIT is the only command expected.
    return {Fake::send(reply + "\r\n"), Fake::expect("QUIT\r\n"), Fake::awaitClose()};
}

QStringList members(int count)
{
    // Counts from u00 and pads to two digits: members(3) gives u00, u01 and u02 at example.net. Up
    // to 100 addresses, their order as text is also the order of the list.
    QStringList addresses;
    for (int i = 0; i < count; ++i)
        addresses.append(QString("u%1@example.net").arg(i, 2, 10, QLatin1Char('0')));
    return addresses;
}

QStringList allDelivered(const QStringList &addresses)
{
    // In the order of the list, whatever order the server took the messages in: an address
    // delivered last, after a retry, still has its line at its own place.
    QStringList outcomes;
    for (const QString &address : addresses)
        outcomes.append(address + " delivered");
    return outcomes;
}

// As the stop line shows a time.
QString shown(const QDateTime &time)
{
    return time.toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
}

} // namespace

// Each test gets a folder, a host and a broadcast of its own from init(). Waits go through the
// TestClock, which notes their length in waits and moves its now() on, so minutes of pacing pass
// within the few seconds a QTRY check allows, and start times can be compared to the millisecond.
// A typical test fills the store, saves the pace, gives the broadcast the port of its scripted
// server and then sends.
class SendingPaceTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void paceSettingsSurviveTheConnectionsSave();
    void startTimes_data();
    void startTimes();
    void retries_data();
    void retries();
    void serverAskingToSlowDownHalvesThePace();
    void slowingDown_data();
    void slowingDown();
    void cancelDuringAPaceWaitCancelsTheWaitingAddress();
    void dailyLimitHoldsAcrossBroadcastsAndARestart();
    void dailyLimitCountsAFutureTimeAsNow();
    void dailyLimitHoldsThroughAWallClockJump();
    void stopDuringARetryWaitLeavesTheAddressToTheResume();
    void pacedBroadcastLogsItsProgress();

private:
    void store(const QStringList &addresses);
    void setPace(const PaceSettings &pace);
    // A new broadcast stands for a new run of the program.
    void newBroadcast(quint16 port);
    // Send Mail: the list as the store holds it.
    void sendMail() { broadcast->start(TestSupport::listedAddresses()); }
    // filter() keeps the lines that hold the text anywhere, so the text has to be one that no
    // other kind of log line contains.
    QStringList logLines(const QString &start) const { return host.log.filter(start); }

    // Settings, pace and delivery record live in this folder, which is why a second broadcast on
    // it knows what the first one sent.
    std::unique_ptr<TestSupport::TestFolder> dir;
    // The broadcast holds a pointer to this object, so init() gives it a fresh value in place,
    // which drops the log and the questions of the test before.
    TestBroadcastHost host;
    std::unique_ptr<Broadcast> broadcast;
    // Set anew by each newBroadcast() call and not deleted here. After such a call, a copy of the
    // old pointer no longer leads to the clock in use.
    TestClock *clock = nullptr;
};

void SendingPaceTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>("127.0.0.1\r\nClub\r\n" + kSender + "\r\n");
    QVERIFY(dir->isValid());
    host = TestBroadcastHost();
    // Port 0 only fills the place: no server listens yet, and a test that sends sets the port of
    // its own server with setSmtpPort().
    newBroadcast(0);
}

void SendingPaceTest::newBroadcast(quint16 port)
{
    // The new broadcast is built before the assignment destroys the old one, so for a moment both
    // exist on the same folder and host.
    broadcast = TestSupport::newBroadcast(&host, dir->path(), port, &clock);
}

void SendingPaceTest::cleanup()
{
    // The broadcast goes first, while the folder it works in still exists.
    broadcast.reset();
    dir.reset();
}

void SendingPaceTest::store(const QStringList &addresses)
{
    QVERIFY(TestSupport::addThroughStore(addresses));
}

void SendingPaceTest::setPace(const PaceSettings &pace)
{
    // Goes into the settings file and not to the broadcast, which init() has already built. The
    // broadcast picks the pace up from there later, so call this before sendMail().
    QCOMPARE(broadcast->connectionSettingsFile().writePace(pace), QString());
}

void SendingPaceTest::paceSettingsSurviveTheConnectionsSave()
{
    const ConnectionSettingsFile file = broadcast->connectionSettingsFile();
    QCOMPARE(file.readPace(), PaceSettings()); // no file: no limits, 3 tries after 60 s
    // Four values that all differ from the defaults, so that one lost on the way would show.
    PaceSettings pace;
    pace.perMinute = 600;
    pace.perDay = 2000;
    pace.retries = 5;
    pace.firstRetrySeconds = 30;
    QCOMPARE(file.writePace(pace), QString());
    ConnectionSettings connection;
    connection.port = 587;
    // Saved after the pace and into the same file: the two comparisons below hold only if this
    // save leaves the pace values alone.
    QCOMPARE(file.write(connection), QString());
    QCOMPARE(file.readPace(), pace);
    QCOMPARE(file.read(), connection);
    // Nonsense in the file gives the default for that value.
    QVERIFY(TestSupport::writeFile(file.path(), "[Pace]\nperMinute=-4\nperDay=x\nretries=99\n"
                                                "firstRetrySeconds=0\n"));
    // Each of the four is unusable in its own way: a negative number, a word, one too large and
    // one too small. So -4 a minute reads as 0, which is no limit, and 99 tries read as 3.
    QCOMPARE(file.readPace(), PaceSettings());
}

void SendingPaceTest::startTimes_data()
{
    QTest::addColumn<int>("perMinute");
    QTest::addColumn<QList<qint64>>("expectedStarts");
    QTest::newRow("no limit") << 0 << QList<qint64>{0, 0, 0, 0};
    QTest::newRow("one a minute") << 1 << QList<qint64>{0, 60000, 120000, 180000};
    QTest::newRow("sixty a minute") << 60 << QList<qint64>{0, 1000, 2000, 3000};
    // 60000 / 7 is 8571.4 ms. Cut down to 8571, seven intervals would take 59997 ms and an eighth
    // start would fall into the same minute; with 8572 they take 60004.
    QTest::newRow("seven a minute, rounded up") << 7 << QList<qint64>{0, 8572, 17144, 25716};
}

void SendingPaceTest::startTimes()
{
    QFETCH(int, perMinute);
    QFETCH(QList<qint64>, expectedStarts);
    const QStringList addresses{"a@example.net", "b@example.net", "c@example.net", "d@example.net"};
    store(addresses);
    PaceSettings pace;
    pace.perMinute = perMinute;
    setPace(pace);
    QList<Fake::Script> scripts;
    for (const QString &address : addresses)
        scripts.append(deliveredTo(address));
    Fake server(scripts);
    broadcast->setSmtpPort(server.port());
    QList<qint64> starts;
    // The clock need not begin at 0, so the starts are taken relative to this moment.
    const qint64 origin = clock->now();
    // With one connection at a time the broadcast uses the same conversation object again, so this
    // one link sees all four starts.
    connect(broadcast->conversation(), &SmtpConversation::connected, this,
            [&] { starts.append(clock->now() - origin); });

    sendMail();

    // Runs the event loop until the server has played its last script, for up to the five seconds
    // Qt Test allows by default.
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(starts, expectedStarts);
    QCOMPARE(recordedOutcomes(), QStringList({"a@example.net delivered", "b@example.net delivered",
                                              "c@example.net delivered", "d@example.net delivered"}));
    // No limit: not one wait, and no line beyond today's.
    if (perMinute == 0)
        QVERIFY(clock->waits.isEmpty());
}

// The scripts are played in the order the connections come, so they also fix who is served when:
// in the first row b goes out between the two tries for a, which shows that a waiting address does
// not hold up the others. No row sets a pace, so the defaults apply: up to 3 more tries, the first
// after 60 seconds.
void SendingPaceTest::retries_data()
{
    QTest::addColumn<QList<Fake::Script>>("scripts");
    QTest::addColumn<QStringList>("expectedOutcomes");
    QTest::addColumn<QStringList>("expectedRetryLines");
    QTest::addColumn<QList<qint64>>("expectedWaits");

    const QString a = "a@example.net";
    const QString b = "b@example.net";
    QTest::newRow("451 then 250 delivers on the second try")
        << QList<Fake::Script>{refusedAt(a, Cut::RcptCommand, "451 4.7.1 try later"),
                               deliveredTo(b), deliveredTo(a)}
        << QStringList{a + " delivered", b + " delivered"}
        << QStringList{"Trying a@example.net again in 60 seconds: 451 4.7.1 try later"}
        << QList<qint64>{60000};
    // The reply holds a bare carriage return. The log has to write it as a backslash and an r, or
    // the rest of the reply would stand on a line of its own and read like a message of the
    // program.
    QTest::newRow("a 451 with a line end in it is quoted on one line")
        << QList<Fake::Script>{refusedAt(a, Cut::RcptCommand, "451 try later\rMail Successfully Sent"),
                               deliveredTo(b), deliveredTo(a)}
        << QStringList{a + " delivered", b + " delivered"}
        << QStringList{"Trying a@example.net again in 60 seconds: 451 try later\\rMail Successfully "
                       "Sent"}
        << QList<qint64>{60000};
    // A 5xx reply is final: the outcome is written after one connection, with no retry line and no
    // wait.
    QTest::newRow("550 is not retried")
        << QList<Fake::Script>{refusedAt(a, Cut::RcptCommand, "550 5.1.1 no such user"),
                               deliveredTo(b)}
        << QStringList{a + " refused", b + " delivered"} << QStringList{} << QList<qint64>{};
    // The connection closes after the message text and before the server has answered it. The
    // server may have taken the message, so another try could deliver it twice.
    QTest::newRow("an unconfirmed delivery is not retried")
        << QList<Fake::Script>{Fake::upTo(deliveredTo(a), Cut::Message) + Fake::Script{Fake::close()},
                               deliveredTo(b)}
        << QStringList{a + " unconfirmed", b + " delivered"} << QStringList{} << QList<qint64>{};
    // Four scripts for a, the first try and three more, with b served after the first. The waits
    // double from 60 to 120 to 240 seconds, and when the third retry drops too, the outcome is
    // failed.
    QTest::newRow("a dropped connection is retried, waits doubling, then given up")
        << QList<Fake::Script>{Fake::upTo(deliveredTo(a), Cut::HeloCommand) + Fake::Script{Fake::close()},
                               deliveredTo(b),
                               Fake::upTo(deliveredTo(a), Cut::HeloCommand) + Fake::Script{Fake::close()},
                               Fake::upTo(deliveredTo(a), Cut::HeloCommand) + Fake::Script{Fake::close()},
                               Fake::upTo(deliveredTo(a), Cut::HeloCommand) + Fake::Script{Fake::close()}}
        << QStringList{a + " failed", b + " delivered"}
        << QStringList{"Trying a@example.net again in 60 seconds: The remote host closed the connection",
                       "Trying a@example.net again in 120 seconds: The remote host closed the connection",
                       "Trying a@example.net again in 240 seconds: The remote host closed the connection"}
        << QList<qint64>{60000, 120000, 240000};
}

void SendingPaceTest::retries()
{
    QFETCH(QList<Fake::Script>, scripts);
    QFETCH(QStringList, expectedOutcomes);
    QFETCH(QStringList, expectedRetryLines);
    QFETCH(QList<qint64>, expectedWaits);
    store({"a@example.net", "b@example.net"});
    Fake server(scripts);
    broadcast->setSmtpPort(server.port());

    sendMail();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // One connection for each script, so a further try that no script provides for would show
    // here.
    QCOMPARE(server.connectionCount(), scripts.size());
    QCOMPARE(recordedOutcomes(), expectedOutcomes);
    QCOMPARE(logLines("Trying "), expectedRetryLines);
    // b goes out without the clock moving, so the first wait for a is the full 60000 ms and not a
    // remainder.
    QCOMPARE(clock->waits, expectedWaits);
}

// Each 421 halves the pace, and the slower pace wins over a shorter retry wait. At 60 a minute
// starts are 1000 ms apart. The first 421 makes it 30 a minute, or 2000 ms, so the second try
// starts at 2000 though its own wait is 1 second. The next makes it 15 a minute, or 4000 ms
// against a retry wait of 2 seconds, so the third try starts at 6000.
void SendingPaceTest::serverAskingToSlowDownHalvesThePace()
{
    store({"a@example.net"});
    PaceSettings pace;
    pace.perMinute = 60;
    pace.retries = 2;
    pace.firstRetrySeconds = 1;
    setPace(pace);
    const Fake::Script busy = refusedAt("a@example.net", Cut::MailCommand, "421 4.7.0 too busy");
    Fake server({busy, busy, busy});
    broadcast->setSmtpPort(server.port());
    QList<qint64> starts;
    const qint64 origin = clock->now();
    connect(broadcast->conversation(), &SmtpConversation::connected, this,
            [&] { starts.append(clock->now() - origin); });

    sendMail();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(server.connectionCount(), 3); // the first try and two more, then given up
    QCOMPARE(recordedOutcomes(), QStringList{"a@example.net failed"});
    // Three lines for three tries: the last 421 still lowers the pace although the address has no
    // try left, and half of 15 is cut down to 7.
    const QStringList slowerLines = logLines("The server asked to slow down");
    QCOMPARE(slowerLines,
             QStringList({"The server asked to slow down (421 4.7.0 too busy): at most 30 messages a minute from now on.",
                          "The server asked to slow down (421 4.7.0 too busy): at most 15 messages a minute from now on.",
                          "The server asked to slow down (421 4.7.0 too busy): at most 7 messages a minute from now on."}));
    // The retries wait for the slower pace, not only their own second or two.
    QCOMPARE(starts, QList<qint64>({0, 2000, 2000 + 4000}));
}

// The rows tell two kinds of answer apart. A server that turns away one connection beside others
// gets fewer connections at once; a server that asks for less mail gets half the messages a
// minute. In both cases the refused address is retried and delivered in the end.
void SendingPaceTest::slowingDown_data()
{
    QTest::addColumn<int>("connectionsAtOnce");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QList<Fake::Script>>("scripts"); // in the order the connections come
    QTest::addColumn<QStringList>("expectedLines");   // what the walk says of the pace
    // A negative number turns this check off in slowingDown().
    QTest::addColumn<int>("expectedMostAtOnceAfter"); // conversations after the first failure

    const QByteArray tooMany = "421 4.7.0 Too many connections";
    {
        // Nothing has gone yet: no rate to halve, the address is only retried.
        const QStringList list = members(3);
        QTest::newRow("421 at the first connect, no limit")
            << 1 << list
            << QList<Fake::Script>{refusedConnection("421 4.7.0 busy"), deliveredTo(list[1]),
                                   deliveredTo(list[2]), deliveredTo(list[0])}
            << QStringList{} << 1;
    }
    {
        const QStringList list = members(4);
        // u00 has its connection while u01 is turned away, so 2 goes down to 1. u01 then waits for
        // its retry and so comes last in the scripts.
        QTest::newRow("421 to the second of two connections: one from then on")
            << 2 << list
            << QList<Fake::Script>{deliveredTo(list[0]), refusedConnection(tooMany),
                                   deliveredTo(list[2]), deliveredTo(list[3]), deliveredTo(list[1])}
            << QStringList{"The server refused a connection (" + tooMany
                           + "): 1 connection at once from now on."}
            << 1;
    }
    {
        // The second and third connections are refused at once: one change
        // answers both. The third's reply comes a little later, after it.
        const QStringList list = members(5);
        // Down by one, from 3 to 2, and not by one for each refusal, which would give 1.
        QTest::newRow("421 to two of three connections: one change, one line")
            << 3 << list
            << QList<Fake::Script>{deliveredTo(list[0]), refusedConnection(tooMany),
                                   Fake::Script{Fake::pause(100)} + refusedConnection(tooMany),
                                   deliveredTo(list[3]), deliveredTo(list[4]), deliveredTo(list[1]),
                                   deliveredTo(list[2])}
            << QStringList{"The server refused a connection (" + tooMany
                           + "): 2 connections at once from now on."}
            << 2;
    }
    {
        // 21 MAIL FROMs in the minute u00 waited for its retry: 21 a minute,
        // halved to 10; again on the next try, to 6 and not below.
        const QStringList list = members(20);
        // This first reply only puts off u00 and says nothing of a rate, so no pace line is
        // expected for it. The 21 are the first try for u00, the 19 other addresses and the second
        // try for u00; half of that, cut down, is 10.
        QList<Fake::Script> scripts{refusedAt(list[0], Cut::RcptCommand, "451 4.7.1 try later")};
        for (int i = 1; i < list.size(); ++i)
            scripts.append(deliveredTo(list[i]));
        const Fake::Script busy = refusedAt(list[0], Cut::MailCommand, "421 4.7.0 too busy");
        // Half of 10 would be 5, but the pace stops at 6. u00 needs all three further tries the
        // defaults allow: these two fail and the third delivers.
        scripts << busy << busy << deliveredTo(list[0]);
        QTest::newRow("421 after some messages: the run's rate halved, not below 6")
            << 1 << list << scripts
            << QStringList{"The server asked to slow down (421 4.7.0 too busy): at most 10 messages a minute from now on.",
                           "The server asked to slow down (421 4.7.0 too busy): at most 6 messages a minute from now on."}
            << 1;
    }
    {
        // Both connections hear the same reply: one change, one line. Two
        // MAIL FROMs in the first 10 seconds: 12 a minute, halved.
        const QStringList list = members(4);
        // The same codes as the "try later" reply above, but this text speaks of a rate, and here
        // a change of pace is expected.
        const QByteArray rate = "451 4.7.1 Rate limit exceeded";
        QTest::newRow("the same reply to two connections: one line")
            << 2 << list
            << QList<Fake::Script>{refusedAt(list[0], Cut::RcptCommand, rate),
                                   refusedAt(list[1], Cut::RcptCommand, rate), deliveredTo(list[2]),
                                   deliveredTo(list[3]), deliveredTo(list[0]), deliveredTo(list[1])}
            << QStringList{"The server asked to slow down (" + rate
                           + "): at most 6 messages a minute from now on."}
            << -1; // the pace decides, not the connections
    }
}

void SendingPaceTest::slowingDown()
{
    QFETCH(int, connectionsAtOnce);
    QFETCH(QStringList, addresses);
    QFETCH(QList<Fake::Script>, scripts);
    QFETCH(QStringList, expectedLines);
    QFETCH(int, expectedMostAtOnceAfter);
    store(addresses);
    PaceSettings pace;
    pace.connectionsAtOnce = connectionsAtOnce;
    setPace(pace);
    Fake server(scripts);
    broadcast->setSmtpPort(server.port());
    // Conversations between their connected and finished signals. One that was already open when
    // the first failure came still counts.
    int underWay = 0;
    int mostAtOnceAfter = 0;
    bool failedOnce = false;
    // The context object of the links below. It is declared after the counters and so destroyed
    // before them, which cuts the links before the data they write to is gone, also when a failed
    // check returns early.
    QObject watching;
    const auto watch = [&](SmtpConversation *conversation) {
        connect(conversation, &SmtpConversation::connected, &watching, [&] {
            ++underWay;
            if (failedOnce)
                mostAtOnceAfter = std::max(mostAtOnceAfter, underWay);
        });
        connect(conversation, &SmtpConversation::finished, &watching, [&](DeliveryOutcome outcome) {
            --underWay;
            // Stays set once it is set, so that only connections made after the first failure are
            // measured.
            failedOnce = failedOnce || outcome != DeliveryOutcome::Delivered;
        });
    };
    watch(broadcast->conversation());
    // One conversation exists already. With more connections at once the broadcast makes others as
    // its children, and these are watched as they appear.
    TestSupport::onEachNewChild<SmtpConversation>(broadcast.get(), &watching, watch);

    sendMail();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(server.connectionCount(), scripts.size());
    QCOMPARE(recordedOutcomes(), allDelivered(addresses));
    // Tied to the start of the line, so the retry lines, which quote the same replies, stay out.
    QCOMPARE(host.log.filter(QRegularExpression("^The server (refused a connection|asked to slow down)")),
             expectedLines);
    if (expectedMostAtOnceAfter >= 0)
        QCOMPARE(mostAtOnceAfter, expectedMostAtOnceAfter);
}

// cancel() during a pace wait gives up only the address that is waiting, and the broadcast goes on
// with the next one. b never reached the server and so uses up no place in the pace: c starts at
// 60000, one interval after a, and not at 120000.
void SendingPaceTest::cancelDuringAPaceWaitCancelsTheWaitingAddress()
{
    store({"a@example.net", "b@example.net", "c@example.net"});
    PaceSettings pace;
    pace.perMinute = 1;
    setPace(pace);
    // No script for b: a connection made for it would meet the one meant for c and fail on the
    // recipient.
    Fake server({deliveredTo("a@example.net"), deliveredTo("c@example.net")});
    broadcast->setSmtpPort(server.port());
    QList<qint64> starts;
    const qint64 origin = clock->now();
    connect(broadcast->conversation(), &SmtpConversation::connected, this,
            [&] { starts.append(clock->now() - origin); });
    // Cancel in the first wait only: b's.
    clock->onWait = [this] {
        clock->onWait = nullptr;
        QVERIFY(broadcast->isWaitingForPace());
        broadcast->cancel();
    };

    sendMail();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(recordedOutcomes(), QStringList({"a@example.net delivered", "b@example.net cancelled",
                                              "c@example.net delivered"}));
    // c still keeps the pace after the start of a.
    QCOMPARE(starts, QList<qint64>({0, 60000}));
    QVERIFY(host.log.contains("Message not sent to b@example.net"));
}

// The limit is counted from the delivery record in the folder, so neither a second Send Mail nor a
// new Broadcast on the same folder starts at zero again. The pace is saved once, and the new
// broadcast finds it in the settings file.
void SendingPaceTest::dailyLimitHoldsAcrossBroadcastsAndARestart()
{
    store({"a@example.net", "b@example.net", "c@example.net"});
    PaceSettings pace;
    pace.perDay = 2;
    setPace(pace);
    Fake server({deliveredTo("a@example.net"), deliveredTo("b@example.net")});
    broadcast->setSmtpPort(server.port());

    sendMail();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(recordedOutcomes(), QStringList({"a@example.net delivered", "b@example.net delivered"}));
    // Checks for an empty log first, because last() must not be called on an empty list.
    const auto limitLine = [this]() -> QString {
        return host.log.isEmpty() ? QString() : host.log.last();
    };
    QVERIFY2(limitLine().startsWith("Broadcast stopped: the limit of 2 messages a day is reached. 1 "
                                    "addresses are left; more are allowed from "),
             qPrintable(limitLine()));

    // Send Mail again, resuming: still the same day.
    sendMail();
    // One question for each Send Mail so far; the second is the one about resuming.
    QCOMPARE(host.asked.size(), 2);
    QVERIFY(host.asked.last().startsWith("The last broadcast of this message stopped after 2 of 3"));
    QVERIFY(limitLine().startsWith("Broadcast stopped: the limit of 2 messages a day"));

    // A restart, and a broadcast of another message: the record still counts.
    newBroadcast(server.port());
    // Another subject makes it another message, so there is nothing to resume and only the daily
    // limit can hold it back.
    host.subjectText = "Other news";
    sendMail();
    QVERIFY(limitLine().startsWith("Broadcast stopped: the limit of 2 messages a day"));
    QCOMPARE(server.connectionCount(), 2);
    // Tells of the latest broadcast, so the two deliveries of the first one are not in it.
    QCOMPARE(recordedOutcomes(), QStringList{}); // nothing walked
}

void SendingPaceTest::dailyLimitCountsAFutureTimeAsNow()
{
    // Five delivered while the clock was six months ahead.
    store(members(6));
    Fake server({deliveredTo("u00@example.net"), deliveredTo("u01@example.net"),
                 deliveredTo("u02@example.net"), deliveredTo("u03@example.net"),
                 deliveredTo("u04@example.net")});
    broadcast->setSmtpPort(server.port());
    // Started with a list of its own, as sendMail() would take all six. No daily limit is saved
    // yet, so the five go out.
    broadcast->start(members(5));
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    {
        // The braces end this second user of the record before the broadcast sends again.
        TestSupport::OtherProgram looking;
        // There is no WHERE, so all five deliveries get a time six months ahead.
        QVERIFY(looking.exec("UPDATE Delivery SET time = ?",
                             {now.addMonths(6).toString(Qt::ISODateWithMs)}));
    }
    PaceSettings pace;
    pace.perDay = 5;
    setPace(pace);
    // Pins the wall clock to the moment used above, so that the time in the stop line can be
    // worked out exactly.
    clock->wall = now;
    host.subjectText = "Other news";

    sendMail();

    // They count now, and no longer than a day from now.
    QCOMPARE(server.connectionCount(), 5);
    // Six are left and not one, since the other subject starts a broadcast of the whole list.
    // Taken as written, the times would block sending for six months and a day; counted as now,
    // they free their places one day from now.
    QCOMPARE(host.log.last(), "Broadcast stopped: the limit of 5 messages a day is reached. 6 "
                              "addresses are left; more are allowed from "
                                  + shown(now.addDays(1)) + ", when Send Mail continues it.");
}

// The first message goes out at start, the second when the wall clock shows 25 hours later. By the
// wall clock alone the first would be more than a day old and a third could go. The steady clock
// has not moved, so both still count, and the first place comes free a full day after the present
// wall time: 25 + 24 = 49 hours after start.
void SendingPaceTest::dailyLimitHoldsThroughAWallClockJump()
{
    const QStringList list = members(4);
    store(list);
    PaceSettings pace;
    pace.perDay = 2;
    setPace(pace);
    Fake server({deliveredTo(list[0]), deliveredTo(list[1])});
    broadcast->setSmtpPort(server.port());
    const QDateTime start = QDateTime::currentDateTimeUtc();
    clock->wall = start;
    // The wall clock jumps a day and an hour on while the second goes out.
    int connections = 0;
    connect(broadcast->conversation(), &SmtpConversation::connected, this, [&] {
        if (++connections == 2)
            clock->wall = start.addSecs(25 * 3600);
    });

    sendMail();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(server.connectionCount(), 2);
    QCOMPARE(recordedOutcomes(), allDelivered(list.mid(0, 2)));
    // No time passed by the steady clock: the first is a day away still.
    QCOMPARE(host.log.last(), "Broadcast stopped: the limit of 2 messages a day is reached. 2 "
                              "addresses are left; more are allowed from "
                                  + shown(start.addSecs(49 * 3600)) + ", when Send Mail continues it.");
}

void SendingPaceTest::stopDuringARetryWaitLeavesTheAddressToTheResume()
{
    store({"a@example.net", "b@example.net"});
    // The third script is for the resume: the stop comes while a waits for its second try, so the
    // first run makes two connections.
    Fake server({refusedAt("a@example.net", Cut::RcptCommand, "451 4.7.1 try later"),
                 deliveredTo("b@example.net"), deliveredTo("a@example.net")});
    broadcast->setSmtpPort(server.port());
    clock->onWait = [this] {
        clock->onWait = nullptr;
        broadcast->stop();
    };

    sendMail();

    QCOMPARE(server.connectionCount(), 2);
    // Not sent to: no outcome, so the resume takes it.
    QCOMPARE(recordedOutcomes(), QStringList{"b@example.net delivered"});
    sendMail();
    // Only b has an outcome, hence 1 of 2: the 451 for a was not recorded as one.
    QVERIFY(host.asked.last().startsWith("The last broadcast of this message stopped after 1 of 2"));
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // b stands first, because a gets its outcome only from the resume. When the retry happens
    // within one run, as in retries(), a stays ahead.
    QCOMPARE(recordedOutcomes(), QStringList({"b@example.net delivered", "a@example.net delivered"}));
}

void SendingPaceTest::pacedBroadcastLogsItsProgress()
{
    // 100 at 60 a minute: lines after the first minute, 30 s apart.
    QStringList addresses;
    QList<Fake::Script> scripts;
    for (int i = 0; i < 100; ++i) {
        addresses.append(QString("u%1@example.net").arg(i));
        scripts.append(deliveredTo(addresses.last()));
    }
    store(addresses);
    PaceSettings pace;
    pace.perMinute = 60;
    setPace(pace);
    Fake server(scripts);
    broadcast->setSmtpPort(server.port());

    sendMail();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // Starts are 1 second apart, so the 62nd message starts at 61 s and the 92nd at 91 s. A third
    // line would be due at about 121 s, but the 100th message starts at 99 s. The 38 and then 8
    // messages left need less than a minute, and both are shown as 1.
    const QStringList progress = host.log.filter(" delivered; ");
    QCOMPARE(progress,
             QStringList({"62 of 100 delivered; about 1 minute left at 60 messages a minute.",
                          "92 of 100 delivered; about 1 minute left at 60 messages a minute."}));
}

QTEST_MAIN(SendingPaceTest)
#include "tst_sendingpace.moc"
