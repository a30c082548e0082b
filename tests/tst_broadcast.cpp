/*
 * Runs whole broadcasts from the main window against a fake SMTP server on this machine and
 * compares the conversation, the log box, the log file and the questions asked with what is
 * expected. Addresses go into a store in a temporary folder, and the server plays one script per
 * connection, in order. Clicking Command1 returns only when the broadcast is over. What has to
 * happen in the middle is therefore hung on a cue inside a script or on a signal of the
 * conversation, and results are read after the click.
 */
#include "fakesmtpserver.h"
#include "windows/mainwindow.h"
#include "storesupport.h"
#include "windows/frmuser.h"
#include "store/subscriberstore.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using Fake = FakeSmtpServer;
using TestSupport::logLines;

// Lets QtTest keep lists of scripts in a data column. The macro has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(FakeSmtpServer::Script)

namespace {

// The same address init() writes as the third line of setting.txt, so scripts and settings agree
// on the sender.
const QByteArray kSender = "club@example.org";

// What the server should receive after DATA, up to the line with the single dot. The asterisks
// stand in for the Date and Message-ID values, which differ on each run. Subject and body must
// match what init() types into the window.
QByteArray messageTo(const QString &recipient)
{
    return "FROM: Club <club@example.org>\r\nTO:  <" + recipient.toLatin1()
        + ">\r\nSUBJECT: News\r\nDate: *\r\nMessage-ID: *\r\n\r\nHello\r\n.\r\n";
}

Fake::Script deliveredTo(const QString &recipient)
{
    return Fake::standardScript(kSender, recipient.toLatin1(), messageTo(recipient));
}

// The script of a conversation the user cancels while RCPT TO waits for
// its reply.
Fake::Script cancelledAtRcpt(const QString &recipient)
{
    // The script is cut once RCPT TO has arrived and sends no reply. The cue then lets the test
    // click Cancel, and the client must still take its leave with QUIT.
    return Fake::upTo(deliveredTo(recipient), Fake::Cut::RcptCommand)
        + Fake::Script{Fake::cue(), Fake::expect("QUIT\r\n")};
}

const QString kUnsendableSender = "The sender's address in the settings is missing or has no "
                                  "\"@\": enter it under Users, then send again.";

// The log file's lines after the line that opens this run's part.
QStringList logFileLines(const QString &path)
{
    // A missing opening line gives a marker instead of an empty list, so the comparison fails even
    // where no lines were expected, and the output says why.
    const QStringList lines = logLines(QString::fromUtf8(TestSupport::readFile(path)));
    if (lines.isEmpty() || !lines.first().startsWith("=== Quillora, "))
        return {"(no opening line)"};
    return lines.mid(1);
}

// The nine log lines of one delivered message. Tests cut it by position: mid(0, 6) stops before
// "Sending mail to", which is as far as a delivery gets when RCPT TO is not accepted, and mid(0,
// 4) stops after "Sending Response", while HELO is unanswered.
QStringList conversation(const QString &recipient)
{
    return {"Connecting to the server", "Please wait.....", "Connected to 127.0.0.1",
            "Sending Response", "Response Recieved", "Sender's email address is club@example.org",
            "Sending mail to " + recipient, "Sending Mail Message", "Mail Successfully Sent"};
}

// How often a window's title changed.
class TitleChanges : public QObject
{
public:
    explicit TitleChanges(QWidget *window) { window->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::WindowTitleChange)
            ++count;
        // False passes the event on, so the window still handles its own title change.
        return false;
    }
    int count = 0;
};

} // namespace

class BroadcastTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void emptyStore();
    void answerNo();
    void walk_data();
    void walk();
    void secondBroadcastCountsAfresh();
    void secondClickIsRefused();
    void usersWindowDuringADeliveryLeavesTheWalkWhole();
    void settingsSavedMidBroadcastReachTheNextDelivery();
    void bodyEditedMidBroadcastReachesTheNextDelivery_data();
    void bodyEditedMidBroadcastReachesTheNextDelivery();
    void unusableSenderStopsBeforeAnyConversation_data();
    void unusableSenderStopsBeforeAnyConversation();
    void senderLostMidBroadcastEndsIt();
    void logFileHasWhatTheBoxShows();
    void titleFollowsTheRepliesAtMost25TimesASecond();
    void unwritableLogFileIsToldOnceAndSendingGoesOn_data();
    void unwritableLogFileIsToldOnceAndSendingGoesOn();

