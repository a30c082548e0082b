// Reading what comes back: the rules that decide on each message, as a table,
// and the whole check against a real IMAP server, with the list, the
// delivery record and the returned record it changes.
#include "broadcast/mailboxcheck.h"
#include "broadcast/mailboxrules.h"
#include "fakesmtpserver.h"
#include "storesupport.h"
#include "testbroadcasthost.h"
#include "testsupport.h"

#include <QTcpServer>
#include <QtTest>

Q_DECLARE_METATYPE(ReturnedMessage::Kind)
Q_DECLARE_METATYPE(MailboxDecision::Tally)

namespace {

using Kind = ReturnedMessage::Kind;
using Tally = MailboxDecision::Tally;

// The list and the record the rules look at: delivery 1/1 went to ann,
// 1/2 to bob (stored with capitals), 1/3 to someone no longer on the list.
MailboxFacts tableFacts(int removeAfter, int failures)
{
    MailboxFacts facts;
    facts.removeAfterFailures = removeAfter;
    facts.unsubscribeAddress = QStringLiteral("leave@club.example");
    facts.deliveredAddress = [](const ReturnTokens::Delivery &delivery) {
        static const QHash<qint64, QString> sent{{1, "ann@example.org"},
                                                 {2, "bob@example.org"},
                                                 {3, "gone@example.org"}};
        return delivery.broadcast == 1 ? sent.value(delivery.seq) : QString();
    };
    facts.listed = [](const QString &address) {
        static const QHash<QString, QString> list{{"ann@example.org", "ann@example.org"},
                                                  {"bob@example.org", "Bob@Example.org"}};
        return list.value(address.toLower());
    };
    facts.tokenOwner = [](const QByteArray &token) {
        return token == "tokann" ? QStringLiteral("ann@example.org") : QString();
    };
    facts.unknownAddressFailures = [failures](const QString &, const ReturnTokens::Delivery &) {
        return failures;
    };
    return facts;
}

// recipient: "address action status"; seq 0: no delivery of ours named.
ReturnedMessage tableMessage(Kind kind, int seq, const QString &recipient,
                             const QString &complained, const QString &to, const QString &from,
                             const QByteArray &token)
{
    ReturnedMessage message;
    message.kind = kind;
    if (seq > 0)
        message.delivery = ReturnTokens::Delivery{1, seq};
    if (!recipient.isEmpty()) {
        const QStringList parts = recipient.split(QLatin1Char(' '));
        message.recipients.append({parts.value(0), parts.value(1), parts.value(2), "remote words"});
    }
    message.complainedAddress = complained;
    if (!to.isEmpty())
        message.to = QStringList{to};
    message.from = from;
    message.unsubscribeToken = token;
    message.why = QStringLiteral("The report could not be parsed");
    return message;
}

} // namespace

class TstMailboxCheck : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
    void unreachableMailboxBeforeSendMail();
};

