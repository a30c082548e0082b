#include "fakesmtpserver.h"
#include "realsmtpserver.h"
#include "windows/connectionwindow.h"
#include "windows/mainwindow.h"
#include "testcertificates.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using Fake = FakeSmtpServer;
using Security = ConnectionSettings::Security;

// QTest::addColumn and QFETCH carry column values as meta types, so the enum has to be declared as
// one. The macro must stand outside any namespace and before the first column that uses the type.
Q_DECLARE_METATYPE(ConnectionSettings::Security)

namespace {

// Three lines, each ended by CRLF, with the server first. Tests that expect no save compare the
// file with these bytes, so even a changed line ending would count as a write.
const QByteArray kSettings = "mail.example.org\r\nAnn\r\nann@example.org\r\n";
// Tests search the INI file and the report for this text, so it must not be something that could
// turn up there for another reason.
const QString kPassword = QStringLiteral("window-Pa55");
const QByteArray kGreeting = "220 fake.test ESMTP ready\r\n";
// Expected a second time after STARTTLS, because the client has to greet the server afresh once
// the connection is encrypted.
const QByteArray kEhlo = "EHLO quillora.localdomain\r\n";

} // namespace

// The Connection window: what it shows, what OK checks and saves, what
// Cancel leaves alone, and what Test finds out without sending mail.
class ConnectionWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void opensFromTheToolsMenu();
    void securityProposesItsPort_data();
    void securityProposesItsPort();
    void okRefusesValuesThatCannotWork_data();
    void okRefusesValuesThatCannotWork();
    void okSavesAndCancelLeavesAlone();
    void testRunsUpToTheSignInAndSendsNoMail();
    void testHints_data();
    void testHints();
    void testOffersTrustOnlyForASelfMadeCertificate_data();
    void testOffersTrustOnlyForASelfMadeCertificate();
    void trustedCertificateStaysWithItsServerAndPort();

private:
    ConnectionWindow *newWindow();
    QString iniPath() const { return dir->filePath("connection.ini"); }

    TestCertificates certificates;
    // Replaced for every test function and data row, so no file written by one row is seen by the
    // next.
    QTemporaryDir *dir = nullptr;
    ScriptedMessageBoxes *boxes = nullptr;
    // One object serves the whole run and the windows get its address. init() therefore empties
    // it, and it must outlive the windows.
    SessionPasswords memory{nullptr}; // no keyring: Remember stays off here
    // Owns the windows made by newWindow(). A failed QCOMPARE returns from the test at once, so
    // deleting them at the end of a test would be skipped.
    QList<ConnectionWindow *> windows;
};

// Runs once, before the first test. If the certificates cannot be made, Qt Test runs none of the
// test functions, and the reason appears in the output.
void ConnectionWindowTest::initTestCase()
{
    QString why;
    QVERIFY2(certificates.make(&why), qPrintable(why));
}

// Qt Test calls this before every test function and again before every data row. A password kept
// by one test would otherwise show up in the next test's window.
void ConnectionWindowTest::init()
{
    dir = new QTemporaryDir;
    QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"), kSettings));
    boxes = new ScriptedMessageBoxes;
    memory.clear();
}

void ConnectionWindowTest::cleanup()
{
    // The windows go first, while the message boxes and the folder they were used with still
    // exist.
    qDeleteAll(windows);
    windows.clear();
    delete boxes;
    delete dir;
}

// Makes a window on the current contents of the test folder, so a call after a save shows what was
// stored. The window stays in the list until cleanup(), and callers must not delete it.
ConnectionWindow *ConnectionWindowTest::newWindow()
{
    const SettingsFile settings(dir->path());
    auto *window = new ConnectionWindow(settings, ConnectionSettingsFile::besideSettings(settings.path()));
    window->setPasswords(&memory);
    // Makes certificates issued by the test authority acceptable, such as the "good" one the fake
    // server shows. The self-made ones remain unknown and lead to the trust question.
    window->setExtraCaCertificates(certificates.authority());
    window->setSenderAddress("ann@example.org");
    window->setTestTimeouts(TestSupport::shortTimeouts(5000));
    windows.append(window);
    return window;
}

