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
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(ConnectionSettings::Security)

namespace {
const QString kPassword = QStringLiteral("correct horse 42");
}

// Broadcasts through aiosmtpd with STARTTLS or TLS from the start and a
// required sign-in, and with each kind of certificate: the message arrives
// as typed, or nothing is sent and the log says why.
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
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<QString>("expectedLine"); // empty: every message arrives

    QTest::newRow("STARTTLS, good chain") << Security::StartTls << "good" << false << "";
    QTest::newRow("TLS, good chain") << Security::Tls << "good" << false << "";
    QTest::newRow("self-made certificate, pinned") << Security::StartTls << "selfmade" << true << "";
    QTest::newRow("self-made certificate, not pinned")
        << Security::Tls << "selfmade" << false
        << "The server's certificate comes from an unknown issuer (127.0.0.1): no authority this "
           "computer trusts vouches for it; if the server uses a certificate of its own making, "
           "trust it with Test under Tools > Connection; nothing was sent";
    QTest::newRow("another name")
        << Security::StartTls << "othername" << false
        << "The server's certificate is for another name (mail.other.example), not 127.0.0.1; "
           "nothing was sent";
    QTest::newRow("expired")
        << Security::Tls << "expired" << false
        << "The server's certificate expired on 2020-02-01T00:00:00Z; nothing was sent";
    QTest::newRow("pinned, but another certificate comes")
        << Security::Tls << "othername" << true
        << "The server's certificate is for another name (mail.other.example), not 127.0.0.1; "
           "nothing was sent";
}

void TlsEndToEndTest::broadcast()
{
    QFETCH(ConnectionSettings::Security, security);
    QFETCH(QString, certificate);
    QFETCH(bool, pinned);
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
    if (pinned)
        connection.pinnedCertificate = SmtpConversation::sha256Fingerprint(certificates.certificate("selfmade"));
    QCOMPARE(ConnectionSettingsFile::besideSettings(dir.filePath("setting.txt")).write(connection),
             QString());

    ScriptedMessageBoxes boxes;
    ScriptedPasswordPrompt prompt(kPassword);
    Main window;
    window.setEndsProgramOnClose(false);
    window.setSettingsFile(SettingsFile(dir.path()));
    window.setLogFile(LogFile(dir.path()));
    window.broadcast()->setExtraCaCertificates(certificates.authority());
    window.setSmtpTimeouts(TestSupport::shortTimeouts(10000));
    const QString subject = QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x93 agenda");
    const QString body = QStringLiteral("Dear members,\n\nwe meet on Friday.\n");
    window.txtSubject->setText(subject);
    window.txtBody->setPlainText(body);

    window.Command1->click();
    QDir::setCurrent(previous);
    const QStringList log = TestSupport::logLines(window.Log->toPlainText());
    QCOMPARE(prompt.asked.size(), 1); // once per run, not per address
    QVERIFY(!window.Log->toPlainText().contains(kPassword));
    QVERIFY(!TestSupport::readFile(dir.filePath("quillora.log")).contains(kPassword.toUtf8()));

    if (!expectedLine.isEmpty()) {
        QVERIFY2(log.contains(expectedLine), qPrintable(log.join('\n')));
        QVERIFY(!log.join('\n').contains("Signed in"));
        QTest::qWait(200);
        QCOMPARE(server.messages().size(), 0);
        return;
    }
    QVERIFY2(log.last() == "3 Messages Sent", qPrintable(log.join(QLatin1Char('\n'))));
    QCOMPARE(log.filter("Signed in as ann").size(), 3);
    QCOMPARE(log.filter(QRegularExpression("^TLS started \\(TLS 1\\.[23], ")).size(), 3);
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
