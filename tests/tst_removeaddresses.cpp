// Remove Addresses through the Tools menu: what a paste or a file previews,
// Remove and Cancel, a removal that cannot be written, and Allow Again.
#include "windows/mainwindow.h"
#include "windows/removeaddresseswindow.h"
#include "bulksupport.h"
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

// Reads the do-not-mail list through a DataControl of its own, so a test sees what is stored and
// not what a window holds. The placeholder entry stays when the store cannot be opened, and a row
// that expects an empty list then fails instead of passing by accident.
QStringList doNotMail()
{
    DataControl list;
    QStringList addresses{"(not read)"};
    if (!list.Refresh().isError())
        list.Recordset().readDoNotMail(&addresses);
    return addresses;
}

} // namespace

// Drives the Remove Addresses window against a small store that is made anew for each data row.
// Three of the tests open it from the main window's menu action and do their checks in a callback
// that runs while the window is modal; the long-work test builds the window itself, because it has
// to reach the progress line before loading starts. Scripted message boxes and file dialogs answer
// in the user's place and record what was shown or asked. A second connection, OtherProgram, locks
// the store and reads back what is in it.
class RemoveAddressesTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before every data row, so no row sees what another one removed. The tests
    // name data.mdb without a folder, so the current directory has to be the temporary one before
    // the store is seeded.
    void init();
    void cleanup();

    void pastedTextThenRemoveOrCancel_data();
    void pastedTextThenRemoveOrCancel();
    void readFromAFile_data();
    void readFromAFile();
    void allowAgain_data();
    void allowAgain();
    void longRemovalShowsItsLineAndCancels_data();
    void longRemovalShowsItsLineAndCancels();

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

// The working directory is put back before the temporary folder is deleted, since some platforms
// refuse to remove a directory that is still a process's current one.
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
    // One of "remove", "cancel" or "locked". The last also clicks Remove, but while the second
    // connection holds the store, so the removal has to fail.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("preview");
    QTest::addColumn<QStringList>("notOnList");
    QTest::addColumn<QStringList>("storedAfter");
    QTest::addColumn<QString>("shown"); // the message box; empty: none

    const QString request("From: Ann <ANN@x.org>\nSubject: unsubscribe\n\n"
                          "please take bob@x.org off, and zed@x.org (mine too).");
    const QString preview("2 addresses are on the list, in 3 records, and will be removed; 1 is "
                          "not on the list. Records that differ only in capitals count as the "
                          "same address.");
    QTest::newRow("Remove") << request << "remove" << preview << QStringList{"zed@x.org"}
                            << QStringList{"keep@x.org"} << "3 records removed from the list.";
    QTest::newRow("Cancel") << request << "cancel" << preview << QStringList{"zed@x.org"}
                            << kStored << "";
    QTest::newRow("Remove while another writer holds the list")
        << request << "locked" << preview << QStringList{"zed@x.org"} << kStored
        << "could not remove the addresses from data.mdb";
    // One address with one record: the preview then leaves out both the record count and the
    // sentence about capitals.
    QTest::newRow("one on the list as spelled, one not")
        << "keep@x.org zed@x.org" << "cancel"
        << "1 address is on the list and will be removed; 1 is not on the list."
        << QStringList{"zed@x.org"} << kStored << "";
    QTest::newRow("all on the list, one of them twice")
        << "ann@x.org\nbob@x.org" << "cancel"
        << "2 addresses are on the list, in 3 records, and will be removed. Records that differ "
           "only in capitals count as the same address."
        << QStringList{} << kStored << "";
    QTest::newRow("the one address not on the list")
        << "zed@x.org" << "cancel" << "1 address found; it is not on the list."
        << QStringList{"zed@x.org"} << kStored << "";
    QTest::newRow("none of them on the list")
        << "zed@x.org, Yan@x.org" << "cancel" << "2 addresses found; none is on the list."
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

    // Taken before any window opens, so that the whole file can be compared byte for byte later: a
    // cancelled or failed removal must leave no trace at all.
    const QByteArray storeBefore = readFile("data.mdb");
    Main window;
    window.setEndsProgramOnClose(false);
    OtherProgram other;
    // A failed check inside the callback returns from the callback and not from the test. This
    // flag, set once the preview checks have passed, also shows that the callback ran at all.
    bool inspected = false;
    TestSupport::whileModalIsOpen<RemoveAddressesWindow>(&window, [&](RemoveAddressesWindow *form) {
        QCOMPARE(form->windowTitle(), QString("Remove Addresses"));
        QVERIFY(form->isModal());
        QVERIFY(!form->removeButton->isEnabled()); // nothing pasted yet
        form->addressesText->setPlainText(text);
        // Retries for a while, since the preview need not follow the text at once. The checks
        // after it rely on the matching being done.
        QTRY_COMPARE(form->previewLabel->text(), preview);
        QCOMPARE(linesOf(form->notOnList), notOnList);
        // Remove is offered when at least one address matches. The two rows where none is on the
        // list have a preview without "will be removed", and the button must stay disabled there.
        QCOMPARE(form->removeButton->isEnabled(), preview.contains("will be removed"));
        QCOMPARE(readFile("data.mdb"), storeBefore); // nothing written before Remove
        inspected = true;
        if (answer == "cancel") {
            form->cancelButton->click();
            return;
        }
        // An exclusive SQLite transaction on the other connection keeps the window from writing.
        // It is rolled back right after the click, so that the store can be read again for the
        // checks below.
        if (answer == "locked")
            QVERIFY(other.exec("BEGIN EXCLUSIVE"));
        form->removeButton->click();
        // A failure keeps the window open: Remove again, or Cancel.
        QCOMPARE(form->isVisible(), answer == "locked");
        if (answer == "locked")
            QVERIFY(other.exec("ROLLBACK"));
    });
    // Opens the window. The callback has to be set up before this, because the checks that follow
    // expect the modal window to have come and gone by the time this returns.
    window.RemoveAddresses->trigger();

    QVERIFY(inspected);
    QVERIFY(!QApplication::activeModalWidget());
    // A removal that succeeds and one that fails each show exactly one box; Cancel shows none.
    QCOMPARE(boxes->shown.size(), shown.isEmpty() ? 0 : 1);
    if (!shown.isEmpty())
        QVERIFY2(boxes->shown.first().contains(shown), qPrintable(boxes->shown.first()));
    QCOMPARE(other.emails(), storedAfter);
    // After a removal the main window's own records must already match the store, without the test
    // refreshing them. After Cancel or a failure the file must be unchanged to the byte.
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
    // The scripted dialog hands this path back when the window asks for a file, so it has to be
    // set before the button is clicked.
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

