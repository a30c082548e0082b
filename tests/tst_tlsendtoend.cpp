/*
 * Sends a broadcast from the main window to a real SMTP server and checks both ends of the
 * conversation. The data rows pair a served certificate with a trusted one and the log line to
 * expect; one test method turns a row into files in a temporary folder, clicks the send button and
 * compares the logs and the messages received. The certificates are made once and shared, while
 * server, folder and window are new for each row. The server starts first, because its port goes
 * into the settings.
 */
#include "realsmtpserver.h"
#include "windows/mainwindow.h"
#include "storesupport.h"
#include "testcertificates.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QDir>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {
const QString kPassword = QStringLiteral("correct horse 42");

// The certificate trusted in connection.ini, and what it was trusted for.
struct Pin
{
    QString certificate; // empty: none
    // Empty: a file from before pins named their server and port.
    QString server = QStringLiteral("127.0.0.1");
    int portOffset = 0; // from the server's port
    bool expiredAccepted = false;
};

Pin pinned(const QString &certificate) { return {certificate}; }
} // namespace

// QTest keeps column values in QVariant, which needs both types known to the meta-type system for
// addColumn and QFETCH.
Q_DECLARE_METATYPE(ConnectionSettings::Security)
Q_DECLARE_METATYPE(Pin)

// Broadcasts through aiosmtpd with STARTTLS or TLS from the start and a
// required sign-in, and with each kind of certificate, trusted or not: the
// message arrives as typed, or nothing is sent and the log says why.
class TlsEndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void broadcast_data();
    void broadcast();

private:
    TestCertificates certificates;
};

void TlsEndToEndTest::initTestCase()
{
    QString why;
    QVERIFY2(certificates.make(&why), qPrintable(why));
}

void TlsEndToEndTest::broadcast_data()
{
    using Security = ConnectionSettings::Security;
    QTest::addColumn<Security>("security");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<Pin>("pin");
    QTest::addColumn<QString>("expectedLine"); // empty: every message arrives

    const QString unknownIssuer
        = "The server's certificate comes from an unknown issuer (127.0.0.1): no authority this "
          "computer trusts vouches for it; if the server uses a certificate of its own making, "
          "trust it with Test under Tools > Connection; nothing was sent";
    const QString otherName = "The server's certificate is for another name (mail.other.example), "
                              "not 127.0.0.1; nothing was sent";
    const QString expired = "The server's certificate expired on 2020-02-01T00:00:00Z; nothing was sent";
    QTest::newRow("STARTTLS, good chain") << Security::StartTls << "good" << Pin() << "";
    QTest::newRow("TLS, good chain") << Security::Tls << "good" << Pin() << "";
    QTest::newRow("self-made certificate, pinned")
        << Security::StartTls << "selfmade" << pinned("selfmade") << "";
    QTest::newRow("self-made certificate, not pinned")
        << Security::Tls << "selfmade" << Pin() << unknownIssuer;
    QTest::newRow("another name") << Security::StartTls << "othername" << Pin() << otherName;
    QTest::newRow("expired") << Security::Tls << "expired" << Pin() << expired;
    // The pin holds the fingerprint of selfmade while the server presents othername, so it pardons
    // nothing and the ordinary check reports the name.
    QTest::newRow("pinned, but another certificate comes")
        << Security::Tls << "othername" << pinned("selfmade") << otherName;
    // The pin sets aside the missing authority, never the name.
    QTest::newRow("pinned, for another name")
        << Security::Tls << "selfmadeothername" << pinned("selfmadeothername") << otherName;
    QTest::newRow("pinned, expired, not accepted as expired")
        << Security::StartTls << "selfmadeexpired" << pinned("selfmadeexpired") << expired;
    Pin expiredAccepted = pinned("selfmadeexpired");
    expiredAccepted.expiredAccepted = true;
    QTest::newRow("pinned, expired, accepted as expired")
        << Security::Tls << "selfmadeexpired" << expiredAccepted << "";
    Pin elsewhere = pinned("selfmade");
    elsewhere.server = "mail.example.org";
    // The certificate matches but the pin is filed under another host, so the outcome is the one
    // without a pin.
    QTest::newRow("pinned for another server")
        << Security::Tls << "selfmade" << elsewhere << unknownIssuer;
    Pin otherPort = pinned("selfmade");
    otherPort.portOffset = 1;
    QTest::newRow("pinned for another port")
        << Security::Tls << "selfmade" << otherPort << unknownIssuer;
    Pin unnamed = pinned("selfmade");
    unnamed.server.clear();
    QTest::newRow("pinned before pins named their server: the one in setting.txt")
        << Security::Tls << "selfmade" << unnamed << "";
}

