// The conversation on its own, without a window: it holds the socket, so
// what the window sees of the connection is what these signals report.
#include "fakesmtpserver.h"
#include "smtp/smtpconversation.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QHostInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using Fake = FakeSmtpServer;
using Cut = FakeSmtpServer::Cut;

// The data tables hand these types from a row to QFETCH inside a QVariant, and the outcome is read
// back from a QSignalSpy in the same way; both need the type declared to Qt.
Q_DECLARE_METATYPE(FakeSmtpServer::Script)
Q_DECLARE_METATYPE(QList<FakeSmtpServer::Script>)
Q_DECLARE_METATYPE(DeliveryOutcome)

namespace {

// The message that delivery() below leads to, in the form the fake server compares. An asterisk
// stands where the value differs from run to run, so Date and Message-ID are checked for presence
// and place, not for content. The last line, a single dot, is the end mark that DATA needs and
// BDAT does without.
const QByteArray kMessage = "FROM: Ann <ann@example.org>\r\n"
                            "TO:  <bob@example.net>\r\n"
                            "SUBJECT: Hi\r\n"
                            "Date: *\r\n"
                            "Message-ID: *\r\n"
                            "\r\n"
                            "Hello\r\n"
                            ".\r\n";

// The smallest delivery that can go out. Tests change single fields of the result; what they leave
// alone keeps its default, and with those defaults the conversation opens with HELO, which is what
// standardScript() expects. The server is given as an address, so no name lookup is involved.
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

// A minimal root or container may have no /etc/hosts; the fakes listen on
// 127.0.0.1 alone. Looked up once per run.
bool localhostResolves()
{
    // A static local is set on the first call and kept, so the blocking lookup happens once. A
    // machine where the name leads to the IPv6 loopback alone counts as not resolving, since
    // nothing would answer there.
    static const bool resolves = QHostInfo::fromName(QStringLiteral("localhost"))
                                     .addresses()
                                     .contains(QHostAddress(QHostAddress::LocalHost));
    return resolves;
}

QString outcomeName(DeliveryOutcome outcome)
{
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when an outcome is added. The names end up in the expected lists of the tests, so a changed
    // one has to be changed there too.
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
    // This is what the client should report through dataArrived. Send and SendBytewise count
    // alike, because the bytes are the same and just their timing differs; expectations, pauses
    // and closes add nothing.
    QByteArray bytes;
    for (const Fake::Step &step : script)
        if (step.kind == Fake::Step::Send || step.kind == Fake::Step::SendBytewise)
            bytes += step.bytes;
    return bytes;
}

// Pieces of the scripts of several messages over one connection.
const QByteArray kMail = "MAIL FROM: <ann@example.org>\r\n";
const QByteArray kRcpt = "RCPT TO: <bob@example.net>\r\n";
// Three bytes go: the dot, the carriage return and the line feed.
const QByteArray kChunk = kMessage.chopped(3); // BDAT sends no final "."
const QByteArray kRset = "RSET\r\n";

// Up to the first MAIL: HELO, or EHLO answered with these extensions.
Fake::Script opening(const QByteArray &extensions = {})
{
    // Null and empty differ here: the default argument is null and means HELO, while a non-null
    // value means EHLO. The text passed has to bring the last line of the reply, as in "250
    // DSN\r\n" with a blank after the code, because the line sent before it has a hyphen and
    // announces that more follows.
    if (extensions.isNull())
        return Fake::upTo(Fake::standardScript("ann@example.org", "bob@example.net", kMessage),
                          Cut::HeloReply);
    return {Fake::send("220 fake.test ESMTP\r\n"), Fake::expect("EHLO quillora.localdomain\r\n"),
            Fake::send("250-fake.test\r\n" + extensions)};
}

// One message, step by step.
Fake::Script stepByStep()
{
    // Takes the middle out of the standard script, from the MAIL command to the reply to the
    // message, without opening or QUIT. The difference of the two cuts is the number of steps
    // after the reply to HELO. Rows string several of these together to describe a connection that
    // carries several messages.
    const Fake::Script happy = Fake::standardScript("ann@example.org", "bob@example.net", kMessage);
    return happy.mid(Fake::stepAt(Cut::MailCommand), int(Cut::MessageReply) - int(Cut::HeloReply));
}

// One message where the client sends MAIL, RCPT and DATA as a group and waits for the 354 before
// the text. With kRset as the first argument the group begins with RSET, and one more 250 comes
// ahead of the others: 250, 250, 250, 354.
Fake::Script pipelined(const QByteArray &before = {})
{
    return {Fake::expect(before + kMail + kRcpt + "DATA\r\n"),
            Fake::send((before.isEmpty() ? "" : "250 2.0.0 Ok\r\n")
                       + QByteArray("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 Go ahead\r\n")),
            Fake::expectMessage(kMessage), Fake::send("250 2.0.0 Ok: queued\r\n")};
}

// One message by BDAT: the envelope and the content go out together, and no reply comes until the
// server has it all. The last 250 answers the chunk and so decides the outcome. As in pipelined(),
// a leading RSET adds a reply at the front.
Fake::Script chunked(const QByteArray &before = {})
{
    return {Fake::expect(before + kMail + kRcpt), Fake::expectChunk(kChunk),
            Fake::send((before.isEmpty() ? "" : "250 2.0.0 Ok\r\n")
                       + QByteArray("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n250 2.0.0 Ok: queued\r\n"))};
}

// The ordinary end of a connection: the client says QUIT, gets its 221 and is then the one to
// close. Rows where the server sends no 221 spell the steps out instead.
Fake::Script quit()
{
    return {Fake::expect("QUIT\r\n"), Fake::send("221 Bye\r\n"), Fake::awaitClose()};
}

} // namespace

// Plays scripts against one conversation. A test gives the fake server a list of scripts, one for
// each connection in turn, connects to the signals it wants before start(), lets the event loop
// run until the outcome is in, and then asks scriptsUsedUp(). That last check is what proves the
// client's side of the exchange: a command missing, out of place or different from the script
// leaves steps over, and failure() tells which.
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
    void listIdThatCannotGoOutSendsNothing_data();
    void listIdThatCannotGoOutSendsNothing();
    void severalMessagesPerConnection_data();
    void severalMessagesPerConnection();
    void reusedConnectionSkipsTheOpening();
    void addressRefusedHereLeavesTheConnectionKept();
    void idleKeptConnectionEndsWithQuit();
    void asksForNoticesWhereDsnIsOffered_data();
    void asksForNoticesWhereDsnIsOffered();
    void sizeAnnouncedByTheServer_data();
    void sizeAnnouncedByTheServer();
};

