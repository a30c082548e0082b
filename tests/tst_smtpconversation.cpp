// The conversation on its own, without a window: it holds the socket, so
// what the window sees of the connection is what these signals report.
#include "fakesmtpserver.h"
#include "mail/smtpconversation.h"
#include "testsupport.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using Fake = FakeSmtpServer;
using Cut = FakeSmtpServer::Cut;

Q_DECLARE_METATYPE(FakeSmtpServer::Script)
Q_DECLARE_METATYPE(DeliveryOutcome)

namespace {

const QByteArray kMessage = "FROM: Ann <ann@example.org>\r\n"
                            "TO:  <bob@example.net>\r\n"
                            "SUBJECT: Hi\r\n"
                            "Date: *\r\n"
                            "Message-ID: *\r\n"
                            "\r\n"
                            "Hello\r\n"
                            ".\r\n";

SmtpDelivery delivery(quint16 port)
{
    SmtpDelivery d;
    d.server = QStringLiteral("127.0.0.1");
    d.port = port;
    d.senderName = QStringLiteral("Ann");
    d.senderAddress = QStringLiteral("ann@example.org");
    d.recipient = QStringLiteral("bob@example.net");
    d.subject = QStringLiteral("Hi");
    d.body = QStringLiteral("Hello");
    return d;
}

QString outcomeName(DeliveryOutcome outcome)
{
    switch (outcome) {
    case DeliveryOutcome::Delivered: return QStringLiteral("Delivered");
    case DeliveryOutcome::NotDelivered: return QStringLiteral("NotDelivered");
    case DeliveryOutcome::Cancelled: return QStringLiteral("Cancelled");
    case DeliveryOutcome::Unconfirmed: return QStringLiteral("Unconfirmed");
    }
    return {};
}

// Every byte of the script's Send steps, in order.
QByteArray sentBy(const Fake::Script &script)
{
    QByteArray bytes;
    for (const Fake::Step &step : script)
        if (step.kind == Fake::Step::Send || step.kind == Fake::Step::SendBytewise)
            bytes += step.bytes;
    return bytes;
}

} // namespace

class SmtpConversationTest : public QObject
{
    Q_OBJECT

private slots:
    void reportsEveryChunkAndTheOutcome_data();
    void reportsEveryChunkAndTheOutcome();
    void reportsSocketErrorsWithTheirDescription();
    void addressesAndNamesReportAlike_data();
    void addressesAndNamesReportAlike();
    void abortDropsTheConnectionWithoutAnOutcome();
    void messageOptionsThatCannotGoOutSendNothing_data();
    void messageOptionsThatCannotGoOutSendNothing();
};

void SmtpConversationTest::reportsEveryChunkAndTheOutcome_data()
{
    QTest::addColumn<Fake::Script>("script");
    QTest::addColumn<QList<int>>("acceptedSteps");
    QTest::addColumn<DeliveryOutcome>("expectedOutcome");
    QTest::addColumn<int>("expectedEnd");
    QTest::addColumn<QString>("expectedLastReply");

    using State = SmtpConversation::State;
    const Fake::Script happy = Fake::standardScript("ann@example.org", "bob@example.net", kMessage);
    Fake::Script bytewise = happy;
    for (Fake::Step &step : bytewise)
        if (step.kind == Fake::Step::Send)
            step.kind = Fake::Step::SendBytewise;

    const QList<int> all = {int(State::Helo), int(State::MailFrom), int(State::RcptTo),
                            int(State::Data), int(State::Message)};
    const QString accepted = QStringLiteral("250 2.0.0 Ok: queued");
    QTest::newRow("delivered") << happy << all << DeliveryOutcome::Delivered
                               << int(State::Message) << accepted;
    QTest::newRow("delivered, every reply byte by byte")
        << bytewise << all << DeliveryOutcome::Delivered << int(State::Message) << accepted;
    QTest::newRow("recipient refused")
        << Fake::upTo(happy, Cut::RcptCommand)
               + Fake::Script{Fake::send("550 no such user\r\n"), Fake::expect("QUIT\r\n"),
                              Fake::awaitClose()}
        << QList<int>{int(State::Helo), int(State::MailFrom)} << DeliveryOutcome::NotDelivered
        << int(State::RcptTo) << QStringLiteral("550 no such user");
    QTest::newRow("server gone before greeting")
        << Fake::Script{Fake::close()} << QList<int>{} << DeliveryOutcome::NotDelivered
        << int(State::Greeting) << QString();
}