private:
    void store(const QStringList &addresses);

    QTemporaryDir *dir = nullptr;
    // The current folder belongs to the whole process, so cleanup() has to put it back for the
    // next test.
    QString previousDir;
    Main *window = nullptr;
    ScriptedMessageBoxes *boxes = nullptr;
};

void BroadcastTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir->path()); // data.mdb is looked for here
    QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"),
                                   "127.0.0.1\r\nClub\r\n" + kSender + "\r\n"));
    boxes = new ScriptedMessageBoxes;
    window = new Main;
    window->setEndsProgramOnClose(false);
    // Settings and log are both pointed at the temporary folder, so a test reads and writes only
    // its own files.
    window->setSettingsFile(SettingsFile(dir->path()));
    window->setLogFile(LogFile(dir->path()));
    window->setSmtpTimeouts(TestSupport::shortTimeouts(5000));
    // messageTo() expects this subject and body word for word.
    window->txtSubject->setText("News");
    window->txtBody->setPlainText("Hello");
}

void BroadcastTest::cleanup()
{
    delete window;
    delete boxes;
    // Must come before the folder is deleted: Windows does not remove a folder that is a process's
    // current one.
    QDir::setCurrent(previousDir);
    delete dir;
}

void BroadcastTest::store(const QStringList &addresses)
{
    // A failing QVERIFY leaves only this helper. The calling test runs on, but is already marked
    // as failed.
    QVERIFY(TestSupport::addThroughStore(addresses));
}

void BroadcastTest::emptyStore()
{
    // There are no scripts because no connection is expected. The server listens all the same, so
    // that a connection made by mistake is counted.
    Fake server({});
    window->setSmtpPort(server.port());
    window->Command1->click();
    QCOMPARE(boxes->shown, QStringList{"There are no registered user"});
    QVERIFY(boxes->asked.isEmpty());
    QVERIFY(window->Log->toPlainText().isEmpty());
    QCOMPARE(server.connectionCount(), 0);
}

void BroadcastTest::answerNo()
{
    store({"a@example.net", "b@example.net"});
    Fake server({});
    window->setSmtpPort(server.port());
    boxes->answerYes = false;
    window->Command1->click();
    QCOMPARE(boxes->asked, QStringList{"Total User 2\r\nAre you sure to send message"});
    QVERIFY(boxes->shown.isEmpty());
    QVERIFY(window->Log->toPlainText().isEmpty());
    QCOMPARE(server.connectionCount(), 0);
}