void TlsEndToEndTest::broadcast()
{
    QFETCH(ConnectionSettings::Security, security);
    QFETCH(QString, certificate);
    QFETCH(Pin, pin);
    QFETCH(QString, expectedLine);

    const QString mode = security == ConnectionSettings::Security::Tls ? "--tls" : "--starttls";
    RealSmtpServer server;
    QString why;
    QVERIFY2(server.start(&why, {mode, certificates.certificatePath(certificate),
                                 certificates.keyPath(certificate), "--auth", "ann"},
                          kPassword),
             qPrintable(why));

    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    const QStringList addresses = {"one@club.example", "two@club.example", "three@club.example"};
    QVERIFY(TestSupport::seedStore(addresses));
    QVERIFY(TestSupport::writeFile(dir.filePath("setting.txt"),
                                   "127.0.0.1\r\nThe Club\r\nclub@example.org\r\n"));
    ConnectionSettings connection;
    connection.port = server.port();
    connection.security = security;
    connection.signIn = true;
    connection.userName = QStringLiteral("ann");
    if (!pin.certificate.isEmpty()) {
        connection.pinnedCertificate = SmtpConversation::sha256Fingerprint(certificates.certificate(pin.certificate));
        connection.pinnedServer = pin.server;
        connection.pinnedPort = quint16(server.port() + pin.portOffset);
        connection.pinnedExpiredAccepted = pin.expiredAccepted;
    }
    const ConnectionSettingsFile file = ConnectionSettingsFile::besideSettings(dir.filePath("setting.txt"));
    QCOMPARE(file.write(connection), QString());
    // The file is written whole first and then cut back to the older form. The inner scope
    // matters: QSettings writes its changes out at the latest when destroyed, so the file is ready
    // before the window exists.
    if (!pin.certificate.isEmpty() && pin.server.isEmpty()) {
        QSettings ini(file.path(), QSettings::IniFormat);
        ini.remove("Connection/trustedCertificateServer");
        ini.remove("Connection/trustedCertificatePort");
    }

    ScriptedMessageBoxes boxes;
    ScriptedPasswordPrompt prompt(kPassword);
    Main window;
    window.setEndsProgramOnClose(false);
    window.setSettingsFile(SettingsFile(dir.path()));
    window.setLogFile(LogFile(dir.path()));
    // Lets the good chain verify on a computer that does not know the test authority; the
    // self-made certificates are not covered and need a pin.
    window.broadcast()->setExtraCaCertificates(certificates.authority());
    window.setSmtpTimeouts(TestSupport::shortTimeouts(10000));
    // The literal is split after \x9f because the following e is a hexadecimal digit and would be
    // read as part of the escape. The non-ASCII letters and the dash show that the subject
    // survives header encoding.
    const QString subject = QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x93 agenda");
    const QString body = QStringLiteral("Dear members,\n\nwe meet on Friday.\n");
    window.txtSubject->setText(subject);
    window.txtBody->setPlainText(body);

    // The log is read straight after this, so the test counts on click() returning when the run is
    // over.
    window.Command1->click();
    QDir::setCurrent(previous);
    const QStringList log = TestSupport::logLines(window.Log->toPlainText());
    QCOMPARE(prompt.asked.size(), 1); // once per run, not per address
    QVERIFY(!window.Log->toPlainText().contains(kPassword));
    QVERIFY(!TestSupport::readFile(dir.filePath("quillora.log")).contains(kPassword.toUtf8()));

    if (!expectedLine.isEmpty()) {
        QVERIFY2(log.contains(expectedLine), qPrintable(log.join('\n')));
        // A refused certificate must end the conversation before the sign-in.
        QVERIFY(!log.join('\n').contains("Signed in"));
        // A message sent in spite of the refusal may reach the server's list late; counting at
        // once could miss it.
        QTest::qWait(200);
        QCOMPARE(server.messages().size(), 0);
        return;
    }
    QVERIFY2(log.last() == "3 Messages Sent", qPrintable(log.join(QLatin1Char('\n'))));
    // Three sign-ins and three TLS starts mean a connection of its own for each address, although
    // the password was asked for once.
    QCOMPARE(log.filter("Signed in as ann").size(), 3);
    QCOMPARE(log.filter(QRegularExpression("^TLS started \\(TLS 1\\.[23], ")).size(), 3);
    // The server may record the last message slightly after the window logs it, hence the polling.
    QTRY_COMPARE(server.messages().size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject got = server.messages()[i].toObject();
        QCOMPARE(got["rcpt_tos"][0].toString(), addresses[i]);
        QCOMPARE(got["tls"].toBool(), true);
        QCOMPARE(got["signed_in_as"].toString(), QString("ann"));
        QCOMPARE(got["subject"].toString(), subject);
        QCOMPARE(got["body"].toString().replace("\r\n", "\n"), body);
    }
}

QTEST_MAIN(TlsEndToEndTest)
#include "tst_tlsendtoend.moc"
