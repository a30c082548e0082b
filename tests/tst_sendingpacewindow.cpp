// The Sending Pace window: what it shows, saves and refuses. What the pace
// does to a broadcast is tst_sendingpace's.
#include "store/connectionsettings.h"
#include "testsupport.h"
#include "windows/mainwindow.h"
#include "windows/sendingpacewindow.h"
#include "windowsupport.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QSpinBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

// Opens the window on the settings file of a real Main, works its controls, and compares what is
// shown, what the file then holds and which message boxes came up. Each test has a new folder, so
// no pace is on file until a window or the test writes one.
class SendingPaceWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void window();
    void windowRefusesMoreAMinuteThanADay();
    void notesSitBesideWhatTheyExplain();

private:
    QTemporaryDir *dir = nullptr;
    Main *main = nullptr;
    ScriptedMessageBoxes *boxes = nullptr;
};

void SendingPaceWindowTest::init()
{
    dir = new QTemporaryDir;
    QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"),
                                   "127.0.0.1\r\nClub\r\nclub@example.org\r\n"));
    boxes = new ScriptedMessageBoxes;
    // Made after the scripted boxes, so that these are in place before the program can show one.
    main = new Main;
    main->setEndsProgramOnClose(false);
    main->setSettingsFile(SettingsFile(dir->path()));
    main->setLogFile(LogFile(dir->path()));
}

void SendingPaceWindowTest::cleanup()
{
    // Main goes first, while the scripted boxes and the folder with its settings and log still
    // exist.
    delete main;
    main = nullptr;
    delete boxes;
    delete dir;
}

void SendingPaceWindowTest::window()
{
    const ConnectionSettingsFile file = main->connectionSettingsFile();
    {
        SendingPaceWindow window(file, main);
        QCOMPARE(window.windowTitle(), QString("Sending Pace"));
        QCOMPARE(window.txtRetries->value(), 3);
        QCOMPARE(window.txtFirstRetry->value(), 60);
        QCOMPARE(window.txtMessagesPerConnection->value(), 1);
        QCOMPARE(window.txtConnectionsAtOnce->value(), 1);
        window.txtPerMinute->setValue(30);
        window.txtMessagesPerConnection->setValue(20);
        window.txtConnectionsAtOnce->setValue(4);
        // Three values were changed before this click, so a Cancel that saved them would leave a
        // file behind.
        QTest::mouseClick(window.cmdCancel, Qt::LeftButton);
        QCOMPARE(window.result(), int(QDialog::Rejected));
    }
    QVERIFY(!QFileInfo::exists(file.path())); // Cancel wrote nothing
    {
        SendingPaceWindow window(file, main);
        window.txtPerMinute->setValue(30);
        window.txtPerDay->setValue(500);
        // No retries is a choice of its own: it has to come back as 0 and not as the default of 3.
        window.txtRetries->setValue(0);
        window.txtMessagesPerConnection->setValue(20);
        window.txtConnectionsAtOnce->setValue(4);
        QTest::mouseClick(window.cmdOK, Qt::LeftButton);
        QCOMPARE(window.result(), int(QDialog::Accepted));
    }
    // The wait before the first retry was not touched, so it is expected to keep its default of 60
    // seconds.
    PaceSettings expected;
    expected.perMinute = 30;
    expected.perDay = 500;
    expected.retries = 0;
    expected.messagesPerConnection = 20;
    expected.connectionsAtOnce = 4;
    QCOMPARE(file.readPace(), expected);
    {
        SendingPaceWindow again(file, main);
        QCOMPARE(again.txtPerDay->value(), 500);
        QCOMPARE(again.txtConnectionsAtOnce->value(), 4);
        QCOMPARE(again.minimumSize(), again.maximumSize());
        // The fixed size leaves room for every control.
        again.show();
        // Direct children only: their geometry is in the window's coordinates, while the inner
        // parts of a spin box are placed relative to that spin box.
        for (const QWidget *control : again.findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            QVERIFY2(again.rect().contains(control->geometry()), qPrintable(control->objectName()));
            // A plain widget without a hint reports a width of -1 and passes.
            QVERIFY2(control->width() >= control->minimumSizeHint().width(),
                     qPrintable(control->objectName()));
        }
    }
    // Out of range in the file: the window shows the default, not the
    // spin box's nearest value.
    QVERIFY(TestSupport::writeFile(file.path(),
                                   "[Pace]\nmessagesPerConnection=1001\nconnectionsAtOnce=11\n"));
    SendingPaceWindow outOfRange(file, main);
    QCOMPARE(outOfRange.txtMessagesPerConnection->value(), 1);
    QCOMPARE(outOfRange.txtConnectionsAtOnce->value(), 1);

    // The menu item opens it.
    QVERIFY(main->SendingPace);
    QCOMPARE(main->SendingPace->text(), QString("Sending &Pace..."));
}

void SendingPaceWindowTest::windowRefusesMoreAMinuteThanADay()
{
    SendingPaceWindow window(main->connectionSettingsFile(), main);
    // 100 in one minute would already break a limit of 50 a day. OK has to show one message, leave
    // the window unaccepted and write no file.
    window.txtPerMinute->setValue(100);
    window.txtPerDay->setValue(50);
    QTest::mouseClick(window.cmdOK, Qt::LeftButton);
    QCOMPARE(boxes->shown,
             QStringList{"The messages a minute cannot be more than the messages a day."});
    QVERIFY(window.result() != QDialog::Accepted);
    QVERIFY(!QFileInfo::exists(main->connectionSettingsFile().path()));
}

void SendingPaceWindowTest::notesSitBesideWhatTheyExplain()
{
    SendingPaceWindow window(main->connectionSettingsFile(), main);
    window.show();
    // Positions are compared only after the window is on screen, when its layout is settled.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The second row of the retries starts its own line.
    QCOMPARE(window.lblFirstRetry->text(), QString("First after"));
    QCOMPARE(window.lblFirstRetry->x(), window.lblRetries->x());
    // The note on 0 right of the two limits, level with them and nothing else.
    QCOMPARE(window.lblNoLimit->text(), QString("0 means no limit."));
    // geometry() is relative to the parent widget, so these comparisons need the labels and fields
    // to share one parent.
    const QRect note = window.lblNoLimit->geometry();
    for (const QLabel *unit : {window.lblPerMinuteUnit, window.lblPerDayUnit})
        QVERIFY2(note.left() > unit->geometry().right(), qPrintable(unit->objectName()));
    // The note has to lie within the band that runs from the top of the first limit's field to the
    // bottom of the second's.
    QVERIFY(note.top() >= window.txtPerMinute->geometry().top());
    QVERIFY(note.bottom() <= window.txtPerDay->geometry().bottom());
}

QTEST_MAIN(SendingPaceWindowTest)

#include "tst_sendingpacewindow.moc"
