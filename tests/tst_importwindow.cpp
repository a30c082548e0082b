#include "windows/mainwindow.h"
#include "windows/importaddresseswindow.h"
#include "store/addressexport.h"
#include "bulksupport.h"
#include "storesupport.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using TestSupport::fieldRows;
using TestSupport::OtherProgram;
using TestSupport::linesOf;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// A spreadsheet's export: byte-order mark, semicolons, a header, one
// address on the list already in another case, a repeat, two invalid rows.
const QByteArray kSpreadsheet("\xEF\xBB\xBFName;Email\r\nAnn;ann@x.org\r\nOld;OLD@x.org\r\n"
                              "Bob;bob@x.org\r\nBob again;Bob@x.org\r\nNobody;\r\n"
                              "Typo;carl-at-x.org\r\nDan;dan@x.org\r\n;\r\n");

} // namespace

// Qt Test calls the private slots by itself and pairs a test with the slot of the same name plus
// _data, so renaming one of a pair means renaming the other. It runs init and cleanup around every
// data row, which keeps a row from seeing the files, boxes or dialog answers of the row before.
class ImportWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void importPreviewThenImportOrCancel_data();
    void importPreviewThenImportOrCancel();
    void exportedListBackIntoItselfAddsNothing();
    void fieldColumnsChosenAndWritten_data();
    void fieldColumnsChosenAndWritten();
    void unsubscribedLeftOutUnlessIncluded_data();
    void unsubscribedLeftOutUnlessIncluded();
    void fileThatCannotBeImported_data();
    void fileThatCannotBeImported();
    void exportThroughTheToolsMenu_data();
    void exportThroughTheToolsMenu();
    void longImportShowsItsLineAndCancels_data();
    void longImportShowsItsLineAndCancels();
    void longExportShowsItsLineAndCancels_data();
    void longExportShowsItsLineAndCancels();

private:
    QTemporaryDir *dir = nullptr;
    // The directory the program was in before init moved it; cleanup goes back there.
    QString previousDir;
    // Read through its list shown, which holds the texts of the boxes in order. Rows that expect
    // silence check that this list is empty.
    ScriptedMessageBoxes *boxes = nullptr;
    // Tests set openPath or savePath as the user's choice; an empty path plays a cancelled dialog.
    // The list asked keeps the dialog titles.
    ScriptedFileDialogs *dialogs = nullptr;
};

// The folder change comes first, so that whatever a test then opens by a relative name lands in
// the temporary folder and not where the program was started.
void ImportWindowTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
    boxes = new ScriptedMessageBoxes;
    dialogs = new ScriptedFileDialogs;
}

void ImportWindowTest::cleanup()
{
    delete dialogs;
    delete boxes;
    // Leave the folder before deleting it: the QTemporaryDir destructor removes the directory, and
    // some systems refuse to remove one that is a process's current directory.
    QDir::setCurrent(previousDir);
    delete dir;
}

void ImportWindowTest::importPreviewThenImportOrCancel_data()
{
    // Every row has to stream its values in the order and with the types of these columns, while
    // QFETCH picks them by name. Plain literals suit a QString column because Qt Test stores them
    // as QString.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("storedAfter");
    QTest::addColumn<QStringList>("shown"); // the message boxes, in order

    // A cancelled and a failed import share this expectation: the list exactly as seeded.
    const QStringList before{"old@x.org"};
    QTest::newRow("Import")
        << "import" << QStringList{"old@x.org", "ann@x.org", "bob@x.org", "dan@x.org"}
        << QStringList{"3 addresses added to the list."};
    QTest::newRow("Cancel") << "cancel" << before << QStringList{};
    QTest::newRow("Import while another writer holds the list")
        << "locked" << before << QStringList{"could not import the addresses"};
}

