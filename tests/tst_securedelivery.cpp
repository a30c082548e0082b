/*
 * Drives the main window through scripted SMTP conversations and compares the log, the outcome and
 * the number of connections with what is expected. init builds a fresh window in a temporary
 * working directory before each test or data row, and cleanup takes it down again. A test first
 * writes the connection settings to their file, then creates the fake server, gives its port to
 * the window and sends. The conversation rows call SendMail for one recipient. The two broadcast
 * tests seed a store and click the button, to show that a refused sign-in or a missing password
 * ends the run early.
 */
#include "store/deliveryrecord.h"
#include "fakesmtpserver.h"
#include "windows/mainwindow.h"
#include "storesupport.h"
#include "testcertificates.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using Fake = FakeSmtpServer;
using Cut = FakeSmtpServer::Cut;
using Security = ConnectionSettings::Security;

// QTest columns hold their values in a QVariant-like store, so a type used with addColumn and
// QFETCH has to be known to the meta-type system. The declarations stand at global scope, ahead of
// the first use.
Q_DECLARE_METATYPE(FakeSmtpServer::Script)
Q_DECLARE_METATYPE(DeliveryOutcome)
Q_DECLARE_METATYPE(ConnectionSettings)

namespace {

// The sender is written to setting.txt by init and comes back in MAIL FROM, in the From header and
// in the log, so these constants must agree with kMessage and kMailSteps below.
const QByteArray kSender = "sender@example.org";
const QByteArray kRecipient = "rcpt@example.net";
// The one password the prompt hands out. The broadcast test searches files and window texts for
// it, so it has to be a string that could not turn up there by chance.
const QString kPassword = QStringLiteral("pa55-Word!secret");
// What the client must send after DATA, up to the final dot line. The name Ann comes from
// setting.txt, and Hi and Hello from the fields filled in init: change them together. Date and
// Message-ID differ from run to run, hence the stars.
const QByteArray kMessage = "FROM: Ann <sender@example.org>\r\n"
                            "TO:  <rcpt@example.net>\r\n"
                            "SUBJECT: Hi\r\n"
                            "Date: *\r\n"
                            "Message-ID: *\r\n"
                            "\r\n"
                            "Hello\r\n"
                            ".\r\n";
// The log is compared as a whole list, so each row builds its expectation from these pieces in
// order: kOpening, then the lines of its own negotiation, then kMailSteps if the mail went
// through.
const QStringList kOpening = {"Connecting to the server", "Please wait.....",
                              "Connected to 127.0.0.1", "Sending Response"};
const QStringList kMailSteps = {"Sender's email address is sender@example.org",
                                "Sending mail to rcpt@example.net", "Sending Mail Message",
                                "Mail Successfully Sent"};

const QByteArray kGreeting = "220 fake.test ESMTP\r\n";
const QByteArray kEhlo = "EHLO quillora.localdomain\r\n";

// Lets a row append one line to a list, as in kOpening + "Response Recieved" + kMailSteps. That
// groups from the left: the literal is joined to kOpening here, and the resulting list then meets
// Qt's own list operator.
QStringList operator+(const QStringList &a, const char *b)
{
    // Wrapping the text in a list selects Qt's operator for two lists, so this does not call
    // itself.
    return a + QStringList{QString::fromUtf8(b)};
}

// The user name is left empty when signIn is false, so a row without sign-in carries no leftover
// account. With signIn true it is ann, the name that authPlain and the expected log lines use.
ConnectionSettings connectionWith(Security security, bool signIn)
{
    ConnectionSettings connection;
    connection.port = 587; // the test's port overrides it
    connection.security = security;
    connection.signIn = signIn;
    connection.userName = signIn ? QStringLiteral("ann") : QString();
    return connection;
}

// Up to a sign-in inside STARTTLS, with these extensions offered after it.
Fake::Script startTlsThen(const QByteArray &extensions)
{
    // EHLO is expected twice, because what the server offered before TLS no longer counts once the
    // connection is encrypted. AUTH is left out of the first reply and can appear in the second
    // one, given by the caller.
    return {Fake::send(kGreeting), Fake::expect(kEhlo),
            Fake::send("250-fake.test\r\n250-STARTTLS\r\n250 8BITMIME\r\n"),
            Fake::expect("STARTTLS\r\n"), Fake::send("220 2.0.0 Ready to start TLS\r\n"),
            Fake::startTls(), Fake::expect(kEhlo), Fake::send(extensions)};
}

// Builds the exact line expected for AUTH PLAIN: an empty authorization identity, the user name
// and the password, separated by NUL bytes and encoded together in base64.
QByteArray authPlain()
{
    // The length 5 is given because the literal holds NULs: one, the three letters of ann, and one
    // more. Without it the text would be taken to end at the first NUL, leaving nothing before the
    // password.
    return "AUTH PLAIN " + QByteArray("\0ann\0", 5).append(kPassword.toUtf8()).toBase64() + "\r\n";
}

// The TLS line names the cipher the two ends agreed on.
QStringList normalized(QStringList lines)
{
    // Anchored at both ends and limited to TLS 1.2 and 1.3. A line such as "TLS started (TLS 1.3,
    // X)" becomes "TLS started (*)", while one naming an older protocol keeps its text and fails
    // the comparison.
    static const QRegularExpression tls(QStringLiteral("^TLS started \\(TLS 1\\.[23], .+\\)$"));
    for (QString &line : lines)
        line.replace(tls, QStringLiteral("TLS started (*)"));
    return lines;
}

} // namespace