void BroadcastTest::walk_data()
{
    QTest::addColumn<QStringList>("addresses");
    // One script for each connection expected, not for each address: an address refused before
    // connecting has none.
    QTest::addColumn<QList<Fake::Script>>("scripts");
    QTest::addColumn<QStringList>("expectedLog");

    // Three addresses but two scripts. The count in the log follows delivered messages, so it ends
    // at 2.
    QTest::newRow("the second has no at-sign")
        << QStringList{"a@example.net", "nobody", "c@example.net"}
        << QList<Fake::Script>{deliveredTo("a@example.net"), deliveredTo("c@example.net")}
        << conversation("a@example.net") + QStringList{"1 Messages Sent",
                                                       "Invalid mail address of the sender"}
               + conversation("c@example.net") + QStringList{"2 Messages Sent"};

    // Cancel ends only the delivery under way. The third address is still sent to, and the
    // cancelled one is left out of the count.
    QTest::newRow("cancel during the second")
        << QStringList{"a@example.net", "b@example.net", "c@example.net"}
        << QList<Fake::Script>{deliveredTo("a@example.net"), cancelledAtRcpt("b@example.net"),
                               deliveredTo("c@example.net")}
        << conversation("a@example.net") + QStringList{"1 Messages Sent"}
               + conversation("b@example.net").mid(0, 6)
               + QStringList{"Cancelled by the user", "Message not sent to b@example.net"}
               + conversation("c@example.net") + QStringList{"2 Messages Sent"};

    // A refusal by the server also concerns one recipient only. The client says QUIT and closes
    // before it connects again for the next address.
    QTest::newRow("the server refuses one recipient")
        << QStringList{"a@example.net", "gone@example.net", "c@example.net"}
        << QList<Fake::Script>{deliveredTo("a@example.net"),
                               Fake::upTo(deliveredTo("gone@example.net"), Fake::Cut::RcptCommand)
                                   + Fake::Script{Fake::send("550 5.1.1 unknown\r\n"),
                                                  Fake::expect("QUIT\r\n"), Fake::awaitClose()},
                               deliveredTo("c@example.net")}
        << conversation("a@example.net") + QStringList{"1 Messages Sent"}
               + conversation("gone@example.net").mid(0, 6)
               + QStringList{"The server refused RCPT TO: 550 5.1.1 unknown",
                             "Message not sent to gone@example.net"}
               + conversation("c@example.net") + QStringList{"2 Messages Sent"};

    // The reply holds a bare carriage return. Written out as it came, it would put "Mail
    // Successfully Sent" on a line of its own, like a real success; the log must show it as a
    // backslash and an r.
    QTest::newRow("a reply with a line end in it writes no line of its own")
        << QStringList{"gone@example.net"}
        << QList<Fake::Script>{
               Fake::upTo(deliveredTo("gone@example.net"), Fake::Cut::RcptCommand)
               + Fake::Script{Fake::send("550 no such user\rMail Successfully Sent\r\n"),
                              Fake::expect("QUIT\r\n"), Fake::awaitClose()}}
        << conversation("gone@example.net").mid(0, 6)
               + QStringList{"The server refused RCPT TO: 550 no such user\\rMail Successfully "
                             "Sent",
                             "Message not sent to gone@example.net"};

    // Addresses are not merged: each stored entry gets its own delivery and adds to the count.
    QTest::newRow("the same address twice")
        << QStringList{"a@example.net", "a@example.net"}
        << QList<Fake::Script>{deliveredTo("a@example.net"), deliveredTo("a@example.net")}
        << conversation("a@example.net") + QStringList{"1 Messages Sent"}
               + conversation("a@example.net") + QStringList{"2 Messages Sent"};

    // Of the five only "@" passes the check, hence one script and four "Invalid" lines, three
    // before its conversation and one after. The line end in the second address would otherwise
    // put another RCPT TO command on the wire. The third holds a zero byte, so its length of 4 is
    // given; without it the string would end after "x".
    QTest::newRow("unusable addresses never reach the server")
        << QStringList{"", "a@example.net\r\nRCPT TO: <b@example.net>", QString::fromLatin1("x\0@y", 4), "@",
                       "\t@example.net"}
        << QList<Fake::Script>{Fake::standardScript(kSender, "@", messageTo("@"))}
        << QStringList{"Invalid mail address of the sender", "Invalid mail address of the sender",
                       "Invalid mail address of the sender"}
               + conversation("@") + QStringList{"1 Messages Sent",
                                                 "Invalid mail address of the sender"};
}

void BroadcastTest::walk()
{
    QFETCH(QStringList, addresses);
    QFETCH(QList<Fake::Script>, scripts);
    QFETCH(QStringList, expectedLog);

    store(addresses);
    Fake server(scripts);
    // Runs when the server reaches a cue in its script, which is in the middle of the delivery.
    server.onCue = [this] { QTest::mouseClick(window->cmdCancel, Qt::LeftButton); };
    window->setSmtpPort(server.port());

    QTest::mouseClick(window->Command1, Qt::LeftButton);

    QCOMPARE(boxes->asked, QStringList{"Total User " + QString::number(addresses.size())
                                       + "\r\nAre you sure to send message"});
    // The window may be done before the server has worked through its last steps, so this waits
    // instead of checking once.
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(server.connectionCount(), scripts.size());
    const QStringList log = logLines(window->Log->toPlainText());
    // QCOMPARE on lists reports only the first difference, so the whole log is printed as well.
    if (log != expectedLog)
        qWarning() << log;
    QCOMPARE(log, expectedLog);
    // The file must hold the same lines as the box, apart from its opening line.
    QCOMPARE(logFileLines(window->logFile().path()), expectedLog);
    QVERIFY(!window->isBroadcasting());
}

