/*
 * Runs SettingsFile against real files on disk, and checks through Main that what was read reaches
 * the window. Bytes are laid down with writeFile, read by ReadSettingsFile and compared with a
 * Settings built by settingsFrom; saves go the other way and are judged by the raw bytes left
 * behind. Slots ending in _data supply rows to the slot of the same name, which fetches them by
 * column name. Tests work in temporary folders of their own, except the last, which must write
 * beside the test executable and switch the working directory, and so undoes both. Saving without
 * write permission is tried in a child process, because permission bits do not hold root back.
 */
#include "windows/mainwindow.h"
#include "store/settingsfile.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using TestSupport::readFile;
using TestSupport::settingsFrom;
using TestSupport::writeFile;

namespace {

// The reader's own limit, so the sizes below keep to its edge if it is changed. Row names and
// expected error texts that say 1 MiB would have to follow by hand.
constexpr qsizetype kMiB = SettingsFile::kMaxFileSize;

// Bytes this process has read from files so far, as the kernel counts them.
qint64 bytesReadSoFar()
{
    // Reading this file is itself counted by the kernel, so two calls differ by slightly more than
    // what was read between them. Compare the difference with a generous bound, not with zero.
    const QList<QByteArray> lines = readFile("/proc/self/io").split('\n');
    for (const QByteArray &line : lines) {
        // The prefix is seven characters long, hence mid(7). rchar counts what read calls return
        // even when it comes from the page cache, so a repeated read of a cached file still shows.
        if (line.startsWith("rchar: "))
            return line.mid(7).toLongLong();
    }
    // No such line: callers must check for a negative value before taking a difference.
    return -1;
}

// Tells a file written in place, which keeps its inode, from one replaced by a new file. Gives 0
// when the path cannot be examined, for instance when there is no file.
ino_t inodeOf(const QString &path)
{
    struct stat status{};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

} // namespace

class SettingsFileTest : public QObject
{
    Q_OBJECT

private slots:
    void readsFile_data();
    void readsFile();
    void loadKeepsMembersWhoseLineIsMissing();
    void readsNothingButARegularFile();
    void unchangedFileIsNotReadAgain();
    void roundTrips_data();
    void roundTrips();
    void refusesWhatCannotReadBack_data();
    void refusesWhatCannotReadBack();
    void writesThreeLinesAfterAFiveLineFile();
    void failedSaveLeavesOldFileWhole_data();
    void failedSaveLeavesOldFileWhole();
    void savesInAFolderThatCannotBeWritten_data();
    void savesInAFolderThatCannotBeWritten();
    void fileLiesBesideTheExecutable();
};

void SettingsFileTest::readsFile_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("values");

