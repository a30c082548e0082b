/*
 * Sends to two addresses through the main window and compares the unsubscribe and Reply-To headers
 * the server received with those the message options call for. The options travel through the
 * connection settings file; a second group of rows puts line breaks into that file and expects
 * nothing to leave. One server runs for the whole class and keeps what it got, so the tests count
 * from the number of messages present before their click. Folder and store are new for each row.
 */
#include "broadcast/connectiondelivery.h"
#include "windows/mainwindow.h"
#include "realsmtpserver.h"
#include "storesupport.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The plus, percent and at signs have to be escaped inside a link, and the capital C has to
// survive unchanged.
const QStringList kRecipients = {"bob+tag%x@example.net", "Carol@Example.net"};

// Each value of that header as the parser read it, in order.
QStringList headerValues(const QJsonObject &message, const QString &name)
{
    QStringList values;
    // Field names are compared without regard to case. A header that occurs twice gives two
    // entries, so a comparison with a one-element list also catches a repeated header.
    for (const QJsonValue &header : message["headers"].toArray())
        if (header[0].toString().compare(name, Qt::CaseInsensitive) == 0)
            values.append(header[1].toString().trimmed()); // folding space aside
    return values;
}

// An empty expectation means the header is absent, not present with an empty value.
QStringList oneOrNone(const QString &value)
{
    return value.isEmpty() ? QStringList() : QStringList{value};
}

} // namespace

// Broadcasts with the message options through a real SMTP server: Python's
// mail parser reads each header back as it was set.
class UnsubscribeHeadersTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void broadcast_data();
    void broadcast();
    void lineBreakInTheFileSendsNothing_data();
    void lineBreakInTheFileSendsNothing();

private:
    Main *newWindow();

    RealSmtpServer server;
    QTemporaryDir *dir = nullptr;
    QString previousDir;
};

void UnsubscribeHeadersTest::initTestCase()
{
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
}

void UnsubscribeHeadersTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir->path());
    QVERIFY(TestSupport::addThroughStore(kRecipients));
    QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"),
                                   "127.0.0.1\r\nThe Club\r\nclub@example.org\r\n"));
}

void UnsubscribeHeadersTest::cleanup()
{
    // The folder is left before it is deleted, as some systems refuse to remove a process's
    // working directory.
    QDir::setCurrent(previousDir);
    delete dir;
}

// Returns a window the caller owns, pointed at this row's folder and the shared server. It relies
// on init() having made the folder and initTestCase() having started the server.
Main *UnsubscribeHeadersTest::newWindow()
{
    auto *window = new Main;
    window->setEndsProgramOnClose(false);
    window->setSettingsFile(SettingsFile(dir->path()));
    window->setLogFile(LogFile(dir->path()));
    window->setSmtpPort(server.port());
    window->setSmtpTimeouts(TestSupport::shortTimeouts(5000));
    window->txtSubject->setText("News");
    window->txtBody->setPlainText("Hello");
    return window;
}

void UnsubscribeHeadersTest::broadcast_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("replyTo");
    // List-Unsubscribe for each recipient as the parser reads it; empty for none.
    QTest::addColumn<QStringList>("unsubscribe");
    QTest::addColumn<bool>("oneClick");

    // The %1 is meant literally: its percent sign turns into %25 in the mailto link, giving
    // news%251, and code that passed the address through QString::arg would replace it.
    const QString address = "leave+news%1@example.org";
    const QString link = "https://club.example/leave?who={email}&list=news";
    const QString mailto = "<mailto:leave+news%251@example.org?subject=unsubscribe>";
    const QStringList links = {"<https://club.example/leave?who=bob%2Btag%25x%40example.net&list=news>",
                               "<https://club.example/leave?who=Carol%40Example.net&list=news>"};
    // One expected value per recipient, in the order of kRecipients; broadcast() indexes this list
    // by recipient, so it needs two entries even when no header is due.
    QTest::newRow("none") << "" << "" << "" << QStringList{"", ""} << false;
    QTest::newRow("address") << address << "" << "" << QStringList{mailto, mailto} << false;
    QTest::newRow("link") << "" << link << "" << links << true;
    QTest::newRow("both") << address << link << ""
                          << QStringList{mailto + ", " + links[0], mailto + ", " + links[1]} << true;
    QTest::newRow("Reply-To") << "" << "" << "office+replies@example.org" << QStringList{"", ""}
                              << false;
    // Too long to stay beside the field's name: folded before it.
    const QString longAddress = "unsubscribe-requests+news@newsletter.example.org";
    const QString longMailto = "<mailto:" + longAddress + "?subject=unsubscribe>";
    QTest::newRow("both, a long address") << longAddress << link << ""
        << QStringList{longMailto + ", " + links[0], longMailto + ", " + links[1]} << true;
}