void ImportWindowTest::importPreviewThenImportOrCancel()
{
    QFETCH(QString, answer);
    QFETCH(QStringList, storedAfter);
    QFETCH(QStringList, shown);

    QVERIFY(TestSupport::seedStore({"old@x.org"}));
    QVERIFY(writeFile("list.csv", kSpreadsheet));
    // The whole file is kept, not just the addresses, so that a write which leaves the same
    // addresses behind would still be noticed.
    const QByteArray storeBefore = readFile("data.mdb");
    dialogs->openPath = dir->filePath("list.csv");

    Main window;
    window.setEndsProgramOnClose(false);
    // A failing check inside the lambda returns from the lambda alone, and the lambda might not
    // run at all. This flag, set once the preview has been checked, lets the outer function notice
    // both.
    bool inspected = false;
    OtherProgram other;
    // Has to be set up before the action is triggered, since trigger does not return until the
    // modal window is closed.
    TestSupport::whileModalIsOpen<ImportAddressesWindow>(&window, [&](ImportAddressesWindow *form) {
        QCOMPARE(form->windowTitle(), QString("Import Addresses"));
        QVERIFY(form->fileLabel->text().contains(
            "UTF-8 with a byte-order mark, semicolon-separated; addresses from the column "
            "\"Email\"; 7 rows. 1 empty row skipped."));
        // The four counts add up to the 7 rows reported above: 3 new, 1 listed, 1 repeated, 2
        // invalid. The row holding just a semicolon is counted apart, as the empty one.
        QCOMPARE(form->summaryLabel->text(),
                 QString("3 addresses will be added.\n"
                         "1 is already on the list (letter case aside).\n"
                         "1 repeats an earlier row of the file.\n"
                         "2 are invalid."));
        QCOMPARE(linesOf(form->toAddList), (QStringList{"ann@x.org", "bob@x.org", "dan@x.org"}));
        QCOMPARE(linesOf(form->skippedList),
                 (QStringList{"Row 3: OLD@x.org is on the list already",
                              "Row 5: Bob@x.org repeats row 4", "Row 6: no address",
                              "Row 7: \"carl-at-x.org\" has no \"@\""}));
        QVERIFY(form->importButton->isEnabled());
        QCOMPARE(readFile("data.mdb"), storeBefore); // nothing written before Import
        inspected = true;
        if (answer == "cancel") {
            form->cancelButton->click();
            return;
        }
        // The exclusive transaction, held by another connection, makes the import fail at the
        // moment it wants to write, after the preview was read without trouble.
        if (answer == "locked")
            QVERIFY(other.exec("BEGIN EXCLUSIVE"));
        form->importButton->click();
        // A failure keeps the window open with its preview: Import again, or Cancel.
        QCOMPARE(form->isVisible(), answer == "locked");
        // Gives up the lock before the rest of the test reads the list. Nothing was written in
        // that transaction, so the file stays as it was.
        if (answer == "locked")
            QVERIFY(other.exec("ROLLBACK"));
    });
    window.ImportAddresses->trigger();

    QVERIFY(inspected);
    // In the locked row the import window is still up when the lambda ends, so this also checks
    // that it is gone once trigger has returned.
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(dialogs->asked, QStringList{"Import Addresses"});
    // Comparing the sizes first keeps the loop's index valid in both lists, because a failed
    // QCOMPARE leaves the function. The loop then looks for a fragment, as a failure box may say
    // more than the expected words.
    QCOMPARE(boxes->shown.size(), shown.size());
    for (int i = 0; i < shown.size(); ++i)
        QVERIFY2(boxes->shown.at(i).contains(shown.at(i)), qPrintable(boxes->shown.at(i)));
    // Read through the other connection, so additions count only once they are committed. The
    // order matters too: the old address first, then the new ones as they come in the file.
    QCOMPARE(other.emails(), storedAfter);
    if (answer == "import") // the main window reads its list again at once
        QCOMPARE(TestSupport::walk(window.User->Recordset()), storedAfter);
    else
        QCOMPARE(readFile("data.mdb"), storeBefore);
}

