// Malformed data.mdb and setting.txt files met through the real windows:
// each gives a clear message or a sound default, nothing crashes, and the
// file is left as it was.
#include "windows/mainwindow.h"
#include "storesupport.h"
#include "windows/frmuser.h"
#include "store/subscriberstore.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// What the user settings window showed and said while the test used it.
struct UsersWindowVisit
{
    QStringList listed;
    QStringList boxes;
};

// Opens the user settings window from the main window's menu, runs `use`
// on it, and closes it again.
UsersWindowVisit visitUsersWindow(Main &window, const std::function<void(frmUser &)> &use)
{
    UsersWindowVisit visit;
    QTimer::singleShot(0, &window, [&] {
        auto *form = qobject_cast<frmUser *>(QApplication::activeModalWidget());
        if (!form)
            return;
        for (int i = 0; i < form->List1->model()->rowCount(); ++i)
            visit.listed << form->List1->model()->index(i, 0).data().toString();
        visit.boxes = QStringList{form->Text1->text(), form->Text2->text(), form->Text3->text()};
        use(*form);
        if (form->isVisible())
            form->accept(); // Exit refused or was not clicked
    });
    window.Users->trigger();
    return visit;
}

// Root passes every permission check through CAP_DAC_OVERRIDE, so a
// read-only file is writable to it (and CI runs as root). While this lives,
// the calling thread, which runs the windows and the store, goes without it.
class WithoutPermissionOverride
{
public:
    WithoutPermissionOverride()
    {
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        m_dropped = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutPermissionOverride()
    {
        if (m_dropped)
            syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutPermissionOverride(const WithoutPermissionOverride &) = delete;
    WithoutPermissionOverride &operator=(const WithoutPermissionOverride &) = delete;

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_dropped = false;
};

void activate(QWidget &window)
{
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
}

} // namespace

class MalformedInputTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void storeFile_data();
    void storeFile();
    void settingsFile_data();
    void settingsFile();

private:
    QTemporaryDir *dir = nullptr;
    QString previousDir;
    SettingsFile *settings = nullptr;
    ScriptedMessageBoxes *boxes = nullptr;
};

void MalformedInputTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
    settings = new SettingsFile(dir->path());
    boxes = new ScriptedMessageBoxes;
    boxes->answerYes = false; // no broadcast actually starts
}

void MalformedInputTest::cleanup()
{
    delete boxes;
    delete settings;
    QDir::setCurrent(previousDir);
    QFile::setPermissions(dir->filePath("data.mdb"), QFile::ReadOwner | QFile::WriteOwner);
    delete dir;
}

void MalformedInputTest::storeFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QString>("reason"); // what every message about data.mdb says

    const QString notADatabase = "The file is not an SQLite database, or it is damaged";
    QTest::newRow("garbage") << "garbage" << false << false << notADatabase;
    QTest::newRow("cut in half") << "cut in half" << false << false << notADatabase;
    QTest::newRow("read-only") << "read-only" << true << false << "The file cannot be written";
    // Zero bytes are what SQLite itself reads as an empty database: the
    // sound default is an empty list; the table comes with the first Add.
    QTest::newRow("zero bytes") << "zero bytes" << true << true << "";
}

