/*
 * Runs a whole broadcast against a mail server on this machine and then checks three records of
 * it: what the server received, the outcomes recorded for the addresses, and the log the host
 * kept. A test first stores its addresses and writes the pace to the settings folder, then builds
 * the broadcast and calls sendMail(). The checks follow that call directly, so it has to return
 * when the broadcast has ended, not when it has begun. Counts are compared exactly: a message too
 * many fails a test just as one too few does.
 */
#include "broadcast/broadcast.h"
#include "fakesmtpserver.h"
#include "realsmtpserver.h"
#include "storesupport.h"
#include "store/connectionsettings.h"
#include "testbroadcasthost.h"
#include "testsupport.h"

#include <QDir>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using TestSupport::recordedOutcomes;

Q_DECLARE_METATYPE(FakeSmtpServer::Mode)

// Broadcasts over several connections at once, against a real server: the
// broadcast alone, no window.
class SeveralConnectionsTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls init() before and cleanup() after each data row as well as each plain test, so
    // no row sees the folder, log or broadcast of another.
    void init();
    void cleanup();
    void everyAddressOnceWithinThePace_data();
    void everyAddressOnceWithinThePace();
    void cancelAndStopEndEveryConnection();
    void retriesGoOverAnyConnection();
    void dailyLimitCountsEveryConnection();
    void serverFaultsCostNoAddress_data();
    void serverFaultsCostNoAddress();

private:
    void newBroadcast(quint16 port);
    void sendMail() { broadcast->start(TestSupport::listedAddresses()); }
    // The tests pass 0 for perMinute or perDay where that limit is to play no part.
    void setPace(int connections, int perConnection, int perMinute, int perDay = 0);
    static QStringList members(int count);
    static QHash<QString, int> receivedBy(const RealSmtpServer &server);

    std::unique_ptr<TestSupport::TestFolder> dir;
    TestBroadcastHost host;
    // Declared after dir and host, whose path and address it is given, so it is also destroyed
    // before them.
    std::unique_ptr<Broadcast> broadcast;
    TestPaceClock *clock = nullptr;
};

void SeveralConnectionsTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>();
    QVERIFY(dir->isValid());
    // A fresh host empties the log, which the tests count over its full length.
    host = TestBroadcastHost();
}

void SeveralConnectionsTest::cleanup()
{
    broadcast.reset();
    dir.reset();
}

void SeveralConnectionsTest::newBroadcast(quint16 port)
{
    broadcast = TestSupport::newBroadcast(&host, dir->path(), port, &clock, 10000);
}

QStringList SeveralConnectionsTest::members(int count)
{
    QStringList addresses;
    // Padded to three digits, 7 gives member007, so sorting by text is sorting by number;
    // retriesGoOverAnyConnection() sorts log lines and relies on it.
    for (int i = 0; i < count; ++i)
        addresses.append(QStringLiteral("member%1@club.example").arg(i, 3, 10, QLatin1Char('0')));
    return addresses;
}

QHash<QString, int> SeveralConnectionsTest::receivedBy(const RealSmtpServer &server)
{
    QHash<QString, int> received;
    // Goes by the envelope's first recipient, not by a header; an address mailed twice shows up as
    // 2.
    for (const QJsonValue &message : server.messages())
        ++received[message.toObject().value("rcpt_tos").toArray().at(0).toString()];
    return received;
}

void SeveralConnectionsTest::setPace(int connections, int perConnection, int perMinute, int perDay)
{
    PaceSettings pace;
    pace.perDay = perDay;
    pace.connectionsAtOnce = connections;
    pace.messagesPerConnection = perConnection;
    pace.perMinute = perMinute;
    // An empty answer means the pace was written. A failure here returns from this helper, not
    // from the test that called it.
    QCOMPARE(ConnectionSettingsFile::besideSettings(dir->filePath("setting.txt")).writePace(pace),
             QString());
}

void SeveralConnectionsTest::everyAddressOnceWithinThePace_data()
{
    QTest::addColumn<int>("connectionsAtOnce");
    QTest::addColumn<int>("perMinute");
    QTest::newRow("one connection, as fast as it goes") << 1 << 0;
    QTest::newRow("four connections, as fast as they go") << 4 << 0;
    QTest::newRow("sixty a minute across four connections") << 4 << 60;
}

