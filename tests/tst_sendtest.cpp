/*
 * Triggers Send Test in the main window with its prompts, message boxes, SMTP server and DNS
 * server all scripted, and checks what reaches the server, the log, the delivery record and the
 * result box. One DNS server serves the whole run, while init() builds a new folder and window for
 * each test. The action asks for an address, looks up the DNS records of the sender's domain,
 * sends one message and shows the outcome with the findings. Scripted answers and the SMTP port
 * have to be set before the trigger, as the action uses them while it runs.
 */
#include "store/deliveryrecord.h"
#include "fakesmtpserver.h"
#include "windows/mainwindow.h"
#include "storesupport.h"
#include "testdnsserver.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QAction>
#include <QDir>
#include <QJsonArray>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using Fake = FakeSmtpServer;
using TestSupport::logLines;

// Test data columns keep the script in a QVariant, which needs the type declared. The macro has to
// stand outside any namespace, hence before the unnamed one.
Q_DECLARE_METATYPE(FakeSmtpServer::Script)

namespace {

// Send Test looks up the sender's domain, so this has to be a domain of the zone in
// initTestCase(). messageTo() spells the same address out.
const QByteArray kSender = "ann@example.test";

// Subject and body are those init() types into the window, so a change there needs the same change
// here. Date and Message-ID vary and stand as *.
QByteArray messageTo(const QByteArray &recipient)
{
    return "FROM: Ann <ann@example.test>\r\nTO:  <" + recipient
        + ">\r\nSUBJECT: Hi\r\nDate: *\r\nMessage-ID: *\r\n\r\nHello\r\n.\r\n";
}

Fake::Script deliveredTo(const QByteArray &recipient)
{
    return Fake::standardScript(kSender, recipient, messageTo(recipient));
}

} // namespace

class SendTestTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sendsOneMessage_data();
    void sendsOneMessage();
    void cancelledOrUnusableAddressSendsNothing_data();
    void cancelledOrUnusableAddressSendsNothing();
    void cancelDuringTheLookUpsSendsNothing();
    void dnsTextWritesNoLineOfItsOwn();
    void otherSendingIsRefused_data();
    void otherSendingIsRefused();
    void placeholdersAskWhoseFields_data();
    void placeholdersAskWhoseFields();

private:
    // Split into lines, so that tests can compare whole lines and not just parts of the text.
    QStringList log() const { return logLines(window->Log->toPlainText()); }

    // Started once in initTestCase() and shared by the tests, unlike the window and its folder.
    TestDnsServer dns;
    QTemporaryDir *dir = nullptr;
    QString previousDir;
    Main *window = nullptr;
    ScriptedMessageBoxes *boxes = nullptr;
    // Gives the answers a test sets and notes in proposed what the program offered, which also
    // shows how many prompts came up.
    ScriptedAddressPrompt *prompt = nullptr;
};

void SendTestTest::initTestCase()
{
    // example.test is the good case, forged.test has a line end inside its SPF text, and a domain
    // marked "silent" gets no answer, so a look-up there lasts until its timeout or a cancel.
    const QJsonObject zone{
        {"example.test.",
         QJsonObject{{"TXT", QJsonArray{"v=spf1 ip4:127.0.0.1 -all"}},
                     {"NS", QJsonArray{"ns1.example.test."}}}},
        {"_dmarc.example.test.", QJsonObject{{"TXT", QJsonArray{"v=DMARC1; p=reject"}}}},
        // Whoever owns a domain publishes what they like.
        {"forged.test.",
         QJsonObject{{"TXT", QJsonArray{"v=spf1 -all\nMail Successfully Sent"}},
                     {"NS", QJsonArray{"ns1.forged.test."}}}},
        {"_dmarc.forged.test.", QJsonObject{{"TXT", QJsonArray{"v=DMARC1; p=none"}}}},
        {"silent.test.", "silent"},
        {"_dmarc.silent.test.", "silent"},
    };
    QString why;
    QVERIFY2(dns.start(zone, &why), qPrintable(why));
}

void SendTestTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir->path()); // data.mdb is looked for here
    QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"),
                                   "127.0.0.1\r\nAnn\r\n" + kSender + "\r\n"));
    // Boxes and prompt are in place before the window exists, so that no real dialog opens and
    // halts the run.
    boxes = new ScriptedMessageBoxes;
    prompt = new ScriptedAddressPrompt;
    window = new Main;
    window->setEndsProgramOnClose(false);
    window->setSettingsFile(SettingsFile(dir->path()));
    window->setLogFile(LogFile(dir->path()));
    window->setSmtpTimeouts(TestSupport::shortTimeouts(5000));
    // Keeps the look-ups on the scripted server, with a timeout short enough for the row in which
    // no name server answers.
    window->broadcast()->setDomainCheckNameserver(dns.address());
    window->broadcast()->setDomainCheckTimeout(1500);
    window->txtSubject->setText("Hi");
    window->txtBody->setPlainText("Hello");
}

void SendTestTest::cleanup()
{
    // The window goes first, while the scripted prompt and boxes it may still use exist.
    delete window;
    delete prompt;
    delete boxes;
    // Leaves the folder before it is removed: some systems, Windows among them, do not remove a
    // directory that is the current one.
    QDir::setCurrent(previousDir);
    delete dir;
}

void SendTestTest::sendsOneMessage_data()
{
    QTest::addColumn<QString>("answer"); // null: the sender's address as proposed
    QTest::addColumn<bool>("dnsAnswers");
    QTest::addColumn<Fake::Script>("script");
    QTest::addColumn<QString>("expectedResult");
    QTest::addColumn<QString>("expectedFinding");

    QTest::newRow("to the sender's own address")
        << QString() << true << deliveredTo(kSender) << "Test message sent to ann@example.test"
        << "SPF: example.test publishes \"v=spf1 ip4:127.0.0.1 -all\".";
    // The spaces must be gone both from the address sent to and from the log. The finding is about
    // example.test, the domain of the sender and not of the recipient.
    QTest::newRow("to another address, typed with spaces")
        << " bob@example.net " << true << deliveredTo("bob@example.net")
        << "Test message sent to bob@example.net" << "DMARC: _dmarc.example.test asks p=reject";
    // The findings only inform: without an answer from the name server the message goes out all
    // the same, and the finding tells of the failed look-up.
    QTest::newRow("failed look-up still sends")
        << "bob@example.net" << false << deliveredTo("bob@example.net")
        << "Test message sent to bob@example.net"
        << "SPF: the look-up for example.test failed (no answer from the name server)";
    QTest::newRow("refused by the server")
        << "bob@example.net" << true
        << Fake::upTo(deliveredTo("bob@example.net"), Fake::Cut::RcptCommand)
               + Fake::Script{Fake::send("550 5.1.1 no such user\r\n"), Fake::expect("QUIT\r\n"),
                              Fake::awaitClose()}
        << "Test message not sent to bob@example.net: 550 5.1.1 no such user"
        << "DMARC: _dmarc.example.test asks p=reject";
    // The reply carries a success text after a bare carriage return. It has to stay on one line,
    // with the \r written as two characters, or the log would also hold a line saying that the
    // message was sent.
    QTest::newRow("refused with a line end in the reply")
        << "bob@example.net" << true
        << Fake::upTo(deliveredTo("bob@example.net"), Fake::Cut::RcptCommand)
               + Fake::Script{
                   Fake::send("550 no such user\rTest message sent to bob@example.net\r\n"),
                   Fake::expect("QUIT\r\n"), Fake::awaitClose()}
        << "Test message not sent to bob@example.net: 550 no such user\\rTest message sent to "
           "bob@example.net"
        << "DMARC: _dmarc.example.test asks p=reject";
}