void TstMailboxCheck::rules_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("seq");
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QString>("complained");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("removeAfter");
    QTest::addColumn<int>("failures");
    QTest::addColumn<Tally>("tally");
    QTest::addColumn<QString>("outcome"); // empty: none
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QString>("event"); // the returned kind's name; empty: none

    const QString leave = "leave@club.example";
    const Kind dsn = Kind::DeliveryReport;
    QTest::newRow("unknown address, removed at the first failure")
        << dsn << 1 << "ann@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Bounced << "Removed from the list: the address does not exist (5.1.1)" << true
        << "ann@example.org" << true << "bounced";
    QTest::newRow("unknown address, marked below the set number")
        << dsn << 1 << "ann@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 3 << 2
        << Tally::Bounced << "Marked: the address does not exist (5.1.1), failure 2 of 3" << true
        << "ann@example.org" << false << "bounced";
    QTest::newRow("unknown address, removed at the set number")
        << dsn << 1 << "ann@example.org failed 5.1.10" << "" << "" << "" << QByteArray() << 3 << 3
        << Tally::Bounced << "Removed from the list: the address does not exist (5.1.10)" << true
        << "ann@example.org" << true << "bounced";
    QTest::newRow("unknown address, 0 only marks")
        << dsn << 1 << "ann@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 0 << 5
        << Tally::Bounced << "Marked: the address does not exist (5.1.1)" << true << "ann@example.org"
        << false << "bounced";
    QTest::newRow("recipient in other letter case, the list's spelling kept")
        << dsn << 2 << "BOB@EXAMPLE.ORG failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Bounced << "Removed from the list: the address does not exist (5.1.1)" << true
        << "Bob@Example.org" << true << "bounced";
    QTest::newRow("mailbox full only marks")
        << dsn << 1 << "ann@example.org failed 5.2.2" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Bounced << "Marked: mailbox full (5.2.2)" << true << "ann@example.org" << false
        << "bounced";
    QTest::newRow("policy refusal only marks")
        << dsn << 1 << "ann@example.org failed 5.7.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Bounced << "Marked: refused by the receiving server's policy (5.7.1)" << true
        << "ann@example.org" << false << "bounced";
    QTest::newRow("delayed only marks")
        << dsn << 1 << "ann@example.org delayed 4.4.7" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Delayed << "Marked: delayed (4.4.7)" << true << "ann@example.org" << false << "delayed";
    QTest::newRow("failed with a temporary status counts as delayed")
        << dsn << 1 << "ann@example.org failed 4.2.2" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Delayed << "Marked: delayed (4.2.2)" << true << "ann@example.org" << false << "delayed";
    QTest::newRow("delivered is no failure")
        << dsn << 1 << "ann@example.org delivered 2.0.0" << "" << "" << "" << QByteArray() << 1
        << 1 << Tally::Other << "" << false << "ann@example.org" << false << "";
    QTest::newRow("report naming another address")
        << dsn << 1 << "eve@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Unrecognised
        << "Unrecognised: The report names another address than the one the message went to" << true
        << "ann@example.org" << false << "";
    QTest::newRow("report naming no message of ours")
        << dsn << 0 << "ann@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Unrecognised << "Unrecognised: The report names no message of ours" << true << ""
        << false << "";
    QTest::newRow("report naming a delivery not recorded")
        << dsn << 9 << "ann@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Unrecognised
        << "Unrecognised: The report names a message that is not in the delivery record" << true << ""
        << false << "";
    QTest::newRow("bounce for an address no longer on the list")
        << dsn << 3 << "gone@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Other << "Left alone: gone@example.org is not on the list" << true << "gone@example.org"
        << false << "";
    QTest::newRow("complaint naming the address")
        << Kind::Complaint << 1 << "" << "Ann@example.org" << "" << "" << QByteArray() << 1 << 0
        << Tally::Complained << "Removed from the list: spam complaint" << true << "ann@example.org"
        << true << "complained";
    QTest::newRow("complaint with the address redacted")
        << Kind::Complaint << 2 << "" << "" << "" << "" << QByteArray() << 1 << 0
        << Tally::Complained << "Removed from the list: spam complaint" << true << "Bob@Example.org"
        << true << "complained";
    QTest::newRow("complaint naming another address")
        << Kind::Complaint << 1 << "" << "eve@example.org" << "" << "" << QByteArray() << 1 << 0
        << Tally::Unrecognised
        << "Unrecognised: The complaint names another address than the one the message went to" << true
        << "ann@example.org" << false << "";
    QTest::newRow("unsubscribe with the token of an address on the list")
        << Kind::UnsubscribeRequest << 0 << "" << "" << "LEAVE@club.example" << "x@elsewhere.example"
        << QByteArray("tokann") << 1 << 0 << Tally::Unsubscribed
        << "Removed from the list: unsubscribe request" << true << "ann@example.org" << true
        << "unsubscribed";
    QTest::newRow("unsubscribe with a token of nobody")
        << Kind::UnsubscribeRequest << 0 << "" << "" << leave << "ann@example.org"
        << QByteArray("tokeve") << 1 << 0 << Tally::Unrecognised
        << "Unrecognised: The unsubscribe request's token matches no address on the list" << true << ""
        << false << "";
    QTest::newRow("plain unsubscribe from an address on the list")
        << Kind::UnsubscribeRequest << 0 << "" << "" << leave << "bob@example.org" << QByteArray()
        << 1 << 0 << Tally::Unsubscribed << "Removed from the list: unsubscribe request" << true
        << "Bob@Example.org" << true << "unsubscribed";
    QTest::newRow("plain unsubscribe from an address not on the list")
        << Kind::UnsubscribeRequest << 0 << "" << "" << leave << "eve@example.org" << QByteArray()
        << 1 << 0 << Tally::Other << "Left alone: eve@example.org is not on the list" << true
        << "eve@example.org" << false << "";
    QTest::newRow("unsubscribe sent to another address than the unsubscribe address")
        << Kind::UnsubscribeRequest << 0 << "" << "" << "news@club.example" << "ann@example.org"
        << QByteArray() << 1 << 0 << Tally::Other << "" << false << "" << false << "";
    QTest::newRow("out-of-office reply")
        << Kind::AutoReply << 1 << "" << "" << "" << "ann@example.org" << QByteArray() << 1 << 0
        << Tally::AutoReply << "Left alone: an out-of-office reply" << false << "" << false << "";
    QTest::newRow("anything else")
        << Kind::Other << 1 << "" << "" << "" << "ann@example.org" << QByteArray() << 1 << 0
        << Tally::Other << "" << false << "" << false << "";
    QTest::newRow("unreadable report")
        << Kind::Unrecognised << 0 << "" << "" << "" << "" << QByteArray() << 1 << 0
        << Tally::Unrecognised << "Unrecognised: The report could not be parsed" << true << "" << false
        << "";
}