void SmtpConversationTest::reportsEveryChunkAndTheOutcome()
{
    QFETCH(Fake::Script, script);
    QFETCH(QList<int>, acceptedSteps);
    QFETCH(DeliveryOutcome, expectedOutcome);
    QFETCH(int, expectedEnd);
    QFETCH(QString, expectedLastReply);

    Fake server({script});
    SmtpConversation conversation;
    conversation.setTimeouts(TestSupport::shortTimeouts(2000));
    QByteArray arrived;
    QList<int> accepted;
    connect(&conversation, &SmtpConversation::dataArrived, this,
            [&](const QByteArray &chunk) { arrived += chunk; });
    connect(&conversation, &SmtpConversation::accepted, this,
            [&](SmtpConversation::State step) { accepted.append(int(step)); });
    QSignalSpy connected(&conversation, &SmtpConversation::connected);
    QSignalSpy finished(&conversation, &SmtpConversation::finished);

    conversation.start(delivery(server.port()));
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().value<DeliveryOutcome>(), expectedOutcome);
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(connected.size(), 1);
    QCOMPARE(accepted, acceptedSteps);
    QCOMPARE(int(conversation.endedAt()), expectedEnd);
    QCOMPARE(conversation.lastReply() ? conversation.lastReply()->text() : QString(),
             expectedLastReply);
    QCOMPARE(arrived, sentBy(script));
    QVERIFY(!conversation.isRunning());
}

void SmtpConversationTest::reportsSocketErrorsWithTheirDescription()
{
    QTcpServer probe; // a port that was just free refuses the connection
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    SmtpConversation conversation;
    QList<QPair<QAbstractSocket::SocketError, QString>> errors;
    connect(&conversation, &SmtpConversation::socketError, this,
            [&](QAbstractSocket::SocketError error, const QString &description) {
        errors.append({error, description});
    });
    QSignalSpy finished(&conversation, &SmtpConversation::finished);

    conversation.start(delivery(port));
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().value<DeliveryOutcome>(), DeliveryOutcome::NotDelivered);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first, QAbstractSocket::ConnectionRefusedError);
    QCOMPARE(errors.first().second, QString("Connection refused"));
}

void SmtpConversationTest::addressesAndNamesReportAlike_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<Fake::Script>("script"); // none: nothing listens
    QTest::addColumn<QStringList>("expectedSignals");

    // An address goes through the conversation's own plain socket, a name
    // through QTcpSocket's lookup: a user must not tell them apart.
    const Fake::Script happy = Fake::standardScript("ann@example.org", "bob@example.net", kMessage);
    const QString closed = "error 1: The remote host closed the connection";
    for (const QString &server : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        const QByteArray at = " (" + server.toLatin1() + ")";
        QTest::newRow("delivered" + at) << server << happy
                                        << QStringList{"connected", "finished Delivered"};
        QTest::newRow("refused" + at) << server << Fake::Script{}
                                      << QStringList{"error 0: Connection refused",
                                                     "finished NotDelivered"};
        QTest::newRow("closed before the greeting" + at)
            << server << Fake::Script{Fake::close()}
            << QStringList{"connected", closed, "finished NotDelivered"};
        QTest::newRow("closed after the message" + at)
            << server << Fake::upTo(happy, Cut::Message) + Fake::Script{Fake::close()}
            << QStringList{"connected", closed,
                           "problem: The connection ended before the server confirmed the "
                           "message; it may still be delivered",
                           "finished Unconfirmed"};
    }
}

