// The Attachments window: what it lists, adds, refuses, removes and saves.
#include "smtp/mimeparts.h"
#include "store/connectionsettings.h"
#include "testsupport.h"
#include "windows/attachmentswindow.h"
#include "windowsupport.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

namespace {

// Names several files at once, as the dialog does.
class ScriptedFileList : public ScriptedFileDialogs
{
public:
    // Hands back the same openPaths on each call and notes the caption, so a test can count how
    // often the dialog was opened. A second click on Add therefore offers the same files again.
    QStringList openFileNames(QWidget *, const QString &caption, const QString &) override
    {
        asked.append(caption);
        return openPaths;
    }

    QStringList openPaths;
};

// Measures the encoded form, not the bytes on disk, and takes the wording from MimeParts, so the
// expected text follows a change of units or encoding there.
QString sizeAsSent(qint64 size)
{
    return MimeParts::readableSize(MimeParts::encodedSize(size));
}

// Each row as "name | folder | size".
QStringList rowsOf(const AttachmentsWindow &window)
{
    // Rows are read from the top down, so comparing the result checks their order as well as their
    // text.
    QStringList rows;
    for (int row = 0; row < window.lstAttachments->topLevelItemCount(); ++row) {
        const QTreeWidgetItem *item = window.lstAttachments->topLevelItem(row);
        rows.append(QStringList{item->text(AttachmentsWindow::NameColumn),
                                item->text(AttachmentsWindow::FolderColumn),
                                item->text(AttachmentsWindow::SizeColumn)}
                        .join(QStringLiteral(" | ")));
    }
    return rows;
}

} // namespace

class AttachmentsWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void adding_data();
    void adding();
    void removeOkAndCancel();
    void fileGoneSinceIsMarked();

private:
    QString report;
    QString photo; // a name beyond ASCII
    QString folder;
    // Made in init() and deleted in cleanup(), which QtTest runs around each data row too, so no
    // row sees files left by another.
    QTemporaryDir *dir = nullptr;
    // Only a placeholder until init() assigns the file inside the temporary folder, which does not
    // exist before that.
    ConnectionSettingsFile file{QString()};
};

void AttachmentsWindowTest::init()
{
    dir = new QTemporaryDir;
    file = ConnectionSettingsFile(dir->filePath("connection.ini"));
    // The folder column is compared as plain text, so the separators must be those of the
    // platform, while dir->path() uses forward slashes.
    folder = QDir::toNativeSeparators(dir->path());
    report = dir->filePath("report.pdf");
    photo = dir->filePath(QString::fromUtf8("Übersicht März.jpg"));
    // The two sizes differ so that a size shown on the wrong row fails. fileGoneSinceIsMarked()
    // repeats the 3400 of the photo as a literal, so the two must change together.
    QVERIFY(TestSupport::writeFile(report, QByteArray(1200, 'r')));
    QVERIFY(TestSupport::writeFile(photo, QByteArray(3400, 'p')));
}

void AttachmentsWindowTest::cleanup()
{
    // Deleting a QTemporaryDir also removes the folder with its contents.
    delete dir;
}

void AttachmentsWindowTest::adding_data()
{
    // The rows hold bare names because QtTest runs this function before init(), when there is no
    // temporary folder yet. adding() turns them into full paths.
    QTest::addColumn<QStringList>("listed"); // in connection.ini already
    QTest::addColumn<QStringList>("chosen"); // names in the folder
    QTest::addColumn<QStringList>("expected"); // names listed after
    QTest::addColumn<QString>("refused"); // what the message names; empty for none

    QTest::newRow("two at once, one not ASCII")
        << QStringList() << QStringList{"report.pdf", QString::fromUtf8("Übersicht März.jpg")}
        << QStringList{"report.pdf", QString::fromUtf8("Übersicht März.jpg")} << "";
    QTest::newRow("one listed already: once")
        << QStringList{"report.pdf"}
        << QStringList{"report.pdf", QString::fromUtf8("Übersicht März.jpg")}
        << QStringList{"report.pdf", QString::fromUtf8("Übersicht März.jpg")} << "";
    QTest::newRow("a missing one refused, the other added")
        << QStringList() << QStringList{"gone.txt", "report.pdf"} << QStringList{"report.pdf"}
        << "gone.txt";
    QTest::newRow("a folder refused") << QStringList() << QStringList{"sub"} << QStringList()
                                      << "sub";
    // The expected piece spans the join of the two paths: the first one ends in gone.txt, and
    // after the comma the second one begins with the system's temporary folder. It matches only if
    // both are named in one message, in the order chosen.
    QTest::newRow("two refused, named in one message")
        << QStringList() << QStringList{"gone.txt", "sub"} << QStringList()
        << QDir::toNativeSeparators("gone.txt, " + QDir::tempPath());
    QTest::newRow("none chosen") << QStringList() << QStringList() << QStringList() << "";
}

