// Where the program's settings file lives: by whether the per-user file
// exists and by whether the user may write beside the executable. Root may
// write anywhere, so as root the program runs as nobody.
#include "store/settingsfile.h"
#include "store/settingslocation.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

const QByteArray kOld = "old.example.org\r\nOld\r\nold@example.org\r\n";
// What the helper saves.
const QByteArray kSaved = "saved.example.org\r\nSaved\r\ns@example.org\r\n";

bool setMode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// XDG_CONFIG_HOME for one test, put back afterwards.
class ConfigHome
{
public:
    explicit ConfigHome(const QString &path) : m_before(qgetenv("XDG_CONFIG_HOME"))
    {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path));
    }
    ~ConfigHome() { qputenv("XDG_CONFIG_HOME", m_before); }

private:
    QByteArray m_before;
};

} // namespace

class SettingsLocationTest : public QObject
{
    Q_OBJECT

private slots:
    void choosesAndSaves_data();
    void choosesAndSaves();
    void looksForTheGivenName();
    void folderConstructorLooksNowhereElse();
};

void SettingsLocationTest::choosesAndSaves_data()
{
    QTest::addColumn<bool>("folderWritable");    // the executable's folder
    QTest::addColumn<QString>("besideFile");     // "none", "read-only" or "writable"
    QTest::addColumn<bool>("userFileExists");
    QTest::addColumn<QString>("expected");       // "beside" or "user"

    QTest::newRow("build folder, no file yet") << true << "none" << false << "beside";
    QTest::newRow("build folder, its file") << true << "writable" << false << "beside";
    // A save cannot replace a read-only file; a writable one in a folder that
    // cannot be written is saved in place.
    QTest::newRow("build folder, a read-only file") << true << "read-only" << false << "user";
    QTest::newRow("installed, no file beside") << false << "none" << false << "user";
    QTest::newRow("installed, a read-only file beside") << false << "read-only" << false << "user";
    QTest::newRow("read-only folder, a writable file") << false << "writable" << false << "beside";
    QTest::newRow("installed, per-user file") << false << "none" << true << "user";
    QTest::newRow("per-user file beats one beside") << true << "writable" << true << "user";
}

void SettingsLocationTest::choosesAndSaves()
{
    QFETCH(bool, folderWritable);
    QFETCH(QString, besideFile);
    QFETCH(bool, userFileExists);
    QFETCH(QString, expected);

    // Every folder on the way must be open to the user the program runs as.
    const QString temp = TestSupport::tempPathForChild();
    if (temp.isEmpty())
        QSKIP(TestSupport::kNoTempPathForChild);
    QTemporaryDir root(temp + "/tst_settingslocation-XXXXXX");
    QVERIFY(root.isValid());
    QVERIFY(setMode(root.path(), 0755));
    const QString program = root.path() + "/program";
    const QString config = root.path() + "/config";
    QVERIFY(QDir().mkpath(program));
    QVERIFY(QDir().mkpath(config + "/Quillora"));
    QVERIFY(setMode(config, 0777));
    QVERIFY(setMode(config + "/Quillora", 0777));
    const QString helper = program + "/settings_location";
    QVERIFY(QFile::copy(QUILLORA_HELPERS_DIR "/settings_location/settings_location", helper));

    const QString besidePath = program + "/setting.txt";
    const QString userPath = config + "/Quillora/setting.txt";
    if (besideFile != "none") {
        QVERIFY(writeFile(besidePath, kOld));
        QVERIFY(setMode(besidePath, besideFile == "writable" ? 0666 : 0444));
    }
    if (userFileExists) {
        QVERIFY(writeFile(userPath, kOld));
        QVERIFY(setMode(userPath, 0666));
    } else {
        // The program must make the folder it saves in.
        QVERIFY(QDir(config).rmdir("Quillora"));
    }
    QVERIFY(setMode(program, folderWritable ? 0777 : 0555));

    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", config);
    run.setProcessEnvironment(environment);
    TestSupport::startAsNobodyWhenRoot(run, helper);
    QVERIFY2(run.waitForFinished(30000), qPrintable(run.errorString()));
    QVERIFY(setMode(program, 0755)); // so that the folder can be removed

    const QList<QByteArray> output = run.readAllStandardOutput().split('\n');
    const QString chosen = expected == "beside" ? besidePath : userPath;
    const QString other = expected == "beside" ? userPath : besidePath;
    const bool otherExisted = expected == "beside" ? userFileExists : besideFile != "none";
    QCOMPARE(QString::fromLocal8Bit(output.value(0)), chosen);
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0,
             output.value(1) + run.readAllStandardError());
    QCOMPARE(readFile(chosen), kSaved);
    QCOMPARE(QFile::exists(other), otherExisted);
    if (otherExisted)
        QCOMPARE(readFile(other), kOld);
}

void SettingsLocationTest::looksForTheGivenName()
{
    // Only the file asked for decides: another file of the program's in the
    // per-user folder does not move this one there.
    QTemporaryDir config;
    const ConfigHome home(config.path());
    QVERIFY(QDir().mkpath(config.path() + "/Quillora"));
    QVERIFY(writeFile(config.path() + "/Quillora/quillora.ini", "[pace]\n"));

    QCOMPARE(SettingsLocation::filePath("quillora.ini"), config.path() + "/Quillora/quillora.ini");
    // This test's folder may be written.
    QCOMPARE(SettingsLocation::filePath("setting.txt"),
             QCoreApplication::applicationDirPath() + "/setting.txt");
}

void SettingsLocationTest::folderConstructorLooksNowhereElse()
{
    QTemporaryDir config;
    const ConfigHome home(config.path());
    QVERIFY(QDir().mkpath(config.path() + "/Quillora"));
    QVERIFY(writeFile(config.path() + "/Quillora/setting.txt", kOld));
    QTemporaryDir folder;

    QCOMPARE(SettingsFile().path(), config.path() + "/Quillora/setting.txt");
    QCOMPARE(SettingsFile(folder.path()).path(), folder.path() + "/setting.txt");
}

QTEST_GUILESS_MAIN(SettingsLocationTest)
#include "tst_settingslocation.moc"