    // A missing file and an empty one give the same result: no values at all, and no error.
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
    // An empty line is a value of its own. Were it skipped, c would move up into the second place.
    QTest::newRow("empty middle line") << true << QByteArray("a\r\n\r\nc\r\n")
                                       << QStringList{"a", "", "c"};
    QTest::newRow("UTF-8") << true << QByteArray("mail.example.org\r\nJos\xc3\xa9 M\xc3\xbcller\r\nx@y\r\n")
                           << QStringList{"mail.example.org", QString::fromUtf8("Jos\xc3\xa9 M\xc3\xbcller"), "x@y"};
    // \xe9 followed by a space is not valid UTF-8, so the bytes are taken as Windows-1252, where
    // \x80 is the euro sign and \x93 and \x94 are curly quotes.
    QTest::newRow("Windows-1252")
        << true << QByteArray("mail\r\nJos\xe9 \x80 \x93q\x94\r\nx@y\r\n")
        << QStringList{"mail", QString::fromUtf8("Jos\xc3\xa9 \xe2\x82\xac \xe2\x80\x9cq\xe2\x80\x9d"), "x@y"};
    // \xff is never valid in UTF-8. If it counted here, the two bytes of the accented letter in
    // line two would be read as two Windows-1252 characters.
    QTest::newRow("a bad byte after line three does not matter")
        << true << QByteArray("a\r\nJos\xc3\xa9\r\nc\r\n\xff\r\n")
        << QStringList{"a", QString::fromUtf8("Jos\xc3\xa9"), "c"};
    // The file is read in chunks of 64 KiB until its third line break; a
    // break may straddle two chunks, and a line may span many.
    const QByteArray chunk(65535, 'a');
    // 65535 letters put the CR at offset 65535, the last byte of the first chunk, and the LF at
    // the start of the second. Taking them for two breaks would add an empty line before b.
    QTest::newRow("CR LF across two chunks") << true << chunk + "\r\nb\r\nc\r\n"
                                              << QStringList{chunk, "b", "c"};
    // The CR is again the chunk's last byte, but b follows instead of LF, so b must not lose its
    // first character.
    QTest::newRow("lone CR ending a chunk") << true << chunk + "\rb\rc" << QStringList{chunk, "b", "c"};
    QTest::newRow("one line over many chunks") << true << QByteArray(1000000, 'x')
                                                << QStringList{QString(1000000, 'x')};
    // 100000 + 2 + 1 + 2 + 70000 puts the third break at offset 170005, in the third chunk, with
    // an undecodable byte right after it.
    QTest::newRow("third break in a later chunk")
        << true << QByteArray(100000, 'a') + "\r\nb\r\n" + QByteArray(70000, 'c') + "\r\n\xff"
        << QStringList{QString(100000, 'a'), "b", QString(70000, 'c')};
    // Only the first MiB is read, and only the lines that end within it.
    QTest::newRow("three lines and then 2 MiB of junk") << true << "a\r\nb\r\nc\r\n" + QByteArray(2 * kMiB, '\xff')
                                                        << QStringList{"a", "b", "c"};
    // "a\r\n" takes 3 bytes, so the file is exactly kMiB long. The last line ends with the file,
    // which counts as an end though no break follows.
    QTest::newRow("exactly 1 MiB, the last line without a break")
        << true << "a\r\n" + QByteArray(kMiB - 3, 'x') << QStringList{"a", QString(kMiB - 3, 'x')};
    // At kMiB + 1 bytes the limit falls inside the last line. A cut value must not pass for a
    // whole one, so the line counts as missing.
    QTest::newRow("one byte more: the last line is cut, so not read")
        << true << "a\r\n" + QByteArray(kMiB - 2, 'x') << QStringList{"a"};
    QTest::newRow("a line past 1 MiB is not read, nor any after it")
        << true << "a\r\n" + QByteArray(3 * kMiB, 'x') + "\r\nc\r\n" << QStringList{"a"};
    // 3 + (kMiB - 4) puts the CR at offset kMiB - 1, the last byte read. The CR alone completes
    // the line; the LF and the tail lie past the limit.
    QTest::newRow("CR the last byte within, LF the first past")
        << true << "a\r\n" + QByteArray(kMiB - 4, 'x') + "\r\ntail"
        << QStringList{"a", QString(kMiB - 4, 'x')};
    QTest::newRow("no break within 1 MiB: nothing") << true << QByteArray(5 * kMiB, 'x')
                                                    << QStringList{};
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
    // The file now has one line, so only the server changes; name and address stay from the load
    // before.
    window.LoadSettings();
    QCOMPARE(window.strServer, QString("new.example.org"));
    QCOMPARE(window.strSenderName, QString("Old Name"));
    QCOMPARE(window.strSenderAddress, QString("old@example.org"));

    QVERIFY(writeFile(file.path(), ""));
    window.LoadSettings();
    QCOMPARE(window.strServer, QString("new.example.org"));
}

