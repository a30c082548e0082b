// Send Test to the mailbox's own address reads its message back from a real
// Dovecot: what the mailbox's server wrote at the top of it is what the
// findings say, whatever a header below it claims.
#include "broadcast/broadcast.h"
#include "fakesmtpserver.h"
#include "realimapserver.h"
#include "testbroadcasthost.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QTimer>
#include <functional>
#include <QUuid>
#include <QtTest>

using Fake = FakeSmtpServer;

namespace {

const QString kMailbox = "tester@example.org";

const QByteArray kMessage = "FROM: Club <club@example.org>\r\nTO:  <Tester@Example.org>\r\n"
                            "SUBJECT: News\r\nDate: *\r\nMessage-ID: *\r\n\r\nHello\r\n.\r\n";

// As the mailbox's server adds them on receipt: its own on top; below it one
// that came with the message, claiming every check passed.
const QByteArray kReceived =
    "Authentication-Results: imap.test; spf=fail smtp.mailfrom=club@example.org;\r\n"
    " dkim=none; dmarc=fail header.from=example.org\r\n"
    "Authentication-Results: imap.test; spf=pass smtp.mailfrom=club@example.org;\r\n"
    " dkim=pass header.d=example.org; dmarc=pass header.from=example.org\r\n";

// Hands each line to the test as it is logged.
class WatchingHost : public TestBroadcastHost
{
public:
    void appendLog(const QString &line) override
    {
        TestBroadcastHost::appendLog(line);
        if (onLine)
            onLine(line);
    }
    std::function<void(const QString &)> onLine;
};

} // namespace

class ReadBackTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void readsTheTopmostResults_data();
    void readsTheTopmostResults();
    void cancelEndsTheWait();

private:
    std::unique_ptr<Broadcast> newBroadcast(quint16 smtpPort, const QString &authservId);

    TestCertificates certificates;
    RealImapServer imap;
    QString password;
    std::unique_ptr<TestSupport::TestFolder> dir;
    WatchingHost host;
};

void ReadBackTest::initTestCase()
{
    QString why;
    QVERIFY2(certificates.make(&why), qPrintable(why));
    password = QUuid::createUuid().toString(QUuid::WithoutBraces);
    imap.setTlsIdentity(certificates.certificatePath("good"), certificates.keyPath("good"));
    imap.addUser(kMailbox, password);
    QVERIFY2(imap.start(&why), qPrintable(why));
}

void ReadBackTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>();
    QVERIFY(dir->isValid());
    static_cast<TestBroadcastHost &>(host) = TestBroadcastHost();
    host.onLine = nullptr;
}

void ReadBackTest::cleanup()
{
    dir.reset();
}

std::unique_ptr<Broadcast> ReadBackTest::newBroadcast(quint16 smtpPort, const QString &authservId)
{
    std::unique_ptr<Broadcast> broadcast = TestSupport::newBroadcast(&host, dir->path(), smtpPort);
    broadcast->setDomainCheckNameserver(QHostAddress::LocalHost);
    broadcast->setDomainCheckTimeout(100);
    broadcast->setExtraCaCertificates(certificates.authority());
    MailboxSettings mailbox;
    mailbox.server = "127.0.0.1";
    mailbox.port = imap.imapsPort();
    mailbox.security = MailboxSettings::Security::Tls;
    mailbox.userName = kMailbox;
    mailbox.authservId = authservId;
    if (const QString why = broadcast->connectionSettingsFile().writeMailbox(mailbox);
        !why.isEmpty()) {
        qWarning("%s", qPrintable(why));
        return nullptr;
    }
    // This run's memory, as if typed once: never in a file.
    broadcast->passwords().keep(mailbox.account(), password);
    return broadcast;
}

