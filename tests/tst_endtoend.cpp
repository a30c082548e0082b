/*
 * Sends mail through the program's main window to an SMTP server started once for the run, then
 * compares the server's record of each message with what was put into the window. A test writes
 * setting.txt into a shared temporary directory, gives the window that directory and the server's
 * port, and sends. The server's message list is shared between tests, so a test notes its size
 * before sending and looks at what was added after that.
 */
#include "windows/mainwindow.h"
#include "realsmtpserver.h"
#include "storesupport.h"
#include "store/subscriberstore.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QDir>
#include <QPushButton>

#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>

// Deliveries through a real SMTP server, checked with what a real mail
// parser makes of them.
class EndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void delivery_data();
    void delivery();
    void broadcastReachesEveryAddressOnce();

private:
    RealSmtpServer server;
    QTemporaryDir dir;
};

void EndToEndTest::initTestCase()
{
    QString why;
    // Qt Test runs no test function once initTestCase() has failed, so the reason is printed here
    // instead of showing up as failed deliveries.
    QVERIFY2(server.start(&why), qPrintable(why));
}

void EndToEndTest::delivery_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expectedRecipient");

    // The body holds a line with a single dot, which ends the data in SMTP. It has to be escaped
    // on the way out and arrive as typed.
    QTest::newRow("ASCII") << "Ann Example" << "bob@example.net" << "Club news"
                           << "Hello,\nthe meeting is on Friday.\n.\n-- Ann" << "bob@example.net";
    // A comma separates addresses in a mail header, so this name must be quoted to stay one
    // sender. Subject and body are empty on purpose.
    QTest::newRow("name with specials") << "Smith, Ann" << "c@example.net" << "" << "" << "c@example.net";
    // The domain is expected in its ASCII form, the long subject exceeds one encoded word, and
    // 1500 characters in a row exceed SMTP's line limit. Literals are split where a following
    // letter would be read as part of the hex escape.
    QTest::newRow("non-ASCII")
        << QString::fromUtf8("J\xc3\xb6rg M\xc3\xbcller")
        << QString::fromUtf8("d@b\xc3\xbc" "cher.example")
        << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \xe2\x82\xac ") + QString(80, QChar(0x00E9))
        << QString::fromUtf8("Sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e\n.\n") + QString(1500, 'x')
        << "d@xn--bcher-kva.example";
}

void EndToEndTest::delivery()
{
    QFETCH(QString, name);
    QFETCH(QString, recipient);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QString, expectedRecipient);

    QVERIFY(TestSupport::writeFile(dir.filePath("setting.txt"),
                                   "127.0.0.1\r\n" + name.toUtf8() + "\r\nann@example.org\r\n"));
    Main window;
    window.setEndsProgramOnClose(false);
    window.setSettingsFile(SettingsFile(dir.path()));
    window.setSmtpPort(server.port());
    window.txtSubject->setText(subject);
    window.txtBody->setPlainText(body);

    const int before = server.messages().size();
    QCOMPARE(window.SendMail(recipient), DeliveryOutcome::Delivered);
    // Polls, because the server may list the message slightly after SendMail() has returned.
    QTRY_COMPARE(server.messages().size(), before + 1);

    const QJsonObject got = server.messages().last().toObject();
    QCOMPARE(got["mail_from"].toString(), QString("ann@example.org"));
    QCOMPARE(got["rcpt_tos"].toArray().size(), 1);
    QCOMPARE(got["rcpt_tos"][0].toString(), expectedRecipient);
    QCOMPARE(got["helo"].toString(), QString("quillora.localdomain"));
    QCOMPARE(got["defects"].toArray().size(), 0);
    QVERIFY(got["from"].toString().endsWith("<ann@example.org>"));
    // Looks for the name inside the header, since one with a comma may come back in quotes.
    QVERIFY2(got["from"].toString().contains(name), qPrintable(got["from"].toString()));
    QCOMPARE(got["to"].toString(), expectedRecipient);
    QCOMPARE(got["subject"].toString(), subject);
    QVERIFY(got["message_id"].toString().endsWith("@example.org>"));
    QVERIFY(!got["date"].toString().isEmpty());
    // The parser gives the body with a final line break.
    QString expectedBody = body;
    // An empty body is therefore expected as a single line break.
    if (!expectedBody.endsWith('\n'))
        expectedBody += '\n';
    QCOMPARE(got["body"].toString().replace("\r\n", "\n"), expectedBody);
}

void EndToEndTest::broadcastReachesEveryAddressOnce()
{
    const QString previous = QDir::currentPath();
    QTemporaryDir storeDir;
    // Filling the store and sending both happen in this directory; the old one is put back right
    // after the click.
    QDir::setCurrent(storeDir.path());
    QStringList addresses;
    for (int i = 0; i < 200; ++i)
        addresses.append(QStringLiteral("member%1@club.example").arg(i, 3, 10, QLatin1Char('0')));
    QVERIFY(TestSupport::addThroughStore(addresses));
    QVERIFY(TestSupport::writeFile(dir.filePath("setting.txt"),
                                   "127.0.0.1\r\nThe Club\r\nclub@example.org\r\n"));
    ScriptedMessageBoxes boxes;
    Main window;
    window.setEndsProgramOnClose(false);
    window.setSettingsFile(SettingsFile(dir.path()));
    window.setSmtpPort(server.port());
    const QString subject = QString::fromUtf8("Spring meeting \xe2\x80\x93 agenda");
    const QString body = QStringLiteral("Dear members,\n\nwe meet on Friday.\n");
    window.txtSubject->setText(subject);
    window.txtBody->setPlainText(body);

    const int before = server.messages().size();
    // The log is compared without waiting, so the click has to return with the broadcast finished.
    window.Command1->click();
    QDir::setCurrent(previous);

    QCOMPARE(boxes.asked, QStringList{"Total User 200\r\nAre you sure to send message"});
    QCOMPARE(TestSupport::logLines(window.Log->toPlainText()).last(), QString("200 Messages Sent"));
    QTRY_COMPARE(server.messages().size(), before + 200);
    const QJsonArray messages = server.messages();
    // Matching by position, with one recipient per message, shows a skipped or repeated address as
    // a mismatch.
    for (int i = 0; i < 200; ++i) {
        const QJsonObject got = messages[before + i].toObject();
        QCOMPARE(got["rcpt_tos"].toArray().size(), 1);
        QCOMPARE(got["rcpt_tos"][0].toString(), addresses[i]);
        QCOMPARE(got["subject"].toString(), subject);
        QCOMPARE(got["body"].toString().replace("\r\n", "\n"), body);
    }
}

QTEST_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