void MalformedInputTest::storeFile()
{
    QFETCH(QString, file);
    QFETCH(bool, readable);
    QFETCH(bool, writable);
    QFETCH(QString, reason);

    QStringList seeded;
    std::unique_ptr<WithoutPermissionOverride> permissionsHold;
    if (file == "garbage") {
        QByteArray bytes;
        for (int i = 0; i < 5000; ++i)
            bytes.append(char((i * 7919 + 13) >> 2));
        QVERIFY(writeFile("data.mdb", bytes));
    } else if (file == "cut in half") {
        QStringList many;
        for (int i = 0; i < 500; ++i)
            many << QStringLiteral("user%1@example.org").arg(i);
        QVERIFY(TestSupport::seedStore(many));
        const QByteArray whole = readFile("data.mdb");
        QVERIFY(writeFile("data.mdb", whole.left(whole.size() / 2)));
    } else if (file == "read-only") {
        seeded = {"a@example.org", "b@example.org"};
        QVERIFY(TestSupport::seedStore(seeded));
        QVERIFY(QFile::setPermissions("data.mdb", QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        permissionsHold.reset(new WithoutPermissionOverride);
        QVERIFY2(!QFile("data.mdb").open(QIODevice::ReadWrite), "the file is still writable");
    } else {
        QVERIFY(writeFile("data.mdb", {}));
    }
    const QByteArray before = readFile("data.mdb");
    QVERIFY(writeFile(settings->path(), "127.0.0.1\r\nAnn\r\nann@example.org\r\n"));

    Main window;
    window.setEndsProgramOnClose(false);
    window.setSettingsFile(*settings);
    activate(window);
    const int atStart = readable ? 0 : 1;
    QTRY_COMPARE(boxes->shown.size(), atStart); // the activation's refresh
    QCOMPARE(window.User->Recordset().RecordCount(), int(seeded.size()));

    // Send Mail: the store's failure, the empty list, or the question.
    window.Command1->click();
    QCOMPARE(boxes->shown.size() + boxes->asked.size(), atStart + 1);
    if (!readable)
        QVERIFY(boxes->shown.last().contains("data.mdb"));
    else if (seeded.isEmpty())
        QCOMPARE(boxes->shown.last(), QString("There are no registered user"));
    else
        QVERIFY(boxes->asked.last().startsWith("Total User 2"));
    const int beforeWindow = boxes->shown.size();
    // Reading, whatever the file holds, has changed nothing.
    QCOMPARE(readFile("data.mdb"), before);

    // The user settings window: opening, Add and Remove.
    const UsersWindowVisit visit = visitUsersWindow(window, [](frmUser &form) {
        form.txtEmail->setText("new@example.org");
        form.cmdAdd->click();
        if (form.List1->model()->rowCount() > 0) {
            form.List1->setCurrentIndex(form.List1->model()->index(0, 0));
            form.cmdRemove->click();
        }
    });
    QCOMPARE(visit.listed, seeded);
    const int told = boxes->shown.size() - beforeWindow;
    if (!readable)
        QCOMPARE(told, 2); // on opening and on Add
    else if (!writable)
        QCOMPARE(told, 2); // on Add and on Remove
    else
        QCOMPARE(told, 0);
    for (const QString &message : boxes->shown) {
        if (message != "There are no registered user")
            QVERIFY2(message.contains("data.mdb") && message.contains(reason), qPrintable(message));
    }

    if (writable) {
        // The new address was added and removed again: an empty list that works.
        QCOMPARE(TestSupport::OtherProgram().emails(), QStringList());
    } else {
        QCOMPARE(readFile("data.mdb"), before);
    }
}

void MalformedInputTest::settingsFile_data()
{
    QTest::addColumn<QByteArray>("bytes"); // empty: a folder stands in the file's place
    QTest::addColumn<QStringList>("loaded");
    QTest::addColumn<QString>("logged");

    // Written the way the program writes, so that Exit, saving the same
    // three values, writes the same bytes.
    const QByteArray withNul("smtp\0.example.org\r\nAnn\0Smith\r\nann\0@example.org\r\n", 48);
    QTest::newRow("NUL bytes")
        << withNul
        << QStringList{QString::fromLatin1("smtp\0.example.org", 17), QString::fromLatin1("Ann\0Smith", 9),
                       QString::fromLatin1("ann\0@example.org", 16)}
        << "the sender's address in the settings cannot be used";
    // Only lines that end within the first MiB are read.
    const QByteArray huge(10 * 1024 * 1024, 'x');
    const QString noSender = "The sender's address in the settings is missing";
    QTest::newRow("10 MB on one line") << huge << QStringList{"", "", ""} << noSender;
    QTest::newRow("a folder in its place") << QByteArray() << QStringList{"", "", ""}
                                           << noSender;
}

void MalformedInputTest::settingsFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, loaded);
    QFETCH(QString, logged);

    QVERIFY(TestSupport::seedStore({"bob@example.org"}));
    QString watched = settings->path();
    if (bytes.isEmpty()) {
        QVERIFY(QDir().mkdir(settings->path()));
        watched = settings->path() + "/keep";
        bytes = "old";
    }
    QVERIFY(writeFile(watched, bytes));

    Main window;
    window.setEndsProgramOnClose(false);
    window.setSettingsFile(*settings);
    SmtpTimeouts quick;
    quick.connectMs = 5000;
    window.setSmtpTimeouts(quick);
    activate(window);

    // A delivery reads the settings first. None of these names is looked
    // up: Qt refuses them (or the sender's address stops the delivery)
    // before anything leaves the machine.
    QCOMPARE(window.SendMail("bob@example.org"), DeliveryOutcome::NotDelivered);
    QCOMPARE((QStringList{window.strServer, window.strSenderName, window.strSenderAddress}), loaded);
    QVERIFY2(window.Log->toPlainText().contains(logged), qPrintable(window.Log->toPlainText().left(500)));

    const UsersWindowVisit visit = visitUsersWindow(window, [](frmUser &form) { form.cmdExit->click(); });
    QCOMPARE(visit.listed, QStringList{"bob@example.org"});
    QCOMPARE(visit.boxes, loaded);
    // Exit saves only three filled boxes without control characters, and
    // saves them as they were read: either way the file keeps its bytes.
    const bool complete = !loaded.contains(QString());
    const bool controls = loaded.join(QString()).contains(QChar(0));
    QCOMPARE(boxes->shown.size(), complete && !controls ? 0 : 1);
    if (!complete)
        QCOMPARE(boxes->shown[0], QString("Incomplete Information"));
    else if (controls)
        QVERIFY2(boxes->shown[0].contains("\"SMTP\""), qPrintable(boxes->shown[0]));
    QCOMPARE(readFile(watched), bytes);
}

QTEST_MAIN(MalformedInputTest)
#include "tst_malformedinput.moc"