void SmtpConversationTest::reportsEveryChunkAndTheOutcome_data()
{
    // The steps and the end are held as int, which a table can carry without State being declared
    // as a metatype.
    QTest::addColumn<Fake::Script>("script");
    QTest::addColumn<QList<int>>("acceptedSteps");
    QTest::addColumn<DeliveryOutcome>("expectedOutcome");
    QTest::addColumn<int>("expectedEnd");
    QTest::addColumn<QString>("expectedLastReply");

    using State = SmtpConversation::State;
    const Fake::Script happy = Fake::standardScript("ann@example.org", "bob@example.net", kMessage);
    // The same replies in the same order, cut into single bytes. A reply line may reach the client
    // split at any point, so signals and outcome must not depend on how the bytes are grouped.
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
    // The script is cut after the RCPT command and goes on with a refusal. HELO and MAIL were
    // accepted, RCPT was not, so the list of accepted steps stops at MailFrom and the conversation
    // reports RcptTo as the place where it ended.
    QTest::newRow("recipient refused")
        << Fake::upTo(happy, Cut::RcptCommand)
               + Fake::Script{Fake::send("550 no such user\r\n"), Fake::expect("QUIT\r\n"),
                              Fake::awaitClose()}
        << QList<int>{int(State::Helo), int(State::MailFrom)} << DeliveryOutcome::NotDelivered
        << int(State::RcptTo) << QStringLiteral("550 no such user");
    // The connection comes about and is closed without a word. Nothing was accepted and there is
    // no reply to show, which the test turns into the empty text expected here.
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
    // Short limits make a conversation that hangs end within the time a test waits, with an
    // outcome to compare, instead of holding up the run.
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
    // The outcome comes as soon as the message is decided, which may be before the goodbye is
    // over. So the script is waited for separately below, before the bytes and the end are
    // compared.
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().value<DeliveryOutcome>(), expectedOutcome);
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(connected.size(), 1);
    QCOMPARE(accepted, acceptedSteps);
    QCOMPARE(int(conversation.endedAt()), expectedEnd);
    // lastReply() is an optional: it is empty when the server said nothing, and reading it unasked
    // would be undefined.
    QCOMPARE(conversation.lastReply() ? conversation.lastReply()->text() : QString(),
             expectedLastReply);
    // The chunks, joined in order, must be exactly what the script sent, none lost and none
    // reported twice, however the socket happened to divide them.
    QCOMPARE(arrived, sentBy(script));
    QVERIFY(!conversation.isRunning());
}

void SmtpConversationTest::reportsSocketErrorsWithTheirDescription()
{
    QTcpServer probe; // a port that was just free refuses the connection
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    // Read before close(): a server that no longer listens reports port 0.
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
    // NotDelivered rather than Unconfirmed: no connection, so no message that could have arrived
    // after all.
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
    // The number is the value of the socket error: 1 for a remote close here, 0 for a refused
    // connection below.
    const QString closed = "error 1: The remote host closed the connection";
    // The expected signals are written once and used for both ways of naming the server, so a
    // difference between the two paths fails one row of a pair. The name in brackets keeps the row
    // titles apart.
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
        // The same close as in the row before, but after the full message went out. The server may
        // have taken it, so the outcome is Unconfirmed, and a problem text explains it between the
        // socket error and the end.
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
    if (server == "localhost" && !localhostResolves())
        QSKIP("localhost does not resolve to 127.0.0.1 on this machine (no /etc/hosts?): "
              "this row looks the server's name up");

    // Built just for rows with a script. In the other rows the probe's port is released at the end
    // of its block, before the conversation starts, so nothing answers on it.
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
    // One list for four signals, because their order matters as well as their number; separate
    // spies would not show that the outcome comes last.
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
    // Waits for the number of signals and for the end together. The comparison that follows then
    // shows which signal was wrong, and the bytes are looked at once the conversation is no longer
    // running.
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
    // The server takes the HELO and leaves it unanswered. The cue tells the test that the client
    // is now in the middle of a step, and the script is then used up when the client's side
    // closes.
    Fake server({Fake::upTo(happy, Cut::HeloCommand) + Fake::Script{Fake::cue(), Fake::awaitClose()}});
    SmtpConversation conversation;
    QSignalSpy finished(&conversation, &SmtpConversation::finished);
    QSignalSpy errors(&conversation, &SmtpConversation::socketError);
    // abort() is called while a reply is awaited. Unlike cancel(), which reports the outcome
    // Cancelled, it is expected to end without finished and without a socket error.
    server.onCue = [&] { conversation.abort(); };

    conversation.start(delivery(server.port()));
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QVERIFY(server.clientClosed());
    QVERIFY(!conversation.isRunning());
    // A signal that was merely late would not show at once, so the event loop gets a little time
    // before the two counts are taken as zero.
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

    // The rule the window and the broadcast check by, in the same words.
    const QString options = "Not sent: under Tools > Message Options, ";
    // The address carries a second header line. Written out as it stands it would add a Bcc to the
    // message, so it has to be refused as a whole, not cut at the break.
    QTest::newRow("unsubscribe address with a line break")
        << "leave@example.org\r\nBcc: all@example.net" << "" << ""
        << options + "The unsubscribe address holds a line break or another control character: "
                     "type it again on one line.";
    // 480 characters and the 12 of "@example.org" make 492, well over the 254 allowed.
    QTest::newRow("unsubscribe address too long")
        << QString(480, '&') + "@example.org" << "" << ""
        << options + "The unsubscribe address is longer than 254 characters, more than mail "
                     "allows: use a shorter one.";
    // A form that is usual in mail programs, but the field takes the bare address.
    QTest::newRow("Reply-To with a name")
        << "" << "" << "Office <office@example.org>"
        << options + "The Reply-To address holds a space or an angle bracket: type the address "
                     "alone, such as news@example.org.";
    QTest::newRow("http link")
        << "" << "http://example.org/leave" << ""
        << options + "The unsubscribe link must start with https://: the big mailbox providers "
                     "take only a secure link.";
    // The recipient's address, percent-encoded, takes the link past 998.
    QTest::newRow("link too long with this recipient")
        << "" << "https://example.org/" + QString(370, 'a') + "{email}" << ""
        << QString("Not sent to this address: with it, the unsubscribe link is longer than a "
                   "header line may be");
}