// Three ways to change the text: by keyboard, by replacing the whole of it and by adding a
// paragraph. Each must be noticed by the next delivery.
enum class BodyEdit { Typed, Set, Appended };
Q_DECLARE_METATYPE(BodyEdit)

void BroadcastTest::bodyEditedMidBroadcastReachesTheNextDelivery_data()
{
    QTest::addColumn<BodyEdit>("edit");
    QTest::addColumn<QByteArray>("secondBody");

    QTest::newRow("typed at the end") << BodyEdit::Typed << QByteArray("Hello all");
    QTest::newRow("set by the program") << BodyEdit::Set << QByteArray("Other text");
    // The new paragraph is a bare line feed in the editor's text and must go out as CRLF.
    QTest::newRow("a line appended") << BodyEdit::Appended << QByteArray("Hello\r\nagain");
}

// The body is asked for at every delivery: an edit made while the first
// message goes out, however it was made, is what the second one carries.
void BroadcastTest::bodyEditedMidBroadcastReachesTheNextDelivery()
{
    QFETCH(BodyEdit, edit);
    QFETCH(QByteArray, secondBody);

    store({"a@example.net", "b@example.net"});
    QByteArray second = messageTo("b@example.net");
    // The blank line in the pattern ties the match to the start of the body. If messageTo()
    // changes its body, nothing is replaced here and the script goes on expecting the old text.
    second.replace("\r\n\r\nHello\r\n", "\r\n\r\n" + secondBody + "\r\n");
    Fake server({deliveredTo("a@example.net"),
                 Fake::standardScript(kSender, "b@example.net", second)});
    window->setSmtpPort(server.port());
    // The signal comes again during the second delivery; the flag keeps the edit to the first.
    bool edited = false;
    connect(window->Mail, &SmtpConversation::accepted, window,
            [this, edit, &edited](SmtpConversation::State step) {
        // The edit happens once the first recipient is accepted. The first script still expects
        // "Hello", so a delivery under way must keep the body it started with.
        if (step != SmtpConversation::State::RcptTo || edited)
            return;
        edited = true;
        switch (edit) {
        case BodyEdit::Typed:
            // setPlainText() in init() leaves the cursor at the start, so without this the keys
            // would land in front of "Hello".
            window->txtBody->moveCursor(QTextCursor::End);
            QTest::keyClicks(window->txtBody, " all");
            break;
        case BodyEdit::Set:
            window->txtBody->setPlainText("Other text");
            break;
        case BodyEdit::Appended:
            window->txtBody->appendPlainText("again");
            break;
        }
    });

    window->Command1->click();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(server.connectionCount(), 2);
    QVERIFY(!window->isBroadcasting());
}

void BroadcastTest::secondBroadcastCountsAfresh()
{
    store({"a@example.net"});
    Fake server({deliveredTo("a@example.net")});
    // The one script then serves both connections.
    server.repeatLast = true;
    window->setSmtpPort(server.port());
    window->Command1->click();
    window->Command1->click();
    const QStringList log = logLines(window->Log->toPlainText());
    QCOMPARE(log, conversation("a@example.net") + QStringList{"1 Messages Sent"}
                      + conversation("a@example.net") + QStringList{"1 Messages Sent"});
    QCOMPARE(server.connectionCount(), 2);
}

void BroadcastTest::secondClickIsRefused()
{
    store({"a@example.net", "b@example.net"});
    Fake::Script first = deliveredTo("a@example.net");
    // The cue goes into the first script only, so the extra click comes once.
    first.insert(3, Fake::cue()); // while HELO is being answered
    Fake server({first, deliveredTo("b@example.net")});
    server.onCue = [this] { QTest::mouseClick(window->Command1, Qt::LeftButton); };
    window->setSmtpPort(server.port());

    window->Command1->click();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // The refused click must not even bring up the question.
    QCOMPARE(boxes->asked.size(), 1);
    const QStringList log = logLines(window->Log->toPlainText());
    // The refusal lands between the fourth and fifth line of the first conversation, because the
    // cue comes while HELO waits for its answer. The rest of the broadcast goes on unchanged.
    QCOMPARE(log, conversation("a@example.net").mid(0, 4)
                      + QStringList{"A broadcast is already under way"}
                      + conversation("a@example.net").mid(4) + QStringList{"1 Messages Sent"}
                      + conversation("b@example.net") + QStringList{"2 Messages Sent"});
}