// Goes through the real main window and its menu action instead of newWindow(), because the
// position, the modality and the values shown on opening depend on how the main window sets the
// dialog up.
void ConnectionWindowTest::opensFromTheToolsMenu()
{
    Main main;
    main.setEndsProgramOnClose(false);
    main.setSettingsFile(SettingsFile(dir->path()));
    QCOMPARE(main.ToolsMenu->actions().value(0), main.Connection);
    QCOMPARE(main.Connection->text(), QString("&Connection..."));
    QCOMPARE(main.Connection->objectName(), QString("Connection"));

    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    QString seen;
    // Has to be set before trigger(), which returns only when the modal window has closed. The
    // timer fires inside the dialog's own event loop, looks at the window there and then cancels
    // it.
    QTimer::singleShot(0, [&] {
        auto *window = qobject_cast<ConnectionWindow *>(QApplication::activeModalWidget());
        QVERIFY(window);
        // Centred over the main window.
        QVERIFY2((window->geometry().center() - main.geometry().center()).manhattanLength() <= 4,
                 qPrintable(QString("%1,%2 vs %3,%4").arg(window->geometry().center().x())
                                .arg(window->geometry().center().y())
                                .arg(main.geometry().center().x()).arg(main.geometry().center().y())));
        // Copied out because the window is closed by the time the comparison runs. If the timer's
        // code never got this far, the text stays empty and the comparison after trigger() fails.
        seen = window->windowTitle() + '|' + window->txtServer->text() + '|' + window->txtPort->text()
            + '|' + window->cboSecurity->currentText();
        QCOMPARE(window->minimumSize(), window->maximumSize()); // fixed size
        QVERIFY(window->isModal());
        window->cmdCancel->click();
    });
    main.Connection->trigger();
    // The server comes from setting.txt. There is no connection.ini yet, so port 25 and None are
    // the values the window starts with when nothing has been saved.
    QCOMPARE(seen, QString("Connection|mail.example.org|25|None"));
    QVERIFY(!QFile::exists(iniPath()));
}

// The ports 25, 465 and 587 give way to the port that belongs to the chosen security, while 2525
// is none of these and must survive the same choice.
void ConnectionWindowTest::securityProposesItsPort_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<Security>("security");
    QTest::addColumn<QString>("expectedPort");

    QTest::newRow("25, TLS") << "25" << Security::Tls << "465";
    QTest::newRow("25, STARTTLS") << "25" << Security::StartTls << "587";
    QTest::newRow("465, STARTTLS") << "465" << Security::StartTls << "587";
    QTest::newRow("587, TLS") << "587" << Security::Tls << "465";
    QTest::newRow("a port of the user's own stays") << "2525" << Security::Tls << "2525";
}

void ConnectionWindowTest::securityProposesItsPort()
{
    QFETCH(QString, port);
    QFETCH(Security, security);
    QFETCH(QString, expectedPort);

    ConnectionWindow *window = newWindow();
    // The port must be in place before the security changes, since that change triggers the
    // proposal. A new window starts with None, so both TLS and STARTTLS are a real change of the
    // index.
    window->txtPort->setText(port);
    // Finds the entry by the enum value stored as its data, so the test depends neither on the
    // order of the entries nor on their wording.
    window->cboSecurity->setCurrentIndex(window->cboSecurity->findData(int(security)));
    QCOMPARE(window->txtPort->text(), expectedPort);
}

// Every row has exactly one thing wrong, so the message it expects can have only one cause.
void ConnectionWindowTest::okRefusesValuesThatCannotWork_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<Security>("security");
    QTest::addColumn<bool>("signIn");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("expectedMessage");

    const QString badPort = "The port must be a number from 1 to 65535 (25, 587 for STARTTLS, 465 for TLS).";
    // 0 and 65536 lie just outside the range on either side. 65536 also no longer fits the 16-bit
    // port that is saved.
    QTest::newRow("port 0") << "0" << Security::None << false << "" << badPort;
    QTest::newRow("port 65536") << "65536" << Security::None << false << "" << badPort;
    QTest::newRow("port not a number") << "25a" << Security::None << false << "" << badPort;
    QTest::newRow("no port") << "" << Security::None << false << "" << badPort;
    // The user name is two blanks, not empty text, so a name made only of blanks has to count as
    // missing.
    QTest::newRow("sign-in without a user name")
        << "587" << Security::StartTls << true << "  "
        << "Signing in needs a user name: type it, or turn off Sign in.";
    QTest::newRow("sign-in without TLS")
        << "25" << Security::None << true << "ann"
        << "A password never goes over a plain connection: choose STARTTLS or TLS to sign in, or "
           "turn off Sign in.";
}

