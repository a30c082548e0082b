#include "fakesmtpserver.h"
#include "windows/mainwindow.h"
#include "testsupport.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using Fake = FakeSmtpServer;
using Cut = FakeSmtpServer::Cut;
using TestSupport::logLines;

Q_DECLARE_METATYPE(FakeSmtpServer::Script)
Q_DECLARE_METATYPE(DeliveryOutcome)

namespace {

const QByteArray kSender = "sender@example.org";
const QByteArray kRecipient = "rcpt@example.net";

// What the window sends for subject "Hi" and body "Hello", sender "Ann".
const QByteArray kMessage = "FROM: Ann <sender@example.org>\r\n"
                            "TO:  <rcpt@example.net>\r\n"
                            "SUBJECT: Hi\r\n"
                            "Date: *\r\n"
                            "Message-ID: *\r\n"
                            "\r\n"
                            "Hello\r\n"
                            ".\r\n";

const QStringList kOpening = {"Connecting to the server", "Please wait.....",
                              "Connected to 127.0.0.1", "Sending Response"};
const QString kDropped = QString::number(int(QAbstractSocket::RemoteHostClosedError))
    + " : The remote host closed the connection";

QStringList operator+(const QStringList &a, const char *b)
{
    return a + QStringList{QString::fromUtf8(b)};
}


} // namespace

class SmtpDeliveryTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void conversation_data();
    void conversation();
    void cancelledDeliveryLeavesTheNextOneWhole();
    void cancelClosesTheConnection_data();
    void cancelClosesTheConnection();
    void deliveryStartedWhileTheLastQuitIsAwaited();
    void replyWhileTheMessageIsStillGoingOut_data();
    void replyWhileTheMessageIsStillGoingOut();
    void titleShowsTheLastChunk_data();
    void titleShowsTheLastChunk();
    void refusedConnection();
    void unresolvableHost();
    void unsendableAddressNeverReachesTheServer_data();
    void unsendableAddressNeverReachesTheServer();
    void spacesAroundAnAddressStayOffTheWire_data();
    void spacesAroundAnAddressStayOffTheWire();

private:
    void writeSettings(const QByteArray &server);
    QStringList log() const { return logLines(window->Log->toPlainText()); }

    QTemporaryDir *dir = nullptr;
    Main *window = nullptr;
};

void SmtpDeliveryTest::init()
{
    dir = new QTemporaryDir;
    window = new Main;
    window->setEndsProgramOnClose(false);
    window->setSettingsFile(SettingsFile(dir->path()));
    writeSettings("127.0.0.1");
    window->setSmtpTimeouts(TestSupport::shortTimeouts(300));
    window->txtSubject->setText("Hi");
    window->txtBody->setPlainText("Hello");
}

void SmtpDeliveryTest::cleanup()
{
    delete window;
    delete dir;
}

void SmtpDeliveryTest::writeSettings(const QByteArray &server)
{
    QVERIFY(TestSupport::writeFile(dir->path() + "/setting.txt",
                                   server + "\r\nAnn\r\n" + kSender + "\r\n"));
}