// The conversation beyond plain SMTP, through the main window, against the
// strict fake server: TLS, the sign-in, pipelining and every way they fail.
class SecureDeliveryTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs initTestCase once, and init and cleanup around each test function and around
    // each row that conversation_data supplies.
    void initTestCase();
    void init();
    void cleanup();

    void conversation_data();
    void conversation();
    void refusedSignInStopsTheBroadcast();
    void cancelledPasswordEndsTheBroadcastBeforeAnyConversation();

private:
    QStringList log() const { return normalized(TestSupport::logLines(window->Log->toPlainText())); }

    // Made once in initTestCase and shared by the tests; the members below it are replaced for
    // each run.
    TestCertificates certificates;
    QTemporaryDir *dir = nullptr;
    QString previousDir;
    Main *window = nullptr;
    ScriptedPasswordPrompt *prompt = nullptr;
};

// The certificates are generated here rather than in init, as they do not change between rows. If
// this fails, QtTest skips the tests, and the reason in why is printed.
void SecureDeliveryTest::initTestCase()
{
    QString why;
    QVERIFY2(certificates.make(&why), qPrintable(why));
}

// The order matters: the working directory and setting.txt are in place before Main is
// constructed, and the password prompt exists before it too. The subject and body set at the end
// are the ones kMessage expects.
void SecureDeliveryTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir->path()); // data.mdb is looked for here
    QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"), "127.0.0.1\r\nAnn\r\n" + kSender + "\r\n"));
    prompt = new ScriptedPasswordPrompt(kPassword);
    window = new Main;
    window->setEndsProgramOnClose(false);
    window->setSettingsFile(SettingsFile(dir->path()));
    window->setLogFile(LogFile(dir->path()));
    window->setSmtpTimeouts(TestSupport::shortTimeouts(5000));
    // The window is given the test authority, so that it can accept the certificate the fake
    // server presents. The sends with TLS in these tests depend on it.
    window->broadcast()->setExtraCaCertificates(certificates.authority());
    window->txtSubject->setText("Hi");
    window->txtBody->setPlainText("Hello");
}

// Undoes init in reverse. The window goes before the prompt, which was there before it, and the
// working directory is restored before the temporary one is removed, since some platforms refuse
// to delete the current directory of a process.
void SecureDeliveryTest::cleanup()
{
    delete window;
    delete prompt;
    QDir::setCurrent(previousDir);
    delete dir;
}

