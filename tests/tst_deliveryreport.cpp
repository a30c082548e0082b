// The delivery record through the windows: Stop Broadcast and the resume
// question, the report window, its export, Send Again to Failed and Remove
// Refused.
#include "store/deliveryrecord.h"
#include "store/returnedrecord.h"
#include "windows/deliveryreportwindow.h"
#include "fakesmtpserver.h"
#include "windows/mainwindow.h"
#include "windows/removeaddresseswindow.h"
#include "realsmtpserver.h"
#include "storesupport.h"
#include "testsupport.h"
#include "windows/widgets/messageboxes.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

using Fake = FakeSmtpServer;

// Needed because the spy in previewOfAnAddressIsTheTextItWasSent() holds the signal's arguments as
// QVariants, and value<PreviewWindow::Message>() can take out only a type known to the meta-type
// system.
Q_DECLARE_METATYPE(PreviewWindow::Message)

namespace {

// The order matters: the tests address a delivery by its index here, and slices such as mid(0, 2)
// stand for the addresses a stopped broadcast has already reached.
const QStringList kListed{"a@example.net", "b@example.net", "c@example.net", "d@example.net",
                          "e@example.net"};

// Answers the program's questions in turn (Yes once they run out) and
// keeps what it was told and asked.
class AnswersInTurn : public MessageBoxResponder
{
public:
    // The responder is one global pointer, so two of these must not be alive together: the first
    // one destroyed would unhook the other.
    AnswersInTurn() { MessageBoxes::setResponder(this); }
    ~AnswersInTurn() override { MessageBoxes::setResponder(nullptr); }
    void inform(QWidget *, const QString &text) override { shown.append(text); }
    bool askYesNo(QWidget *, const QString &text) override
    {
        asked.append(text);
        // No test here fills the list, so each question is answered Yes and the tests check only
        // what was asked.
        return answers.isEmpty() ? true : answers.takeFirst();
    }
    QList<bool> answers;
    QStringList shown;
    QStringList asked;
};

QString usualQuestion(int count)
{
    return QStringLiteral("Total User %1\r\nAre you sure to send message").arg(count);
}

// Name, sender, subject and body repeat what init() writes to setting.txt and types into the
// window, so a change there has to be made here too. Date and Message-ID differ from one message
// to the next and are given as an asterisk.
QByteArray messageTo(const QString &recipient)
{
    return "FROM: Club <club@example.org>\r\nTO:  <" + recipient.toLatin1()
        + ">\r\nSUBJECT: News\r\nDate: *\r\nMessage-ID: *\r\n\r\nHello\r\n.\r\n";
}

Fake::Script deliveredTo(const QString &recipient)
{
    return Fake::standardScript("club@example.org", recipient.toLatin1(), messageTo(recipient));
}

// Collects the display text of one column from top to bottom, so comparing it with a list checks
// the number and order of the rows as well as their content.
QStringList columnOf(const QTreeView *tree, int column)
{
    QStringList texts;
    for (int i = 0; i < tree->model()->rowCount(); ++i)
        texts << tree->model()->index(i, column).data().toString();
    return texts;
}

// A cell of the view, as its model gives it.
QString textAt(const QTreeView *tree, int row, int column, int role = Qt::DisplayRole)
{
    return tree->model()->index(row, column).data(role).toString();
}

} // namespace

class DeliveryReportTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stopBroadcastThenSendMailAsksToResume();
    void reportExportAndSendAgain();
    void removeRefusedFillsTheWindow();
    void previewOfAnAddressIsTheTextItWasSent_data();
    void previewOfAnAddressIsTheTextItWasSent();
    void whatCameBackBesideTheOutcome_data();
    void whatCameBackBesideTheOutcome();

private:
    // The addresses the real server received since the last call.
    QStringList receivedSince();
    // Stop Broadcast, as the user would, while that delivery ends.
    void stopAfter(int deliveries);
    // A member and not a local of stopAfter(), because the lambda goes on counting after that
    // method has returned.
    int finishedCount = 0;
    // Kept so that a test can take the hook of stopAfter() off again before it sends a second
    // time.
    QMetaObject::Connection stopper;

    // Started once and shared by the tests, so its list of recipients grows from one test to the
    // next.
    RealSmtpServer server;
    // How far into the server's recipients the tests have read. recipientsSince() gets its address
    // and moves it on.
    qsizetype seen = 0;
    QTemporaryDir *dir = nullptr;
    QString previousDir;
    Main *window = nullptr;
    AnswersInTurn *boxes = nullptr;
};