void SmtpDeliveryTest::conversation_data()
{
    QTest::addColumn<Fake::Script>("script");
    QTest::addColumn<QStringList>("expectedLog");
    QTest::addColumn<DeliveryOutcome>("expectedOutcome");

    const Fake::Script happy = Fake::standardScript(kSender, kRecipient, kMessage);
    const QStringList delivered = kOpening
        + QStringList{"Response Recieved", "Sender's email address is sender@example.org",
                      "Sending mail to rcpt@example.net", "Sending Mail Message",
                      "Mail Successfully Sent"};

    QTest::newRow("happy path, no QUIT") << happy << delivered << DeliveryOutcome::Delivered;

    // A reply read before its command went out answers something else: the
    // server talks out of turn, and taking it would misread all that follow.
    QTest::newRow("greeting and HELO reply in one write")
        << Fake::Script{Fake::send("220 fake.test\r\n250 fake.test\r\n"), Fake::expect("QUIT\r\n"),
                        Fake::awaitClose()}
        << kOpening + "The server broke the protocol with a reply before HELO was sent: 250 fake.test"
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("354 and 250 in one write: never delivered")
        << Fake::upTo(happy, Cut::DataCommand) + Fake::Script{Fake::send("354 go\r\n250 queued\r\n"),
                                         Fake::expect("QUIT\r\n"), Fake::awaitClose()}
        << delivered.mid(0, 7)
               + "The server broke the protocol with a reply before the message was sent: 250 queued"
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("354 and the start of a reply in one write")
        << Fake::upTo(happy, Cut::DataCommand) + Fake::Script{Fake::send("354 go\r\n250 que"), Fake::expect("QUIT\r\n"),
                                         Fake::awaitClose()}
        << delivered.mid(0, 7) + "The server broke the protocol with a reply before the message was sent"
        << DeliveryOutcome::NotDelivered;

    Fake::Script bytewise = happy;
    for (Fake::Step &step : bytewise)
        if (step.kind == Fake::Step::Send)
            step.kind = Fake::Step::SendBytewise;
    QTest::newRow("every reply split byte by byte") << bytewise << delivered
                                                    << DeliveryOutcome::Delivered;

    QTest::newRow("multi-line greeting, nothing sent before its last line")
        << Fake::Script{Fake::send("220-fake.test first line\r\n"), Fake::pause(150),
                        Fake::expectNothingYet(), Fake::send("220 fake.test last line\r\n")}
               + Fake::after(happy, Cut::Greeting)
        << delivered << DeliveryOutcome::Delivered;

    Fake::Script multiLineHelo = happy;
    multiLineHelo[Fake::stepAt(Cut::HeloReply)] = Fake::send("250-fake.test\r\n250-SIZE 1000\r\n250 HELP\r\n");
    QTest::newRow("multi-line HELO reply") << multiLineHelo << delivered
                                           << DeliveryOutcome::Delivered;

    Fake::Script bare = happy;
    for (Cut reply : {Cut::HeloReply, Cut::MailReply, Cut::RcptReply, Cut::MessageReply})
        bare[Fake::stepAt(reply)] = Fake::send("250\r\n");
    QTest::newRow("bare 250 replies") << bare << delivered << DeliveryOutcome::Delivered;

    // Only the codes that accept a step accept it.
    Fake::Script forwarded = happy;
    forwarded[Fake::stepAt(Cut::RcptReply)] = Fake::send("251 2.1.5 will forward\r\n");
    QTest::newRow("251 to RCPT accepts it") << forwarded << delivered << DeliveryOutcome::Delivered;
    QTest::newRow("221 greeting")
        << Fake::Script{Fake::send("221 bye\r\n"), Fake::expect("QUIT\r\n"), Fake::awaitClose()}
        << kOpening + "The server gave an unexpected reply to the greeting: 221 bye"
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("221 to HELO")
        << Fake::upTo(happy, Cut::HeloCommand) + Fake::Script{Fake::send("221 closing\r\n"), Fake::expect("QUIT\r\n"),
                                         Fake::awaitClose()}
        << kOpening + "The server gave an unexpected reply to HELO: 221 closing"
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("251 to MAIL FROM")
        << Fake::upTo(happy, Cut::MailCommand) + Fake::Script{Fake::send("251 forwarded\r\n"), Fake::expect("QUIT\r\n"),
                                         Fake::awaitClose()}
        << kOpening + "Response Recieved"
               + "The server gave an unexpected reply to MAIL FROM: 251 forwarded"
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("220 to the message: unconfirmed")
        << Fake::upTo(happy, Cut::Message) + Fake::Script{Fake::send("220 ready\r\n"), Fake::expect("QUIT\r\n"),
                                          Fake::awaitClose()}
        << delivered.mid(0, 8) + "The server gave an unexpected reply to the message: 220 ready"
        << DeliveryOutcome::Unconfirmed;

    QTest::newRow("550 on RCPT")
        << Fake::upTo(happy, Cut::RcptCommand) + Fake::Script{Fake::send("550 5.1.1 no such user\r\n"),
                                         Fake::expect("QUIT\r\n"), Fake::awaitClose()}
        << kOpening + "Response Recieved" + "Sender's email address is sender@example.org"
               + "The server refused RCPT TO: 550 5.1.1 no such user"
        << DeliveryOutcome::NotDelivered;

    QTest::newRow("421 on MAIL")
        << Fake::upTo(happy, Cut::MailCommand) + Fake::Script{Fake::send("421 shutting down\r\n"),
                                         Fake::expect("QUIT\r\n"), Fake::awaitClose()}
        << kOpening + "Response Recieved" + "The server refused MAIL FROM: 421 shutting down"
        << DeliveryOutcome::NotDelivered;

    QTest::newRow("554 greeting")
        << Fake::Script{Fake::send("554 go away\r\n"), Fake::expect("QUIT\r\n"), Fake::awaitClose()}
        << kOpening + "The server refused the connection: 554 go away"
        << DeliveryOutcome::NotDelivered;

    QTest::newRow("dropped before the greeting")
        << Fake::Script{Fake::close()} << kOpening + kDropped.toUtf8()
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("dropped after HELO")
        << Fake::upTo(happy, Cut::HeloCommand) + Fake::Script{Fake::close()} << kOpening + kDropped.toUtf8()
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("dropped after RCPT")
        << Fake::upTo(happy, Cut::RcptCommand) + Fake::Script{Fake::close()}
        << kOpening + "Response Recieved" + "Sender's email address is sender@example.org"
               + kDropped.toUtf8()
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("dropped after DATA")
        << Fake::upTo(happy, Cut::DataCommand) + Fake::Script{Fake::close()}
        << kOpening + "Response Recieved" + "Sender's email address is sender@example.org"
               + "Sending mail to rcpt@example.net" + kDropped.toUtf8()
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("dropped after the message: unconfirmed")
        << Fake::upTo(happy, Cut::Message) + Fake::Script{Fake::close()}
        << delivered.mid(0, 8) + kDropped.toUtf8()
               + "The connection ended before the server confirmed the message; it may still be delivered"
        << DeliveryOutcome::Unconfirmed;

    QTest::newRow("silent greeting")
        << Fake::Script{Fake::awaitClose()}
        << kOpening + "The server sent no greeting within 0.3 seconds"
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("silent after RCPT")
        << Fake::upTo(happy, Cut::RcptCommand) + Fake::Script{Fake::awaitClose()}
        << kOpening + "Response Recieved" + "Sender's email address is sender@example.org"
               + "The server did not answer RCPT TO within 0.3 seconds"
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("silent after the message: unconfirmed")
        << Fake::upTo(happy, Cut::Message) + Fake::Script{Fake::awaitClose()}
        << delivered.mid(0, 8)
               + "The server did not confirm the message within 0.3 seconds; it may still be delivered"
        << DeliveryOutcome::Unconfirmed;

    QTest::newRow("garbage")
        << Fake::Script{Fake::send("hello there\r\n"), Fake::expect("QUIT\r\n"), Fake::awaitClose()}
        << kOpening + "The server broke the protocol with a line that is not a reply: \"hello there\""
        << DeliveryOutcome::NotDelivered;
    QTest::newRow("endless line")
        << Fake::Script{Fake::send(QByteArray(5000, 'x')), Fake::expect("QUIT\r\n"),
                        Fake::awaitClose()}
        << kOpening + "The server broke the protocol with a reply line longer than 2048 bytes"
        << DeliveryOutcome::NotDelivered;

    QTest::newRow("cancel while HELO is answered")
        << Fake::upTo(happy, Cut::HeloCommand) + Fake::Script{Fake::cue(), Fake::expect("QUIT\r\n")}
        << kOpening + "Cancelled by the user" << DeliveryOutcome::Cancelled;
    // The server has the whole message and may well accept it.
    QTest::newRow("cancel while the message is confirmed: unconfirmed")
        << Fake::upTo(happy, Cut::Message) + Fake::Script{Fake::cue(), Fake::expect("QUIT\r\n")}
        << delivered.mid(0, 8) + "Cancelled by the user"
               + "The message went out before the cancel; it may still be delivered"
        << DeliveryOutcome::Unconfirmed;
}