void SmtpConversationTest::messageOptionsThatCannotGoOutSendNothing()
{
    // All rows share one long recipient, though it matters to the last row alone. There the link
    // without its placeholder has 390 characters, 20 for the start and 370 for the letters. Each
    // of the 200 percent signs becomes three characters, 600 in all, and with the domain the total
    // is above 998. The link is acceptable by itself, so the text blames this address and not the
    // options.
    QFETCH(QString, unsubscribeAddress);
    QFETCH(QString, link);
    QFETCH(QString, replyTo);
    QFETCH(QString, why);

    // It really listens, so a conversation that did connect would leave a pending connection for
    // the last check to find.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    SmtpDelivery refused = delivery(server.serverPort());
    refused.recipient = QString(200, '%') + "@example.net";
    refused.unsubscribeAddress = unsubscribeAddress;
    refused.unsubscribeLink = link;
    refused.replyTo = replyTo;
    // The static check and the problem signal have to use the same words; the row's text is
    // compared with both.
    QCOMPARE(SmtpConversation::whyUnsendable(refused), why);

    SmtpConversation conversation;
    QSignalSpy problems(&conversation, &SmtpConversation::problem);
    QSignalSpy finished(&conversation, &SmtpConversation::finished);
    conversation.start(refused);
    // start() does not report the refusal itself. It comes from the event loop afterwards, so the
    // test has to wait for it, as it would for an outcome that involves a server.
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].value<DeliveryOutcome>(), DeliveryOutcome::NotDelivered);
    QCOMPARE(problems.size(), 1);
    QCOMPARE(problems[0][0].toString(), why);
    QVERIFY(!server.hasPendingConnections());
}

void SmtpConversationTest::listIdThatCannotGoOutSendsNothing_data()
{
    QTest::addColumn<QString>("listName");
    QTest::addColumn<QString>("listId");
    QTest::addColumn<QString>("why");

    // connection.ini may have been edited since the window took them.
    const QString options = "Not sent: under Tools > Message Options, ";
    // The name is there to go with an id, so a name alone stops the message. The text offers both
    // ways out: give an id or clear the name.
    QTest::newRow("a name without an id")
        << "Club News" << ""
        << options + "Give the list an id such as club-news.example.org, or clear its name.";
    // The same danger as with the unsubscribe address: the rest of the value would become a header
    // of its own.
    QTest::newRow("an id with a line break")
        << "Club News" << "club.example.org\r\nBcc: all@example.net"
        << options + "The list id holds a line break or another control character: type it "
                     "again on one line.";
}