// Types a new server and a password next to the wrong value. If OK saved anything before it had
// checked everything, setting.txt, the INI file or the password memory would give it away.
void ConnectionWindowTest::okRefusesValuesThatCannotWork()
{
    QFETCH(QString, port);
    QFETCH(Security, security);
    QFETCH(bool, signIn);
    QFETCH(QString, userName);
    QFETCH(QString, expectedMessage);

    ConnectionWindow *window = newWindow();
    window->txtServer->setText("smtp.other.example");
    window->cboSecurity->setCurrentIndex(window->cboSecurity->findData(int(security)));
    // Typed after the security is chosen, so that no proposed port can replace the row's value.
    window->txtPort->setText(port);
    window->chkSignIn->setChecked(signIn);
    window->txtUserName->setText(userName);
    window->txtPassword->setText(kPassword);
    window->cmdOK->click();
    QCOMPARE(boxes->shown, QStringList{expectedMessage});
    // A dialog's result starts out as Rejected, so this holds as long as OK did not accept.
    QCOMPARE(window->result(), int(QDialog::Rejected)); // still open
    QVERIFY(!QFile::exists(iniPath()));
    QCOMPARE(TestSupport::readFile(dir->filePath("setting.txt")), kSettings);
    QVERIFY(memory.isEmpty());
}

// Enters the same values twice, first with Cancel and then with OK, so the first half shows that
// nothing leaks and the second that everything arrives. A third window then checks that a later
// save keeps what it does not own.
void ConnectionWindowTest::okSavesAndCancelLeavesAlone()
{
    {
        ConnectionWindow *window = newWindow();
        window->txtServer->setText("smtp.other.example");
        window->cboSecurity->setCurrentIndex(window->cboSecurity->findData(int(Security::Tls)));
        window->chkSignIn->setChecked(true);
        window->txtUserName->setText("ann@example.org");
        window->txtPassword->setText(kPassword);
        window->cmdCancel->click();
        QCOMPARE(window->result(), int(QDialog::Rejected));
        QVERIFY(!QFile::exists(iniPath()));
        QCOMPARE(TestSupport::readFile(dir->filePath("setting.txt")), kSettings);
        QVERIFY(memory.isEmpty());

        window = newWindow(); // as saved: nothing of the cancelled values
        QCOMPARE(window->cboSecurity->currentText(), QString("None"));
        QCOMPARE(window->txtServer->text(), QString("mail.example.org"));
        window->txtServer->setText("smtp.other.example");
        // No port is typed here: choosing TLS turns the initial 25 into 465, which is the value
        // expected in the INI file below.
        window->cboSecurity->setCurrentIndex(window->cboSecurity->findData(int(Security::Tls)));
        window->chkSignIn->setChecked(true);
        window->txtUserName->setText("ann@example.org");
        window->txtPassword->setText(kPassword);
        window->cmdOK->click();
        QCOMPARE(boxes->shown, QStringList());
        QCOMPARE(window->result(), int(QDialog::Accepted));
    }
    // Line 1 rewritten, lines 2 and 3 kept; the rest in the INI, the
    // password in memory only.
    QCOMPARE(SettingsFile(dir->path()).ReadSettingsFile(),
             TestSupport::settingsFrom({"smtp.other.example", "Ann", "ann@example.org"}));
    const ConnectionSettings saved = ConnectionSettingsFile(iniPath()).read();
    QCOMPARE(saved.port, quint16(465));
    QCOMPARE(saved.security, Security::Tls);
    QVERIFY(saved.signIn);
    QCOMPARE(saved.userName, QString("ann@example.org"));
    QVERIFY(!TestSupport::readFile(iniPath()).contains(kPassword.toUtf8()));
    QCOMPARE(memory.kept("ann@example.org@smtp.other.example"), std::optional<QString>(kPassword));

    // Other sections of the INI survive a save.
    QVERIFY(TestSupport::writeFile(iniPath(), TestSupport::readFile(iniPath()) + "\n[Pace]\ndelayMs=250\n"));
    ConnectionWindow *window = newWindow();
    QCOMPARE(window->txtPassword->text(), kPassword); // this run's, from memory
    // The security is left as loaded, so no proposal interferes and 10465 is saved as typed.
    window->txtPort->setText("10465");
    window->cmdOK->click();
    QCOMPARE(ConnectionSettingsFile(iniPath()).read().port, quint16(10465));
    QVERIFY(TestSupport::readFile(iniPath()).contains("[Pace]\ndelayMs=250"));
}