void SmtpDeliveryTest::conversation()
{
    QFETCH(Fake::Script, script);
    QFETCH(QStringList, expectedLog);
    QFETCH(DeliveryOutcome, expectedOutcome);

    Fake server({script});
    server.onCue = [this] { QTest::mouseClick(window->cmdCancel, Qt::LeftButton); };
    window->setSmtpPort(server.port());

    const DeliveryOutcome outcome = window->SendMail(QString::fromLatin1(kRecipient));

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    if (log() != expectedLog)
        qWarning() << log();
    QCOMPARE(log(), expectedLog);
    QCOMPARE(outcome, expectedOutcome);
    QCOMPARE(server.connectionCount(), 1);
    QVERIFY(!window->broadcast()->isDelivering());
    // Nothing more reaches the log once the delivery has ended.
    QTest::qWait(50);
    QCOMPARE(log(), expectedLog);
}

void SmtpDeliveryTest::cancelledDeliveryLeavesTheNextOneWhole()
{
    const Fake::Script happy = Fake::standardScript(kSender, kRecipient, kMessage);
    Fake server({Fake::upTo(happy, Cut::HeloCommand) + Fake::Script{Fake::cue(), Fake::expect("QUIT\r\n"),
                                               Fake::send("221 bye\r\n"), Fake::close()},
                 happy});
    server.onCue = [this] { QTest::mouseClick(window->cmdCancel, Qt::LeftButton); };
    window->setSmtpPort(server.port());

    QCOMPARE(window->SendMail(QString::fromLatin1(kRecipient)), DeliveryOutcome::Cancelled);
    QCOMPARE(window->blnCancel, qint16(-1));
    // The reply to QUIT arrives between deliveries: it only sets the code
    // and the title.
    QTRY_COMPARE(window->strReply, QString("221"));
    QCOMPARE(window->windowTitle(), QString("221 bye"));
    QCOMPARE(log().last(), QString("Cancelled by the user"));

    QCOMPARE(window->SendMail(QString::fromLatin1(kRecipient)), DeliveryOutcome::Delivered);
    QCOMPARE(window->blnCancel, qint16(0));
    QCOMPARE(log().last(), QString("Mail Successfully Sent"));
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(server.connectionCount(), 2);
}

