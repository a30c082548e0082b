// What an installation holds and does, checked on this build folder's
// install tree and on its Debian package unpacked: every file in its place
// and nothing else, the icons at their sizes, the desktop validators, a start
// from the menu entry, the package's dependencies, and the unpacked program
// starting. One package is built for the whole run.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kAppId = QStringLiteral(QUILLORA_APP_ID);
// One list drives both the expected file names and the size check, so a size added here is looked
// for in the install tree and in the package.
const QList<int> kIconSizes = {16, 32, 48, 64, 128, 256};

// Runs a tool to its end; its output, both streams, lands in *output.
bool runTool(const QString &program, const QStringList &arguments, QString *output,
             const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.setProcessEnvironment(environment);
    tool.start(program, arguments);
    // Waits at most five minutes. This is false on a timeout and also when the program could not
    // be started; errorString() tells the two apart in the message added below.
    const bool finished = tool.waitForFinished(300000);
    *output = QString::fromLocal8Bit(tool.readAll());
    if (!finished)
        *output += QStringLiteral("\n%1 did not finish: %2").arg(program, tool.errorString());
    // The exit code means nothing after a crash, so a normal exit is asked for as well.
    return finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// The files under a prefix, relative to it.
QStringList expectedFiles()
{
    QStringList files = {
        QStringLiteral("bin/quillora"),
        QStringLiteral("share/applications/%1.desktop").arg(kAppId),
        QStringLiteral("share/doc/quillora/copyright"),
        QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(kAppId),
        QStringLiteral("share/metainfo/%1.metainfo.xml").arg(kAppId),
    };
    // One arg() call fills both %1 marks: size 48 gives share/icons/hicolor/48x48/apps/.
    for (const int size : kIconSizes)
        files << QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(kAppId);
    // filesUnder sorts the same way: the two lists are compared position by position, and a
    // directory walk has no promised order.
    files.sort();
    return files;
}

QStringList filesUnder(const QString &root)
{
    QStringList files;
    // Hidden files count too, so a stray dot file fails the comparison. Folders are not listed, so
    // an empty one goes unnoticed.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

} // namespace

// initTestCase fills the members once and the tests then read them. Qt Test calls a _data function
// after initTestCase, just before its test, which is why the rows can hold m_installed and
// m_unpacked.
class PackagingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void treeHoldsItsFilesOnly_data();
    void treeHoldsItsFilesOnly();
    void validatorsAccept_data();
    void validatorsAccept();
    void menuStartRunsInTheDataFolder_data();
    void menuStartRunsInTheDataFolder();
    void packageNamesWhatTheProgramLoads_data();
    void packageNamesWhatTheProgramLoads();
    void unpackedProgramShowsItsWindow();

private:
    QTemporaryDir m_work;
    QString m_installed; // a prefix
    QString m_unpacked;  // a root; the prefix is /usr
    QString m_package;
};

// Installs, packs and unpacks in that order. If a check fails here, Qt Test runs none of the test
// functions, so they need not ask whether the paths are filled.
void PackagingTest::initTestCase()
{
    QVERIFY(m_work.isValid());
    QString output;
    m_installed = m_work.filePath("installed");
    QVERIFY2(runTool(QUILLORA_CMAKE, {"--install", QUILLORA_BUILD_DIR, "--prefix", m_installed}, &output),
             qPrintable(output));

    // A path in QUILLORA_PACKAGE is tested as it is; when that is unset or empty, CPack builds the
    // package.
    m_package = qEnvironmentVariable("QUILLORA_PACKAGE");
    if (m_package.isEmpty()) {
        const QString packages = m_work.filePath("packages");
        QVERIFY2(runTool(QUILLORA_CPACK, {"-G", "DEB", "--config", QUILLORA_BUILD_DIR "/CPackConfig.cmake",
                                          "-B", packages},
                         &output),
                 qPrintable(output));
        const QStringList built = QDir(packages).entryList({"*.deb"}, QDir::Files);
        // Guards first() below against an empty list, and refuses to choose among several
        // packages.
        QCOMPARE(built.size(), 1);
        m_package = packages + "/" + built.first();
    }
    m_unpacked = m_work.filePath("unpacked");
    // -x just unpacks the files: nothing is installed and no maintainer script runs, so no root
    // rights are needed.
    QVERIFY2(runTool("dpkg-deb", {"-x", m_package, m_unpacked}, &output), qPrintable(output));
}