// Plays a whole STARTTLS session with sign-in against a scripted server and then checks the report
// line by line.
void ConnectionWindowTest::testRunsUpToTheSignInAndSendsNoMail()
{
    // The script expects QUIT straight after the accepted sign-in, so a MAIL command would not
    // match it. AUTH PLAIN carries the base64 of NUL, user name, NUL and password. The length 17
    // is given explicitly (1 + 15 + 1) because the text starts with a NUL, at which a constructor
    // without a length would stop.
    FakeSmtpServer server({{Fake::send(kGreeting), Fake::expect(kEhlo),
                            Fake::send("250-fake.test\r\n250-STARTTLS\r\n250 SIZE 1000\r\n"),
                            Fake::expect("STARTTLS\r\n"), Fake::send("220 Go ahead\r\n"),
                            Fake::startTls(), Fake::expect(kEhlo),
                            Fake::send("250-fake.test\r\n250-AUTH PLAIN\r\n250 PIPELINING\r\n"),
                            Fake::expect("AUTH PLAIN "
                                         + QByteArray("\0ann@example.org\0", 17).append(kPassword.toUtf8()).toBase64()
                                         + "\r\n"),
                            Fake::send("235 2.7.0 Accepted\r\n"), Fake::expect("QUIT\r\n"),
                            Fake::awaitClose()}});
    server.setTlsIdentity(certificates.certificate("good"), certificates.key("good"));
    ConnectionWindow *window = newWindow();
    window->txtServer->setText("127.0.0.1");
    window->cboSecurity->setCurrentIndex(window->cboSecurity->findData(int(Security::StartTls)));
    // Overwrites the 587 that choosing STARTTLS has just proposed.
    window->txtPort->setText(QString::number(server.port()));
    window->chkSignIn->setChecked(true);
    window->txtUserName->setText("ann@example.org");
    window->txtPassword->setText(kPassword);

    window->cmdTest->click();
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QTRY_VERIFY(window->cmdTest->isEnabled()); // the test has ended
    // The lines are read with value(), which gives an empty string for a missing line, so a short
    // report fails a comparison instead of reading past the end of the list.
    const QStringList report = window->txtTestResult->toPlainText().split('\n');
    QCOMPARE(report.value(0), QString("The test went through; no mail was sent."));
    QCOMPARE(report.value(1), QString("Greeting: 220 fake.test ESMTP ready"));
    // This is the list from the second EHLO, sent over TLS. STARTTLS and SIZE were offered only
    // before encryption and must not appear.
    QCOMPARE(report.value(2), QString("Extensions offered: AUTH PLAIN, PIPELINING"));
    QVERIFY2(report.value(3).startsWith("TLS: TLS 1.3, ") || report.value(3).startsWith("TLS: TLS 1.2, "),
             qPrintable(report.value(3)));
    QVERIFY2(report.value(4).startsWith("Certificate: 127.0.0.1, issued by Quillora Test Authority, "
                                        "valid until "),
             qPrintable(report.value(4)));
    QVERIFY(report.value(5).startsWith("SHA-256 fingerprint: "));
    // 32 bytes as two hex digits each with colons between them: 32 * 3 - 1 = 95 characters after
    // the label.
    QCOMPARE(report.value(5).size(), int(QString("SHA-256 fingerprint: ").size() + 32 * 3 - 1));
    QCOMPARE(report.value(6), QString("Sign-in: signed in as ann@example.org"));
    // Exactly seven lines also means that there is no hint: the user name is the sender's address
    // and the connection is encrypted.
    QCOMPARE(report.size(), 7);
    QVERIFY(!window->txtTestResult->toPlainText().contains(kPassword));
    QVERIFY(!QFile::exists(iniPath())); // a test saves nothing
}

// Empty extensions mark the row that has no server to talk to. A user name that is not empty makes
// the row sign in.
void ConnectionWindowTest::testHints_data()
{
    QTest::addColumn<Security>("security");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QByteArray>("extensions");
    QTest::addColumn<QString>("expectedHint");

    // Nothing listens on 465 here: the test fails, and says what to choose.
    QTest::newRow("port 465 with None")
        << Security::None << "" << QByteArray()
        << "Hint: port 465 expects TLS from the first byte: choose \"TLS\".";
    QTest::newRow("STARTTLS offered while None is chosen")
        << Security::None << "" << QByteArray("250-fake.test\r\n250 STARTTLS\r\n")
        << "Hint: the server offers STARTTLS: choose \"STARTTLS\" so that the connection is encrypted.";
    QTest::newRow("user name: an address other than the sender's")
        << Security::Tls << "bulk@other.example" << QByteArray("250-fake.test\r\n250 AUTH PLAIN\r\n")
        << "Hint: the user name is an address other than the sender's address (ann@example.org): "
           "many providers refuse or rewrite such mail.";
}