// A failure here makes QtTest skip the test functions, so none of them has to check that the
// server runs.
void DeliveryReportTest::initTestCase()
{
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
}

// The working directory moves to the fresh temporary directory before the store is seeded and the
// window is built, since seedStore() and the open() of the records are given no path. The
// responder exists before the window, so a message box during construction would already reach it.
void DeliveryReportTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir->path());
    QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"),
                                   "127.0.0.1\r\nClub\r\nclub@example.org\r\n"));
    QVERIFY(TestSupport::seedStore(kListed));
    boxes = new AnswersInTurn;
    window = new Main;
    window->setEndsProgramOnClose(false);
    window->setSettingsFile(SettingsFile(dir->path()));
    window->setLogFile(LogFile(dir->path()));
    window->setSmtpTimeouts(TestSupport::shortTimeouts(5000));
    // The real server is the default. A test that scripts its own conversations sets the port
    // again before it sends.
    window->setSmtpPort(server.port());
    window->txtSubject->setText("News");
    window->txtBody->setPlainText("Hello");
    // Discards the recipients left by earlier tests, so the first call in a test returns only its
    // own.
    receivedSince();
}

// Undoes init() in reverse. The window goes before the responder it may still call, and the
// working directory is restored before the temporary one is deleted, because some platforms refuse
// to remove a directory in use.
void DeliveryReportTest::cleanup()
{
    delete window;
    delete boxes;
    QDir::setCurrent(previousDir);
    delete dir;
}

QStringList DeliveryReportTest::receivedSince()
{
    return server.recipientsSince(&seen);
}

// Hooks the end of each conversation. The number is captured by value because the signal comes
// after this method has returned, and the window as context ends the connection when it is
// deleted. A QVERIFY that fails inside the lambda leaves only the lambda, but still fails the
// test.
void DeliveryReportTest::stopAfter(int deliveries)
{
    finishedCount = 0;
    stopper = connect(window->Mail, &SmtpConversation::finished, window, [this, deliveries] {
        QVERIFY(window->StopBroadcast->isEnabled());
        // With 2, the first delivery makes the count 1 and nothing happens; the second makes it 2
        // and triggers the stop. Testing for equality keeps later deliveries from triggering it
        // again.
        if (++finishedCount == deliveries)
            window->StopBroadcast->trigger();
    });
}

void DeliveryReportTest::stopBroadcastThenSendMailAsksToResume()
{
    // Stop Broadcast is offered while a broadcast runs; Send Mail then asks
    // whether to resume it. What the resume sends: tst_resume.
    QVERIFY(!window->StopBroadcast->isEnabled());
    stopAfter(2);
    // The checks that follow rely on click() returning only when the broadcast is over.
    window->Command1->click();
    QCOMPARE(receivedSince(), kListed.mid(0, 2));
    QVERIFY(!window->StopBroadcast->isEnabled());
    QVERIFY(window->Log->toPlainText().contains("Broadcast stopped after address 2 of 5"));
    // The resume must run to its end without the hook counting its deliveries.
    disconnect(stopper);

    // Drops what the first Send Mail asked, so the comparison also proves that the resume question
    // is the only one asked this time.
    boxes->asked.clear();
    window->Command1->click();
    QCOMPARE(boxes->asked,
             QStringList{"The last broadcast of this message stopped after 2 of 5 addresses.\r\n"
                         "Send it only to the 3 addresses that have not had it?"});
    // receivedSince() carries on from the call above, so a or b sent a second time would show up
    // here. Only c, d and e may.
    QCOMPARE(receivedSince(), kListed.mid(2));
    QVERIFY(boxes->shown.isEmpty());
}