void PackagingTest::treeHoldsItsFilesOnly_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("prefix"); // from the root

    QTest::newRow("cmake --install") << m_installed << "";
    QTest::newRow("package") << m_unpacked << "usr/";
}

void PackagingTest::treeHoldsItsFilesOnly()
{
    QFETCH(QString, root);
    QFETCH(QString, prefix);

    QStringList expected;
    for (const QString &file : expectedFiles())
        expected << prefix + file;
    // Listed from the root, not the prefix, so a package file outside usr/ fails too, as does a
    // missing one.
    QCOMPARE(filesUnder(root), expected);

    QVERIFY(QFileInfo(root + "/" + prefix + "bin/quillora").isExecutable());
    for (const int size : kIconSizes) {
        const QString icon =
            QStringLiteral("%1/%2share/icons/hicolor/%3x%3/apps/%4.png").arg(root, prefix).arg(size).arg(kAppId);
        QImageReader reader(icon);
        // size() is invalid for a missing or unreadable image and so differs from the wanted size;
        // errorString() then gives the cause.
        QVERIFY2(reader.size() == QSize(size, size), qPrintable(icon + ": " + reader.errorString()));
    }
}

void PackagingTest::validatorsAccept_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("desktop entry")
        << "desktop-file-validate"
        << QStringList{m_unpacked + "/usr/share/applications/" + kAppId + ".desktop"};
    // The whole tree: the metadata, and the desktop entry it names.
    QTest::newRow("AppStream metadata")
        << "appstreamcli" << QStringList{"validate-tree", "--no-net", m_unpacked};
}

void PackagingTest::validatorsAccept()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    QVERIFY2(!QStandardPaths::findExecutable(program).isEmpty(),
             qPrintable(program + " is missing: scripts/test.sh installs it"));
    QString output;
    QVERIFY2(runTool(program, arguments, &output), qPrintable(output));
}

void PackagingTest::menuStartRunsInTheDataFolder_data()
{
    QTest::addColumn<bool>("dataHomeSet");

    // Both paths have a space in them, which the Exec line must quote.
    QTest::newRow("XDG_DATA_HOME") << true;
    QTest::newRow("its default, ~/.local/share") << false;
}

void PackagingTest::menuStartRunsInTheDataFolder()
{
    QFETCH(bool, dataHomeSet);

    // gio starts the entry as a GNOME desktop would; a stand-in program
    // reports where it runs and with how many arguments.
    QVERIFY2(!QStandardPaths::findExecutable("gio").isEmpty(),
             "gio is missing: scripts/test.sh installs it");
    QTemporaryDir dir;
    const QString report = dir.filePath("report");
    QVERIFY(QDir().mkpath(dir.filePath("bin")));
    const QString standIn = dir.filePath("bin/quillora");
    QFile script(standIn);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The report is written under another name and then renamed, so it is complete as soon as it
    // exists; the wait below looks for its existence alone.
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$#\" > '%1.part' && mv '%1.part' '%1'\n")
                     .arg(report)
                     .toLocal8Bit());
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));

    const QString home = dir.filePath("home folder");
    QVERIFY(QDir().mkpath(home));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The script's folder comes first, so its quillora is found before one installed on the
    // system.
    environment.insert("PATH", dir.filePath("bin") + ":/usr/bin:/bin");
    environment.insert("HOME", home);
    QString expected = home + "/.local/share/Quillora";
    // Removed in both cases, or a value inherited from the caller would decide the row that tests
    // the default.
    environment.remove("XDG_DATA_HOME");
    if (dataHomeSet) {
        environment.insert("XDG_DATA_HOME", dir.filePath("data home"));
        expected = dir.filePath("data home/Quillora");
    }

    QString output;
    QVERIFY2(runTool("gio", {"launch", m_installed + "/share/applications/" + kAppId + ".desktop"}, &output,
                     environment),
             qPrintable(output));
    // gio may return before the program it launched has written anything, so the report is polled
    // for.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(report), 10000);
    QFile reported(report);
    QVERIFY(reported.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLocal8Bit(reported.readAll()).split('\n');
    // value() yields an empty string for a line that is missing, so a short report fails the
    // comparison instead of reading past the list.
    QCOMPARE(lines.value(0), expected);
    QCOMPARE(lines.value(1), QString("0")); // the program takes no arguments
}