void ConnectionWindowTest::testHints()
{
    QFETCH(Security, security);
    QFETCH(QString, userName);
    QFETCH(QByteArray, extensions);
    QFETCH(QString, expectedHint);

    // The part common to the rows with a server. The lines below add to it in the order the server
    // goes through them: a TLS handshake in front, a sign-in behind the EHLO reply, and QUIT last.
    Fake::Script script{Fake::send(kGreeting), Fake::expect(kEhlo), Fake::send(extensions)};
    // With TLS from the first byte the handshake comes before the greeting, unlike STARTTLS, where
    // it follows a command.
    if (security == Security::Tls)
        script.prepend(Fake::startTls());
    if (!userName.isEmpty())
        script += Fake::Script{Fake::expect("AUTH PLAIN " + ('\0' + userName.toUtf8() + '\0' + kPassword.toUtf8()).toBase64()
                                            + "\r\n"),
                               Fake::send("235 2.7.0 Accepted\r\n")};
    script += Fake::Script{Fake::expect("QUIT\r\n"), Fake::awaitClose()};
    // With an empty list there is no conversation to wait for, so the check for used-up scripts
    // does not hold up the row for port 465.
    FakeSmtpServer server(extensions.isEmpty() ? QList<Fake::Script>{} : QList<Fake::Script>{script});
    server.setTlsIdentity(certificates.certificate("good"), certificates.key("good"));
    ConnectionWindow *window = newWindow();
    window->txtServer->setText("127.0.0.1");
    window->cboSecurity->setCurrentIndex(window->cboSecurity->findData(int(security)));
    window->txtPort->setText(extensions.isEmpty() ? "465" : QString::number(server.port()));
    window->chkSignIn->setChecked(!userName.isEmpty());
    window->txtUserName->setText(userName);
    window->txtPassword->setText(kPassword);

    window->cmdTest->click();
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QTRY_VERIFY(window->cmdTest->isEnabled()); // the test has ended
    const QStringList report = window->txtTestResult->toPlainText().split('\n');
    // The row without extensions must fail to connect and the others must succeed, so a hint is
    // expected after both outcomes.
    QCOMPARE(report.first().startsWith("The test went through"), !extensions.isEmpty());
    QCOMPARE(report.last(), expectedHint);
    // Together with the check of the last line, this shows that the expected hint is the only one.
    QCOMPARE(report.filter("Hint:").size(), 1);
}

// Only a self-made certificate that names the right server leads to the question. An expired one
// still does, but the question then states the date. A wrong name rules the offer out, and so does
// an authority as issuer.
void ConnectionWindowTest::testOffersTrustOnlyForASelfMadeCertificate_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("expectedQuestion"); // up to the fingerprint; empty: none

    QTest::newRow("self-made")
        << "selfmade"
        << "The server's certificate is not vouched for by any authority this computer trusts. "
           "Trust exactly this certificate for this server? Compare its fingerprint with the one "
           "the server's administrator gives you:\r\n";
    QTest::newRow("self-made, expired")
        << "selfmadeexpired"
        << "The server's certificate is not vouched for by any authority this computer trusts, and "
           "it expired on 2020-02-01T00:00:00Z. Trust exactly this certificate for this server, "
           "expired as it is? Compare its fingerprint with the one the server's administrator "
           "gives you:\r\n";
    QTest::newRow("self-made, for another name") << "selfmadeothername" << "";
    QTest::newRow("from an authority, for another name") << "othername" << "";
    QTest::newRow("from an authority, expired") << "expired" << "";
}