// The list holds old@x.org, its name Old. Boxes read "[x] text", "[ ] text",
// a disabled one with "(disabled: tool tip)".
void ImportWindowTest::fieldColumnsChosenAndWritten_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("untick");
    QTest::addColumn<bool>("update");
    QTest::addColumn<QStringList>("columnBoxes");
    QTest::addColumn<QString>("fieldLine"); // the summary's last line about fields; empty: none
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("fieldsAfter");

    // The second row is the seeded address in another case, with a different name. Bob's member
    // number is empty, and the expected rows therefore hold no such field for him: three fields
    // for Ann, two for Bob.
    const QByteArray withHeader("email,name,member number,class\nann@x.org,Ann,1,A\n"
                                "OLD@x.org,Oliver,2,B\nbob@x.org,Bob,,C\n");
    const QStringList threeBoxes{"[x] name", "[x] member number", "[x] class"};
    QTest::newRow("a header, the listed address left as it is")
        << withHeader << QStringList{} << false << threeBoxes << QString()
        << "2 addresses added to the list."
        << QStringList{"old@x.org|name|Old", "ann@x.org|name|Ann", "ann@x.org|member number|1",
                       "ann@x.org|class|A", "bob@x.org|name|Bob", "bob@x.org|class|C"};
    QTest::newRow("a header, the listed address updated")
        << withHeader << QStringList{"class"} << true
        << QStringList{"[x] name", "[x] member number", "[ ] class"}
        << "1 address already on the list gets new field values."
        << "2 addresses added to the list. 1 address already on the list got new field values."
        << QStringList{"old@x.org|name|Oliver", "ann@x.org|name|Ann", "ann@x.org|member number|1",
                       "bob@x.org|name|Bob", "old@x.org|member number|2"};
    // The file's one address is listed and its name is already Old, so there is nothing to do. The
    // empty message stands for a disabled Import button and no box.
    QTest::newRow("update, every value the same: nothing changes")
        << QByteArray("email,name\nold@x.org,Old\n") << QStringList{} << true
        << QStringList{"[x] name"} << "0 addresses already on the list get new field values."
        << QString() << QStringList{"old@x.org|name|Old"};
    // The address sits in the second column, so the boxes offered are Column 1 and Column 3: the
    // numbers are places in the file and not a count of the boxes.
    QTest::newRow("no header: columns named by position")
        << QByteArray("Ann;ann@x.org;7\nBob;bob@x.org;8\n") << QStringList{"Column 3"} << false
        << QStringList{"[x] Column 1", "[ ] Column 3"} << QString()
        << "2 addresses added to the list."
        << QStringList{"old@x.org|name|Old", "ann@x.org|Column 1|Ann", "bob@x.org|Column 1|Bob"};
    QTest::newRow("a column that cannot be a field")
        << QByteArray("email,Name,name\nann@x.org,Ann,Annie\n") << QStringList{} << false
        << QStringList{"[x] Name", "[ ] name (disabled: An earlier column is named \"name\" too: "
                                   "only the first can be the field. Rename one of them in the "
                                   "file to bring both.)"}
        << QString() << "1 address added to the list."
        << QStringList{"old@x.org|name|Old", "ann@x.org|name|Ann"};
}

void ImportWindowTest::fieldColumnsChosenAndWritten()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, untick);
    QFETCH(bool, update);
    QFETCH(QStringList, columnBoxes);
    QFETCH(QString, fieldLine);
    QFETCH(QString, shown);
    QFETCH(QStringList, fieldsAfter);

    QVERIFY(TestSupport::seedStore({"old@x.org"}));
    {
        // Gives the listed address a field to keep or to overwrite. The inner scope destroys this
        // control before the main window is made.
        DataControl control;
        QVERIFY(!control.Refresh().isError());
        QVERIFY(!control.Recordset().setField("old@x.org", "name", "Old").isError());
    }
    QVERIFY(writeFile("list.csv", file));
    dialogs->openPath = dir->filePath("list.csv");

    Main window;
    window.setEndsProgramOnClose(false);
    bool inspected = false;
    TestSupport::whileModalIsOpen<ImportAddressesWindow>(&window, [&](ImportAddressesWindow *form) {
        QVERIFY(form->fieldColumnsGroup->isVisibleTo(form));
        QVERIFY(!form->updateListedBox->isChecked());
        // Taken before any box is touched, so the later comparison proves that the choices add at
        // most one line and leave the rest of the summary alone.
        const QString summaryBefore = form->summaryLabel->text();
        for (QCheckBox *box : form->fieldColumnBoxes) {
            // Matches the box's full text, whereas the comparison further down cuts the text at
            // the first space and bracket. A name in the untick column must therefore be the whole
            // label.
            if (untick.contains(box->text()))
                box->setChecked(false);
        }
        form->updateListedBox->setChecked(update);
        QStringList shownBoxes;
        for (QCheckBox *box : form->fieldColumnBoxes) {
            QString line = (box->isChecked() ? "[x] " : "[ ] ") + box->text().section(" (", 0, 0);
            if (!box->isEnabled())
                line += " (disabled: " + box->toolTip() + ")";
            shownBoxes << line;
        }
        QCOMPARE(shownBoxes, columnBoxes);
        const QString summary = form->summaryLabel->text();
        QCOMPARE(summary, fieldLine.isEmpty() ? summaryBefore : summaryBefore + "\n" + fieldLine);
        // An expected message means there is something to import, so one value decides both
        // whether the button must be enabled and whether it gets clicked.
        QVERIFY(form->importButton->isEnabled() == !shown.isEmpty());
        if (form->importButton->isEnabled())
            form->importButton->click();
        inspected = true;
    });
    window.ImportAddresses->trigger();
    QVERIFY(inspected);
    QCOMPARE(boxes->shown, shown.isEmpty() ? QStringList{} : QStringList{shown});
    QStringList rows = fieldRows();
    // Both sides are sorted because the order of the stored fields is not what is tested; the data
    // rows can then list them in any order.
    rows.sort();
    fieldsAfter.sort();
    QCOMPARE(rows, fieldsAfter);
}