void SmtpDeliveryTest::cancelClosesTheConnection_data()
{
    QTest::addColumn<Fake::Script>("afterQuit");
    QTest::addColumn<int>("quitMs");

    // A wait longer than the test's: these close on what the server sends.
    QTest::newRow("QUIT answered after the reply owed")
        << Fake::Script{Fake::send("250 fake.test\r\n221 bye\r\n"), Fake::awaitClose()} << 60000;
    QTest::newRow("221 in place of the reply owed")
        << Fake::Script{Fake::send("221 bye\r\n"), Fake::awaitClose()} << 60000;
    QTest::newRow("the server streams") << Fake::Script{Fake::send(QByteArray(100000, 'x')),
                                                        Fake::awaitClose()}
                                        << 60000;
    QTest::newRow("no answer: closed after the wait") << Fake::Script{Fake::awaitClose()} << 200;
}

void SmtpDeliveryTest::cancelClosesTheConnection()
{
    QFETCH(Fake::Script, afterQuit);
    QFETCH(int, quitMs);

    SmtpTimeouts timeouts = TestSupport::shortTimeouts(300);
    timeouts.quitMs = quitMs;
    window->setSmtpTimeouts(timeouts);
    const Fake::Script happy = Fake::standardScript(kSender, kRecipient, kMessage);
    Fake server({Fake::upTo(happy, Cut::HeloCommand) + Fake::Script{Fake::cue(), Fake::expect("QUIT\r\n")} + afterQuit});
    server.onCue = [this] { QTest::mouseClick(window->cmdCancel, Qt::LeftButton); };
    window->setSmtpPort(server.port());

    QCOMPARE(window->SendMail(QString::fromLatin1(kRecipient)), DeliveryOutcome::Cancelled);
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(log(), kOpening + "Cancelled by the user");
    QVERIFY(window->windowTitle().size() <= 200);
}

void SmtpDeliveryTest::deliveryStartedWhileTheLastQuitIsAwaited()
{
    // The next delivery drops the connection still waiting for its QUIT's
    // answer; the end of that wait, in the middle of the new delivery, must
    // leave the new connection alone.
    SmtpTimeouts timeouts = TestSupport::shortTimeouts(2000);
    timeouts.quitMs = 100;
    window->setSmtpTimeouts(timeouts);
    const Fake::Script happy = Fake::standardScript(kSender, kRecipient, kMessage);
    Fake::Script slow = happy;
    slow.insert(2, Fake::pause(300));
    Fake server({Fake::upTo(happy, Cut::HeloCommand) + Fake::Script{Fake::cue(), Fake::expect("QUIT\r\n")}, slow});
    server.onCue = [this] { QTest::mouseClick(window->cmdCancel, Qt::LeftButton); };
    window->setSmtpPort(server.port());

    QCOMPARE(window->SendMail(QString::fromLatin1(kRecipient)), DeliveryOutcome::Cancelled);
    QCOMPARE(window->SendMail(QString::fromLatin1(kRecipient)), DeliveryOutcome::Delivered);
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(server.connectionCount(), 2);
}