void ReadBackTest::readsTheTopmostResults_data()
{
    QTest::addColumn<QString>("authservId"); // as set under Tools > Mailbox
    QTest::addColumn<int>("deliverAfterMs"); // -1: never
    QTest::addColumn<QStringList>("expected"); // the findings after the DNS look-ups

    const QString arrived = "The test message arrived in the mailbox.";
    const QStringList topmost = {
        "SPF: fail (the sender's domain does not allow the sending server).",
        "DKIM: none (the message was not signed).",
        "DMARC: fail (neither SPF nor DKIM passed aligned with the From domain).",
        "The message carries no DKIM signature: the one-click unsubscribe button may not be shown."};
    QTest::newRow("its server set") << "imap.test" << 0 << QStringList{arrived} + topmost;
    QTest::newRow("its server taken from the topmost")
        << "" << 0
        << QStringList{arrived, "The mailbox's server is taken to be imap.test; set it in "
                                "Tools > Mailbox... if it is another."}
               + topmost;
    // Not there at the first search: found at a later one.
    QTest::newRow("arriving a moment later") << "imap.test" << 1500
                                             << QStringList{arrived} + topmost;
    QTest::newRow("never arriving")
        << "imap.test" << -1
        << QStringList{"The test message did not arrive in the mailbox within a minute: check "
                       "that it is in no other folder (such as spam) than the one under Tools > "
                       "Mailbox..., and the log for whether the server took it; then send the "
                       "test again."};
}

void ReadBackTest::readsTheTopmostResults()
{
    QFETCH(QString, authservId);
    QFETCH(int, deliverAfterMs);
    QFETCH(QStringList, expected);

    Fake smtp({Fake::standardScript("club@example.org", "Tester@Example.org", kMessage)
               + Fake::Script{Fake::cue()}});
    bool delivered = false;
    smtp.onCue = [&] {
        if (deliverAfterMs < 0)
            return;
        QByteArray raw = smtp.messages().last();
        if (raw.endsWith("\r\n.\r\n"))
            raw.chop(3);
        QTimer::singleShot(deliverAfterMs, this,
                           [&, raw] { delivered = imap.deliver(kMailbox, kReceived + raw); });
    };
    const std::unique_ptr<Broadcast> broadcast = newBroadcast(smtp.port(), authservId);
    QVERIFY(broadcast);
    // Long enough for the late one; the one never there ends it.
    broadcast->setReadBackWaits(deliverAfterMs < 0 ? 1500 : 30000, 300);

    const std::optional<Broadcast::TestResult> result = broadcast->sendTest("Tester@Example.org");
    QVERIFY(result);
    QTRY_VERIFY2(smtp.scriptsUsedUp(), qPrintable(smtp.failure()));
    QCOMPARE(result->outcome, QString("Test message sent to Tester@Example.org"));
    QCOMPARE(delivered, deliverAfterMs >= 0);
    const QStringList readBack = result->findings.mid(result->findings.indexOf(expected.first()));
    QCOMPARE(readBack, expected);
    for (const QString &sentence : expected)
        QVERIFY(host.log.contains(sentence));
    QVERIFY(!host.log.join('\n').contains(password));
    // Read only: no message got \Seen.
    for (const QString &file : imap.messageFiles(kMailbox))
        QVERIFY2(!file.section(":2,", 1).contains('S'), qPrintable(file));
}

void ReadBackTest::cancelEndsTheWait()
{
    Fake smtp({Fake::standardScript("club@example.org", "Tester@Example.org", kMessage)});
    const std::unique_ptr<Broadcast> broadcast = newBroadcast(smtp.port(), "imap.test");
    QVERIFY(broadcast);
    // The minute as a user waits it: only the cancel can end it sooner,
    // once the wait has begun.
    bool waiting = false;
    host.onLine = [&](const QString &line) {
        if (line.startsWith("Waiting up to a minute for the test message in the mailbox")) {
            waiting = true;
            QTimer::singleShot(200, broadcast.get(), [&] { broadcast->cancel(); });
        }
    };
    const std::optional<Broadcast::TestResult> result = broadcast->sendTest("Tester@Example.org");
    QVERIFY(result);
    QVERIFY(waiting);
    QTRY_VERIFY2(smtp.scriptsUsedUp(), qPrintable(smtp.failure()));
    QCOMPARE(result->outcome, QString("Test message sent to Tester@Example.org"));
    for (const QString &finding : result->findings)
        QVERIFY2(!finding.startsWith("The test message"), qPrintable(finding));
    QVERIFY(!host.log.join('\n').contains(password));
}

QTEST_MAIN(ReadBackTest)
#include "tst_readback.moc"