void DeliveryReportTest::reportExportAndSendAgain()
{
    // One script for each connection, in order. Six addresses are walked but only four get a
    // script, as the two skipped ones never connect; the fifth script serves the second sending.
    // QByteArrayLiteral keeps the zero byte inside the reply, where a plain C string would end at
    // it.
    Fake fake({deliveredTo("a@example.net"),
               Fake::upTo(deliveredTo("b@example.net"), Fake::Cut::RcptCommand)
                   // A zero byte and an escape: shown and exported as escapes.
                   + Fake::Script{Fake::send(QByteArrayLiteral(
                                      "550 5.1.1 no, \"b\" is \x1B[1munknown\0\r\n")),
                                  Fake::expect("QUIT\r\n"), Fake::awaitClose()},
               deliveredTo("c@example.net"), deliveredTo("e@example.net"),
               // Send Again to Failed: b only.
               deliveredTo("b@example.net")});
    window->setSmtpPort(fake.port());
    TestSupport::OtherProgram other;
    // The row keeps its place in the walk, so "nobody" appears fourth in the report, where d was.
    QVERIFY(other.exec("UPDATE Notify SET email = 'nobody' WHERE email = 'd@example.net'"));
    // Usable to the walk, refused before any conversation: no step or reply
    // of the address before it.
    QVERIFY(other.exec("INSERT INTO Notify (email) VALUES ('<f@example.net>')"));
    window->Command1->click();

    const QString exported = dir->filePath("report.csv");
    // Answers with a path only if the suggested name ends in .csv, so the export below also checks
    // the suggestion. The lambda refers to a local of this test, which is why the chooser is reset
    // at the end.
    DeliveryReportWindow::setSaveFileChooser(
        [&](QWidget *, const QString &suggested) {
            return suggested.endsWith(".csv") ? exported : QString();
        });
    // Set at the end of the lambda. A QVERIFY that fails in there returns from the lambda alone,
    // and without a run to the end the flag stays false.
    bool checked = false;
    // Queued before the trigger, because trigger() does not return while the report window is
    // open. The lambda runs in that window's event loop, so capturing locals by reference is
    // sound.
    QTimer::singleShot(0, window, [&] {
        auto *report = window->findChild<DeliveryReportWindow *>();
        QVERIFY(report);
        QCOMPARE(report->windowTitle(), QString("Delivery Report"));
        QCOMPARE(report->Broadcasts->topLevelItemCount(), 1);
        QCOMPARE(report->Broadcasts->topLevelItem(0)->text(1), QString("News"));
        // The delivered ones are a, c and e. The total counts the two skipped addresses too, hence
        // 6 and not 4.
        QCOMPARE(report->Broadcasts->topLevelItem(0)->text(2), QString("3 of 6"));
        QCOMPARE(report->Summary->text(),
                 QString("3 delivered, 1 not delivered, 0 unconfirmed, 2 skipped of 6 addresses; "
                         "ended."));
        QCOMPARE(columnOf(report->Deliveries, 0),
                 (QStringList{"a@example.net", "b@example.net", "c@example.net", "nobody",
                              "e@example.net", "<f@example.net>"}));
        QCOMPARE(columnOf(report->Deliveries, 1),
                 (QStringList{"delivered", "refused", "delivered", "skipped", "delivered",
                              "skipped"}));
        QCOMPARE(columnOf(report->Deliveries, 2),
                 (QStringList{"message", "RCPT", "message", "", "message", ""}));
        QCOMPARE(columnOf(report->Deliveries, 3),
                 (QStringList{"250", "550", "250", "", "250", ""}));
        // The view shows control bytes as \x escapes and leaves the quotation marks single. The CR
        // LF that ended the reply is gone.
        QCOMPARE(textAt(report->Deliveries, 1, 4),
                 QString("550 5.1.1 no, \"b\" is \\x1B[1munknown\\x00"));
        // A skipped row says why.
        QCOMPARE(textAt(report->Deliveries, 3, 4), QString("not a usable address"));
        QCOMPARE(textAt(report->Deliveries, 5, 4),
                 QString("Not sent to this address: it holds an angle bracket"));

        report->cmdExport->click();
        const QList<QByteArray> lines = TestSupport::readFile(exported).split('\n');
        QCOMPARE(lines.size(), 8); // header, six rows, nothing after the last CR LF
        // Splitting at LF alone leaves the CR at the end of each line.
        QCOMPARE(lines.at(0), QByteArray("address,outcome,code,reply,time\r"));
        // The reply holds a comma and quotation marks, so the CSV field is quoted and its inner
        // quotation marks are doubled. The comparison ends at the "20" that begins the year,
        // because the rest of the time changes with each run.
        QVERIFY2(lines.at(2).startsWith("b@example.net,refused,550,\"550 5.1.1 no, \"\"b\"\" is "
                                        "\\x1B[1munknown\\x00\",20"),
                 lines.at(2).constData());

        boxes->asked.clear();
        report->cmdSendAgain->click();
        // One address, not three: b was refused, while the skipped rows do not count as failed.
        QCOMPARE(boxes->asked, QStringList{usualQuestion(1)});
        // The second sending becomes a broadcast of its own and goes to the top of the list, so
        // row 0 is now the one with a single address.
        QCOMPARE(report->Broadcasts->topLevelItemCount(), 2);
        QCOMPARE(report->Broadcasts->topLevelItem(0)->text(2), QString("1 of 1"));
        // Closing the report lets the trigger() below return.
        report->cmdClose->click();
        checked = true;
    });
    window->DeliveryReport->trigger();
    QVERIFY(checked);
    QTRY_VERIFY2(fake.scriptsUsedUp(), qPrintable(fake.failure()));
    DeliveryReportWindow::setSaveFileChooser({});
}

