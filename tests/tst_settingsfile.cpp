#include "mail/mainwindow.h"
#include "subscribers/settingsfile.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::readFile;
using TestSupport::settingsFrom;
using TestSupport::writeFile;

class SettingsFileTest : public QObject
{
    Q_OBJECT

private slots:
    void readsFile_data();
    void readsFile();
    void loadKeepsMembersWhoseLineIsMissing();
    void roundTrips_data();
    void roundTrips();
    void writesThreeLinesAfterAFiveLineFile();
    void failedSaveLeavesOldFileWhole_data();
    void failedSaveLeavesOldFileWhole();
    void fileLiesBesideTheExecutable();
};

void SettingsFileTest::readsFile_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("values");

    QTest::newRow("missing") << false << QByteArray() << QStringList();
    QTest::newRow("empty") << true << QByteArray() << QStringList();
    QTest::newRow("one line") << true << QByteArray("smtp.example.org\r\n")
                              << QStringList{"smtp.example.org"};
    QTest::newRow("three lines") << true << QByteArray("a\r\nb\r\nc\r\n")
                                 << QStringList{"a", "b", "c"};
    QTest::newRow("five lines, two ignored") << true << QByteArray("a\r\nb\r\nc\r\nd\r\ne\r\n")
                                             << QStringList{"a", "b", "c"};
    QTest::newRow("no final break") << true << QByteArray("a\r\nb\r\nc") << QStringList{"a", "b", "c"};
    QTest::newRow("CR only") << true << QByteArray("a\rb\rc\r") << QStringList{"a", "b", "c"};
    QTest::newRow("LF only") << true << QByteArray("a\nb\nc\n") << QStringList{"a", "b", "c"};
    QTest::newRow("empty middle line") << true << QByteArray("a\r\n\r\nc\r\n")
                                       << QStringList{"a", "", "c"};
    QTest::newRow("UTF-8") << true << QByteArray("mail.example.org\r\nJos\xc3\xa9 M\xc3\xbcller\r\nx@y\r\n")
                           << QStringList{"mail.example.org", QString::fromUtf8("Jos\xc3\xa9 M\xc3\xbcller"), "x@y"};
    QTest::newRow("Windows-1252")
        << true << QByteArray("mail\r\nJos\xe9 \x80 \x93q\x94\r\nx@y\r\n")
        << QStringList{"mail", QString::fromUtf8("Jos\xc3\xa9 \xe2\x82\xac \xe2\x80\x9cq\xe2\x80\x9d"), "x@y"};
    QTest::newRow("a bad byte after line three does not matter")
        << true << QByteArray("a\r\nJos\xc3\xa9\r\nc\r\n\xff\r\n")
        << QStringList{"a", QString::fromUtf8("Jos\xc3\xa9"), "c"};
    // The file is read in chunks of 64 KiB until its third line break; a
    // break may straddle two chunks, and a line may span many.
    const QByteArray chunk(65535, 'a');
    QTest::newRow("CR LF across two chunks") << true << chunk + "\r\nb\r\nc\r\n"
                                              << QStringList{chunk, "b", "c"};
    QTest::newRow("lone CR ending a chunk") << true << chunk + "\rb\rc" << QStringList{chunk, "b", "c"};
    QTest::newRow("one line over many chunks") << true << QByteArray(1000000, 'x')
                                                << QStringList{QString(1000000, 'x')};
    QTest::newRow("third break in a later chunk")
        << true << QByteArray(100000, 'a') + "\r\nb\r\n" + QByteArray(70000, 'c') + "\r\n\xff"
        << QStringList{QString(100000, 'a'), "b", QString(70000, 'c')};
}

void SettingsFileTest::readsFile()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, values);

    QTemporaryDir dir;
    const SettingsFile file(dir.path());
    if (exists)
        QVERIFY(writeFile(file.path(), bytes));
    QCOMPARE(file.ReadSettingsFile(), settingsFrom(values));
}

void SettingsFileTest::loadKeepsMembersWhoseLineIsMissing()
{
    QTemporaryDir dir;
    const SettingsFile file(dir.path());
    Main window;
    window.setEndsProgramOnClose(false);
    window.setSettingsFile(file);

    window.LoadSettings(); // no file: nothing changes
    QCOMPARE(window.strServer, QString());

    QVERIFY(writeFile(file.path(), "old.example.org\r\nOld Name\r\nold@example.org\r\n"));
    window.LoadSettings();
    QVERIFY(writeFile(file.path(), "new.example.org\r\n"));
    window.LoadSettings();
    QCOMPARE(window.strServer, QString("new.example.org"));
    QCOMPARE(window.strSenderName, QString("Old Name"));
    QCOMPARE(window.strSenderAddress, QString("old@example.org"));

    QVERIFY(writeFile(file.path(), ""));
    window.LoadSettings();
    QCOMPARE(window.strServer, QString("new.example.org"));
}