void SendTestTest::sendsOneMessage()
{
    QFETCH(QString, answer);
    QFETCH(bool, dnsAnswers);
    QFETCH(Fake::Script, script);
    QFETCH(QString, expectedResult);
    QFETCH(QString, expectedFinding);

    if (!dnsAnswers) // a loopback address where no DNS server listens
        window->broadcast()->setDomainCheckNameserver(QHostAddress(QStringLiteral("127.53.255.254")));
    QVERIFY(TestSupport::addThroughStore({"a@example.net"})); // never mailed
    prompt->answer = answer;
    Fake server({script});
    window->setSmtpPort(server.port());

    window->SendTest->trigger();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // One connection, although the store has an address too: the test message goes to the answer
    // of the prompt and not to the list.
    QCOMPARE(server.connectionCount(), 1);
    QCOMPARE(prompt->proposed, QStringList{kSender});
    QVERIFY(!window->broadcast()->isSendingTest());
    // No broadcast: no question, no count, nothing in the delivery record.
    QVERIFY(boxes->asked.isEmpty());
    const QStringList lines = log();
    QCOMPARE(lines.value(0), QString("Checking the DNS records of example.test"));
    QCOMPARE(lines.last(), expectedResult);
    QVERIFY2(lines.join('\n').contains(expectedFinding), qPrintable(lines.join('\n')));
    QVERIFY(lines.contains("Connected to 127.0.0.1"));
    // A line with this ending is the count of a broadcast, and a test message must not leave one.
    for (const QString &line : lines)
        QVERIFY2(!line.endsWith("Messages Sent"), qPrintable(line));
    // Looks in the current directory, which init() has set to the folder of this test.
    DeliveryRecord record;
    QVERIFY(!record.open().isError());
    QVector<BroadcastSummary> broadcasts;
    QVERIFY(!record.broadcasts(&broadcasts).isError());
    QCOMPARE(broadcasts.size(), 0);
    // The result: the outcome, then SPF, DMARC and DKIM.
    QCOMPARE(boxes->shown.size(), 1);
    // A blank line separates the parts, so the split gives the outcome and one part for each of
    // the three findings.
    const QStringList parts = boxes->shown.first().split("\r\n\r\n");
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts[0], expectedResult);
    QVERIFY(parts[1].startsWith("SPF: "));
    QVERIFY(parts[2].startsWith("DMARC: "));
    QVERIFY(parts[3].startsWith("DKIM: "));
    QVERIFY(boxes->shown.first().contains(expectedFinding));
}

void SendTestTest::cancelledOrUnusableAddressSendsNothing_data()
{
    QTest::addColumn<bool>("cancels");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("signIn"); // the password dialog is cancelled
    QTest::addColumn<QStringList>("expectedShown");
    QTest::addColumn<QStringList>("expectedLog");

    QTest::newRow("cancelled") << true << QString() << false << QStringList{} << QStringList{};
    QTest::newRow("no @") << false << "bob.example.net" << false
                          << QStringList{"\"bob.example.net\" is not an address a message can go "
                                         "to: it needs an \"@\" and no line break. Type the "
                                         "address again."}
                          << QStringList{};
    // The proposed address is accepted, then the password dialog is cancelled: the reason goes to
    // the log, and no message box comes up.
    QTest::newRow("no password for the sign-in")
        << false << QString() << true << QStringList{}
        << QStringList{"Test message not sent: no password was given for the sign-in"};
}

void SendTestTest::cancelledOrUnusableAddressSendsNothing()
{
    QFETCH(bool, cancels);
    QFETCH(QString, answer);
    QFETCH(bool, signIn);
    QFETCH(QStringList, expectedShown);
    QFETCH(QStringList, expectedLog);

    // Only a connection with sign-in needs a password, so the dialog is expected once in this row
    // and not at all in the others.
    if (signIn) {
        ConnectionSettings connection;
        connection.security = ConnectionSettings::Security::StartTls;
        connection.signIn = true;
        connection.userName = QStringLiteral("ann");
        QCOMPARE(window->connectionSettingsFile().write(connection), QString());
    }
    ScriptedPasswordPrompt passwords(std::nullopt);
    prompt->cancels = cancels;
    prompt->answer = answer;
    Fake server({});
    window->setSmtpPort(server.port());
    window->SendTest->trigger();
    QCOMPARE(boxes->shown, expectedShown);
    QCOMPARE(log(), expectedLog);
    QCOMPARE(passwords.asked.size(), signIn ? 1 : 0);
    QVERIFY(!window->broadcast()->isSendingTest());
    // Nothing signals a connection that is not made, so the event loop runs for a moment to let a
    // stray one arrive before the count.
    QTest::qWait(50);
    QCOMPARE(server.connectionCount(), 0);
}