void SmtpConversationTest::listIdThatCannotGoOutSendsNothing()
{
    QFETCH(QString, listName);
    QFETCH(QString, listId);
    QFETCH(QString, why);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // Everything but the list fields is valid here, so the refusal can have no other cause.
    SmtpDelivery refused = delivery(server.serverPort());
    refused.listName = listName;
    refused.listId = listId;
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

void SmtpConversationTest::severalMessagesPerConnection_data()
{
    QTest::addColumn<QList<Fake::Script>>("scripts"); // one a connection
    QTest::addColumn<bool>("extended");
    QTest::addColumn<bool>("chunking");
    QTest::addColumn<bool>("thirdElsewhere"); // the third with other settings
    // Holds two values: whether the connection is expected to be kept after the first message, and
    // after the second. Kept means it is still there when the next delivery is about to start, not
    // that the next delivery will succeed on it.
    QTest::addColumn<QList<bool>>("keptBefore"); // the second and the third start
    QTest::addColumn<QStringList>("expectedOutcomes");
    QTest::addColumn<int>("expectedConnections");

    const QStringList allDelivered{"Delivered", "Delivered", "Delivered"};
    const QStringList secondRefused{"Delivered", "NotDelivered 550", "Delivered"};
    // The server took the sender and refused the recipient. The connection is still good, but the
    // transaction that MAIL opened is still open on it.
    const Fake::Script rcptRefused{Fake::expect(kMail), Fake::send("250 2.1.0 Ok\r\n"),
                                   Fake::expect(kRcpt), Fake::send("550 no such user\r\n")};
    const QByteArray pipelining = "250 PIPELINING\r\n";
    const QByteArray both = "250-PIPELINING\r\n250 CHUNKING\r\n";
    // The third over a connection of its own, ended by endConnection().
    const Fake::Script third = opening() + stepByStep() + quit();

    QTest::newRow("three messages over one connection")
        << QList<Fake::Script>{opening() + stepByStep() + stepByStep() + stepByStep() + quit()}
        << false << false << false << QList<bool>{true, true} << allDelivered << 1;
    // A second MAIL inside an open transaction would be out of order, so RSET clears the old one
    // first. It goes out with the next delivery, not right after the refusal.
    QTest::newRow("550 to the second RCPT: RSET before the third")
        << QList<Fake::Script>{opening() + stepByStep() + rcptRefused
                               + Fake::Script{Fake::expect(kRset), Fake::send("250 2.0.0 Ok\r\n")}
                               + stepByStep() + quit()}
        << false << false << false << QList<bool>{true, true} << secondRefused << 1;
    // DATA went out in the same group as the refused RCPT, so a reply to it is still on its way.
    // It has to be read before the connection is used again; otherwise the 554 would be taken for
    // the answer to RSET and each later reply would be one off.
    QTest::newRow("pipelined 550 to the second RCPT: DATA's reply read, RSET in the group")
        << QList<Fake::Script>{opening(pipelining) + pipelined()
                               + Fake::Script{Fake::expect(kMail + kRcpt + "DATA\r\n"),
                                              Fake::send("250 2.1.0 Ok\r\n550 no such user\r\n"
                                                         "554 no valid recipients\r\n")}
                               + pipelined(kRset) + quit()}
        << true << false << false << QList<bool>{true, true} << secondRefused << 1;
    // After a 354 the server takes what comes next as message text, even QUIT or RSET. The client
    // can do nothing but close, so the script expects no QUIT, and the third message needs a new
    // connection.
    QTest::newRow("pipelined 550 to the second RCPT, yet 354 to DATA: not kept")
        << QList<Fake::Script>{opening(pipelining) + pipelined()
                                   + Fake::Script{Fake::expect(kMail + kRcpt + "DATA\r\n"),
                                                  Fake::send("250 2.1.0 Ok\r\n550 no such user\r\n"
                                                             "354 Go ahead\r\n"),
                                                  Fake::awaitClose()},
                               opening(pipelining) + pipelined() + quit()}
        << true << false << false << QList<bool>{true, false} << secondRefused << 2;
    // The connection counts as kept until the third delivery tries it. The refused RSET leaves the
    // transaction open, so the client says QUIT and moves the message to a new connection; mid(0,
    // 1) takes just the QUIT from quit(), since no 221 comes. The failed RSET does not show in the
    // third outcome.
    QTest::newRow("RSET refused: the third over a new connection")
        << QList<Fake::Script>{opening() + stepByStep() + rcptRefused
                                   + Fake::Script{Fake::expect(kRset), Fake::send("500 what\r\n")}
                                   + quit().mid(0, 1) + Fake::Script{Fake::awaitClose()},
                               third}
        << false << false << false << QList<bool>{true, true} << secondRefused << 2;
    // The server gave up the connection before it accepted a sender, so nothing of the third
    // message can have been delivered. Sending it again cannot make a duplicate, and the caller
    // sees one delivery with one outcome.
    QTest::newRow("421 to the MAIL after the second message: the third again, over a new one")
        << QList<Fake::Script>{opening() + stepByStep() + stepByStep()
                                   + Fake::Script{Fake::expect(kMail),
                                                  Fake::send("421 closing\r\n"), Fake::close()},
                               third}
        << false << false << false << QList<bool>{true, true} << allDelivered << 2;
    // As with the 421, but without a reply. On a kept connection a close at this point tells
    // nothing about the message, so it is sent again as well.
    QTest::newRow("closed at the MAIL after the second message: the third again, over a new one")
        << QList<Fake::Script>{opening() + stepByStep() + stepByStep()
                                   + Fake::Script{Fake::expect(kMail), Fake::close()},
                               third}
        << false << false << false << QList<bool>{true, true} << allDelivered << 2;
    // Here MAIL was accepted and the 421 answers the recipient. This is reported as the outcome of
    // the second message instead of being tried again, and the connection is given up after a
    // QUIT.
    QTest::newRow("421 to the second RCPT: not kept")
        << QList<Fake::Script>{opening() + stepByStep()
                                   + Fake::Script{Fake::expect(kMail), Fake::send("250 2.1.0 Ok\r\n"),
                                                  Fake::expect(kRcpt), Fake::send("421 closing\r\n"),
                                                  Fake::expect("QUIT\r\n"), Fake::awaitClose()},
                               third}
        << false << false << false << QList<bool>{true, false}
        << QStringList{"Delivered", "NotDelivered 421", "Delivered"} << 2;
    // stepByStep() begins after the reply to HELO, so the cut is counted from there: the steps up
    // to the message are kept, its reply is not. The server may have accepted the text before it
    // closed. Sending again could deliver it twice, so the outcome stays open.
    QTest::newRow("close after the final dot of the second: unconfirmed, not sent again")
        << QList<Fake::Script>{opening() + stepByStep()
                                   + Fake::upTo(stepByStep(), Cut(int(Cut::Message) - int(Cut::HeloReply)))
                                   + Fake::Script{Fake::close()},
                               third}
        << false << false << false << QList<bool>{true, false}
        << QStringList{"Delivered", "Unconfirmed", "Delivered"} << 2;
    // BDAT is used when three things come together: the delivery allows it and the server offers
    // both extensions. The rows further down take one of the two offers away.
    QTest::newRow("BDAT where CHUNKING and PIPELINING are offered")
        << QList<Fake::Script>{opening(both) + chunked() + chunked() + chunked() + quit()}
        << true << true << false << QList<bool>{true, true} << allDelivered << 1;
    // The chunk is already on its way when the recipient is refused, and the server must answer it
    // too. Once the 554 is read the connection is in step again, and RSET leads the next group.
    QTest::newRow("BDAT: 550 to the second RCPT, RSET in the next group")
        << QList<Fake::Script>{opening(both) + chunked()
                               + Fake::Script{Fake::expect(kMail + kRcpt), Fake::expectChunk(kChunk),
                                              Fake::send("250 2.1.0 Ok\r\n550 no such user\r\n"
                                                         "554 no valid recipients\r\n")}
                               + chunked(kRset) + quit()}
        << true << true << false << QList<bool>{true, true} << secondRefused << 1;
    // No reply to MAIL FROM: no transaction, whatever went out with it.
    QTest::newRow("BDAT: closed with no reply to the second group: it goes again over a new one")
        << QList<Fake::Script>{opening(both) + chunked()
                                   + Fake::Script{Fake::expect(kMail + kRcpt), Fake::expectChunk(kChunk),
                                                  Fake::close()},
                               opening(both) + chunked() + chunked() + quit()}
        << true << true << false << QList<bool>{true, true} << allDelivered << 2;
    // The same close on a connection that has just been opened. There is no idle time that could
    // explain it, so the message is not tried again; it is reported as not delivered. The 250 in
    // the expected text is the answer to EHLO, the last reply that came.
    QTest::newRow("BDAT: closed with no reply to the first group: not delivered, not in doubt")
        << QList<Fake::Script>{opening(both)
                                   + Fake::Script{Fake::expect(kMail + kRcpt), Fake::expectChunk(kChunk),
                                                  Fake::close()},
                               opening(both) + chunked() + chunked() + quit()}
        << true << true << false << QList<bool>{false, true}
        << QStringList{"NotDelivered 250", "Delivered", "Delivered"} << 2;
    // The 250 shows that the server had begun to work through the group. It may have taken the
    // chunk as well before it closed, so the outcome is in doubt and the message is not repeated.
    QTest::newRow("BDAT: closed after the 250 to the second MAIL: unconfirmed")
        << QList<Fake::Script>{opening(both) + chunked()
                                   + Fake::Script{Fake::expect(kMail + kRcpt), Fake::expectChunk(kChunk),
                                                  Fake::send("250 2.1.0 Ok\r\n"), Fake::close()},
                               opening(both) + chunked() + quit()}
        << true << true << false << QList<bool>{true, false}
        << QStringList{"Delivered", "Unconfirmed", "Delivered"} << 2;
    // The envelope was taken, BDAT was not: the message goes by DATA over a
    // new connection, and so does every one after it, CHUNKING or not.
    for (const QByteArray &refusal : {QByteArray("500 5.5.1 Command unrecognized"),
                                      QByteArray("502 5.5.1 Command not implemented")}) {
        // The first delivery uses both connections: BDAT is refused on one, then the same message
        // goes by DATA on the next. That is why the second script holds three messages and the
        // first start still ends as Delivered. Both extensions are offered again there, so it is
        // the conversation that has to remember the refusal.
        QTest::newRow(("BDAT refused with " + refusal.left(3) + ": DATA from then on").constData())
            << QList<Fake::Script>{opening(both)
                                       + Fake::Script{Fake::expect(kMail + kRcpt),
                                                      Fake::expectChunk(kChunk),
                                                      Fake::send("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n"
                                                                 + refusal + "\r\n"),
                                                      Fake::expect("QUIT\r\n"), Fake::awaitClose()},
                                   opening(both) + pipelined() + pipelined() + pipelined() + quit()}
            << true << true << false << QList<bool>{true, true} << allDelivered << 2;
    }
    // The delivery would allow BDAT, but the server does not know it. Grouping the commands is
    // still possible.
    QTest::newRow("DATA where only PIPELINING is offered")
        << QList<Fake::Script>{opening(pipelining) + pipelined() + pipelined() + pipelined() + quit()}
        << true << true << false << QList<bool>{true, true} << allDelivered << 1;
    // CHUNKING alone does not lead to BDAT: without PIPELINING the commands go one at a time and
    // the message goes by DATA.
    QTest::newRow("DATA step by step where only CHUNKING is offered")
        << QList<Fake::Script>{opening("250 CHUNKING\r\n") + stepByStep() + stepByStep()
                               + stepByStep() + quit()}
        << true << true << false << QList<bool>{true, true} << allDelivered << 1;
    // The close arrives while no delivery is running. The connection must be forgotten without a
    // signal, and the third delivery opens its own.
    QTest::newRow("kept connection closed by the server between starts")
        << QList<Fake::Script>{opening() + stepByStep() + stepByStep() + Fake::Script{Fake::close()},
                               third}
        << false << false << false << QList<bool>{true, false} << allDelivered << 2;
    // The pause lets the second delivery finish first, so that the 421 meets an idle connection
    // and is not read together with the reply to the message. The server has already ended things,
    // so the client closes without a QUIT.
    QTest::newRow("421 to the kept connection between starts: closed, no QUIT")
        << QList<Fake::Script>{opening() + stepByStep() + stepByStep()
                                   + Fake::Script{Fake::pause(100), Fake::send("421 idle too long\r\n"),
                                                  Fake::awaitClose()},
                               third}
        << false << false << false << QList<bool>{true, false} << allDelivered << 2;
    // The third delivery asks for EHLO where the first two used HELO. The kept connection was
    // opened in another way and does not fit it, although it has room for one more message, so it
    // is ended properly before the new one is used.
    QTest::newRow("other settings: QUIT on the kept one, a new connection")
        << QList<Fake::Script>{opening() + stepByStep() + stepByStep()
                                   + Fake::Script{Fake::expect("QUIT\r\n"), Fake::awaitClose()},
                               opening(pipelining) + pipelined() + quit()}
        << false << false << true << QList<bool>{true, true} << allDelivered << 2;
}

void SmtpConversationTest::severalMessagesPerConnection()
{
    QFETCH(QList<Fake::Script>, scripts);
    QFETCH(bool, extended);
    QFETCH(bool, chunking);
    QFETCH(bool, thirdElsewhere);
    QFETCH(QList<bool>, keptBefore);
    QFETCH(QStringList, expectedOutcomes);
    QFETCH(int, expectedConnections);

    Fake server(scripts);
    SmtpConversation conversation;
    conversation.setTimeouts(TestSupport::shortTimeouts(2000));
    QStringList outcomes;
    connect(&conversation, &SmtpConversation::finished, this, [&](DeliveryOutcome outcome) {
        // The reply code is added for messages not delivered, so that a row can tell a 550 from a
        // 421, or show which earlier reply was the last one.
        const std::optional<SmtpReply> &reply = conversation.lastReply();
        outcomes << outcomeName(outcome)
                + (outcome == DeliveryOutcome::NotDelivered && reply ? " " + reply->code : QString());
    });
    QSignalSpy connected(&conversation, &SmtpConversation::connected);
    QSignalSpy mailStarted(&conversation, &SmtpConversation::mailStarted);
    // Whatever befalls a kept connection between deliveries is nobody's.
    bool between = false;
    int signalsBetween = 0;
    // A bool adds 0 or 1, so signals are counted just while the flag is set. It is set during the
    // wait for the kept state and cleared before the next start(), whose own signals are
    // legitimate.
    const auto countBetween = [&] { signalsBetween += between; };
    connect(&conversation, &SmtpConversation::dataArrived, this, countBetween);
    connect(&conversation, &SmtpConversation::socketError, this, countBetween);
    connect(&conversation, &SmtpConversation::problem, this, countBetween);

    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            between = true;
            // Waited for and not read once, because a close or a 421 from the server reaches the
            // conversation through the event loop some time after the outcome.
            QTRY_COMPARE(conversation.hasKeptConnection(), keptBefore[i - 1]);
            between = false;
        }
        SmtpDelivery d = delivery(server.port());
        // As many as there are deliveries, so the limit does not end a connection before the third
        // message; where a row expects an earlier end, something else causes it.
        d.messagesPerConnection = 3;
        // The comparison works as an exclusive or: it flips the setting for the third delivery of
        // the rows that ask for it. With extended false and thirdElsewhere true, the third start
        // has extended on.
        d.extended = extended != (i == 2 && thirdElsewhere);
        d.chunking = chunking;
        conversation.start(d);
        QTRY_COMPARE(outcomes.size(), i + 1);
        QVERIFY(!conversation.isRunning());
    }
    // Says QUIT on a connection that has not used up its three messages, such as one opened for
    // the third delivery alone. The scripts wait for this, so it comes before scriptsUsedUp() is
    // asked.
    conversation.endConnection();
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(outcomes, expectedOutcomes);
    QCOMPARE(connected.size(), expectedConnections);
    // One signal for each MAIL FROM the server saw, including those sent again over a new
    // connection. The pace of a broadcast is counted by this signal, so a repeat must not go
    // unreported.
    QCOMPARE(mailStarted.size(), int(server.received().count("MAIL FROM")));
    QCOMPARE(signalsBetween, 0);
    QVERIFY(!conversation.hasKeptConnection());
}