void SettingsFileTest::readsNothingButARegularFile()
{
    // Opening a FIFO for reading waits for a writer: the program would hang.
    // A writer that polls without waiting gets in only if a reader opened it.
    QTemporaryDir dir;
    const SettingsFile file(dir.path());
    const QByteArray name = QFile::encodeName(file.path());
    QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    // Shared by the two threads, hence atomic: reading tells the writer to stop, opened reports
    // that it got in.
    std::atomic<bool> reading{true};
    std::atomic<bool> opened{false};
    std::thread writer([&] {
        while (reading) {
            // Without a reader, a non-blocking open of a FIFO for writing fails at once, so the
            // loop goes on until reading is cleared.
            const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                opened = true;
                // Should a reader ever get in, it receives three full lines and then end of file,
                // so the test fails rather than hangs.
                const char lines[] = "pipe\r\npipe\r\npipe\r\n";
                [[maybe_unused]] const ssize_t written = ::write(fd, lines, sizeof lines - 1);
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const Settings read = file.ReadSettingsFile();
    // Must come before join: a writer that never got in leaves its loop only through this flag.
    reading = false;
    writer.join();
    QVERIFY(!opened);
    QCOMPARE(read, Settings());

    // The same path again, now as a folder, which can be opened but holds no settings.
    QVERIFY(QFile::remove(file.path()));
    QVERIFY(QDir(dir.path()).mkdir("setting.txt"));
    QCOMPARE(file.ReadSettingsFile(), Settings());
}

void SettingsFileTest::unchangedFileIsNotReadAgain()
{
    // Three lines that end only at the end of a 1 MiB file: each read of it
    // costs the whole MiB.
    QTemporaryDir dir;
    const SettingsFile file(dir.path());
    // 6 + (kMiB - 8) + 2 bytes make exactly kMiB, with the third break as the last two.
    const QByteArray big = "a\r\nb\r\n" + QByteArray(kMiB - 8, 'c') + "\r\n";
    QVERIFY(writeFile(file.path(), big));
    const Settings bigSettings = settingsFrom({"a", "b", QString(kMiB - 8, 'c')});
    QCOMPARE(file.ReadSettingsFile(), bigSettings);

    // Changed in place, same size, same inode, at once: perhaps within the
    // same tick of the file system's clock. Read anew all the same.
    QByteArray changed = big;
    changed[0] = 'z';
    QVERIFY(writeFile(file.path(), changed));
    QCOMPARE(file.ReadSettingsFile().server, std::optional<QString>("z"));
    QVERIFY(writeFile(file.path(), big));

    // Once the file is older than any time stamp's coarseness, reading it
    // again costs nothing.
    QTest::qWait(2200);
    // The last read saw the version starting with z, so this one has to go to the file. It is done
    // before counting starts.
    QCOMPARE(file.ReadSettingsFile(), bigSettings);
    const qint64 before = bytesReadSoFar();
    QVERIFY(before >= 0);
    for (int i = 0; i < 50; ++i)
        QCOMPARE(file.ReadSettingsFile(), bigSettings);
    const qint64 read = bytesReadSoFar() - before;
    // Fifty real reads would add about 50 MiB. Staying under one MiB proves that not even one full
    // read took place, and leaves room for the small read of the counter itself.
    QVERIFY2(read < kMiB, qPrintable(QString::number(read)));

    // A change by another program, in place with the same size, is seen.
    changed[0] = 'y';
    QVERIFY(writeFile(file.path(), changed));
    QCOMPARE(file.ReadSettingsFile().server, std::optional<QString>("y"));
    // So is a save through a copy, as the settings window makes one.
    const SettingsFile copy = file;
    // The save goes through the copy while the original has already read the older content, which
    // it must not hand out again.
    QVERIFY(copy.WriteSettingsFile({"new", "n", "n@x"}).ok);
    QCOMPARE(file.ReadSettingsFile(), settingsFrom({"new", "n", "n@x"}));
}

// Pins the exact bytes as well as the values: CR LF after every line, no trimming, no quoting and
// no byte order mark.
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
    // Three bare breaks read back as three empty values, which is not the same as an empty file
    // with none.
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

void SettingsFileTest::refusesWhatCannotReadBack_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("named"); // in the error

    QTest::newRow("CR LF in the name shifts the address")
        << QStringList{"h", "Ann\r\nspoof@example.net", "a@x"} << "the sender's name";
    QTest::newRow("LF in the server") << QStringList{"h\nx", "n", "a@x"} << "the SMTP server";
    // Followed by the line's own CR LF, this CR would end the line early, and the value would read
    // back without it.
    QTest::newRow("CR alone in the address") << QStringList{"h", "n", "a@x\r"} << "the sender's address";
    QTest::newRow("longer than is read back")
        << QStringList{"h", QString(kMiB, 'n'), "a@x"} << "1 MiB";
    // kMiB / 2 characters of two UTF-8 bytes each fill the whole limit before the other lines are
    // added. Counting characters would let it through.
    QTest::newRow("longer once in UTF-8") << QStringList{"h", QString(kMiB / 2, QChar(0xe9)), "a@x"}
                                          << "1 MiB";
}

void SettingsFileTest::refusesWhatCannotReadBack()
{
    QFETCH(QStringList, values);
    QFETCH(QString, named);

    QTemporaryDir dir;
    const SettingsFile file(dir.path());
    const QByteArray old("old\r\nold\r\nold\r\n");
    QVERIFY(writeFile(file.path(), old));
    const SettingsWriteResult result = file.WriteSettingsFile(settingsFrom(values));
    QVERIFY(!result.ok);
    QVERIFY2(result.error.contains(named), qPrintable(result.error));
    // The refusal must come before the file is touched.
    QCOMPARE(readFile(file.path()), old);
}

void SettingsFileTest::writesThreeLinesAfterAFiveLineFile()
{
    QTemporaryDir dir;
    const SettingsFile file(dir.path());
    QVERIFY(writeFile(file.path(), "a\r\nb\r\nc\r\nd\r\ne\r\n"));
    // The new content is shorter than the old, so d and e would remain if the file were
    // overwritten without being cut.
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
        // Gives the folder something whose survival can be checked after the failed save.
        QVERIFY(writeFile(folder + "/setting.txt/keep", "old"));
        watched = folder + "/setting.txt/keep";
        before = "old";
    } else {
        QVERIFY(writeFile(folder + "/plain", "a\r\nb\r\nc\r\n"));
        watched = folder + "/plain";
        before = "a\r\nb\r\nc\r\n";
        // The settings path now runs through a plain file, plain/setting.txt, which no user can
        // create, root included.
        folder += "/plain";
    }

    const SettingsFile file(folder);
    const SettingsWriteResult result = file.WriteSettingsFile({"x", "y", "z"});
    QVERIFY(!result.ok);
    QVERIFY(!result.error.isEmpty());
    QCOMPARE(readFile(watched), before);
}

void SettingsFileTest::savesInAFolderThatCannotBeWritten_data()
{
    QTest::addColumn<QByteArray>("before"); // empty: no file
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<bool>("saved");

    const QByteArray old("old\r\nold\r\nold\r\n");
    // Mode 0555 on the folder rules out making a new file and renaming it over the old one. The
    // file's own 0666 still allows writing into it.
    QTest::newRow("a file that can be written: saved in place") << old << 0666 << true;
    // The mode is not used in this row, as there is no file to set it on.
    QTest::newRow("no file: refused, nothing made") << QByteArray() << 0 << false;
    QTest::newRow("nor the file: refused, the file whole") << old << 0644 << false;
}

void SettingsFileTest::savesInAFolderThatCannotBeWritten()
{
    QFETCH(QByteArray, before);
    QFETCH(int, fileMode);
    QFETCH(bool, saved);

    // The installed case. Root writes anywhere, so the save runs as nobody.
    const QString temp = TestSupport::tempPathForChild();
    if (temp.isEmpty())
        QSKIP(TestSupport::kNoTempPathForChild);
    QTemporaryDir dir(temp + "/tst_settingsfile-XXXXXX");
    QVERIFY(dir.isValid());
    const QString folder = dir.path() + "/installed";
    QVERIFY(QDir().mkdir(folder));
    const SettingsFile file(folder);
    if (!before.isEmpty()) {
        QVERIFY(writeFile(file.path(), before));
        // Set explicitly, because the mode of a newly written file depends on the umask.
        QVERIFY(::chmod(QFile::encodeName(file.path()).constData(), mode_t(fileMode)) == 0);
    }
    // Taken before the save for the comparison at the end; 0 in the row without a file.
    const ino_t inode = inodeOf(file.path());
    // QTemporaryDir makes its folder for the owner alone, so another user could not even pass
    // through it.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    // Only now that the file is in place, since an ordinary user could not create it in a folder
    // of this mode.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);

    const QString helper = dir.filePath("save_settings_once");
    // Run from a copy in the opened folder, because the build folder may be closed to the user the
    // child runs as.
    QVERIFY(QFile::copy(QUILLORA_HELPERS_DIR "/save_settings_once/save_settings_once", helper));
    QProcess child;
    TestSupport::startAsNobodyWhenRoot(child, helper, {folder, "x", "y", "z"});
    // Kept rather than checked at once: a failing QVERIFY returns from the function, and the
    // folder would stay read-only and resist removal.
    const bool finished = child.waitForFinished(30000);
    ::chmod(QFile::encodeName(folder).constData(), 0755); // for the clean-up
    QVERIFY(finished);
    const QByteArray said = child.readAllStandardOutput() + child.readAllStandardError();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == (saved ? 0 : 1), said.constData());

    if (saved) {
        QCOMPARE(readFile(file.path()), QByteArray("x\r\ny\r\nz\r\n"));
        // The same inode shows that the existing file was written into, not replaced.
        QCOMPARE(inodeOf(file.path()), inode);
    } else {
        QVERIFY(!said.trimmed().isEmpty()); // why, for the window to show
        QCOMPARE(readFile(file.path()), before);
        QCOMPARE(QFile::exists(file.path()), !before.isEmpty());
    }
    // Hidden entries are listed too, so a temporary file left behind by the save would be found.
    QCOMPARE(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             before.isEmpty() ? QStringList() : QStringList{"setting.txt"});
}

