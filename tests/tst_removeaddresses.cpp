// Remove Addresses through the Tools menu: what a paste or a file previews,
// Remove and Cancel, and a removal that cannot be written.
#include "windows/mainwindow.h"
#include "windows/removeaddresseswindow.h"
#include "storesupport.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using TestSupport::OtherProgram;
using TestSupport::linesOf;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

const QStringList kStored{"ann@x.org", "Bob@x.org", "keep@x.org", "bob@x.org"};

} // namespace

class RemoveAddressesTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void pastedTextThenRemoveOrCancel_data();
    void pastedTextThenRemoveOrCancel();
    void readFromAFile_data();
    void readFromAFile();

private:
    QTemporaryDir *dir = nullptr;
    QString previousDir;
    ScriptedMessageBoxes *boxes = nullptr;
    ScriptedFileDialogs *dialogs = nullptr;
};

void RemoveAddressesTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
    boxes = new ScriptedMessageBoxes;
    dialogs = new ScriptedFileDialogs;
    QVERIFY(TestSupport::seedStore(kStored));
}

void RemoveAddressesTest::cleanup()
{
    delete dialogs;
    delete boxes;
    QDir::setCurrent(previousDir);
    delete dir;
}

void RemoveAddressesTest::pastedTextThenRemoveOrCancel_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("preview");
    QTest::addColumn<QStringList>("notOnList");
    QTest::addColumn<QStringList>("storedAfter");
    QTest::addColumn<QString>("shown"); // the message box; empty: none

    const QString request("From: Ann <ANN@x.org>\nSubject: unsubscribe\n\n"
                          "please take bob@x.org off, and zed@x.org (mine too).");
    const QString preview("3 addresses found (letter case aside): 2 are on the list, in 3 "
                          "records, which Remove deletes. 1 is not.");
    QTest::newRow("Remove") << request << "remove" << preview << QStringList{"zed@x.org"}
                            << QStringList{"keep@x.org"} << "3 records removed from the list.";
    QTest::newRow("Cancel") << request << "cancel" << preview << QStringList{"zed@x.org"}
                            << kStored << "";
    QTest::newRow("Remove while another writer holds the list")
        << request << "locked" << preview << QStringList{"zed@x.org"} << kStored
        << "could not remove the addresses from data.mdb";
    QTest::newRow("none of them on the list")
        << "zed@x.org, Yan@x.org" << "cancel"
        << "2 addresses found (letter case aside): none is on the list."
        << QStringList{"zed@x.org", "Yan@x.org"} << kStored << "";
}

void RemoveAddressesTest::pastedTextThenRemoveOrCancel()
{
    QFETCH(QString, text);
    QFETCH(QString, answer);
    QFETCH(QString, preview);
    QFETCH(QStringList, notOnList);
    QFETCH(QStringList, storedAfter);
    QFETCH(QString, shown);

    const QByteArray storeBefore = readFile("data.mdb");
    Main window;
    window.setEndsProgramOnClose(false);
    OtherProgram other;
    bool inspected = false;
    TestSupport::whileModalIsOpen<RemoveAddressesWindow>(&window, [&](RemoveAddressesWindow *form) {
        QCOMPARE(form->windowTitle(), QString("Remove Addresses"));
        QVERIFY(form->isModal());
        QVERIFY(!form->removeButton->isEnabled()); // nothing pasted yet
        form->addressesText->setPlainText(text);
        QTRY_COMPARE(form->previewLabel->text(), preview);
        QCOMPARE(linesOf(form->notOnList), notOnList);
        QCOMPARE(form->removeButton->isEnabled(), notOnList.size() < 2);
        QCOMPARE(readFile("data.mdb"), storeBefore); // nothing written before Remove
        inspected = true;
        if (answer == "cancel") {
            form->cancelButton->click();
            return;
        }
        if (answer == "locked")
            QVERIFY(other.exec("BEGIN EXCLUSIVE"));
        form->removeButton->click();
        // A failure keeps the window open: Remove again, or Cancel.
        QCOMPARE(form->isVisible(), answer == "locked");
        if (answer == "locked")
            QVERIFY(other.exec("ROLLBACK"));
    });
    window.RemoveAddresses->trigger();

    QVERIFY(inspected);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(boxes->shown.size(), shown.isEmpty() ? 0 : 1);
    if (!shown.isEmpty())
        QVERIFY2(boxes->shown.first().contains(shown), qPrintable(boxes->shown.first()));
    QCOMPARE(other.emails(), storedAfter);
    if (answer == "remove") // the main window reads its list again at once
        QCOMPARE(TestSupport::walk(window.User->Recordset()), storedAfter);
    else
        QCOMPARE(readFile("data.mdb"), storeBefore);
}

void RemoveAddressesTest::readFromAFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("text"); // the box after reading
    QTest::addColumn<QString>("shown");

    QTest::newRow("a spreadsheet's export")
        << QByteArray("\xEF\xBB\xBFName;Email\r\nAnn;ANN@x.org\r\nZed;zed@x.org\r\nAnn;ann@x.org\r\n")
        << "ANN@x.org\nzed@x.org" << "";
    QTest::newRow("no address in it") << QByteArray("Name\r\nAnn\r\n") << ""
                                      << "There is no address in";
}

void RemoveAddressesTest::readFromAFile()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, text);
    QFETCH(QString, shown);

    QVERIFY(writeFile("requests.csv", file));
    dialogs->openPath = dir->filePath("requests.csv");
    Main window;
    window.setEndsProgramOnClose(false);
    bool inspected = false;
    TestSupport::whileModalIsOpen<RemoveAddressesWindow>(&window, [&](RemoveAddressesWindow *form) {
        form->readFileButton->click();
        QCOMPARE(form->addressesText->toPlainText(), text);
        QCOMPARE(form->removeButton->isEnabled(), !text.isEmpty());
        inspected = true;
    });
    window.RemoveAddresses->trigger();
    QVERIFY(inspected);
    QCOMPARE(dialogs->asked, QStringList{"Read Addresses"});
    QCOMPARE(boxes->shown.size(), shown.isEmpty() ? 0 : 1);
    if (!shown.isEmpty())
        QVERIFY2(boxes->shown.first().contains(shown), qPrintable(boxes->shown.first()));
}

QTEST_MAIN(RemoveAddressesTest)
#include "tst_removeaddresses.moc"
