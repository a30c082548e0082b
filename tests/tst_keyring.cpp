#include "broadcast/connectiondelivery.h"
#include "windows/connectionwindow.h"
#include "windows/mainwindow.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kPassword = QStringLiteral("kept-Only-in-memory-7");

// Set by the ctest entry that runs this beside a Secret Service.
bool secretServiceRuns()
{
    return qEnvironmentVariableIsSet("QUILLORA_TEST_SECRET_SERVICE");
}

} // namespace

// The sign-in's password through the system keyring, with a Secret Service
// running (with_secret_service.sh) or none answering: asked for once per
// run, kept in the keyring when one runs, in no file either way.
class KeyringTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void passwordIsAskedOnceAndKeptWhereItMay();
    void forgettingThePasswordTakesItOutOfTheKeyring();

private:
    Main *newWindow();
    void verifyNoFileHoldsThePassword();

    QTemporaryDir *dir = nullptr;
    QList<Main *> windows;
    ConnectionSettings connection;
};

void KeyringTest::init()
{
    dir = new QTemporaryDir;
    QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"),
                                   "127.0.0.1\r\nAnn\r\nann@example.org\r\n"));
    connection = ConnectionSettings();
    connection.port = 587;
    connection.security = ConnectionSettings::Security::StartTls;
    connection.signIn = true;
    // One account per test function: the keyring outlives the windows.
    connection.userName = QStringLiteral("ann-") + QTest::currentTestFunction();
    connection.rememberPassword = true;
    QCOMPARE(ConnectionSettingsFile::besideSettings(dir->filePath("setting.txt")).write(connection),
             QString());
}

void KeyringTest::cleanup()
{
    qDeleteAll(windows);
    windows.clear();
    delete dir;
}

Main *KeyringTest::newWindow()
{
    // A new window stands for a new run: nothing of the last one in memory.
    auto *window = new Main;
    window->setEndsProgramOnClose(false);
    window->setSettingsFile(SettingsFile(dir->path()));
    window->setLogFile(LogFile(dir->path()));
    windows.append(window);
    return window;
}

void KeyringTest::verifyNoFileHoldsThePassword()
{
    // The test's folder and its own per-user folders (the ctest entry's
    // XDG_CONFIG_HOME and XDG_STATE_HOME): settings, INI, log.
    for (const QString &root : {dir->path(), qEnvironmentVariable("XDG_CONFIG_HOME"),
                                qEnvironmentVariable("XDG_STATE_HOME")}) {
        if (root.isEmpty())
            continue;
        QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QVERIFY2(!TestSupport::readFile(path).contains(kPassword.toUtf8()), qPrintable(path));
        }
    }
}

void KeyringTest::passwordIsAskedOnceAndKeptWhereItMay()
{
    ScriptedPasswordPrompt prompt(kPassword);
    Main *first = newWindow();
    QCOMPARE(first->broadcast()->passwordFor(connection), std::optional<QString>(kPassword));
    QCOMPARE(first->broadcast()->passwordFor(connection), std::optional<QString>(kPassword));
    QCOMPARE(prompt.asked.size(), 1);
    const QStringList log = TestSupport::logLines(first->Log->toPlainText());
    if (secretServiceRuns()) {
        QVERIFY2(log.isEmpty(), qPrintable(log.join('\n')));
    } else {
        QCOMPARE(log.size(), 1);
        QVERIFY2(log[0].startsWith("The keyring cannot be reached (")
                     && log[0].endsWith("): the password is asked for and kept in memory until "
                                        "Quillora ends."),
                 qPrintable(log[0]));
    }

    // The next run finds it in the keyring, or asks again.
    Main *second = newWindow();
    QCOMPARE(second->broadcast()->passwordFor(connection), std::optional<QString>(kPassword));
    QCOMPARE(prompt.asked.size(), secretServiceRuns() ? 1 : 2);
    verifyNoFileHoldsThePassword();
    for (Main *window : windows)
        QVERIFY(!window->Log->toPlainText().contains(kPassword));
}

void KeyringTest::forgettingThePasswordTakesItOutOfTheKeyring()
{
    ScriptedMessageBoxes boxes;
    ScriptedPasswordPrompt prompt(std::nullopt);
    Main *first = newWindow();
    {
        // Typed in the Connection window, remembered.
        SessionPasswords memory;
        ConnectionWindow window(first->settingsFile(), first->connectionSettingsFile());
        window.setPasswords(&memory);
        window.txtPassword->setText(kPassword);
        window.cmdOK->click();
        QCOMPARE(window.result(), int(QDialog::Accepted));
        QCOMPARE(memory.kept(ConnectionDelivery::passwordAccount(connection, "127.0.0.1")),
                 std::optional<QString>(kPassword));
        if (!secretServiceRuns()) {
            // Saved all the same, the password kept for this run only.
            QCOMPARE(boxes.shown.size(), 1);
            QVERIFY2(boxes.shown[0].startsWith("The keyring cannot be reached (")
                         && boxes.shown[0].endsWith("): the password is kept in memory until "
                                                    "Quillora ends, and asked for at the next start."),
                     qPrintable(boxes.shown[0]));
            QVERIFY(!boxes.shown[0].contains(kPassword));
            verifyNoFileHoldsThePassword();
            return;
        }
        QCOMPARE(boxes.shown, QStringList());
    }
    QCOMPARE(newWindow()->broadcast()->passwordFor(connection), std::optional<QString>(kPassword));
    QCOMPARE(prompt.asked.size(), 0);
    {
        // Remember turned off: out of the keyring.
        SessionPasswords memory;
        ConnectionWindow window(first->settingsFile(), first->connectionSettingsFile());
        window.setPasswords(&memory);
        window.chkRemember->setChecked(false);
        window.cmdOK->click();
        QCOMPARE(window.result(), int(QDialog::Accepted));
    }
    connection.rememberPassword = true; // asks the keyring all the same
    QCOMPARE(newWindow()->broadcast()->passwordFor(connection), std::nullopt);
    QCOMPARE(prompt.asked.size(), 1);
    verifyNoFileHoldsThePassword();
}

QTEST_MAIN(KeyringTest)
#include "tst_keyring.moc"