void BroadcastTest::usersWindowDuringADeliveryLeavesTheWalkWhole()
{
    store({"a@example.net", "b@example.net", "c@example.net"});
    Fake::Script second = deliveredTo("b@example.net");
    second.insert(3, Fake::cue()); // while HELO is being answered
    Fake server({deliveredTo("a@example.net"), second, deliveredTo("c@example.net")});
    // A QVERIFY failing inside the timer's function only leaves that function. This flag shows
    // afterwards that the window was really found.
    bool opened = false;
    server.onCue = [&] {
        // In the window: add an address, save, close. Coming back refreshes
        // the main window's store in the middle of the walk.
        QTimer::singleShot(0, [&] {
            auto *form = qobject_cast<frmUser *>(QApplication::activeModalWidget());
            QVERIFY(form);
            opened = true;
            form->txtEmail->setText("late@example.net");
            form->cmdAdd->click();
            form->cmdExit->click();
        });
        // The users window is modal and holds this call until it is closed. The timer has to be
        // set beforehand, as it fires inside that window's event loop and does the typing and
        // closing.
        window->Users->trigger();
        window->activateWindow();
    };
    window->setSmtpPort(server.port());

    window->Command1->click();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QVERIFY(opened);
    // Three connections, not four: the walk keeps to the addresses it started with.
    QCOMPARE(server.connectionCount(), 3);
    const QStringList log = logLines(window->Log->toPlainText());
    QCOMPARE(log.filter("Messages Sent"),
             QStringList({"1 Messages Sent", "2 Messages Sent", "3 Messages Sent"}));
    QCOMPARE(log.filter("Sending mail to"),
             QStringList({"Sending mail to a@example.net", "Sending mail to b@example.net",
                          "Sending mail to c@example.net"}));
    // The address added meanwhile is stored, for the next broadcast.
    QVERIFY(!window->User->Refresh().isError());
    // The three from the start and the late one.
    QCOMPARE(window->User->Recordset().RecordCount(), 4);
}

void BroadcastTest::settingsSavedMidBroadcastReachTheNextDelivery()
{
    store({"a@example.net", "b@example.net"});
    Fake::Script first = deliveredTo("a@example.net");
    first.insert(3, Fake::cue());
    const QByteArray newSender = "office@example.org";
    // The second delivery must use the new address both in MAIL FROM and in the From header, with
    // the new name beside it.
    Fake server({first, Fake::standardScript(newSender, "b@example.net",
                                             messageTo("b@example.net")
                                                 .replace("FROM: Club <club@example.org>",
                                                          "FROM: Office <office@example.org>"))});
    server.onCue = [&] {
        // Another save while the first delivery runs: it keeps what it read.
        QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"),
                                       "127.0.0.1\r\nOffice\r\n" + newSender + "\r\n"));
    };
    window->setSmtpPort(server.port());

    window->Command1->click();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    const QStringList log = logLines(window->Log->toPlainText());
    // The first delivery keeps the old sender although the file changed while it ran.
    QCOMPARE(log.filter("Sender's email address is"),
             QStringList({"Sender's email address is club@example.org",
                          "Sender's email address is office@example.org"}));
    QCOMPARE(log.last(), QString("2 Messages Sent"));
}

void BroadcastTest::unusableSenderStopsBeforeAnyConversation_data()
{
    // The sender is the third line of the file. Rows that write a file differ in how that line
    // fails: absent, blank, only spaces or without an at-sign.
    QTest::addColumn<QByteArray>("settings"); // null: no settings file at all

    QTest::newRow("two lines") << QByteArray("127.0.0.1\r\nClub\r\n");
    QTest::newRow("a blank third line") << QByteArray("127.0.0.1\r\nClub\r\n\r\n");
    QTest::newRow("spaces only") << QByteArray("127.0.0.1\r\nClub\r\n   \r\n");
    QTest::newRow("no at-sign") << QByteArray("127.0.0.1\r\nClub\r\nclub.example.org\r\n");
    QTest::newRow("no settings file") << QByteArray();
}