void UnsubscribeHeadersTest::broadcast()
{
    QFETCH(QString, address);
    QFETCH(QString, link);
    QFETCH(QString, replyTo);
    QFETCH(QStringList, unsubscribe);
    QFETCH(bool, oneClick);

    MessageSettings options;
    options.unsubscribeAddress = address;
    options.unsubscribeLink = link;
    options.replyTo = replyTo;
    QCOMPARE(ConnectionDelivery::whyUnusable(options), QString());
    ScriptedMessageBoxes boxes;
    const std::unique_ptr<Main> window(newWindow());
    // The options reach the file after the window was made, so a copy taken in the window's
    // constructor would miss them.
    QCOMPARE(window->connectionSettingsFile().writeMessageSettings(options), QString());

    const int before = server.messages().size();
    window->Command1->click();
    QCOMPARE(TestSupport::logLines(window->Log->toPlainText()).last(), QString("2 Messages Sent"));
    QTRY_COMPARE(server.messages().size(), before + 2);
    for (int i = 0; i < kRecipients.size(); ++i) {
        const QJsonObject got = server.messages()[before + i].toObject();
        QCOMPARE(got["rcpt_tos"][0].toString(), kRecipients[i]);
        // Defects are what the parser noted as malformed; a badly built header would show here
        // even if its value looked right.
        QCOMPARE(got["defects"].toArray().size(), 0);
        QCOMPARE(got["header_defects"].toArray().size(), 0);
        QCOMPARE(headerValues(got, "List-Unsubscribe"), oneOrNone(unsubscribe[i]));
        QCOMPARE(headerValues(got, "List-Unsubscribe-Post"),
                 oneClick ? QStringList{"List-Unsubscribe=One-Click"} : QStringList());
        QCOMPARE(headerValues(got, "Reply-To"), oneOrNone(replyTo));
        QCOMPARE(got["body"].toString().replace("\r\n", "\n"), QString("Hello\n"));
    }
}

void UnsubscribeHeadersTest::lineBreakInTheFileSendsNothing_data()
{
    QTest::addColumn<QByteArray>("section");

    // QSettings reads \r\n inside quotes as a line break.
    QTest::newRow("unsubscribe address")
        << QByteArray("unsubscribeAddress=\"leave@example.org\\r\\nBcc: all@example.net\"");
    QTest::newRow("link") << QByteArray("unsubscribeLink=\"https://club.example/\\nBcc: all@example.net\"");
    QTest::newRow("Reply-To") << QByteArray("replyTo=\"office@example.org\\rBcc: all@example.net\"");
    // Typed into the file as UTF-8: the Unicode line separator and NEL.
    QTest::newRow("Reply-To with U+2028") << QByteArray("replyTo=office@example\xe2\x80\xa8org");
    QTest::newRow("Reply-To with U+0085") << QByteArray("replyTo=office@example\xc2\x85org");
}

void UnsubscribeHeadersTest::lineBreakInTheFileSendsNothing()
{
    QFETCH(QByteArray, section);

    ScriptedMessageBoxes boxes;
    const std::unique_ptr<Main> window(newWindow());
    QVERIFY(TestSupport::writeFile(window->connectionSettingsFile().path(),
                                   "[Message]\n" + section + "\n"));
    // The reason comes from the same function that judges the options in broadcast(); the check
    // for "line break" keeps an empty or different reason from passing.
    const QString line = "Not sent: under Tools > Message Options, "
                         + ConnectionDelivery::whyUnusable(window->connectionSettingsFile().readMessageSettings());
    QVERIFY(line.contains("line break"));

    const int before = server.messages().size();
    window->Command1->click();
    QCOMPARE(boxes.asked, QStringList()); // refused before the question
    // Calling SendMail() directly goes round the button and must be refused as well, which is why
    // the same line is expected twice in the log.
    QCOMPARE(window->SendMail(kRecipients[0]), DeliveryOutcome::NotDelivered);
    QCOMPARE(TestSupport::logLines(window->Log->toPlainText()), (QStringList{line, line}));
    QTest::qWait(100);
    QCOMPARE(server.messages().size(), before);
}

QTEST_MAIN(UnsubscribeHeadersTest)
#include "tst_unsubscribeheaders.moc"