void SendTestTest::cancelDuringTheLookUpsSendsNothing()
{
    // The window exists already and takes the sender from the file when it sends, so rewriting the
    // file is enough to move it to the domain that does not answer.
    QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"),
                                   "127.0.0.1\r\nAnn\r\nann@silent.test\r\n"));
    // Longer than the 2 seconds allowed below, so a run that ends in time was ended by Cancel and
    // not by the timeout.
    window->broadcast()->setDomainCheckTimeout(5000);
    Fake server({});
    window->setSmtpPort(server.port());
    // Armed before the trigger, which returns only once the test message is over. The click comes
    // from the event loop that runs in the meantime.
    QTimer::singleShot(100, window->cmdCancel, &QPushButton::click);
    QElapsedTimer elapsed;
    elapsed.start();
    window->SendTest->trigger();
    QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(log().last(), QString("Test message not sent to ann@silent.test: cancelled"));
    QCOMPARE(boxes->shown.size(), 1);
    QCOMPARE(server.connectionCount(), 0);
}

void SendTestTest::dnsTextWritesNoLineOfItsOwn()
{
    QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"),
                                   "127.0.0.1\r\nAnn\r\nann@forged.test\r\n"));
    prompt->answer = "bob@example.net";
    // The sender is turned down at MAIL, so the conversation never gets to the message, and its
    // text can be left out here.
    const Fake::Script refused =
        Fake::upTo(Fake::standardScript("ann@forged.test", "bob@example.net", {}),
                   Fake::Cut::MailCommand)
        + Fake::Script{Fake::send("550 not from there\r\n"), Fake::expect("QUIT\r\n"),
                       Fake::awaitClose()};
    Fake server({refused});
    window->setSmtpPort(server.port());

    window->SendTest->trigger();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // The zone holds a real line feed, and the finding has to show it as a backslash and an n.
    const QString finding = "SPF: forged.test publishes \"v=spf1 -all\\nMail Successfully Sent\".";
    const QStringList lines = log();
    QVERIFY2(lines.contains(finding), qPrintable(lines.join('\n')));
    // contains() on a list compares whole lines, so the same words inside the finding do not
    // count.
    QVERIFY2(!lines.contains("Mail Successfully Sent"), qPrintable(lines.join('\n')));
    // The log file is checked as well as the window, since a line end let through would split the
    // line in both.
    const QStringList file =
        logLines(QString::fromUtf8(TestSupport::readFile(window->logFile().path())));
    QVERIFY(file.contains(finding));
    QVERIFY(!file.contains("Mail Successfully Sent"));
    QCOMPARE(boxes->shown.size(), 1);
    QVERIFY(boxes->shown.first().contains(finding));
}

void SendTestTest::otherSendingIsRefused_data()
{
    QTest::addColumn<bool>("testFirst");
    QTest::addColumn<QString>("expectedLine");

    QTest::newRow("Send Test during a broadcast")
        << false << "Test message not sent: a broadcast is under way; send the test once it has "
                    "ended.";
    QTest::newRow("Send Mail during a test message")
        << true << "A test message is being sent: send the broadcast once it has gone.";
}

// Each row starts one kind of sending and tries the other from within it: the cue sits inside the
// first conversation, so onCue runs while that one is under way. The first has to finish
// undisturbed on the only connection, and the second may leave nothing but its line in the log.
void SendTestTest::otherSendingIsRefused()
{
    QFETCH(bool, testFirst);
    QFETCH(QString, expectedLine);

    QVERIFY(TestSupport::addThroughStore({"a@example.net"}));
    Fake::Script first = deliveredTo(testFirst ? kSender : "a@example.net");
    first.insert(3, Fake::cue()); // while HELO is being answered
    Fake server({first});
    server.onCue = [&] {
        if (testFirst)
            window->Command1->click();
        else
            window->SendTest->trigger();
    };
    window->setSmtpPort(server.port());

    if (testFirst)
        window->SendTest->trigger();
    else
        window->Command1->click();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QTest::qWait(50);
    QCOMPARE(server.connectionCount(), 1);
    QVERIFY2(log().contains(expectedLine), qPrintable(log().join('\n')));
    // The refused one asked nothing.
    if (testFirst)
        QVERIFY(boxes->asked.isEmpty());
    else
        QVERIFY(prompt->proposed.isEmpty());
}