void SmtpConversationTest::reusedConnectionSkipsTheOpening()
{
    // STARTTLS and a sign-in hold for the connection: the second delivery
    // says none of it again.
    TestCertificates certificates;
    QString why;
    QVERIFY2(certificates.make(&why), qPrintable(why));
    const QByteArray ehlo = "EHLO quillora.localdomain\r\n";
    // EHLO comes twice because what the server offered before encryption no longer holds after it;
    // the sign-in is offered in the second answer alone. The PLAIN text is an empty identity, the
    // name and the password, divided by zero bytes: 1 + 3 + 1 + 2 = 7. The length has to be given,
    // since a zero byte would otherwise end the string at once.
    const Fake::Script script{
        Fake::send("220 fake.test ESMTP\r\n"), Fake::expect(ehlo),
        Fake::send("250-fake.test\r\n250 STARTTLS\r\n"), Fake::expect("STARTTLS\r\n"),
        Fake::send("220 Go ahead\r\n"), Fake::startTls(), Fake::expect(ehlo),
        Fake::send("250-fake.test\r\n250 AUTH PLAIN\r\n"),
        Fake::expect("AUTH PLAIN " + QByteArray("\0ann\0pw", 7).toBase64() + "\r\n"),
        Fake::send("235 2.7.0 Accepted\r\n")};
    Fake server({script + stepByStep() + stepByStep() + quit()});
    server.setTlsIdentity(certificates.certificate("good"), certificates.key("good"));

    SmtpConversation conversation;
    conversation.setTimeouts(TestSupport::shortTimeouts(5000));
    // The fake server's certificate is signed by the test's own authority, which no system store
    // knows. Without this the TLS handshake would be refused and the script would stop there.
    conversation.setExtraCaCertificates(certificates.authority());
    QStringList seen;
    // Makes a slot that writes down one name. The pointer is copied, since the parameter is gone
    // when the slot runs, and it points to a literal, which stays. The slot takes no arguments,
    // which Qt allows for signals that carry some.
    auto note = [&](const char *signal) { return [&seen, signal] { seen << signal; }; };
    connect(&conversation, &SmtpConversation::connected, this, note("connected"));
    connect(&conversation, &SmtpConversation::tlsStarted, this, note("tlsStarted"));
    connect(&conversation, &SmtpConversation::signedIn, this, note("signedIn"));
    connect(&conversation, &SmtpConversation::dataArrived, this, note("dataArrived"));
    connect(&conversation, &SmtpConversation::awaitingReply, this, note("awaitingReply"));
    connect(&conversation, &SmtpConversation::messageSent, this, note("messageSent"));
    connect(&conversation, &SmtpConversation::mailStarted, this, note("mailStarted"));
    connect(&conversation, &SmtpConversation::problem, this, note("problem"));
    connect(&conversation, &SmtpConversation::socketError, this, note("socketError"));
    connect(&conversation, &SmtpConversation::replyReceived, this,
            [&](const SmtpReply &reply) { seen << "replyReceived " + reply.code; });
    // The step is written by its enumerator's name, so the expected list can be read without
    // knowing the numbers.
    connect(&conversation, &SmtpConversation::accepted, this, [&](SmtpConversation::State step) {
        seen << QStringLiteral("accepted ")
                + QMetaEnum::fromType<SmtpConversation::State>().valueToKey(int(step));
    });
    QList<DeliveryOutcome> outcomes;
    connect(&conversation, &SmtpConversation::finished, this,
            [&](DeliveryOutcome outcome) {
        outcomes << outcome;
        seen << "finished";
    });

    SmtpDelivery d = delivery(server.port());
    d.extended = true;
    d.security = SmtpDelivery::Security::StartTls;
    d.signIn = true;
    d.userName = "ann";
    d.password = "pw";
    d.messagesPerConnection = 2;
    conversation.start(d);
    QTRY_COMPARE(outcomes.size(), 1);
    // Makes sure that the first delivery did sign in; otherwise the missing sign-in in the second
    // would prove nothing. The list is then emptied, so what is compared below belongs to the
    // second delivery alone.
    QVERIFY(seen.contains("signedIn"));
    seen.clear();
    QVERIFY(conversation.hasConnectionFor(d));
    // A probe is not to be answered from a connection opened earlier, even if all its other
    // settings agree.
    SmtpDelivery probe = d;
    probe.probeOnly = true;
    QVERIFY(!conversation.hasConnectionFor(probe));
    conversation.start(d);
    QTRY_COMPARE(outcomes.size(), 2);
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(outcomes, (QList<DeliveryOutcome>{DeliveryOutcome::Delivered, DeliveryOutcome::Delivered}));
    // The full order for a message on a kept connection. It starts with the wait for MAIL's reply,
    // with no connected, tlsStarted or signedIn ahead of it. messageSent comes after the 354 and
    // before the final wait, and the reply to QUIT is still reported after finished.
    const QStringList expected = {
        "awaitingReply", "mailStarted", "dataArrived", "replyReceived 250", "accepted MailFrom",
        "awaitingReply", "dataArrived", "replyReceived 250", "accepted RcptTo",
        "awaitingReply", "dataArrived", "replyReceived 354", "accepted Data", "messageSent",
        "awaitingReply", "dataArrived", "replyReceived 250", "accepted Message", "finished",
        // The second was this connection's last: the answer to its QUIT.
        "dataArrived", "replyReceived 221"};
    // Joined into one text, so a failure prints both sequences in full and not just the first
    // place where they differ.
    QCOMPARE(seen.join(", "), expected.join(", "));
}