void SmtpDeliveryTest::replyWhileTheMessageIsStillGoingOut_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<DeliveryOutcome>("expectedOutcome");

    // The server may deliver the part it claims to have queued.
    QTest::newRow("250: unconfirmed") << QByteArray("250 queued") << DeliveryOutcome::Unconfirmed;
    QTest::newRow("552: not delivered") << QByteArray("552 too big") << DeliveryOutcome::NotDelivered;
}

void SmtpDeliveryTest::replyWhileTheMessageIsStillGoingOut()
{
    QFETCH(QByteArray, reply);
    QFETCH(DeliveryOutcome, expectedOutcome);

    // Far more than the socket buffers of both ends hold: the server stops
    // reading, and its reply comes while most of the message waits to go.
    SmtpDelivery delivery;
    delivery.server = "127.0.0.1";
    delivery.senderName = "Ann";
    delivery.senderAddress = QString::fromLatin1(kSender);
    delivery.recipient = QString::fromLatin1(kRecipient);
    delivery.subject = "Hi";
    delivery.body = QString(QString(70, 'x') + '\n').repeated(120000);
    const Fake::Script happy = Fake::standardScript(kSender, kRecipient, kMessage);
    Fake server({Fake::upTo(happy, Cut::DataCommand) + Fake::Script{Fake::send("354 go\r\n"), Fake::holdInput(),
                                               Fake::pause(100), Fake::send(reply + "\r\n")}});
    delivery.port = server.port();

    SmtpConversation conversation;
    conversation.setTimeouts(TestSupport::shortTimeouts(5000));
    QStringList problems;
    connect(&conversation, &SmtpConversation::problem,
            [&](const QString &text) { problems.append(text); });
    std::optional<DeliveryOutcome> outcome;
    connect(&conversation, &SmtpConversation::finished, [&](DeliveryOutcome result) { outcome = result; });
    conversation.start(delivery);

    QTRY_VERIFY(outcome.has_value());
    QVERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(*outcome, expectedOutcome);
    QCOMPARE(problems, QStringList{"The server broke the protocol with a reply before the message "
                                   "was sent in full: " + reply});
}

void SmtpDeliveryTest::titleShowsTheLastChunk_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QString>("title");

    QTest::newRow("a reply") << QByteArray("220 fake.test ESMTP\r\n") << "220 fake.test ESMTP";
    QTest::newRow("line breaks")
        << QByteArray("250-fake.test\r\n250-SIZE\r250-HELP\n250 OK\r\n")
        << "250-fake.test 250-SIZE 250-HELP 250 OK";
    QTest::newRow("tab, NUL, ESC and DEL")
        << QByteArray("250\ta\0b\x1b[2Jc\x7f\r\n", 15) << QString::fromUtf8("250 a\u2400b\u241b[2Jc\u2421");
    QTest::newRow("8-bit control and broken UTF-8")
        << QByteArray("250 \xc2\x9b x \xff\r\n") << QString::fromUtf8("250 \ufffd x \ufffd");
    QTest::newRow("non-ASCII text") << QByteArray("250 Gr\xc3\xbc\xc3\x9f" "e\r\n")
                                    << QString::fromUtf8("250 Gr\xc3\xbc\xc3\x9f" "e");
    QTest::newRow("Qt's placeholder") << QByteArray("250 [*] ok\r\n") << "250 [*][*] ok";
    QTest::newRow("endless line") << QByteArray(113152, 'x') << QString(199, 'x') + QChar(0x2026);
    QTest::newRow("cut inside a surrogate pair")
        << QByteArray(198, 'x') + "\xf0\x9f\x98\x80yyyy" << QString(198, 'x') + QChar(0x2026);
}