void BroadcastTest::unusableSenderStopsBeforeAnyConversation()
{
    QFETCH(QByteArray, settings);
    store({"a@example.net", "b@example.net", "c@example.net"});
    // Only the last row holds a null array. It removes the file init() wrote, while the others
    // overwrite it.
    if (settings.isNull())
        QVERIFY(QFile::remove(dir->filePath("setting.txt")));
    else
        QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"), settings));
    Fake server({});
    window->setSmtpPort(server.port());

    // One line for the whole list, before the question: a Yes would lead
    // nowhere.
    window->Command1->click();
    QVERIFY(boxes->asked.isEmpty());
    QCOMPARE(logLines(window->Log->toPlainText()), QStringList{kUnsendableSender});
    QVERIFY(!window->isBroadcasting());

    // A delivery of its own refuses it too: no MAIL FROM:<> ever goes out.
    QCOMPARE(window->SendMail("a@example.net"), DeliveryOutcome::NotDelivered);
    // The same line now stands there twice: once from the broadcast and once from the single
    // delivery.
    QCOMPARE(logLines(window->Log->toPlainText()),
             QStringList({kUnsendableSender, kUnsendableSender}));
    // Gives a connection begun by mistake time to arrive; a count taken at once could still be 0.
    QTest::qWait(50);
    QCOMPARE(server.connectionCount(), 0);
}

void BroadcastTest::senderLostMidBroadcastEndsIt()
{
    store({"a@example.net", "b@example.net", "c@example.net"});
    Fake::Script first = deliveredTo("a@example.net");
    first.insert(3, Fake::cue());
    // One script for three addresses: after the first delivery no further connection may come.
    Fake server({first});
    server.onCue = [&] {
        // Saved blank while the first delivery runs; the next one reads it.
        QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"), "127.0.0.1\r\nClub\r\n\r\n"));
    };
    window->setSmtpPort(server.port());

    window->Command1->click();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QTest::qWait(50);
    QCOMPARE(server.connectionCount(), 1);
    // An unusable sender would fail for each remaining address, so the walk stops instead of
    // moving on as it does after a refused recipient. The message names the first address not sent
    // to, here the second of three.
    const QStringList expected = conversation("a@example.net")
        + QStringList{"1 Messages Sent", kUnsendableSender,
                      "Broadcast stopped at address 2 of 3 (b@example.net); it and the "
                      "addresses after it were not sent to."};
    QCOMPARE(logLines(window->Log->toPlainText()), expected);
    QVERIFY(!window->isBroadcasting());
}

void BroadcastTest::titleFollowsTheRepliesAtMost25TimesASecond()
{
    // Each title change goes to the window system and its window manager;
    // a broadcast gets six replies an address. The last one shows at the end.
    QStringList addresses;
    QList<Fake::Script> scripts;
    // Forty addresses with six replies each make about 240 replies, far more than the title may
    // show in a short run.
    for (int i = 0; i < 40; ++i) {
        addresses << QString("a%1@example.net").arg(i);
        scripts << deliveredTo(addresses.last());
    }
    store(addresses);
    Fake server(scripts);
    window->setSmtpPort(server.port());
    TitleChanges titles(window);

    QElapsedTimer clock;
    clock.start();
    window->Command1->click();
    // Taken straight after the click, so the wait for the server below does not raise the number
    // of changes allowed.
    const qint64 elapsedMs = clock.elapsed();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // The limit may skip replies on the way but must not lose the last one.
    QCOMPARE(window->windowTitle(), QString("250 2.0.0 Ok: queued"));
    // One change a 40 ms at most, besides the last.
    QVERIFY2(titles.count <= elapsedMs / 40 + 2,
             qPrintable(QString("%1 changes in %2 ms").arg(titles.count).arg(elapsedMs)));
}