void SmtpConversationTest::addressRefusedHereLeavesTheConnectionKept()
{
    // An address that never goes on the wire costs the connection nothing;
    // cancelled before its refusal comes, it ends once.
    Fake server({opening() + stepByStep() + stepByStep() + quit()});
    SmtpConversation conversation;
    conversation.setTimeouts(TestSupport::shortTimeouts(2000));
    QStringList outcomes;
    connect(&conversation, &SmtpConversation::finished, this,
            [&](DeliveryOutcome outcome) { outcomes << outcomeName(outcome); });
    SmtpDelivery good = delivery(server.port());
    // The script has two messages and then QUIT, and two refused addresses come between them. So a
    // refusal must not be counted towards the connection's limit of two.
    good.messagesPerConnection = 2;
    SmtpDelivery bad = good;
    // The line break would split the RCPT command in two, so this address is refused before
    // anything is written.
    bad.recipient = "bob\r\n@example.net";

    conversation.start(good);
    QTRY_COMPARE(outcomes.size(), 1);
    conversation.start(bad);
    QTRY_COMPARE(outcomes.size(), 2);
    // The refusal is due from the event loop, so cancel() gets in ahead of it and settles the
    // outcome.
    conversation.start(bad);
    conversation.cancel();
    // Time for the overtaken refusal to come in as well, if it were still pending. It would add a
    // second NotDelivered, and the list of four outcomes at the end would not match.
    QTest::qWait(20);
    QVERIFY(conversation.hasKeptConnection());
    conversation.start(good);
    QTRY_COMPARE(outcomes.size(), 4);
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(outcomes, (QStringList{"Delivered", "NotDelivered", "Cancelled", "Delivered"}));
}