void SettingsFileTest::fileLiesBesideTheExecutable()
{
    // This test program stands in for the executable: the window must find
    // the file beside it, not in the working directory.
    const QString beside = QCoreApplication::applicationDirPath() + "/setting.txt";
    QVERIFY(writeFile(beside, "beside.example.org\r\nName\r\nme@example.org\r\n"));
    QTemporaryDir elsewhere;
    // A decoy: a lookup relative to the working directory would give "wrong" as the server.
    QVERIFY(writeFile(elsewhere.path() + "/setting.txt", "wrong\r\nwrong\r\nwrong\r\n"));
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));

    // No setSettingsFile here, unlike in the test of loading above, so the window uses the
    // location it finds by itself.
    Main window;
    window.setEndsProgramOnClose(false);
    window.LoadSettings();

    QDir::setCurrent(before);
    // Removed before the comparisons, since a failing one returns at once and would leave the file
    // beside the executable for later runs.
    QFile::remove(beside);
    QCOMPARE(window.strServer, QString("beside.example.org"));
    QCOMPARE(window.strSenderAddress, QString("me@example.org"));
}

// Creates the application object before any slot runs; the Main windows and applicationDirPath
// depend on it.
QTEST_MAIN(SettingsFileTest)
#include "tst_settingsfile.moc"