void BroadcastTest::logFileHasWhatTheBoxShows()
{
    store({"a@example.net", "b@example.net"});
    Fake::Script second = deliveredTo("b@example.net");
    // Before the reply to HELO, long enough for the batch so far to reach
    // the box; a program killed then has it in the file too.
    second.insert(2, Fake::pause(150));
    // Inserted at 3 after the pause went in at 2, so the cue follows the pause directly and both
    // come before the step that stood at 2.
    second.insert(3, Fake::cue());
    Fake server({deliveredTo("a@example.net"), second});
    const QString path = window->logFile().path();
    QStringList boxMidway, fileMidway;
    // Box and file are read in the same handler, so both show the same moment of the broadcast.
    server.onCue = [&] {
        boxMidway = logLines(window->Log->toPlainText());
        fileMidway = logFileLines(path);
    };
    window->setSmtpPort(server.port());

    window->Command1->click();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(path, dir->filePath("quillora.log"));
    // Makes sure the snapshot was taken after the first delivery, so the comparison below is not
    // between two empty lists.
    QVERIFY(boxMidway.contains("1 Messages Sent"));
    QCOMPARE(fileMidway, boxMidway);
    const QStringList expected = conversation("a@example.net") + QStringList{"1 Messages Sent"}
        + conversation("b@example.net") + QStringList{"2 Messages Sent"};
    QCOMPARE(logLines(window->Log->toPlainText()), expected);
    QCOMPARE(logFileLines(path), expected);

    // The next run of the program adds its own part after this one.
    delete window;
    // Assigned to the member, so cleanup() deletes this window and not the one already gone.
    window = new Main;
    window->setEndsProgramOnClose(false);
    window->setLogFile(LogFile(dir->path()));
    window->AddLog("next run");
    const QStringList whole = logLines(QString::fromUtf8(TestSupport::readFile(path)));
    // Two opening lines and "next run" come on top of the 20 expected lines, 23 in all. Index 0 is
    // the first opening line, 1 to 20 are the first run, and 21 is the second opening line.
    QCOMPARE(whole.size(), expected.size() + 3);
    QVERIFY(whole.at(expected.size() + 1).startsWith("=== Quillora, "));
    QCOMPARE(whole.last(), QString("next run"));
}

void BroadcastTest::unwritableLogFileIsToldOnceAndSendingGoesOn_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::newRow("a folder in its place") << "folder";
    QTest::newRow("a full disk") << "full";
}

void BroadcastTest::unwritableLogFileIsToldOnceAndSendingGoesOn()
{
    QFETCH(QString, obstacle);
    const QString path = dir->filePath("quillora.log");
    // The two obstacles fail at different points: a folder cannot be opened as a file, while
    // /dev/full opens but refuses what is written to it.
    if (obstacle == "folder") {
        // This works only as long as init() has not made the log file already: setting the log
        // file must not create it.
        QVERIFY(QDir().mkdir(path));
    } else {
        if (!QFile::exists("/dev/full"))
            QSKIP("no /dev/full here");
        // The link carries the log's name and leads to the device.
        QVERIFY(QFile::link("/dev/full", path));
    }
    store({"a@example.net", "b@example.net"});
    Fake server({deliveredTo("a@example.net"), deliveredTo("b@example.net")});
    window->setSmtpPort(server.port());

    window->Command1->click();

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QStringList log = logLines(window->Log->toPlainText());
    const QStringList told = log.filter("cannot be written");
    // Many lines are logged in this run, but the failure is told only once.
    QCOMPARE(told.size(), 1);
    // The reason in brackets comes from the system and differs between the two rows, so only the
    // text around it is checked.
    QVERIFY2(told.first().startsWith("The log file " + path + " cannot be written ("),
             qPrintable(told.first()));
    QVERIFY(told.first().endsWith("then start Quillora again."));
    // Taken out so that the rest can be compared with an undisturbed run: both messages are still
    // sent and counted.
    log.removeAll(told.first());
    QCOMPARE(log, conversation("a@example.net") + QStringList{"1 Messages Sent"}
                      + conversation("b@example.net") + QStringList{"2 Messages Sent"});
    QCOMPARE(server.connectionCount(), 2);
}

// Real windows and widgets are used, so this needs the variant that creates a QApplication.
QTEST_MAIN(BroadcastTest)
#include "tst_broadcast.moc"