void SmtpConversationTest::idleKeptConnectionEndsWithQuit()
{
    // Ended before the server drops it unseen; the next delivery connects
    // anew.
    Fake server({opening() + stepByStep() + quit(), opening() + stepByStep() + quit()});
    SmtpConversation conversation;
    SmtpTimeouts timeouts = TestSupport::shortTimeouts(2000);
    // The idle limit is far shorter than the other ones, so it is the one that ends the connection
    // here.
    timeouts.idleMs = 50;
    conversation.setTimeouts(timeouts);
    QStringList outcomes;
    connect(&conversation, &SmtpConversation::finished, this, [&](DeliveryOutcome outcome) {
        // Asked inside the handler: the connection has to count as kept by the time finished is
        // emitted, so that a caller who starts the next message from there can use it.
        outcomes << outcomeName(outcome) + (conversation.hasKeptConnection() ? ", kept" : "");
    });
    QSignalSpy connected(&conversation, &SmtpConversation::connected);
    SmtpDelivery d = delivery(server.port());
    // Leaves room for a second message, so the limit is not what ends the connection after the
    // first one.
    d.messagesPerConnection = 2;

    conversation.start(d);
    QTRY_COMPARE(outcomes.size(), 1);
    // The QUIT is due to the idle time alone; the test does nothing but wait. The second start()
    // then finds no connection and has to use the second script.
    QTRY_VERIFY(!conversation.hasKeptConnection());
    conversation.start(d);
    QTRY_COMPARE(outcomes.size(), 2);
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(outcomes, (QStringList{"Delivered, kept", "Delivered, kept"}));
    QCOMPARE(connected.size(), 2);
}


void SmtpConversationTest::asksForNoticesWhereDsnIsOffered_data()
{
    QTest::addColumn<QByteArray>("extensions"); // null: HELO
    QTest::addColumn<QByteArray>("envelopeId");
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QByteArray>("mailFrom");
    QTest::addColumn<QByteArray>("rcptTo");

    const QByteArray id = "qr1.3.17.abcdefghijklmnopqrst";
    // With DSN the sender line asks for the headers alone in a notice and carries the envelope id,
    // by which a notice can be matched to its message. The recipient line asks for notices of
    // failure and delay, not of success, and repeats the address as the original recipient.
    const QByteArray withId = "MAIL FROM: <ann@example.org> RET=HDRS ENVID=" + id + "\r\n";
    const QByteArray notify = "RCPT TO: <bob@example.net> NOTIFY=FAILURE,DELAY "
                              "ORCPT=rfc822;bob@example.net\r\n";
    const QString bob = QStringLiteral("bob@example.net");
    QTest::newRow("DSN offered")
        << QByteArray("250-8BITMIME\r\n250 DSN\r\n") << id << bob << withId << notify;
    QTest::newRow("DSN offered, pipelined")
        << QByteArray("250-PIPELINING\r\n250 DSN\r\n") << id << bob << withId << notify;
    // In xtext a plus sign introduces a character code in hexadecimal, so a plus in the address
    // has to be written as +2B, and an equals sign as +3D: b+o=b becomes b+2Bo+3Db. The address
    // between the angle brackets stays as it is.
    QTest::newRow("DSN offered, the recipient's '+' and '=' in xtext")
        << QByteArray("250 DSN\r\n") << id << QStringLiteral("b+o=b@example.net") << withId
        << QByteArray("RCPT TO: <b+o=b@example.net> NOTIFY=FAILURE,DELAY "
                      "ORCPT=rfc822;b+2Bo+3Db@example.net\r\n");
    // This row and the two after it take away one condition each: the server's offer, EHLO, and
    // the envelope id. Without any one of them both commands must go out in their plain form,
    // since a server that did not offer DSN may refuse the parameters.
    QTest::newRow("DSN not offered") << QByteArray("250 8BITMIME\r\n") << id << bob << kMail << kRcpt;
    QTest::newRow("HELO") << QByteArray() << id << bob << kMail << kRcpt;
    QTest::newRow("no envelope id") << QByteArray("250 DSN\r\n") << QByteArray() << bob << kMail
                                    << kRcpt;
}

void SmtpConversationTest::asksForNoticesWhereDsnIsOffered()
{
    QFETCH(QByteArray, extensions);
    QFETCH(QByteArray, envelopeId);
    QFETCH(QString, recipient);
    QFETCH(QByteArray, mailFrom);
    QFETCH(QByteArray, rcptTo);

    // The text names the recipient in its TO line, so the expected message has to follow the row's
    // address.
    const QByteArray message = QByteArray(kMessage).replace("bob@example.net", recipient.toLatin1());
    Fake::Script script = opening(extensions);
    // The parameters must be the same whether the commands go as one group or one at a time; the
    // script has to know which, since it expects the bytes in that grouping.
    if (extensions.contains("PIPELINING"))
        script += Fake::Script{Fake::expect(mailFrom + rcptTo + "DATA\r\n"),
                               Fake::send("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 Go ahead\r\n")};
    else
        script += Fake::Script{Fake::expect(mailFrom), Fake::send("250 2.1.0 Ok\r\n"),
                               Fake::expect(rcptTo), Fake::send("250 2.1.5 Ok\r\n"),
                               Fake::expect("DATA\r\n"), Fake::send("354 Go ahead\r\n")};
    script += Fake::Script{Fake::expectMessage(message), Fake::send("250 2.0.0 Ok: queued\r\n"),
                           Fake::awaitClose()};
    Fake server({script});
    SmtpConversation conversation;
    conversation.setTimeouts(TestSupport::shortTimeouts(2000));
    QSignalSpy finished(&conversation, &SmtpConversation::finished);
    SmtpDelivery d = delivery(server.port());
    d.recipient = recipient;
    // Goes with opening(), which tells HELO from EHLO by the same null test; the two must agree or
    // the first command would already differ.
    d.extended = !extensions.isNull();
    d.envelopeId = envelopeId;
    conversation.start(d);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().value<DeliveryOutcome>(), DeliveryOutcome::Delivered);
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
}