void PackagingTest::packageNamesWhatTheProgramLoads_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("package");

    // Found by dpkg-shlibdeps in the binary.
    QTest::newRow("Qt Widgets, linked") << "Depends" << "libqt6widgets6";
    QTest::newRow("the C library, linked") << "Depends" << "libc6";
    // Loaded at run time.
    QTest::newRow("SQLite driver") << "Depends" << "libqt6sql6-sqlite";
    QTest::newRow("platform plugins") << "Depends" << "qt6-qpa-plugins";
    QTest::newRow("keyring library") << "Depends" << "libsecret-1-0";
    QTest::newRow("public suffix list") << "Depends" << "publicsuffix";
    QTest::newRow("QtKeychain, linked") << "Depends" << "libqt6keychain1";
    QTest::newRow("GMime, linked") << "Depends" << "libgmime-3.0-0";
    // The version is part of the package name, so a build against another cmark package needs
    // another name here.
    QTest::newRow("cmark, linked") << "Depends" << "libcmark0.30.2";
    QTest::newRow("keyring service") << "Recommends" << "gnome-keyring";
}

void PackagingTest::packageNamesWhatTheProgramLoads()
{
    QFETCH(QString, field);
    QFETCH(QString, package);

    QString value;
    QVERIFY2(runTool("dpkg-deb", {"--field", m_package, field}, &value), qPrintable(value));
    QStringList names;
    // "libc6 (>= 2.34), a | b" gives libc6, a and b. Trimming comes before section(), since the
    // blank after a comma would otherwise yield an empty name.
    for (const QString &relation : value.split(QRegularExpression("[,|]"))) // "name (>= 1.0)"
        names << relation.trimmed().section(' ', 0, 0);
    QVERIFY2(names.contains(package), qPrintable(field + ": " + value));
}

void PackagingTest::unpackedProgramShowsItsWindow()
{
    // data.mdb is made as the window is built; a program that could not
    // show it (no platform plugin, a missing library) has ended by the time
    // the check comes.
    QTemporaryDir dir;
    // Declared after dir and so destroyed first: when a check returns early, the program is killed
    // before its working folder is removed.
    QProcess program;
    program.setWorkingDirectory(dir.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Qt's offscreen plugin needs no display, so the test also runs on a machine without one.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(m_unpacked + "/usr/bin/quillora", {});
    QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));

    // Either event ends the wait, so a program that exits early is reported at once rather than
    // after 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath("data.mdb"))
                                 || program.state() == QProcess::NotRunning,
                             30000);
    // Leaves time for a late exit; qWait runs the event loop, which keeps state() current.
    QTest::qWait(1000);
    // Read before kill(), which would make it false in any case.
    const bool running = program.state() == QProcess::Running;
    program.kill();
    program.waitForFinished(10000);
    QVERIFY2(running, program.readAll().constData());
    QVERIFY(QFile::exists(dir.filePath("data.mdb")));
}

QTEST_GUILESS_MAIN(PackagingTest)
#include "tst_packaging.moc"