void SmtpConversationTest::addressesAndNamesReportAlike()
{
    QFETCH(QString, server);
    QFETCH(Fake::Script, script);
    QFETCH(QStringList, expectedSignals);

    std::optional<Fake> fake;
    quint16 port = 0;
    if (script.isEmpty()) {
        QTcpServer probe; // a port that was just free refuses the connection
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    } else {
        fake.emplace(QList<Fake::Script>{script});
        port = fake->port();
    }
    SmtpConversation conversation;
    conversation.setTimeouts(TestSupport::shortTimeouts(2000));
    QStringList seen;
    connect(&conversation, &SmtpConversation::connected, this, [&] { seen << "connected"; });
    connect(&conversation, &SmtpConversation::socketError, this,
            [&](QAbstractSocket::SocketError error, const QString &description) {
        seen << QStringLiteral("error %1: %2").arg(int(error)).arg(description);
    });
    connect(&conversation, &SmtpConversation::problem, this,
            [&](const QString &text) { seen << "problem: " + text; });
    connect(&conversation, &SmtpConversation::finished, this, [&](DeliveryOutcome outcome) {
        seen << QStringLiteral("finished ") + outcomeName(outcome);
    });
    QByteArray arrived;
    connect(&conversation, &SmtpConversation::dataArrived, this,
            [&](const QByteArray &chunk) { arrived += chunk; });

    SmtpDelivery d = delivery(port);
    d.server = server;
    conversation.start(d);
    QTRY_VERIFY(seen.size() == expectedSignals.size() && !conversation.isRunning());
    QCOMPARE(seen, expectedSignals);
    if (fake) {
        QTRY_VERIFY2(fake->scriptsUsedUp(), qPrintable(fake->failure()));
        QCOMPARE(arrived, sentBy(script));
    }
}

void SmtpConversationTest::abortDropsTheConnectionWithoutAnOutcome()
{
    const Fake::Script happy = Fake::standardScript("ann@example.org", "bob@example.net", kMessage);
    Fake server({Fake::upTo(happy, Cut::HeloCommand) + Fake::Script{Fake::cue(), Fake::awaitClose()}});
    SmtpConversation conversation;
    QSignalSpy finished(&conversation, &SmtpConversation::finished);
    QSignalSpy errors(&conversation, &SmtpConversation::socketError);
    server.onCue = [&] { conversation.abort(); };

    conversation.start(delivery(server.port()));
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QVERIFY(server.clientClosed());
    QVERIFY(!conversation.isRunning());
    QTest::qWait(50);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(errors.size(), 0);
}

void SmtpConversationTest::messageOptionsThatCannotGoOutSendNothing_data()
{
    QTest::addColumn<QString>("unsubscribeAddress");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("replyTo");
    QTest::addColumn<QString>("why");

    const QString fix = " (correct it under Tools > Message Options)";
    QTest::newRow("unsubscribe address with a line break")
        << "leave@example.org\r\nBcc: all@example.net" << "" << ""
        << "Not sent: the unsubscribe address cannot be used, it holds a control character" + fix;
    // Percent-encoded in its mailto URI, it would pass 998.
    QTest::newRow("unsubscribe address too long for its header")
        << QString(480, '&') + "@example.org" << "" << ""
        << "Not sent: the unsubscribe address cannot be used, it is too long for a header line"
               + fix;
    QTest::newRow("Reply-To with a name")
        << "" << "" << "Office <office@example.org>"
        << "Not sent: the Reply-To address cannot be used, it holds an angle bracket" + fix;
    QTest::newRow("http link")
        << "" << "http://example.org/leave" << ""
        << "Not sent: the unsubscribe link does not start with https://" + fix;
    // The recipient's address, percent-encoded, takes the link past 998.
    QTest::newRow("link too long with this recipient")
        << "" << "https://example.org/" + QString(400, 'a') + QString(2, '{') + "email}" << ""
        << QString("Not sent to this address: with it, the unsubscribe link is longer than a "
                   "header line may be");
}

void SmtpConversationTest::messageOptionsThatCannotGoOutSendNothing()
{
    QFETCH(QString, unsubscribeAddress);
    QFETCH(QString, link);
    QFETCH(QString, replyTo);
    QFETCH(QString, why);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    SmtpDelivery refused = delivery(server.serverPort());
    refused.recipient = QString(200, '%') + "@example.net";
    refused.unsubscribeAddress = unsubscribeAddress;
    refused.unsubscribeLink = link;
    refused.replyTo = replyTo;
    QCOMPARE(SmtpConversation::whyUnsendable(refused), why);

    SmtpConversation conversation;
    QSignalSpy problems(&conversation, &SmtpConversation::problem);
    QSignalSpy finished(&conversation, &SmtpConversation::finished);
    conversation.start(refused);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].value<DeliveryOutcome>(), DeliveryOutcome::NotDelivered);
    QCOMPARE(problems.size(), 1);
    QCOMPARE(problems[0][0].toString(), why);
    QVERIFY(!server.hasPendingConnections());
}

QTEST_MAIN(SmtpConversationTest)
#include "tst_smtpconversation.moc"