void ImportWindowTest::exportedListBackIntoItselfAddsNothing()
{
    QVERIFY(TestSupport::seedStore({"ann@x.org", "Bob@x.org"}));
    // Export and import are given the same path, so the file read back is the very one the program
    // wrote.
    dialogs->savePath = dir->filePath("list.csv");
    dialogs->openPath = dir->filePath("list.csv");
    Main window;
    window.setEndsProgramOnClose(false);
    window.ExportAddresses->trigger();
    // Read after the export and before the import, so the comparison at the end covers the import
    // alone.
    const QByteArray storeBefore = readFile("data.mdb");

    bool inspected = false;
    TestSupport::whileModalIsOpen<ImportAddressesWindow>(&window, [&](ImportAddressesWindow *form) {
        QCOMPARE(form->summaryLabel->text(),
                 QString("Nothing will be added.\n"
                         "2 are already on the list (letter case aside).\n"
                         "0 repeat an earlier row of the file.\n"
                         "None is invalid."));
        QCOMPARE(linesOf(form->toAddList), QStringList());
        // The exported file starts with a header line, which makes its two addresses rows 2 and 3.
        QCOMPARE(linesOf(form->skippedList),
                 (QStringList{"Row 2: ann@x.org is on the list already",
                              "Row 3: Bob@x.org is on the list already"}));
        QVERIFY(!form->importButton->isEnabled());
        QVERIFY(form->cancelButton->isDefault());
        QVERIFY(!form->fieldColumnsGroup->isVisibleTo(form)); // addresses alone: no column choice
        inspected = true;
    });
    window.ImportAddresses->trigger();
    QVERIFY(inspected);
    QCOMPARE(readFile("data.mdb"), storeBefore);
}

void ImportWindowTest::unsubscribedLeftOutUnlessIncluded_data()
{
    QTest::addColumn<bool>("include");
    QTest::addColumn<QString>("unsubscribedLine");
    QTest::addColumn<QStringList>("skipped");
    QTest::addColumn<QStringList>("storedAfter");

    // With the header as row 1, the file has Gone in row 2, new in 3, ann in 4 and left in 5. Left
    // out, three of the four are skipped and one is added.
    QTest::newRow("left out") << false << "2 are unsubscribed (on the do-not-mail list), left out."
                              << QStringList{"Row 2: Gone@x.org is on the do-not-mail list",
                                             "Row 4: ann@x.org is on the list already",
                                             "Row 5: left@x.org is on the do-not-mail list"}
                              << QStringList{"ann@x.org", "new@x.org"};
    QTest::newRow("included anyway")
        << true << "2 are unsubscribed (on the do-not-mail list), imported all the same."
        << QStringList{"Row 4: ann@x.org is on the list already"}
        << QStringList{"ann@x.org", "Gone@x.org", "new@x.org", "left@x.org"};
}