void SmtpConversationTest::sizeAnnouncedByTheServer_data()
{
    QTest::addColumn<QByteArray>("extensions");
    QTest::addColumn<bool>("rich");      // an HTML version; else plain, with extended on
    QTest::addColumn<QByteArray>("envelopeId");
    QTest::addColumn<QByteArray>("mailParameters"); // after the address; "#" for the size
    QTest::addColumn<QByteArray>("rcptTo");
    QTest::addColumn<bool>("tooLarge");  // no MAIL FROM at all

    const QByteArray id = "qr1.3.17.abcdefghijklmnopqrst";
    QTest::newRow("above the message: its size on MAIL FROM")
        << QByteArray("250 SIZE 10000000\r\n") << true << QByteArray() << QByteArray(" SIZE=#")
        << kRcpt << false;
    // A SIZE of 0 means that the server knows no fixed limit, not that it takes nothing. The
    // message must go out, with its size stated.
    QTest::newRow("no fixed limit: its size on MAIL FROM")
        << QByteArray("250 SIZE 0\r\n") << true << QByteArray() << QByteArray(" SIZE=#") << kRcpt
        << false;
    // The server's limit is known from the answer to EHLO, so a message above it can be refused
    // before MAIL FROM, without a transfer that is bound to fail.
    QTest::newRow("below the message: nothing sent")
        << QByteArray("250 SIZE 1000\r\n") << true << QByteArray() << QByteArray() << kRcpt << true;
    // When commands are grouped, MAIL and the content would leave together, so the size has to be
    // compared before the group is put together.
    QTest::newRow("below the message, pipelined and chunked: nothing sent")
        << QByteArray("250-PIPELINING\r\n250-CHUNKING\r\n250 SIZE 1000\r\n") << true
        << QByteArray() << QByteArray() << kRcpt << true;
    QTest::newRow("above the message, pipelined and chunked")
        << QByteArray("250-PIPELINING\r\n250-CHUNKING\r\n250 SIZE 10000000\r\n") << true
        << QByteArray() << QByteArray(" SIZE=#") << kRcpt << false;
    // Both kinds of parameter on one command: the size first, then those for the notices.
    QTest::newRow("with notices")
        << QByteArray("250-DSN\r\n250 SIZE 10000000\r\n") << true << id
        << " SIZE=# RET=HDRS ENVID=" + id
        << QByteArray("RCPT TO: <bob@example.net> NOTIFY=FAILURE,DELAY ORCPT=rfc822;bob@example.net\r\n")
        << false;
    QTest::newRow("no SIZE announced")
        << QByteArray("250 8BITMIME\r\n") << true << QByteArray() << QByteArray() << kRcpt << false;
    // A plain message goes as it always has, however large.
    QTest::newRow("plain, extended on")
        << QByteArray("250 SIZE 100\r\n") << false << QByteArray() << QByteArray() << kRcpt
        << false;
}

void SmtpConversationTest::sizeAnnouncedByTheServer()
{
    QFETCH(QByteArray, extensions);
    QFETCH(bool, rich);
    QFETCH(QByteArray, envelopeId);
    QFETCH(QByteArray, mailParameters);
    QFETCH(QByteArray, rcptTo);
    QFETCH(bool, tooLarge);

    // The port is filled in later. The script needs the size of the message, the message needs the
    // delivery, and the server has a port once it exists with its script.
    SmtpDelivery d = delivery(0);
    d.envelopeId = envelopeId;
    d.messageIdPart = "u1";
    // This local hides the helper function chunked() for the rest of the test, so the script for
    // BDAT is written out below.
    const bool chunked = extensions.contains("CHUNKING");
    d.chunking = chunked;
    // 1200 characters of text put the message above the 1,000 bytes that two of the rows announce,
    // and an HTML version brings EHLO with it. The plain row turns extended on instead, and keeps
    // a message that is above its announced 100 bytes but must go out all the same.
    if (rich) {
        // EHLO for it although extended is off.
        d.body = QString(1200, QLatin1Char('x'));
        d.html = QStringLiteral("<p>Hello</p>");
    } else {
        d.extended = true;
    }
    // The message as the conversation builds it: only its Date may differ,
    // and that never in length within the day.
    const SmtpMessage::Content content =
        SmtpConversation::messageContentFor(d, QDateTime::currentDateTime());
    const QByteArray chunk = SmtpMessage::buildChunk(content);
    // Guards the rows themselves: the size rule is tested on messages with two versions, and this
    // shows that the content really has or lacks them.
    QCOMPARE(chunk.contains("Content-Type: multipart/alternative;"), rich);
    // The size stated is that of the chunk, without the closing dot of DATA, also when the message
    // then goes by DATA.
    const QByteArray size = QByteArray::number(chunk.size());
    // Where a row has no parameters the replacement finds nothing, and the command is the plain
    // one.
    const QByteArray mailFrom = "MAIL FROM: <ann@example.org>"
        + QByteArray(mailParameters).replace("#", size) + "\r\n";

    Fake::Script script = opening(extensions);
    // QUIT must follow the answer to EHLO directly. A MAIL FROM, even one that is taken back
    // later, would not fit the script.
    if (tooLarge) {
        script += quit();
    } else if (chunked) {
        script += Fake::Script{Fake::expect(mailFrom + rcptTo),
                               Fake::expectChunk(Fake::normalizeMessage(chunk)),
                               Fake::send("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n250 2.0.0 Ok\r\n"),
                               Fake::awaitClose()};
    } else {
        // DATA gets the form with the closing dot from buildMessage(), BDAT the chunk as it is.
        // Both are normalized before they are compared, because the conversation builds its own
        // copy with a Date of its own.
        script += Fake::Script{Fake::expect(mailFrom), Fake::send("250 2.1.0 Ok\r\n"),
                               Fake::expect(rcptTo), Fake::send("250 2.1.5 Ok\r\n"),
                               Fake::expect("DATA\r\n"), Fake::send("354 Go ahead\r\n"),
                               Fake::expectMessage(Fake::normalizeMessage(
                                   SmtpMessage::buildMessage(content))),
                               Fake::send("250 2.0.0 Ok: queued\r\n"), Fake::awaitClose()};
    }
    Fake server({script});
    d.port = server.port();
    SmtpConversation conversation;
    conversation.setTimeouts(TestSupport::shortTimeouts(2000));
    QSignalSpy finished(&conversation, &SmtpConversation::finished);
    QSignalSpy problems(&conversation, &SmtpConversation::problem);
    QSignalSpy mailStarted(&conversation, &SmtpConversation::mailStarted);
    conversation.start(d);
    QTRY_COMPARE(finished.size(), 1);
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // The caller can tell this refusal from others by the flag; the outcome alone says just
    // NotDelivered.
    QCOMPARE(conversation.messageTooLarge(), tooLarge);
    if (tooLarge) {
        QCOMPARE(finished.first().first().value<DeliveryOutcome>(), DeliveryOutcome::NotDelivered);
        QCOMPARE(mailStarted.size(), 0);
        QCOMPARE(problems.size(), 1);
        // Writes the size with a comma as the program's text does. The second part is filled up to
        // three digits, so 2045 gives 2,045 and not 2,45; this holds for sizes from 1,000 to
        // 999,999.
        const QString thousands =
            QStringLiteral("%1,%2").arg(chunk.size() / 1000).arg(chunk.size() % 1000, 3, 10, QLatin1Char('0'));
        QCOMPARE(problems.first().first().toString(),
                 QStringLiteral("Not sent: the message is %1 bytes and the server takes at most "
                                "1,000. Make it smaller, for example with a link in place of a "
                                "large attachment").arg(thousands));
    } else {
        QCOMPARE(finished.first().first().value<DeliveryOutcome>(), DeliveryOutcome::Delivered);
        QCOMPARE(problems.size(), 0);
    }
}

QTEST_MAIN(SmtpConversationTest)
#include "tst_smtpconversation.moc"