void DeliveryReportTest::removeRefusedFillsTheWindow()
{
    // Refused at RCPT for good: b and d. The message refused (c): not a
    // mailbox that is gone. Send Again to Failed after the removal mails c
    // alone.
    const auto refusedAt = [](const char *recipient, Fake::Cut cut, const char *reply) {
        // Plays the usual conversation up to the cut, answers with the refusal in place of the
        // success reply, and then expects the client to say QUIT.
        return Fake::upTo(deliveredTo(QLatin1String(recipient)), cut)
            + Fake::Script{Fake::send(reply), Fake::expect("QUIT\r\n"), Fake::awaitClose()};
    };
    Fake fake({deliveredTo("a@example.net"),
               refusedAt("b@example.net", Fake::Cut::RcptCommand, "550 5.1.1 no such user\r\n"),
               refusedAt("c@example.net", Fake::Cut::Message, "554 5.7.1 looks like spam\r\n"),
               refusedAt("d@example.net", Fake::Cut::RcptCommand, "551 5.1.6 moved\r\n"),
               deliveredTo("e@example.net"),
               // Send Again to Failed once b and d are removed: c only.
               deliveredTo("c@example.net")});
    window->setSmtpPort(fake.port());
    window->Command1->click();
    QTRY_COMPARE(fake.connectionCount(), 5);
    // Added again since, in another case: removed as well.
    TestSupport::OtherProgram other;
    // Inserted after the broadcast, so the report has no row for it. It can be removed only by
    // matching b without regard to case.
    QVERIFY(other.exec("INSERT INTO Notify (email) VALUES ('B@example.net')"));

    bool checked = false;
    QTimer::singleShot(0, window, [&] {
        auto *report = window->findChild<DeliveryReportWindow *>();
        QVERIFY(report);
        QVERIFY(report->cmdRemoveRefused->isEnabled());
        // Queued before cmdRemoveRefused is clicked, for the same reason as the outer timer: the
        // click opens a second modal window and returns when that closes. By then the removal is
        // done, and the lines after the click can rely on it.
        QTimer::singleShot(0, report, [&] {
            auto *form = qobject_cast<RemoveAddressesWindow *>(QApplication::activeModalWidget());
            QVERIFY(form);
            // c is missing although it got a 5xx reply too, since it was the message that was
            // refused and not the recipient.
            QCOMPARE(form->addressesText->toPlainText(),
                     QString("b@example.net\nd@example.net"));
            // Two addresses but three records: b, B and d.
            QCOMPARE(form->previewLabel->text(),
                     QString("2 addresses are on the list, in 3 records, and will be "
                             "removed. Records that differ only in capitals count as the "
                             "same address."));
            form->removeButton->click();
            // Removing must also close the form, otherwise the flag stays false and the test
            // fails.
            checked = !form->isVisible();
        });
        report->cmdRemoveRefused->click();
        boxes->asked.clear();
        report->cmdSendAgain->click();
        // Three addresses failed: b, c and d. Removal put b and d on the do-not-mail list, which
        // leaves c as the one to send to.
        QCOMPARE(boxes->asked,
                 QStringList{usualQuestion(1)
                             + "\r\n2 addresses that failed are left out: they are on the "
                               "do-not-mail list."});
        report->cmdClose->click();
    });
    window->DeliveryReport->trigger();
    QVERIFY(checked);
    QTRY_VERIFY2(fake.scriptsUsedUp(), qPrintable(fake.failure()));
    const QStringList left{"a@example.net", "c@example.net", "e@example.net"};
    QCOMPARE(other.emails(), left);
    // The window's own recordset must agree with the store, so no removed row may linger in the
    // open window.
    QCOMPARE(TestSupport::walk(window->User->Recordset()), left);
}

QTEST_MAIN(DeliveryReportTest)
#include "tst_deliveryreport.moc"