void RemoveAddressesTest::allowAgain_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("answer"); // yes, no, locked; empty: Allow Again is not offered
    QTest::addColumn<QString>("label");  // the do-not-mail line
    QTest::addColumn<QStringList>("doNotMailAfter");
    QTest::addColumn<QString>("shown");

    const QString two("zed@x.org\nAnn@X.org\nkeep@x.org");
    const QString twoLabel("2 are on the do-not-mail list. Allow Again takes them off that list, "
                           "for someone who asks to be mailed again.");
    const QStringList before{"ZED@x.org", "ann@x.org"};
    QTest::newRow("Yes") << two << "yes" << twoLabel << QStringList{}
                         << "2 addresses taken off the do-not-mail list. One that is not on the "
                            "list gets mail once it is added under Users or imported.";
    QTest::newRow("No") << two << "no" << twoLabel << before << "";
    QTest::newRow("while another writer holds the list")
        << two << "locked" << twoLabel << before
        << "could not take the addresses off the do-not-mail list";
    QTest::newRow("one of them")
        << "zed@x.org" << "yes"
        << "1 is on the do-not-mail list. Allow Again takes it off that list, for someone who "
           "asks to be mailed again."
        << QStringList{"ann@x.org"}
        << "1 address taken off the do-not-mail list. One that is not on the list gets mail "
           "once it is added under Users or imported.";
    QTest::newRow("none of them") << "keep@x.org, yan@x.org" << "" << "" << before << "";
}

void RemoveAddressesTest::allowAgain()
{
    QFETCH(QString, text);
    QFETCH(QString, answer);
    QFETCH(QString, label);
    QFETCH(QStringList, doNotMailAfter);
    QFETCH(QString, shown);

    // Two removed earlier; one of them was never on the list since.
    QVERIFY(OtherProgram().exec("INSERT INTO Notify (email) VALUES ('zed@x.org')"));
    {
        // Lives in a block of its own, so this control is gone before the main window opens the
        // store.
        DataControl list;
        QVERIFY(!list.Refresh().isError());
        qsizetype removed = 0;
        QVERIFY(!list.Recordset().removeAll({"ZED@x.org", "ann@x.org"}, &removed).isError());
    }
    const QStringList listed{"Bob@x.org", "keep@x.org", "bob@x.org"};
    Main window;
    window.setEndsProgramOnClose(false);
    OtherProgram other;
    // The "locked" row answers Yes too: the failure it tests can come only after the question has
    // been agreed to.
    boxes->answerYes = answer != "no";
    bool inspected = false;
    TestSupport::whileModalIsOpen<RemoveAddressesWindow>(&window, [&](RemoveAddressesWindow *form) {
        QCOMPARE(form->allowAgainButton->text(), QString("Allow Again"));
        QVERIFY(!form->allowAgainButton->isEnabled()); // nothing pasted yet
        QVERIFY(form->doNotMailLabel->isHidden());
        form->addressesText->setPlainText(text);
        QTRY_COMPARE(form->allowAgainButton->isEnabled(), !answer.isEmpty());
        QCOMPARE(form->doNotMailLabel->isHidden(), label.isEmpty());
        if (!label.isEmpty())
            QCOMPARE(form->doNotMailLabel->text(), label);
        inspected = true;
        if (answer.isEmpty())
            return;
        if (answer == "locked")
            QVERIFY(other.exec("BEGIN EXCLUSIVE"));
        form->allowAgainButton->click();
        // Done: the window closes. No, or a failure: it stays open.
        QCOMPARE(form->isVisible(), answer != "yes");
        if (answer == "locked")
            QVERIFY(other.exec("ROLLBACK"));
    });
    window.RemoveAddresses->trigger();

    QVERIFY(inspected);
    // Counting the @ signs tells the rows apart. The text with three addresses asks about 2, the
    // one with a single address about 1; the row with two is never asked, so its count is not
    // used.
    const int count = int(text.count('@'));
    QCOMPARE(boxes->asked.size(), answer.isEmpty() ? 0 : 1);
    if (!answer.isEmpty())
        QCOMPARE(boxes->asked.first(),
                 count == 3 ? QString("Take 2 addresses off the do-not-mail list? Broadcasts and "
                                      "imports then include them again while they are on the "
                                      "list.")
                            : QString("Take 1 address off the do-not-mail list? Broadcasts and "
                                      "imports then include it again while it is on the list."));
    QCOMPARE(boxes->shown.size(), shown.isEmpty() ? 0 : 1);
    if (!shown.isEmpty())
        QVERIFY2(boxes->shown.first().contains(shown), qPrintable(boxes->shown.first()));
    QCOMPARE(doNotMail(), doNotMailAfter);
    QCOMPARE(other.emails(), listed); // the list itself is left as it is
}