void SmtpDeliveryTest::titleShowsTheLastChunk()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QString, title);

    // Whatever the server sends shows in the title bar: printable, on one
    // line, short enough for the bar.
    emit window->Mail->dataArrived("220 an earlier chunk\r\n");
    emit window->Mail->dataArrived(chunk);
    QCOMPARE(window->windowTitle(), title);
}

void SmtpDeliveryTest::refusedConnection()
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    window->setSmtpPort(probe.serverPort());
    probe.close();

    QCOMPARE(window->SendMail("a@example.net"), DeliveryOutcome::NotDelivered);
    QCOMPARE(log(), QStringList({"Connecting to the server", "Please wait.....",
                                 QString::number(int(QAbstractSocket::ConnectionRefusedError))
                                     + " : Connection refused"}));
}

void SmtpDeliveryTest::unresolvableHost()
{
    // A name no resolver can take is refused before any lookup leaves the
    // machine.
    writeSettings("no such host");
    QCOMPARE(window->SendMail("a@example.net"), DeliveryOutcome::NotDelivered);
    QCOMPARE(log(), QStringList({"Connecting to the server", "Please wait.....",
                                 QString::number(int(QAbstractSocket::HostNotFoundError))
                                     + " : Host not found"}));
}

void SmtpDeliveryTest::unsendableAddressNeverReachesTheServer_data()
{
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("expectedLine");

    const QString ok = QString::fromLatin1(kSender);
    QTest::newRow("CR LF in the recipient")
        << "a@example.net>\r\nRCPT TO: <b@example.net" << ok
        << "Not sent to this address: it holds a control character";
    QTest::newRow("NUL in the recipient") << QString::fromLatin1("a\0b@example.net", 15) << ok
                                          << "Not sent to this address: it holds a control character";
    QTest::newRow("angle bracket") << "a>b@example.net" << ok
                                   << "Not sent to this address: it holds an angle bracket";
    QTest::newRow("non-ASCII local part")
        << QString::fromUtf8("j\xc3\xb6rg@example.net") << ok
        << "Not sent to this address: its part before the \"@\" holds characters outside ASCII";
    QTest::newRow("too long") << QString(600, 'a') + "@example.net" << ok
                              << "Not sent to this address: it is too long";
    QTest::newRow("control character in the sender") << "a@example.net" << "me\x01@example.org"
                                      << "Not sent: the sender's address in the settings cannot be "
                                         "used, it holds a control character";
}

void SmtpDeliveryTest::unsendableAddressNeverReachesTheServer()
{
    QFETCH(QString, recipient);
    QFETCH(QString, sender);
    QFETCH(QString, expectedLine);

    QVERIFY(TestSupport::writeFile(dir->path() + "/setting.txt",
                                   "127.0.0.1\r\nAnn\r\n" + sender.toUtf8() + "\r\n"));
    Fake server({});
    window->setSmtpPort(server.port());
    QCOMPARE(window->SendMail(recipient), DeliveryOutcome::NotDelivered);
    QCOMPARE(log(), QStringList{expectedLine});
    QCOMPARE(server.connectionCount(), 0);
}

void SmtpDeliveryTest::spacesAroundAnAddressStayOffTheWire_data()
{
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QString>("sender");

    QTest::newRow("around the recipient") << "  rcpt@example.net " << QString::fromLatin1(kSender);
    QTest::newRow("around the sender") << QString::fromLatin1(kRecipient) << " sender@example.org  ";
}

void SmtpDeliveryTest::spacesAroundAnAddressStayOffTheWire()
{
    QFETCH(QString, recipient);
    QFETCH(QString, sender);

    // Commands and the TO header carry the bare address; the log shows it
    // as it was typed.
    QVERIFY(TestSupport::writeFile(dir->path() + "/setting.txt",
                                   "127.0.0.1\r\nAnn\r\n" + sender.toUtf8() + "\r\n"));
    Fake server({Fake::standardScript(kSender, kRecipient, kMessage)});
    window->setSmtpPort(server.port());
    QCOMPARE(window->SendMail(recipient), DeliveryOutcome::Delivered);
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QVERIFY(log().contains("Sender's email address is " + sender));
    QVERIFY(log().contains("Sending mail to " + recipient));
}

QTEST_MAIN(SmtpDeliveryTest)
#include "tst_smtpdelivery.moc"