void SeveralConnectionsTest::everyAddressOnceWithinThePace()
{
    QFETCH(int, connectionsAtOnce);
    QFETCH(int, perMinute);
    constexpr int kListed = 200;
    RealSmtpServer server;
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    const QStringList addresses = members(kListed);
    QVERIFY(TestSupport::addThroughStore(addresses));
    setPace(connectionsAtOnce, 10, perMinute);
    newBroadcast(server.port());
    // When each MAIL FROM went out, on the clock the pace goes by, over
    // every connection.
    QList<qint64> mailTimes;
    // The receiver of the connections below. It goes at the end of this function and takes them
    // with it, while the broadcast lives on until cleanup(); without it a late signal would write
    // to a mailTimes that is gone.
    QObject watching;
    const auto watch = [&](SmtpConversation *conversation) {
        connect(conversation, &SmtpConversation::mailStarted, &watching,
                [&] { mailTimes.append(clock->now()); });
    };
    // The broadcast's own conversation is there already; those it adds for further connections are
    // caught as its new children.
    watch(broadcast->conversation());
    TestSupport::onEachNewChild<SmtpConversation>(broadcast.get(), &watching, watch);

    sendMail();

    const QHash<QString, int> received = receivedBy(server);
    for (const QString &address : addresses)
        QVERIFY2(received.value(address) == 1,
                 qPrintable(address + " got " + QString::number(received.value(address))));
    QCOMPARE(server.messages().size(), kListed);
    QCOMPARE(recordedOutcomes().filter(" delivered").size(), kListed);

    // Each address's lines come as one block, its count line after it.
    const QStringList &lines = host.log;
    // Ten addresses a connection; each may end on a part.
    const int connections = int(lines.filter("Connecting to the server").size());
    // With four connections at once: 20 at the least, 200 / 10, and 23 at the most, 19 full ones
    // and four parts that share the last ten addresses. With one it is exactly 20.
    QVERIFY2(connections >= kListed / 10 && connections <= kListed / 10 + connectionsAtOnce - 1,
             qPrintable(QString::number(connections)));
    QStringList steps;
    for (const QString &line : lines) {
        // The address is cut from the "Sending mail to" line, since with several connections the
        // order of the addresses is not fixed.
        if (line.startsWith("Sender's email address is") || line.startsWith("Sending mail to")
            || line == "Sending Mail Message" || line == "Mail Successfully Sent"
            || line.endsWith(" Messages Sent"))
            steps.append(line.startsWith("Sending mail to") ? QString("Sending mail to") : line);
    }
    QCOMPARE(steps.size(), kListed * 5);
    for (int i = 0; i < kListed; ++i) {
        const QStringList block = steps.mid(i * 5, 5);
        QCOMPARE(block, QStringList({"Sender's email address is club@example.org", "Sending mail to",
                                     "Sending Mail Message", "Mail Successfully Sent",
                                     QString::number(i + 1) + " Messages Sent"}));
    }

    // No minute holds more than the pace allows, over all connections.
    QCOMPARE(mailTimes.size(), kListed);
    // Slides over the sorted times: at 60 a minute, mail 60 must come a full minute after mail 0,
    // mail 61 after mail 1. With perMinute 0 a time would be compared with itself, hence the
    // condition.
    if (perMinute > 0) {
        std::sort(mailTimes.begin(), mailTimes.end());
        for (int i = perMinute; i < mailTimes.size(); ++i)
            QVERIFY2(mailTimes[i] - mailTimes[i - perMinute] >= 60000,
                     qPrintable(QString::number(mailTimes[i] - mailTimes[i - perMinute])));
    }
}

void SeveralConnectionsTest::cancelAndStopEndEveryConnection()
{
    // A server that takes connections and says nothing.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket *> accepted;
    connect(&silent, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            accepted.append(socket);
    });
    QStringList addresses;
    for (int i = 1; i <= 8; ++i)
        addresses.append(QStringLiteral("m%1@club.example").arg(i));
    QVERIFY(TestSupport::addThroughStore(addresses));
    setPace(4, 1, 0);
    newBroadcast(silent.serverPort());
    // Set up before sendMail(), which does not return until the broadcast ends; the timer fires
    // inside it. stop() comes first, so that the connections cancel() frees take none of the four
    // addresses still waiting.
    QTimer::singleShot(0, this, [&] {
        QTRY_COMPARE(accepted.size(), 4);
        broadcast->stop();
        broadcast->cancel();
    });

    sendMail();

    QCOMPARE(accepted.size(), 4);
    QVERIFY(!broadcast->isDelivering());
    const QStringList &lines = host.log;
    QCOMPARE(lines.filter("Message not sent to").size(), 4);
    QCOMPARE(lines.last(), QString("Broadcast stopped after address 4 of 8; Send Mail continues it."));
    // m5 to m8 have no outcome at all: they were not tried, and a later Send Mail can take them
    // up.
    QCOMPARE(recordedOutcomes(), QStringList({"m1@club.example cancelled", "m2@club.example cancelled",
                                              "m3@club.example cancelled",
                                              "m4@club.example cancelled"}));
}