void RemoveAddressesTest::longRemovalShowsItsLineAndCancels_data()
{
    QTest::addColumn<QString>("stage"); // the work made long: "load", "remove" or none
    // Ignored when the stage is empty, as the work is then never armed.
    QTest::addColumn<int>("step");      // the job's step held, counted from the stage
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("line");  // as the line read at that step
    QTest::addColumn<int>("shown");     // how often the line showed

    // Remove first matches the box again (steps 1, 2), then removes (3, a
    // record each: 4 to 7, ...).
    QTest::newRow("loading, cancelled") << "load" << 2 << true << "Reading the list..." << 1;
    QTest::newRow("removing, cancelled, then removed")
        << "remove" << 5 << true << "Finding the records: 0 of 4 records..." << 2;
    QTest::newRow("removing with the line, to the end")
        << "remove" << 5 << false << "Finding the records: 0 of 4 records..." << 2;
    QTest::newRow("short work shows no line") << "" << 0 << false << "" << 0;
}

void RemoveAddressesTest::longRemovalShowsItsLineAndCancels()
{
    QFETCH(QString, stage);
    QFETCH(int, step);
    QFETCH(bool, cancel);
    QFETCH(QString, line);
    QFETCH(int, shown);

    const QByteArray storeBefore = readFile("data.mdb");
    RemoveAddressesWindow form;
    // Gets the progress line before any work starts, but acts only between arm and disarm. That
    // confines the hold, and the cancel if the row asks for one, to the stage under test.
    TestSupport::LongBulkWork work(form.progress, step, cancel);
    if (stage == "load")
        work.arm();
    const bool loaded = form.load();
    work.disarm();
    // Loading may fail in one case alone: when it is the stage held and the row cancels it. That
    // row ends in the block below, as there is no list to remove from.
    QCOMPARE(loaded, !(stage == "load" && cancel));
    if (!loaded) {
        QVERIFY(boxes->shown.isEmpty()); // the user cancelled: nothing to say
        QCOMPARE(work.line, line);
        QCOMPARE(work.shown, shown);
        return;
    }
    form.setAddresses({"bob@x.org", "zed@x.org"});
    QCOMPARE(form.previewLabel->text(),
             QString("1 address is on the list, in 2 records, and will be removed; 1 is not on "
                     "the list. Records that differ only in capitals count as the same address."));
    if (stage == "remove")
        work.arm();
    form.removeButton->click();
    // Disarmed before the second click further down, so that the repeated removal runs to its end
    // without being held or cancelled.
    work.disarm();
    if (cancel) {
        // Rolled back: the list as it was, the window open for another try.
        QVERIFY(boxes->shown.isEmpty());
        QCOMPARE(readFile("data.mdb"), storeBefore);
        // isHidden reads the widget's own state, whether or not the window around it is on screen;
        // the test itself never shows this window.
        QVERIFY(form.progress->isHidden());
        QVERIFY(form.removeButton->isEnabled());
        form.removeButton->click();
    }
    QCOMPARE(work.line, line);
    QCOMPARE(work.shown, shown);
    // Compares the whole list of boxes. For the cancelled row this also shows that the first
    // attempt said nothing and the second reported once.
    QCOMPARE(boxes->shown,
             QStringList{"2 records removed from the list. Their addresses are on the "
                         "do-not-mail list now, which an import leaves out."});
    QCOMPARE(OtherProgram().emails(), (QStringList{"ann@x.org", "keep@x.org"}));
    // Two records were removed but they are one address, so the do-not-mail list gets a single
    // entry, spelled as it was given to the window.
    QCOMPARE(doNotMail(), QStringList{"bob@x.org"});
}

// These tests create widgets, which need the QApplication that this macro sets up.
QTEST_MAIN(RemoveAddressesTest)
#include "tst_removeaddresses.moc"