void SettingsFileTest::roundTrips_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("plain") << QStringList{"a", "b", "c"} << QByteArray("a\r\nb\r\nc\r\n");
    QTest::newRow("spaces, commas, quotes")
        << QStringList{"  smtp.example.org ", "Smith, \"Bob\"", " b@example.org"}
        << QByteArray("  smtp.example.org \r\nSmith, \"Bob\"\r\n b@example.org\r\n");
    QTest::newRow("UTF-8 without BOM")
        << QStringList{"h", QString::fromUtf8("\xc3\x89milie \xe2\x82\xac"), "e@x"}
        << QByteArray("h\r\n\xc3\x89milie \xe2\x82\xac\r\ne@x\r\n");
    QTest::newRow("empty values") << QStringList{"", "", ""} << QByteArray("\r\n\r\n\r\n");
}

void SettingsFileTest::roundTrips()
{
    QFETCH(QStringList, values);
    QFETCH(QByteArray, bytes);

    QTemporaryDir dir;
    const SettingsFile file(dir.path());
    const SettingsWriteResult result = file.WriteSettingsFile(settingsFrom(values));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(readFile(file.path()), bytes);
    QCOMPARE(file.ReadSettingsFile(), settingsFrom(values));
}

void SettingsFileTest::writesThreeLinesAfterAFiveLineFile()
{
    QTemporaryDir dir;
    const SettingsFile file(dir.path());
    QVERIFY(writeFile(file.path(), "a\r\nb\r\nc\r\nd\r\ne\r\n"));
    QVERIFY(file.WriteSettingsFile(file.ReadSettingsFile()).ok);
    QCOMPARE(readFile(file.path()), QByteArray("a\r\nb\r\nc\r\n"));
}

void SettingsFileTest::failedSaveLeavesOldFileWhole_data()
{
    QTest::addColumn<QString>("obstacle");
    // Root may write anywhere, so the failures are made with the file system's
    // shape rather than with permission bits.
    QTest::newRow("a folder where the file goes") << "folder";
    QTest::newRow("a path through a plain file") << "through-file";
}

void SettingsFileTest::failedSaveLeavesOldFileWhole()
{
    QFETCH(QString, obstacle);

    QTemporaryDir dir;
    QString folder = dir.path();
    QByteArray before;
    QString watched;
    if (obstacle == "folder") {
        QVERIFY(QDir(folder).mkdir("setting.txt"));
        QVERIFY(writeFile(folder + "/setting.txt/keep", "old"));
        watched = folder + "/setting.txt/keep";
        before = "old";
    } else {
        QVERIFY(writeFile(folder + "/plain", "a\r\nb\r\nc\r\n"));
        watched = folder + "/plain";
        before = "a\r\nb\r\nc\r\n";
        folder += "/plain";
    }

    const SettingsFile file(folder);
    const SettingsWriteResult result = file.WriteSettingsFile({"x", "y", "z"});
    QVERIFY(!result.ok);
    QVERIFY(!result.error.isEmpty());
    QCOMPARE(readFile(watched), before);
}

void SettingsFileTest::fileLiesBesideTheExecutable()
{
    // This test program stands in for the executable: the window must find
    // the file beside it, not in the working directory.
    const QString beside = QCoreApplication::applicationDirPath() + "/setting.txt";
    QVERIFY(writeFile(beside, "beside.example.org\r\nName\r\nme@example.org\r\n"));
    QTemporaryDir elsewhere;
    QVERIFY(writeFile(elsewhere.path() + "/setting.txt", "wrong\r\nwrong\r\nwrong\r\n"));
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));

    Main window;
    window.setEndsProgramOnClose(false);
    window.LoadSettings();

    QDir::setCurrent(before);
    QFile::remove(beside);
    QCOMPARE(window.strServer, QString("beside.example.org"));
    QCOMPARE(window.strSenderAddress, QString("me@example.org"));
}

QTEST_MAIN(SettingsFileTest)
#include "tst_settingsfile.moc"