void SeveralConnectionsTest::retriesGoOverAnyConnection()
{
    const QStringList addresses = members(40);
    const QStringList deferred{addresses[3], addresses[17], addresses[38]};
    RealSmtpServer server;
    QString why;
    // The server answers 451 to these three the first time and takes them at the second try.
    QVERIFY2(server.start(&why, QStringList{"--defer-once"} + deferred), qPrintable(why));
    QVERIFY(TestSupport::addThroughStore(addresses));
    setPace(4, 10, 0);
    newBroadcast(server.port());

    sendMail();

    const QHash<QString, int> received = receivedBy(server);
    for (const QString &address : addresses)
        QVERIFY2(received.value(address) == 1, qPrintable(address));
    const QStringList &lines = host.log;
    // The order in which the connections meet a 451 can vary, so the lines are sorted before they
    // are compared.
    QStringList tries = lines.filter("again in");
    tries.sort();
    QStringList expected;
    for (const QString &address : deferred)
        expected.append("Trying " + address + " again in 60 seconds: 451 4.3.0 Try again later");
    QCOMPARE(tries, expected);
    QCOMPARE(lines.last(), QString("40 Messages Sent"));
    QCOMPARE(recordedOutcomes().filter(" delivered").size(), 40);
}

void SeveralConnectionsTest::dailyLimitCountsEveryConnection()
{
    const QStringList addresses = members(30);
    RealSmtpServer server;
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    QVERIFY(TestSupport::addThroughStore(addresses));
    setPace(4, 10, 0, 10);
    newBroadcast(server.port());

    sendMail();

    // Ten in total, not ten for each of the four connections.
    QCOMPARE(server.messages().size(), 10);
    const QStringList &lines = host.log;
    QVERIFY2(lines.last().startsWith("Broadcast stopped: the limit of 10 messages a day is reached. "
                                     "20 addresses are left; more are allowed from "),
             qPrintable(lines.last()));
    QCOMPARE(recordedOutcomes().size(), 10);
}

void SeveralConnectionsTest::serverFaultsCostNoAddress_data()
{
    QTest::addColumn<FakeSmtpServer::Mode>("mode");

    const QList<QByteArray> both{"PIPELINING", "CHUNKING"};
    // A Mode here holds the extensions offered, the milliseconds from a 250 to the close (-1 where
    // the server does not close) and the refusal given to BDAT.
    QTest::newRow("closes 10 ms after each 250, BDAT offered")
        << FakeSmtpServer::Mode{both, 10, {}};
    QTest::newRow("closes 10 ms after each 250, DATA") << FakeSmtpServer::Mode{{"PIPELINING"}, 10, {}};
    QTest::newRow("refuses BDAT with 500")
        << FakeSmtpServer::Mode{both, -1, "500 5.5.1 Command unrecognized"};
    QTest::newRow("refuses BDAT with 502")
        << FakeSmtpServer::Mode{both, -1, "502 5.5.1 Command not implemented"};
}

void SeveralConnectionsTest::serverFaultsCostNoAddress()
{
    QFETCH(FakeSmtpServer::Mode, mode);

    // The server's faults cost connections, never an address: each one
    // delivered once, none refused or in doubt.
    FakeSmtpServer server(mode);
    const QStringList addresses = members(20);
    QVERIFY(TestSupport::addThroughStore(addresses));
    setPace(2, 5, 0);
    ConnectionSettings extended; // EHLO, for what the server offers
    extended.port = 2525;
    QCOMPARE(ConnectionSettingsFile::besideSettings(dir->filePath("setting.txt")).write(extended),
             QString());
    newBroadcast(server.port());

    sendMail();

    // The server may still be busy with the last connection when sendMail() returns, so this
    // waits.
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QHash<QString, int> received;
    // The address is read from the TO header of the message text; a message without one would be
    // counted under an empty key and leave its address at 0.
    static const QRegularExpression to(QStringLiteral("\r\nTO:  <([^>]*)>\r\n"));
    for (const QByteArray &message : server.messages())
        ++received[to.match(QString::fromLatin1(message)).captured(1)];
    for (const QString &address : addresses)
        QVERIFY2(received.value(address) == 1,
                 qPrintable(address + " got " + QString::number(received.value(address))));
    QCOMPARE(server.messages().size(), addresses.size());
    QCOMPARE(recordedOutcomes().filter(" delivered").size(), addresses.size());
    QCOMPARE(host.log.last(), QString("20 Messages Sent"));
}

QTEST_MAIN(SeveralConnectionsTest)
#include "tst_severalconnections.moc"
