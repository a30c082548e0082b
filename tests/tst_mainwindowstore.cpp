// The main window's own store: read on every activation, told once when it
// fails, and read anew when the file under its name is another one.
#include "windows/mainwindow.h"
#include "storesupport.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using TestSupport::fileOfAnotherEngine;
using TestSupport::readFile;
using TestSupport::walk;
using TestSupport::writeFile;

namespace {

// Shows another window over the main window and closes it again, so that
// the main window becomes active anew.
void showOverAndReturn(QWidget &over, QWidget &window)
{
    over.show();
    over.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&over));
    over.hide();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
}

} // namespace

class MainWindowStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void mainWindowRefreshesOnActivation();
    void mainWindowTellsAFailureOnce();
    void mainWindowMailsTheListNowUnderTheName();

private:
    QTemporaryDir *dir = nullptr;
    QString previousDir;
};

void MainWindowStoreTest::init()
{
    // data.mdb is looked for in the working directory: one folder per test.
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
}

void MainWindowStoreTest::cleanup()
{
    QDir::setCurrent(previousDir);
    delete dir;
    dir = nullptr;
}

void MainWindowStoreTest::mainWindowRefreshesOnActivation()
{
    QVERIFY(TestSupport::seedStore({"a@x"}));
    Main window;
    window.setEndsProgramOnClose(false);
    QCOMPARE(window.User->objectName(), QString("User"));
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTRY_COMPARE(window.User->Recordset().RecordCount(), 1);

    // A window shown over the main window adds through its own control.
    QWidget over;
    over.show();
    over.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&over));
    DataControl overControl;
    QVERIFY(!overControl.Refresh().isError());
    SubscriberRecordset records = overControl.Recordset();
    records.AddNew();
    records.Fields("email").setValue("b@x");
    QVERIFY(!records.Update().isError());
    QCOMPARE(window.User->Recordset().RecordCount(), 1);

    over.close();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTRY_COMPARE(window.User->Recordset().RecordCount(), 2);
    QCOMPARE(walk(window.User->Recordset()), (QStringList{"a@x", "b@x"}));
}

void MainWindowStoreTest::mainWindowTellsAFailureOnce()
{
    QVERIFY(writeFile("data.mdb", fileOfAnotherEngine()));
    ScriptedMessageBoxes boxes;
    Main window;
    window.setEndsProgramOnClose(false);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTRY_COMPARE(boxes.shown.size(), 1);
    QVERIFY(boxes.shown[0].contains("data.mdb"));

    // Activations that fail the same way stay quiet; once the file is good
    // again the next one reads it.
    QWidget over;
    for (int i = 0; i < 2; ++i) {
        showOverAndReturn(over, window);
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(readFile("data.mdb"), fileOfAnotherEngine());

    QVERIFY(QFile::remove("data.mdb"));
    QVERIFY(TestSupport::seedStore({"a@x"}));
    showOverAndReturn(over, window);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE(window.User->Recordset().RecordCount(), 1);
    QCOMPARE(boxes.shown.size(), 1);
}

void MainWindowStoreTest::mainWindowMailsTheListNowUnderTheName()
{
    QVERIFY(TestSupport::seedStore({"a@x", "b@x", "c@x"}));
    QVERIFY(TestSupport::seedStore({"restored@x"}, "backup.mdb"));
    ScriptedMessageBoxes boxes;
    boxes.answerYes = false;
    Main window;
    window.setEndsProgramOnClose(false);
    // Settings that can be sent with, so that the question is asked.
    window.setSettingsFile(SettingsFile(dir->path()));
    QVERIFY(writeFile(dir->path() + "/setting.txt", "127.0.0.1\r\nAnn\r\nann@example.org\r\n"));
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTRY_COMPARE(window.User->Recordset().RecordCount(), 3);

    QVERIFY(std::rename("backup.mdb", "data.mdb") == 0); // a backup restored
    window.Command1->click();
    QCOMPARE(boxes.asked, QStringList{"Total User 1\r\nAre you sure to send message"});
    QVERIFY(boxes.shown.isEmpty());
}

QTEST_MAIN(MainWindowStoreTest)
#include "tst_mainwindowstore.moc"