// Each row gives the settings, the server's side of the conversation, the full expected log and
// the outcome. The rows that deliver come first, then those where security or sign-in stops the
// mail, then the ones without TLS.
void SecureDeliveryTest::conversation_data()
{
    QTest::addColumn<ConnectionSettings>("connection");
    QTest::addColumn<Fake::Script>("script");
    QTest::addColumn<QStringList>("expectedLog");
    QTest::addColumn<DeliveryOutcome>("expectedOutcome");

    const Fake::Script happy = Fake::standardScript(kSender, kRecipient, kMessage);
    // The part of the standard conversation that follows the reply to HELO. Rows that script their
    // own greeting, EHLO and sign-in attach it to finish with an ordinary delivery.
    const Fake::Script mail = Fake::after(happy, Cut::HeloReply);
    const ConnectionSettings plainExtended = connectionWith(Security::None, false);
    const ConnectionSettings startTls = connectionWith(Security::StartTls, true);
    // The three commands as one block of bytes, for the rows where the server offers PIPELINING. A
    // client that waited for a reply after MAIL FROM would never complete this step.
    const QByteArray pipelined = "MAIL FROM: <" + kSender + ">\r\nRCPT TO: <" + kRecipient + ">\r\nDATA\r\n";
    // One response line for the EHLO before TLS and one for the EHLO inside it. Rows that get
    // through TLS but not the sign-in take the first three entries.
    const QStringList signedIn = QStringList{"Response Recieved", "TLS started (*)",
                                             "Response Recieved", "Signed in as ann"};

    // Both mechanisms are offered and the script accepts only PLAIN, so this row also fixes which
    // one is preferred.
    QTest::newRow("STARTTLS and AUTH PLAIN")
        << startTls
        << startTlsThen("250-fake.test\r\n250 AUTH PLAIN LOGIN\r\n")
               + Fake::Script{Fake::expect(authPlain()), Fake::send("235 2.7.0 Accepted\r\n")} + mail
        << kOpening + signedIn + kMailSteps << DeliveryOutcome::Delivered;
    // LOGIN sends the user name and the password as two separate base64 lines, each after a 334
    // from the server. CRAM-MD5 is offered as well and must be passed over.
    QTest::newRow("AUTH LOGIN where PLAIN is not offered")
        << startTls
        << startTlsThen("250-fake.test\r\n250 AUTH LOGIN CRAM-MD5\r\n")
               + Fake::Script{Fake::expect("AUTH LOGIN\r\n"), Fake::send("334 VXNlcm5hbWU6\r\n"),
                              Fake::expect("YW5u\r\n"), Fake::send("334 UGFzc3dvcmQ6\r\n"),
                              Fake::expect(kPassword.toUtf8().toBase64() + "\r\n"),
                              Fake::send("235 2.7.0 Accepted\r\n")}
               + mail
        << kOpening + signedIn + kMailSteps << DeliveryOutcome::Delivered;
    // The handshake comes before the greeting, so there is a single EHLO, and the log has its TLS
    // line ahead of one response line rather than between two.
    QTest::newRow("TLS from the first byte")
        << connectionWith(Security::Tls, true)
        << Fake::Script{Fake::startTls(), Fake::send(kGreeting), Fake::expect(kEhlo),
                        Fake::send("250-fake.test\r\n250 AUTH PLAIN\r\n"), Fake::expect(authPlain()),
                        Fake::send("235 2.7.0 Accepted\r\n")}
               + mail
        << kOpening + QStringList{"TLS started (*)", "Response Recieved", "Signed in as ann"} + kMailSteps
        << DeliveryOutcome::Delivered;

    // AUTH PLAIN is on offer in the clear, yet the next thing expected from the client is QUIT:
    // missing STARTTLS ends the conversation before any sign-in or mail command.
    QTest::newRow("STARTTLS not offered")
        << startTls
        << Fake::Script{Fake::send(kGreeting), Fake::expect(kEhlo),
                        Fake::send("250-fake.test\r\n250-AUTH PLAIN\r\n250 PIPELINING\r\n"),
                        Fake::expect("QUIT\r\n"), Fake::awaitClose()}
        << kOpening + QStringList{"Response Recieved",
                                  "The server does not offer STARTTLS: the connection cannot be "
                                  "encrypted, so nothing was sent. Check the port and the security "
                                  "under Tools > Connection"}
        << DeliveryOutcome::NotDelivered;
    // Here STARTTLS is offered and then refused. The server's own reply, code and text, has to
    // appear in the log line, and the client still takes its leave with QUIT.
    QTest::newRow("454 to STARTTLS")
        << startTls
        << Fake::Script{Fake::send(kGreeting), Fake::expect(kEhlo),
                        Fake::send("250-fake.test\r\n250 STARTTLS\r\n"), Fake::expect("STARTTLS\r\n"),
                        Fake::send("454 4.7.0 TLS not available\r\n"), Fake::expect("QUIT\r\n"),
                        Fake::awaitClose()}
        << kOpening + QStringList{"Response Recieved",
                                  "The server refused STARTTLS (454 4.7.0 TLS not available): the "
                                  "connection cannot be encrypted, so nothing was sent"}
        << DeliveryOutcome::NotDelivered;
    // Bytes after the 220 were written before the encryption and would be
    // read as if from inside it.
    QTest::newRow("data after the 220 to STARTTLS")
        << startTls
        << Fake::Script{Fake::send(kGreeting), Fake::expect(kEhlo),
                        Fake::send("250-fake.test\r\n250 STARTTLS\r\n"), Fake::expect("STARTTLS\r\n"),
                        Fake::send("220 Go ahead\r\n250-fake.test\r\n250 AUTH PLAIN\r\n"),
                        Fake::awaitClose()}
        << kOpening + QStringList{"Response Recieved",
                                  "The server broke the protocol with data after its STARTTLS "
                                  "reply; nothing was sent"}
        << DeliveryOutcome::NotDelivered;
    // With STARTTLS asked for there is no falling back to HELO, which could not offer it. The row
    // further down without security gets the same 502 and does carry on with HELO.
    QTest::newRow("EHLO refused while STARTTLS is asked for")
        << startTls
        << Fake::Script{Fake::send(kGreeting), Fake::expect(kEhlo),
                        Fake::send("502 5.5.1 Command not implemented\r\n"), Fake::expect("QUIT\r\n"),
                        Fake::awaitClose()}
        << kOpening + "The server refused EHLO: 502 5.5.1 Command not implemented"
        << DeliveryOutcome::NotDelivered;
    // mid(0, 3) keeps the lines up to the second response and drops "Signed in as ann". The client
    // asked for a sign-in, so it quits instead of sending the mail without one.
    QTest::newRow("no AUTH offered inside TLS")
        << startTls
        << startTlsThen("250-fake.test\r\n250 8BITMIME\r\n")
               + Fake::Script{Fake::expect("QUIT\r\n"), Fake::awaitClose()}
        << kOpening + signedIn.mid(0, 3)
               + "The server does not offer sign-in (AUTH); nothing was sent. Turn off Sign in "
                 "under Tools > Connection if it needs none"
        << DeliveryOutcome::NotDelivered;
    // The refusal comes before a connection is tried, so even the kOpening lines are absent. The
    // empty script tells conversation() to expect zero connections.
    QTest::newRow("sign-in asked without TLS: no connection")
        << connectionWith(Security::None, true) << Fake::Script{}
        << QStringList{"Not sent: signing in needs TLS, and a password never goes over a plain "
                       "connection. Choose STARTTLS or TLS under Tools > Connection."}
        << DeliveryOutcome::NotDelivered;

    // Default settings must lead to the standard script unchanged, with nothing in the log about
    // TLS or signing in.
    QTest::newRow("connection.ini with the defaults: today's conversation")
        << ConnectionSettings() << happy << kOpening + "Response Recieved" + kMailSteps
        << DeliveryOutcome::Delivered;
    // After the refused EHLO the script goes on from just behind the greeting of the standard
    // conversation, so the client has to send its HELO on the same connection.
    QTest::newRow("EHLO refused with 502, nothing needs it: HELO as today")
        << plainExtended
        << Fake::Script{Fake::send(kGreeting), Fake::expect(kEhlo),
                        Fake::send("502 5.5.1 Command not implemented\r\n")}
               + Fake::after(happy, Cut::Greeting)
        << kOpening + "Response Recieved" + kMailSteps << DeliveryOutcome::Delivered;
    // The three replies arrive in one write as well and have to be matched to their commands in
    // order: 250 for MAIL, 250 for RCPT, 354 for DATA. The log is the same as without pipelining.
    QTest::newRow("PIPELINING: three commands in one write")
        << plainExtended
        << Fake::Script{Fake::send(kGreeting), Fake::expect(kEhlo),
                        Fake::send("250-fake.test\r\n250 PIPELINING\r\n"), Fake::expect(pipelined),
                        Fake::send("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 Go ahead\r\n"),
                        Fake::expectMessage(kMessage), Fake::send("250 2.0.0 queued\r\n"),
                        Fake::awaitClose()}
        << kOpening + "Response Recieved" + kMailSteps << DeliveryOutcome::Delivered;
    // DATA is already on its way when RCPT is refused, so its 554 arrives too. The log must name
    // the 550, the first refusal, and the client must send QUIT rather than the message.
    QTest::newRow("PIPELINING: 550 to RCPT still ends it")
        << plainExtended
        << Fake::Script{Fake::send(kGreeting), Fake::expect(kEhlo),
                        Fake::send("250-fake.test\r\n250 PIPELINING\r\n"), Fake::expect(pipelined),
                        Fake::send("250 2.1.0 Ok\r\n550 5.1.1 No such user\r\n554 5.5.1 No valid recipients\r\n"),
                        Fake::expect("QUIT\r\n"), Fake::awaitClose()}
        << kOpening + QStringList{"Response Recieved", "Sender's email address is sender@example.org",
                                  "The server refused RCPT TO: 550 5.1.1 No such user"}
        << DeliveryOutcome::NotDelivered;
}