void SendTestTest::placeholdersAskWhoseFields_data()
{
    QTest::addColumn<bool>("fill");
    QTest::addColumn<QStringList>("answers"); // null: the proposal
    // Index of the first prompt to be cancelled, counted from 0; -1 cancels none.
    QTest::addColumn<int>("cancelsFrom");
    QTest::addColumn<QStringList>("expectedProposed");
    QTest::addColumn<QByteArray>("expectedSubject"); // empty: nothing sent

    const QString null;
    // With the option off the braces are ordinary text, and there is no second prompt.
    QTest::newRow("off: one prompt, braces as typed")
        << false << QStringList{null} << -1 << QStringList{kSender} << QByteArray("Hi {name|you}");
    QTest::newRow("on: the list's first address proposed")
        << true << QStringList{null, null} << -1 << QStringList{kSender, "a@example.net"}
        << QByteArray("Hi Anna");
    QTest::newRow("on: another address typed")
        << true << QStringList{null, "b@example.net"} << -1 << QStringList{kSender, "a@example.net"}
        << QByteArray("Hi Bea");
    // An empty answer, unlike a null one, names nobody, so the text after the bar is used and
    // {name|you} becomes "you".
    QTest::newRow("on: none typed, fallbacks")
        << true << QStringList{null, ""} << -1 << QStringList{kSender, "a@example.net"}
        << QByteArray("Hi you");
    // Index 1 is the second prompt. It still opens and proposes its address, but cancelling it
    // gives up the whole test message.
    QTest::newRow("on: the second prompt cancelled")
        << true << QStringList{null} << 1 << QStringList{kSender, "a@example.net"} << QByteArray();
}

void SendTestTest::placeholdersAskWhoseFields()
{
    QFETCH(bool, fill);
    QFETCH(QStringList, answers);
    QFETCH(int, cancelsFrom);
    QFETCH(QStringList, expectedProposed);
    QFETCH(QByteArray, expectedSubject);

    QVERIFY(TestSupport::addThroughStore({"a@example.net", "b@example.net"})); // never mailed
    {
        // The braces close this use of the store before the window sends. The two names differ, so
        // the subject tells whose fields were taken.
        DataControl store;
        QVERIFY(!store.Refresh().isError());
        QVERIFY(!store.Recordset().setField("a@example.net", "name", "Anna").isError());
        QVERIFY(!store.Recordset().setField("b@example.net", "name", "Bea").isError());
    }
    MessageSettings options;
    options.fillPlaceholders = fill;
    QCOMPARE(window->connectionSettingsFile().writeMessageSettings(options), QString());
    window->txtSubject->setText("Hi {name|you}");
    prompt->answers = answers;
    prompt->cancelsFrom = cancelsFrom;
    // The message goes to the sender's own address in each row; the second prompt only decides
    // whose fields fill the subject.
    const QByteArray message = "FROM: Ann <ann@example.test>\r\nTO:  <" + kSender + ">\r\nSUBJECT: "
        + expectedSubject + "\r\nDate: *\r\nMessage-ID: *\r\n\r\nHello\r\n.\r\n";
    // No script for the row that must send nothing; the count of connections below checks it.
    Fake server(expectedSubject.isEmpty() ? QList<Fake::Script>()
                                          : QList<Fake::Script>{Fake::standardScript(kSender, kSender, message)});
    window->setSmtpPort(server.port());

    window->SendTest->trigger();

    QCOMPARE(prompt->proposed, expectedProposed);
    if (fill)
        QCOMPARE(prompt->texts.value(1), QString("Fill in the placeholders from the fields of:"));
    if (expectedSubject.isEmpty()) {
        QCOMPARE(log(), QStringList());
        QTest::qWait(50);
        QCOMPARE(server.connectionCount(), 0);
        return;
    }
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // value(1) gives a null string for a null answer and also for a list with a single entry; both
    // lead to the proposed address.
    const QString from = answers.value(1).isNull() ? QString("a@example.net") : answers.value(1);
    const QString filledLine = from.isEmpty()
        ? QString("Placeholders filled in as for an address without fields")
        : "Placeholders filled in from the fields of " + from;
    // The line has to be there with the option on and missing with it off, so one comparison
    // serves both.
    QCOMPARE(log().contains(filledLine), fill);
}

QTEST_MAIN(SendTestTest)
#include "tst_sendtest.moc"