void DeliveryReportTest::previewOfAnAddressIsTheTextItWasSent_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("body");

    QTest::newRow("sent the first version") << 0 << "first";
    QTest::newRow("sent the text as edited meanwhile") << 1 << "second";
    QTest::newRow("never sent to: the latest") << 2 << "second";
}

void DeliveryReportTest::previewOfAnAddressIsTheTextItWasSent()
{
    QFETCH(int, row);
    QFETCH(QString, body);

    {
        // The block ends the record's life before the report window opens, so the window shows
        // what was stored.
        DeliveryRecord record;
        QVERIFY(!record.open().isError());
        QVERIFY(!record.startBroadcast("Hi {name}", "first", kListed.mid(0, 3), true).isError());
        qint64 version = 0;
        for (int i = 0; i < 3; ++i) {
            // The first address gets "first" and the second "second", as if the text had been
            // edited between them. The third uses no version, because it is skipped.
            if (i < 2)
                QVERIFY(!record.useVersion("Hi {name}", i == 0 ? "first" : "second", true,
                                           &version)
                             .isError());
            // Each index is reserved before its outcome is recorded.
            QVERIFY(!record.reserve(i).isError());
            RecordedDelivery delivered;
            delivered.address = kListed.at(i);
            delivered.outcome = i < 2 ? RecordedOutcome::Delivered : RecordedOutcome::Skipped;
            delivered.time = QDateTime::currentDateTimeUtc();
            // Version 0 stands for no text sent; the preview then falls back to the latest
            // version, "second".
            delivered.version = i < 2 ? version : 0;
            QVERIFY(!record.recordOutcome(i, delivered).isError());
        }
        QVERIFY(!record.endBroadcast(true).isError());
    }
    DeliveryReportWindow report(0);
    QVERIFY(!report.cmdPreview->isEnabled()); // no address chosen yet
    QCOMPARE(report.Deliveries->model()->rowCount(), 3);
    report.Deliveries->setCurrentIndex(report.Deliveries->model()->index(row, 0));
    QVERIFY(report.cmdPreview->isEnabled());
    // The window only emits a request, so the spy can check the address and the message without a
    // preview being opened.
    QSignalSpy asked(&report, &DeliveryReportWindow::previewRequested);
    report.cmdPreview->click();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.at(0).at(0).toString(), kListed.at(row));
    // On a type mismatch value() gives a default-constructed message, which the comparison of the
    // subject below would catch.
    const auto message = asked.at(0).at(1).value<PreviewWindow::Message>();
    QCOMPARE(message.subject, QString("Hi {name}"));
    QCOMPARE(message.body, body);
    QVERIFY(message.fillPlaceholders);
}

void DeliveryReportTest::whatCameBackBesideTheOutcome_data()
{
    QTest::addColumn<bool>("mailboxSet");
    // "row kind status diagnostic" of the broadcast shown; "other ..." for
    // a broadcast after it.
    QTest::addColumn<QStringList>("events");
    // An empty expectedCameBack means that the column itself is absent, while three empty strings
    // mean that it is there with nothing in it.
    QTest::addColumn<QStringList>("expectedColumns");
    QTest::addColumn<QStringList>("expectedCameBack");
    QTest::addColumn<QString>("expectedSums");

    const QStringList today{"Address", "Outcome", "Step", "Code", "Reply", "Time"};
    QStringList withReturned = today;
    // Index 2 puts the new column between Outcome and Step, and moves Step and those after it one
    // to the right.
    withReturned.insert(2, "Came back");
    const QString counts = "3 delivered, 0 not delivered, 0 unconfirmed, 0 skipped of 3 addresses";

    QTest::newRow("no mailbox, nothing came back: as ever")
        << false << QStringList() << today << QStringList() << counts + "; ended.";
    QTest::newRow("events of another broadcast only")
        << false << QStringList{"other 0 bounced 5.1.1"} << today << QStringList()
        << counts + "; ended.";
    // With a mailbox set, the column and the two extra sums appear even when they have nothing to
    // report.
    QTest::newRow("a mailbox set, nothing came back")
        << true << QStringList() << withReturned << QStringList{"", "", ""}
        << counts + ", 0 bounced, 0 complained; ended.";
    // Stored events bring up the column without a mailbox. Addresses 1 and 2 bounced and address 0
    // complained, hence 2 and 1; delayed and unsubscribed show in the row but have no sum. Several
    // events of one address are joined in the order they were stored.
    QTest::newRow("events, with no mailbox set now")
        << false
        << QStringList{"1 bounced 5.1.1 550 5.1.1 <b@example.net>: no such user",
                       "2 delayed 4.4.7 host unreachable", "2 bounced 5.4.7 gave up",
                       "0 complained", "0 unsubscribed"}
        << withReturned
        << QStringList{"complained, unsubscribed", "bounced 5.1.1",
                       "delayed 4.4.7, bounced 5.4.7"}
        << counts + ", 2 bounced, 1 complained; ended.";
}