void SecureDeliveryTest::conversation()
{
    QFETCH(ConnectionSettings, connection);
    QFETCH(Fake::Script, script);
    QFETCH(QStringList, expectedLog);
    QFETCH(DeliveryOutcome, expectedOutcome);

    // write returns an empty text when it succeeds and a reason otherwise. The settings go through
    // the file, so the row also covers writing them and reading them back.
    QCOMPARE(window->connectionSettingsFile().write(connection), QString());
    // An empty script means no conversation at all, not one conversation without steps; the
    // connection count below makes the same distinction.
    FakeSmtpServer server(script.isEmpty() ? QList<Fake::Script>{} : QList<Fake::Script>{script});
    server.setTlsIdentity(certificates.certificate("good"), certificates.key("good"));
    window->setSmtpPort(server.port());

    QCOMPARE(window->SendMail(QString::fromLatin1(kRecipient)), expectedOutcome);
    // SendMail may return before the server has seen its last step, such as the client closing the
    // connection, so this polls instead of checking once. On a mismatch the server's own account
    // of it is printed.
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(log(), expectedLog);
    QCOMPARE(server.connectionCount(), script.isEmpty() ? 0 : 1);
    // None of the rows has the server reject a password, so the flag that stops a broadcast must
    // stay unset, even where the mail was not delivered.
    QVERIFY(!window->Mail->signInRefused());
}