void ImportWindowTest::unsubscribedLeftOutUnlessIncluded()
{
    QFETCH(bool, include);
    QFETCH(QString, unsubscribedLine);
    QFETCH(QStringList, skipped);
    QFETCH(QStringList, storedAfter);

    // Two addresses removed at their owners' request earlier.
    QVERIFY(TestSupport::seedStore({"ann@x.org", "gone@x.org", "left@x.org"}));
    {
        DataControl control;
        QVERIFY(!control.Refresh().isError());
        qsizetype removed = 0;
        // This removal is what puts the two addresses on the do-not-mail list the import consults,
        // so it has to come before the window opens.
        QVERIFY(!control.Recordset().removeAll({"gone@x.org", "left@x.org"}, &removed).isError());
    }
    QVERIFY(writeFile("list.csv", "email\nGone@x.org\nnew@x.org\nann@x.org\nleft@x.org\n"));
    dialogs->openPath = dir->filePath("list.csv");

    Main window;
    window.setEndsProgramOnClose(false);
    bool inspected = false;
    TestSupport::whileModalIsOpen<ImportAddressesWindow>(&window, [&](ImportAddressesWindow *form) {
        QVERIFY(form->includeUnsubscribedBox->isVisibleTo(form));
        QVERIFY(!form->includeUnsubscribedBox->isChecked());
        form->includeUnsubscribedBox->setChecked(include);
        // The box is set first, as the wording of this last line and both lists below are expected
        // to follow it at once, before anything is imported.
        QCOMPARE(form->summaryLabel->text().split('\n').last(), unsubscribedLine);
        QCOMPARE(linesOf(form->skippedList), skipped);
        QCOMPARE(linesOf(form->toAddList), storedAfter.mid(1));
        form->importButton->click();
        inspected = true;
    });
    window.ImportAddresses->trigger();
    QVERIFY(inspected);
    QCOMPARE(OtherProgram().emails(), storedAfter);
}

void ImportWindowTest::fileThatCannotBeImported_data()
{
    // Names the obstacle the test sets up. For "missing" nothing is created, so the dialog answers
    // with a path that leads nowhere. An empty message means that no box may appear.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("message");

    QTest::newRow("empty file") << "empty" << "It is empty: there is nothing to import.";
    QTest::newRow("binary file") << "binary" << "It is not a text file";
    QTest::newRow("a folder") << "folder" << "it is not a regular file";
    QTest::newRow("no such file") << "missing" << "there is no such file";
    QTest::newRow("dialog cancelled") << "cancelled" << "";
}

void ImportWindowTest::fileThatCannotBeImported()
{
    QFETCH(QString, file);
    QFETCH(QString, message);

    QVERIFY(TestSupport::seedStore({"old@x.org"}));
    const QByteArray storeBefore = readFile("data.mdb");
    // QByteArrayLiteral takes its length from the literal, so the zero bytes inside reach the
    // file. A QByteArray built from a plain char pointer would end at the first of them.
    if (file == "empty")
        QVERIFY(writeFile("list.csv", {}));
    else if (file == "binary")
        QVERIFY(writeFile("list.csv", QByteArrayLiteral("PK\x03\x04\x14\0\0\0\x08\0ann@x.org\0\0")));
    else if (file == "folder")
        QVERIFY(QDir().mkdir("list.csv"));
    dialogs->openPath = file == "cancelled" ? QString() : dir->filePath("list.csv");

    Main window;
    window.setEndsProgramOnClose(false);
    bool opened = false;
    // Meant for an import window that opens by mistake: run from that window's event loop, the
    // timer notes it and closes it, so that trigger can return and the test fails instead of
    // hanging.
    QTimer::singleShot(0, &window, [&] {
        if (QApplication::activeModalWidget()) {
            opened = true;
            QApplication::activeModalWidget()->close();
        }
    });
    window.ImportAddresses->trigger();
    QVERIFY(!opened);
    if (message.isEmpty()) {
        QVERIFY(boxes->shown.isEmpty());
    } else {
        QCOMPARE(boxes->shown.size(), 1);
        QVERIFY2(boxes->shown.first().contains(message), qPrintable(boxes->shown.first()));
        QVERIFY(boxes->shown.first().contains("list.csv"));
        QVERIFY(boxes->shown.first().contains("Nothing was imported."));
    }
    QCOMPARE(readFile("data.mdb"), storeBefore);
    QTest::qWait(0); // the timer, if nothing was opened
}

void ImportWindowTest::exportThroughTheToolsMenu_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("shown");

    // The expected texts stop before the path, which differs from run to run with the temporary
    // folder.
    QTest::newRow("a new file") << "new" << "3 addresses exported to ";
    QTest::newRow("over an older export") << "older" << "3 addresses exported to ";
    QTest::newRow("a folder in the way") << "folder" << "could not export the address list to ";
    QTest::newRow("dialog cancelled") << "cancelled" << "";
}