// Tests twice with the same window: the first test fails on the certificate and may lead to trust,
// the second must then succeed. OK finally saves what was trusted.
void ConnectionWindowTest::testOffersTrustOnlyForASelfMadeCertificate()
{
    QFETCH(QString, certificate);
    QFETCH(QString, expectedQuestion);

    RealSmtpServer server;
    QString why;
    QVERIFY2(server.start(&why, {"--tls", certificates.certificatePath(certificate),
                                 certificates.keyPath(certificate)}),
             qPrintable(why));
    ConnectionWindow *window = newWindow();
    window->txtServer->setText("127.0.0.1");
    window->cboSecurity->setCurrentIndex(window->cboSecurity->findData(int(Security::Tls)));
    window->txtPort->setText(QString::number(server.port()));
    window->cmdTest->click();
    // This wait relies on click() disabling the button before it returns. Otherwise it would be
    // over before the test had begun.
    QTRY_VERIFY(window->cmdTest->isEnabled()); // the test has ended
    QVERIFY2(window->txtTestResult->toPlainText().startsWith("The test failed: The server's certificate "),
             qPrintable(window->txtTestResult->toPlainText()));
    // For the rows without an offer, nothing may have been asked and no certificate may be pinned.
    if (expectedQuestion.isEmpty()) {
        QCOMPARE(boxes->asked, QStringList());
        QVERIFY(window->pinnedCertificate().isEmpty());
        return;
    }
    // The issuer has the same name as the certificate itself, which is what a self-made
    // certificate looks like in the report.
    QVERIFY(window->txtTestResult->toPlainText().contains("Certificate: 127.0.0.1, issued by 127.0.0.1"));
    const QByteArray fingerprint = SmtpConversation::sha256Fingerprint(certificates.certificate(certificate));
    // Builds the form shown to the user: upper case, with a colon after each pair of digits except
    // the last, so ab12cd becomes AB:12:CD. The pin itself keeps the plain form.
    const QString shown = QString::fromLatin1(fingerprint.toUpper()).replace(QRegularExpression("(..)(?!$)"), "\\1:");
    QCOMPARE(boxes->asked, QStringList{expectedQuestion + shown});
    QCOMPARE(window->pinnedCertificate(), fingerprint);

    // Trusted, the next test gets through, and OK keeps the certificate for
    // this server and port, expired only as the user accepted it.
    window->cmdTest->click();
    QTRY_VERIFY(window->cmdTest->isEnabled());
    QVERIFY2(window->txtTestResult->toPlainText().startsWith("The test went through"),
             qPrintable(window->txtTestResult->toPlainText()));
    window->cmdOK->click();
    const ConnectionSettings saved = ConnectionSettingsFile(iniPath()).read();
    QCOMPARE(saved.pinnedCertificate, fingerprint);
    QCOMPARE(saved.pinnedServer, QString("127.0.0.1"));
    QCOMPARE(saved.pinnedPort, server.port());
    // True only for the expired row. Trusting a certificate that is still valid must not also
    // accept it once it has expired.
    QCOMPARE(saved.pinnedExpiredAccepted, certificate == "selfmadeexpired");
}

// A pin holds for one server and port together. Saving without a change keeps it, and changing
// either one drops it. No connection is made here.
void ConnectionWindowTest::trustedCertificateStaysWithItsServerAndPort()
{
    ConnectionSettings pinned;
    pinned.port = 465;
    pinned.security = Security::Tls;
    // Stands in the form of a SHA-256 fingerprint, 64 hex digits for 32 bytes. It needs no
    // matching certificate, since nothing is compared with a server.
    pinned.pinnedCertificate = QByteArray(64, 'e');
    pinned.pinnedServer = "mail.example.org"; // setting.txt's
    pinned.pinnedPort = 465;
    QCOMPARE(ConnectionSettingsFile(iniPath()).write(pinned), QString());
    // A file from before pins named their server: the pin was made for the
    // one setting.txt names, and the next save says so.
    QSettings(iniPath(), QSettings::IniFormat).remove("Connection/trustedCertificateServer");
    ConnectionWindow *window = newWindow();
    window->cmdOK->click();
    // Compares the whole set of values, so the server name removed above must have been written
    // back as well.
    QVERIFY(ConnectionSettingsFile(iniPath()).read() == pinned);

    window = newWindow();
    window->txtPort->setText("10465");
    window->cmdOK->click();
    QVERIFY(ConnectionSettingsFile(iniPath()).read().pinnedCertificate.isEmpty());

    // Restores the pin and port 465, because the save above dropped the one and changed the other.
    // From here on only the server differs.
    QCOMPARE(ConnectionSettingsFile(iniPath()).write(pinned), QString());
    window = newWindow();
    window->txtServer->setText("smtp.other.example");
    window->cmdOK->click();
    QVERIFY(ConnectionSettingsFile(iniPath()).read().pinnedCertificate.isEmpty());
}

// Supplies main() with a QApplication, which the widgets need. The class with Q_OBJECT is defined
// in a .cpp file, so its moc output has to be included here, after the class.
QTEST_MAIN(ConnectionWindowTest)
#include "tst_connectionwindow.moc"