void TstMailboxCheck::rules()
{
    QFETCH(Kind, kind);
    QFETCH(int, seq);
    QFETCH(QString, recipient);
    QFETCH(QString, complained);
    QFETCH(QString, to);
    QFETCH(QString, from);
    QFETCH(QByteArray, token);
    QFETCH(int, removeAfter);
    QFETCH(int, failures);
    QFETCH(Tally, tally);
    QFETCH(QString, outcome);
    QFETCH(bool, listed);
    QFETCH(QString, address);
    QFETCH(bool, removed);
    QFETCH(QString, event);

    const MailboxDecision decision = MailboxRules::decide(
        tableMessage(kind, seq, recipient, complained, to, from, token),
        tableFacts(removeAfter, failures));
    QCOMPARE(decision.tally, tally);
    QCOMPARE(decision.listed, listed);
    QCOMPARE(decision.outcome.isEmpty() ? QString() : decision.outcome,
             outcome.isEmpty() ? QString() : outcome);
    if (listed || removed)
        QCOMPARE(decision.address, address);
    QCOMPARE(decision.remove, removed);
    QCOMPARE(decision.event ? ReturnedKinds::name(decision.event->kind) : QString(), event);
    if (decision.event) {
        QCOMPARE(decision.event->address, address);
        QCOMPARE(decision.event->broadcast, seq > 0 ? 1 : 0);
    }
}

void TstMailboxCheck::unreachableMailboxBeforeSendMail()
{
    TestSupport::TestFolder dir;
    QVERIFY(dir.isValid());
    QVERIFY(TestSupport::seedStore({"a@example.net"}));
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    MailboxSettings mailbox;
    mailbox.server = QStringLiteral("127.0.0.1");
    mailbox.userName = QStringLiteral("returns@club.example");
    const ConnectionSettingsFile file(dir.filePath(ConnectionSettingsFile::kFileName));
    QCOMPARE(file.writeMailbox(mailbox), QString());

    FakeSmtpServer server({FakeSmtpServer::standardScript(
        "club@example.org", "a@example.net",
        "FROM: Club <club@example.org>\r\nTO:  <a@example.net>\r\nSUBJECT: News\r\n"
        "Date: *\r\nMessage-ID: *\r\n\r\nHello\r\n.\r\n")});
    TestBroadcastHost host;
    auto broadcast = TestSupport::newBroadcast(&host, dir.path(), server.port());
    broadcast->passwords().keep(mailbox.account(), QStringLiteral("not-the-real-one"));
    broadcast->mailboxCheck()->setImapPort(closedPort);
    ImapTimeouts timeouts;
    timeouts.connectMs = timeouts.replyMs = timeouts.logoutMs = 2000;
    broadcast->mailboxCheck()->setTimeouts(timeouts);
    broadcast->start(TestSupport::listedAddresses());

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    const QStringList said = host.log.filter("before this broadcast");
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.first().startsWith("The mailbox was not read before this broadcast (")
                 && said.first().endsWith("); it was last read never. The broadcast goes on."),
             qPrintable(said.first()));
    QVERIFY(!broadcast->mailboxCheck()->isRunning());
    QCOMPARE(TestSupport::recordedOutcomes(true), QStringList{"a@example.net delivered"});
}

QTEST_GUILESS_MAIN(TstMailboxCheck)
#include "tst_mailboxcheck.moc"