// Three recipients are seeded but the server has a script for one connection. A 535 on the first
// must end the whole run, since the same password would be refused again for the others.
void SecureDeliveryTest::refusedSignInStopsTheBroadcast()
{
    QVERIFY(TestSupport::seedStore({"a@example.net", "b@example.net", "c@example.net"}));
    QCOMPARE(window->connectionSettingsFile().write(connectionWith(Security::StartTls, true)), QString());
    FakeSmtpServer server({startTlsThen("250-fake.test\r\n250 AUTH PLAIN\r\n")
                           + Fake::Script{Fake::expect(authPlain()),
                                          Fake::send("535 5.7.8 Authentication credentials invalid\r\n"),
                                          Fake::expect("QUIT\r\n"), Fake::awaitClose()}});
    server.setTlsIdentity(certificates.certificate("good"), certificates.key("good"));
    window->setSmtpPort(server.port());
    // Created before the click, so that message boxes opened during the broadcast are answered and
    // their texts collected for the search at the end.
    ScriptedMessageBoxes boxes;

    window->Command1->click();
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(server.connectionCount(), 1); // b and c are never tried
    QVERIFY(window->Mail->signInRefused());
    const QStringList lines = log();
    // Just the last three lines are compared: the server's refusal, the recipient it hit, and the
    // reason for stopping. What precedes them is the negotiation that the rows above cover.
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList{"The server refused the sign-in as ann: 535 5.7.8 Authentication "
                          "credentials invalid",
                          "Message not sent to a@example.net",
                          "Broadcast stopped: the server refused the sign-in. Check the user name "
                          "and the password under Tools > Connection."}));
    // The password, plain or as it went on the wire, is nowhere but on the wire.
    const QByteArray encoded = kPassword.toUtf8().toBase64();
    // The record keeps the refusal and the stop; Send Mail continues it.
    DeliveryRecord record;
    QVector<BroadcastSummary> broadcasts;
    QVector<RecordedDelivery> deliveries;
    QVERIFY(!record.open().isError());
    QVERIFY(!record.broadcasts(&broadcasts).isError());
    QCOMPARE(broadcasts.size(), 1);
    QCOMPARE(broadcasts.first().state, BroadcastSummary::State::Stopped);
    QVERIFY(!record.deliveries(broadcasts.first().id, &deliveries).isError());
    // One delivery for three recipients: a was tried and refused, while b and c have no entry and
    // so remain to be sent when the broadcast is continued.
    QCOMPARE(deliveries.size(), 1);
    QCOMPARE(deliveries.first().outcome, std::optional(RecordedOutcome::Refused));
    QCOMPARE(deliveries.first().step, QString("AUTH"));
    QCOMPARE(deliveries.first().code, QString("535"));
    // The places on disk where the password might have been left: the log, both settings files and
    // the store with its -wal companion, which can hold recent writes that are not yet in the main
    // file.
    for (const QString &path : {dir->filePath("quillora.log"), dir->filePath("setting.txt"),
                                window->connectionSettingsFile().path(), dir->filePath("data.mdb"),
                                dir->filePath("data.mdb-wal")}) {
        const QByteArray bytes = TestSupport::readFile(path);
        // The log has to have content, or searching it would prove nothing. The other files may be
        // empty or absent.
        QVERIFY2(!bytes.isEmpty() || !path.endsWith(".log"), qPrintable(path));
        QVERIFY2(!bytes.contains(kPassword.toUtf8()) && !bytes.contains(encoded), qPrintable(path));
    }
    QVERIFY(!window->Log->toPlainText().contains(kPassword));
    QVERIFY(!window->windowTitle().contains(kPassword));
    for (const QString &text : boxes.shown + boxes.asked + prompt->asked)
        QVERIFY(!text.contains(kPassword));
}

void SecureDeliveryTest::cancelledPasswordEndsTheBroadcastBeforeAnyConversation()
{
    QVERIFY(TestSupport::seedStore({"a@example.net", "b@example.net"}));
    QCOMPARE(window->connectionSettingsFile().write(connectionWith(Security::Tls, true)), QString());
    ScriptedMessageBoxes boxes;
    // Leaves the prompt without an answer, as if the user had cancelled it. init creates a new
    // prompt for the next test, so this does not carry over.
    prompt->answer.reset();
    FakeSmtpServer server({});
    window->setSmtpPort(server.port());

    window->Command1->click();
    // The list has one entry although two recipients are seeded: the password is asked for once
    // per broadcast, before the first connection, and not once per mail.
    QCOMPARE(prompt->asked, QStringList{"The password for signing in as ann at 127.0.0.1:"});
    QCOMPARE(log(), QStringList{"Broadcast cancelled: no password was given for the sign-in"});
    // Gives a connection attempt that was wrongly started time to reach the server, so that the
    // zero below means something.
    QTest::qWait(50);
    QCOMPARE(server.connectionCount(), 0);
}

// The tests use widgets, so this main creates a full QApplication. The moc file is included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(SecureDeliveryTest)
#include "tst_securedelivery.moc"