void ImportWindowTest::exportThroughTheToolsMenu()
{
    QFETCH(QString, target);
    QFETCH(QString, shown);

    // The middle entry contains a comma, so the CSV has to put it in quotes or it would read back
    // as two columns.
    const QStringList stored{"ann@x.org", "Doe, Jane <jane@x.org>", "bob@x.org"};
    QVERIFY(TestSupport::seedStore(stored));
    if (target == "older")
        QVERIFY(writeFile("out.csv", "email\r\nstale@x.org\r\n"));
    if (target == "folder")
        QVERIFY(QDir().mkdir("out.csv"));
    dialogs->savePath = target == "cancelled" ? QString() : dir->filePath("out.csv");

    Main window;
    window.setEndsProgramOnClose(false);
    window.ExportAddresses->trigger();

    QCOMPARE(dialogs->asked, QStringList{"Export Addresses"});
    QCOMPARE(boxes->shown.size(), shown.isEmpty() ? 0 : 1);
    if (!shown.isEmpty())
        QVERIFY2(boxes->shown.first().contains(shown), qPrintable(boxes->shown.first()));
    const bool written = target == "new" || target == "older";
    if (written) {
        // The exact bytes matter: header, CRLF line ends, quotes around just the entry that needs
        // them. For the older file they also show that its stale address was replaced and not
        // added to.
        QCOMPARE(readFile("out.csv"),
                 QByteArray("email\r\nann@x.org\r\n\"Doe, Jane <jane@x.org>\"\r\nbob@x.org\r\n"));
    } else if (target == "folder") {
        QVERIFY(QDir("out.csv").isEmpty());
    } else {
        QVERIFY(!QFile::exists("out.csv"));
    }
    // No file left over from the atomic write, whatever happened.
    QStringList files{"data.mdb"};
    if (written)
        files << "out.csv";
    // QDir sorts by name unless told otherwise, which is why data.mdb is expected before out.csv.
    QCOMPARE(QDir().entryList(QDir::Files), files);
}

void ImportWindowTest::longImportShowsItsLineAndCancels_data()
{
    QTest::addColumn<QString>("stage"); // the work made long: "load", "import" or none
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("line");  // as the line read at the job's second step

    // The progress line is empty and counted as not shown in the row without long work; the import
    // rows say "of 1" because the seeded list holds one address.
    QTest::newRow("loading, cancelled") << "load" << true << "Reading the file...";
    QTest::newRow("importing, cancelled, then imported")
        << "import" << true << "Reading the list: 0 of 1 addresses...";
    QTest::newRow("importing with the line, to the end")
        << "import" << false << "Reading the list: 0 of 1 addresses...";
    QTest::newRow("short work shows no line") << "" << false << "";
}

void ImportWindowTest::longImportShowsItsLineAndCancels()
{
    QFETCH(QString, stage);
    QFETCH(bool, cancel);
    QFETCH(QString, line);

    QVERIFY(TestSupport::seedStore({"old@x.org"}));
    QVERIFY(writeFile("list.csv", kSpreadsheet));
    const QByteArray storeBefore = readFile("data.mdb");
    ImportAddressesWindow form(dir->filePath("list.csv"));
    // Acts at step 2, and only between arm and disarm, so each row stretches either the load or
    // the import while the other runs at its usual speed.
    TestSupport::LongBulkWork work(form.progress, 2, cancel);
    if (stage == "load")
        work.arm();
    const bool loaded = form.load();
    work.disarm();
    // A cancelled load is the one case in these rows where load has to return false. The import
    // rows load unarmed and must succeed.
    QCOMPARE(loaded, !(stage == "load" && cancel));
    if (!loaded) {
        QVERIFY(boxes->shown.isEmpty()); // the user cancelled: nothing to say
        QCOMPARE(work.line, line);
        QCOMPARE(work.shown, 1);
        QCOMPARE(readFile("data.mdb"), storeBefore);
        return;
    }
    QCOMPARE(linesOf(form.toAddList), (QStringList{"ann@x.org", "bob@x.org", "dan@x.org"}));
    if (stage == "import")
        work.arm();
    form.importButton->click();
    work.disarm();
    // Only the import stage can get here with cancel set, since a cancelled load has returned
    // above.
    if (cancel) {
        // Rolled back: the list as it was, the preview kept for another try.
        QVERIFY(boxes->shown.isEmpty());
        QCOMPARE(readFile("data.mdb"), storeBefore);
        // isHidden looks at the widget's own state. This test does not show the form itself, so a
        // check that the line is not visible could pass for that reason alone.
        QVERIFY(form.progress->isHidden());
        QVERIFY(form.importButton->isEnabled());
        // The second try runs disarmed and goes to the end. The checks below therefore serve both
        // rows: still one line shown, one message and three addresses added.
        form.importButton->click();
    }
    QCOMPARE(work.line, line);
    QCOMPARE(work.shown, stage.isEmpty() ? 0 : 1);
    QCOMPARE(boxes->shown, QStringList{"3 addresses added to the list."});
    QCOMPARE(OtherProgram().emails(),
             (QStringList{"old@x.org", "ann@x.org", "bob@x.org", "dan@x.org"}));
}