void DeliveryReportTest::whatCameBackBesideTheOutcome()
{
    QFETCH(bool, mailboxSet);
    QFETCH(QStringList, events);
    QFETCH(QStringList, expectedColumns);
    QFETCH(QStringList, expectedCameBack);
    QFETCH(QString, expectedSums);

    qint64 broadcast = 0;
    {
        DeliveryRecord record;
        QVERIFY(!record.open().isError());
        QVERIFY(!record.startBroadcast("News", "Hello", kListed.mid(0, 3), false).isError());
        // Taken while the broadcast is running, since the rest of the test looks its deliveries up
        // by this number.
        broadcast = record.currentBroadcast();
        for (int i = 0; i < 3; ++i) {
            QVERIFY(!record.reserve(i).isError());
            RecordedDelivery delivered;
            delivered.address = kListed.at(i);
            delivered.outcome = RecordedOutcome::Delivered;
            delivered.time = QDateTime::currentDateTimeUtc();
            QVERIFY(!record.recordOutcome(i, delivered).isError());
        }
        QVERIFY(!record.endBroadcast(false).isError());
    }
    // Read back from the store because an event refers to a delivery by its seq, which is taken
    // from the stored rows and not assumed to equal the index.
    QVector<RecordedDelivery> deliveries;
    {
        DeliveryRecord record;
        QVERIFY(!record.open().isError());
        QVERIFY(!record.deliveries(broadcast, &deliveries).isError());
    }
    QCOMPARE(deliveries.size(), 3);
    // Without events the returned record is not even opened here, so the report has to cope with a
    // store in which no check was ever made.
    if (!events.isEmpty()) {
        ReturnedRecord returned;
        QVERIFY(!returned.open().isError());
        qint64 check = 0;
        QVERIFY(!returned.beginCheck("imap.example.org/993/club/INBOX", &check).isError());
        CheckPage page;
        page.uidValidity = 1;
        page.lastUid = quint32(events.size());
        for (const QString &line : std::as_const(events)) {
            const QStringList words = line.split(' ');
            ReturnedEvent event;
            const bool other = words.at(0) == "other";
            const RecordedDelivery &of = deliveries.at(other ? 0 : words.at(0).toInt());
            event.broadcast = other ? broadcast + 1 : broadcast;
            event.seq = of.seq;
            event.address = of.address;
            event.kind = *ReturnedKinds::fromName(words.at(1));
            // value() gives an empty string for a line such as "0 complained", which has no third
            // word, where at() would be out of range.
            event.status = words.value(2);
            event.diagnostic = words.mid(3).join(' ');
            page.events.append(event);
        }
        QVERIFY(!returned.commitPage(check, page).isError());
    }

    DeliveryReportWindow report(0);
    report.setMailboxSet(mailboxSet);
    QStringList columns;
    for (int i = 0; i < report.Deliveries->model()->columnCount(); ++i)
        columns << report.Deliveries->model()->headerData(i, Qt::Horizontal).toString();
    QCOMPARE(columns, expectedColumns);
    // Column 2 is Came back only when that column is shown; otherwise it is Step.
    if (!expectedCameBack.isEmpty()) {
        QCOMPARE(columnOf(report.Deliveries, 2), expectedCameBack);
        // A later bounce does not rewrite the outcome: the server did accept the message, so it
        // stays "delivered".
        QCOMPARE(columnOf(report.Deliveries, 1), QStringList(3, "delivered"));
    }
    QCOMPARE(report.Summary->text(), expectedSums);
    // The remote server's words in the tip, as they came.
    if (events.size() > 1) {
        QCOMPARE(textAt(report.Deliveries, 1, 2, Qt::ToolTipRole),
                 QString("550 5.1.1 <b@example.net>: no such user"));
        // Two events on one address give two lines in the tip, in the same order as in the cell.
        QCOMPARE(textAt(report.Deliveries, 2, 2, Qt::ToolTipRole),
                 QString("host unreachable\ngave up"));
    }
}