void AttachmentsWindowTest::adding()
{
    QFETCH(QStringList, listed);
    QFETCH(QStringList, chosen);
    QFETCH(QStringList, expected);
    QFETCH(QString, refused);

    // Made for each row, so that "sub" is a real folder when chosen. Nothing creates "gone.txt",
    // which makes it the missing file.
    QVERIFY(QDir(dir->path()).mkdir("sub"));
    QStringList listedPaths;
    for (const QString &name : listed)
        listedPaths.append(dir->filePath(name));
    // The list has to be on disk before the window is built, because the window shows the saved
    // paths from the start.
    QCOMPARE(file.writeAttachments(listedPaths), QString());
    ScriptedMessageBoxes boxes;
    ScriptedFileList dialogs;
    for (const QString &name : chosen)
        dialogs.openPaths.append(dir->filePath(name));
    AttachmentsWindow window(file);
    QCOMPARE(window.windowTitle(), QString("Attachments"));
    QVERIFY(window.isModal());
    window.cmdAdd->click();
    QCOMPARE(dialogs.asked.size(), 1);

    QStringList rows;
    qint64 total = 0;
    for (const QString &name : expected) {
        const qint64 size = QFileInfo(dir->filePath(name)).size();
        rows.append(name + " | " + folder + " | " + sizeAsSent(size));
        // Encoded sizes are added as numbers and made readable once at the end. Adding up the
        // rounded texts of the rows could give another total.
        total += MimeParts::encodedSize(size);
    }
    QCOMPARE(rowsOf(window), rows);
    QCOMPARE(window.lblTotal->text(), expected.isEmpty()
                                          ? QString("No attachments")
                                          : QString("Total: %1 as sent")
                                                .arg(MimeParts::readableSize(total)));
    if (refused.isEmpty()) {
        QCOMPARE(boxes.shown, QStringList());
    } else {
        // One message even when two files were refused.
        QCOMPARE(boxes.shown.size(), 1);
        QVERIFY2(boxes.shown.constFirst().contains(refused), qPrintable(boxes.shown.constFirst()));
    }
    QCOMPARE(file.readAttachments(), listedPaths); // nothing saved before OK
}

// Two windows in turn work on one settings file. The first adds both files, removes the report and
// saves with OK; the second must start from that saved list and then drop its changes with Cancel.
// The inner blocks destroy each window before the file is read back.
void AttachmentsWindowTest::removeOkAndCancel()
{
    ScriptedMessageBoxes boxes;
    ScriptedFileList dialogs;
    dialogs.openPaths = QStringList{report, photo};
    {
        AttachmentsWindow window(file);
        window.cmdAdd->click();
        QCOMPARE(window.paths(), (QStringList{report, photo}));
        QVERIFY(!window.cmdRemove->isEnabled()); // nothing selected
        window.lstAttachments->topLevelItem(0)->setSelected(true);
        QVERIFY(window.cmdRemove->isEnabled());
        window.cmdRemove->click();
        // The selected row went away with the removal, so the button has to switch itself off
        // again.
        QVERIFY(!window.cmdRemove->isEnabled());
        QCOMPARE(window.paths(), QStringList{photo});
        QCOMPARE(window.lblTotal->text(),
                 QString("Total: %1 as sent").arg(sizeAsSent(QFileInfo(photo).size())));
        window.cmdOK->click();
        QCOMPARE(window.result(), int(QDialog::Accepted));
    }
    QCOMPARE(file.readAttachments(), QStringList{photo});
    {
        AttachmentsWindow window(file);
        QCOMPARE(window.paths(), QStringList{photo});
        // The dialog offers both files once more, though the photo is already listed. That leaves
        // something unsaved in the window, and the emptied list after it must not reach the file
        // either.
        window.cmdAdd->click();
        window.lstAttachments->selectAll();
        window.cmdRemove->click();
        QCOMPARE(window.lblTotal->text(), QString("No attachments"));
        window.cmdCancel->click();
        QCOMPARE(window.result(), int(QDialog::Rejected));
    }
    QCOMPARE(file.readAttachments(), QStringList{photo}); // Cancel kept the list
    QCOMPARE(boxes.shown, QStringList());
}

void AttachmentsWindowTest::fileGoneSinceIsMarked()
{
    // The path is saved while the file exists and the file is removed before the window is built,
    // so the window itself has to notice the loss.
    QCOMPARE(file.writeAttachments({report, photo}), QString());
    QVERIFY(QFile::remove(report));
    AttachmentsWindow window(file);
    QCOMPARE(rowsOf(window),
             (QStringList{"report.pdf | " + folder + " | missing",
                          QString::fromUtf8("Übersicht März.jpg | ") + folder + " | "
                              + sizeAsSent(3400)}));
    QVERIFY2(window.lblTotal->text().contains("1 file missing"),
             qPrintable(window.lblTotal->text()));
    // It stays listed until the user removes it.
    window.cmdOK->click();
    // OK writes back the path of the missing file too, in its old place.
    QCOMPARE(file.readAttachments(), (QStringList{report, photo}));
}

QTEST_MAIN(AttachmentsWindowTest)
#include "tst_attachmentswindow.moc"