void ImportWindowTest::longExportShowsItsLineAndCancels_data()
{
    QTest::addColumn<bool>("older"); // an older export in the way
    QTest::addColumn<bool>("cancel");

    QTest::newRow("cancelled, no file before") << false << true;
    QTest::newRow("cancelled, an older export kept") << true << true;
    QTest::newRow("with the line, to the end") << true << false;
}

void ImportWindowTest::longExportShowsItsLineAndCancels()
{
    QFETCH(bool, older);
    QFETCH(bool, cancel);

    const QStringList stored{"ann@x.org", "Doe, Jane <jane@x.org>", "bob@x.org"};
    QVERIFY(TestSupport::seedStore(stored));
    const QByteArray olderBytes("email\r\nstale@x.org\r\n");
    if (older)
        QVERIFY(writeFile("out.csv", olderBytes));
    dialogs->savePath = dir->filePath("out.csv");
    Main window;
    window.setEndsProgramOnClose(false);
    // A child widget counts as visible only while its parents are shown, so the wait for the
    // progress line below depends on this.
    window.show();
    // The line is made while the export runs, as the window's child.
    BulkProgress *progress = nullptr;
    int steps = 0;
    // Without the delay the line appears even for three addresses. This setting and the step hook
    // are static, so they outlast the test unless put back.
    BulkProgress::setShowAfter(0);
    BulkJob::setBeforeStep([&] {
        // Acts once, at the third step; the steps before and after it pass straight through.
        if (++steps != 3) // into the rows
            return;
        // The hook runs on the job's thread, while widgets may be touched only on the main one.
        // The blocking call holds the job at this step until the label is read and Cancel clicked.
        // Called from the window's own thread, it would deadlock.
        QMetaObject::invokeMethod(
            &window,
            [&] {
                progress = window.findChild<BulkProgress *>();
                QVERIFY(progress);
                QVERIFY(QTest::qWaitFor([&] { return progress->isVisible(); }));
                QCOMPARE(progress->progressLabel->text(),
                         QString("Exporting: 0 of 3 addresses..."));
                if (cancel)
                    progress->cancelButton->click();
            },
            Qt::BlockingQueuedConnection);
    });
    window.ExportAddresses->trigger();
    // Both are put back before the first check that could leave the function: the hook refers to
    // local variables here, and 1000 is the delay the later work goes by.
    BulkJob::setBeforeStep({});
    BulkProgress::setShowAfter(1000);
    // Shows that the step was reached and the line found. By now the object may be deleted, so the
    // pointer is compared with null and not followed.
    QVERIFY(progress);
    QVERIFY(!window.findChild<BulkProgress *>()); // gone with the export
    if (cancel) {
        QVERIFY(boxes->shown.isEmpty());
        // After a cancel the file exists exactly if it did before, and an older one keeps its
        // bytes.
        QCOMPARE(QFile::exists("out.csv"), older);
        if (older)
            QCOMPARE(readFile("out.csv"), olderBytes);
    } else {
        QCOMPARE(boxes->shown.size(), 1);
        QVERIFY(boxes->shown.first().startsWith("3 addresses exported to "));
        QCOMPARE(readFile("out.csv"), AddressExport::csv(stored));
    }
    // Nothing of a cancelled export stays beside it.
    QCOMPARE(QDir().entryList({"out.csv*"}, QDir::Files),
             QFile::exists("out.csv") ? QStringList{"out.csv"} : QStringList{});
}

// Supplies main with a QApplication, which the widgets need. The include after it is required
// because the class with Q_OBJECT is declared in a source file, not a header.
QTEST_MAIN(ImportWindowTest)
#include "tst_importwindow.moc"
