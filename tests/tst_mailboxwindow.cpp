// The Mailbox and Mailbox Check windows: their places in the Tools menu, what
// the Mailbox window shows, checks, saves and warns about, its Test against a
// real Dovecot, and what the check's window shows and does.
#include "windows/mailboxcheckwindow.h"
#include "windows/mailboxwindow.h"
#include "windows/mainwindow.h"
#include "realimapserver.h"
#include "returnedfixtures.h"
#include "storesupport.h"
#include "store/deliveryrecord.h"
#include "store/returnedrecord.h"
#include "store/subscriberaddress.h"
#include "testbroadcasthost.h"
#include "testcertificates.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

using Security = MailboxSettings::Security;

// QTest's addColumn and QFETCH carry column values through Qt's meta-type system. The declarations
// stand outside the unnamed namespace because the macro specialises a Qt template.
Q_DECLARE_METATYPE(MailboxSettings::Security)
Q_DECLARE_METATYPE(MailboxCheckResult)
Q_DECLARE_METATYPE(MailboxSettings)

namespace {

// What init() writes to setting.txt: three lines ended by CRLF. The third is the sender's address,
// which the address tests compare with the mailbox's own; changing it changes their expected
// warnings and label text.
const QByteArray kSettings = "mail.example.org\r\nAnn\r\nann@example.org\r\n";

// A keyring that answers at once from memory.
class MemoryKeyring : public Keyring
{
public:
    // The hash is borrowed, not owned. A test keeps the same hash and looks into it directly to
    // see what reached the keyring.
    explicit MemoryKeyring(QHash<QString, QString> *store) : m_store(store) {}
    void readPassword(const QString &account, Done done) override
    {
        // For an account that is not stored, value() gives an empty string, so the status is what
        // tells a missing password from an empty one.
        Result result;
        result.status = m_store->contains(account) ? Result::Ok : Result::NotFound;
        result.password = m_store->value(account);
        // The callback runs before this call returns, so a test needs no event loop between asking
        // for a password and having it.
        done(result);
    }
    void writePassword(const QString &account, const QString &password, Done done) override
    {
        m_store->insert(account, password);
        Result result;
        result.status = Result::Ok;
        done(result);
    }
    void deletePassword(const QString &account, Done done) override
    {
        // Removing an account that was never stored also reports Ok, since the count that remove()
        // returns is not looked at.
        m_store->remove(account);
        Result result;
        result.status = Result::Ok;
        done(result);
    }

private:
    // Points at the fixture's keyring member, so the hash must outlive this object.
    QHash<QString, QString> *m_store;
};

// The text of one column for the top-level rows, in display order, so that a whole column can be
// compared with a list in one QCOMPARE. Child items are not visited.
QStringList columnOf(const QTreeWidget *tree, int column)
{
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        texts << tree->topLevelItem(i)->text(column);
    return texts;
}

// The access key of a caption: the letter after a single '&', lower case.
QChar accessKey(const QString &caption)
{
    // Stopping one short of the end keeps at(i + 1) in range; a lone '&' as the last character
    // therefore gives no key.
    for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
        if (caption.at(i) == QLatin1Char('&')) {
            if (caption.at(i + 1) != QLatin1Char('&'))
                return caption.at(i + 1).toLower();
            // A doubled '&' is a literal ampersand. Its second half is skipped so that it is not
            // taken for the start of a key: in "A && &B" the pair is passed over and the result is
            // 'b'.
            ++i;
        }
    }
    // A null QChar means no access key, and verifyTidy() passes over such captions.
    return {};
}

// A window laid out tidily: fixed in size, every control shown whole inside
// it, none over another, every access key its own.
void verifyTidy(QWidget *window)
{
    // Geometry and visibility are only settled once the window is really shown, so the checks wait
    // for it to be exposed.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // A fixed-size window has equal minimum and maximum sizes.
    QCOMPARE(window->minimumSize(), window->maximumSize());
    // The controls checked so far. Each new one is compared with those before it, so each pair is
    // compared once.
    QList<QWidget *> shown;
    QHash<QChar, QString> keys;
    // Direct children only: their geometries share the window's coordinates, and the inner parts
    // of a compound control, such as a combo box's line edit, are not reported as lying over it.
    for (QWidget *control : window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        // A child can itself be a top-level window, such as a popup or dialog; it has its own
        // place on the screen and does not belong to this layout.
        if (!control->isVisible() || control->isWindow())
            continue;
        const QString name = control->objectName().isEmpty()
            ? QString::fromLatin1(control->metaObject()->className())
            : control->objectName();
        QVERIFY2(window->rect().contains(control->geometry()), qPrintable(name));
        const auto *label = qobject_cast<const QLabel *>(control);
        // A wrapping label's needed height depends on the width it was given, so it is asked for
        // the height at that width. Other controls are held to their minimum size hint.
        if (label && label->wordWrap()) {
            QVERIFY2(control->height() >= label->heightForWidth(control->width()), qPrintable(name));
        } else {
            QVERIFY2(control->width() >= control->minimumSizeHint().width(), qPrintable(name));
            QVERIFY2(control->height() >= control->minimumSizeHint().height(), qPrintable(name));
        }
        for (const QWidget *other : std::as_const(shown))
            QVERIFY2(!control->geometry().intersects(other->geometry()),
                     qPrintable(name + QStringLiteral(" over ") + other->objectName()));
        shown.append(control);
        QString caption;
        if (label)
            caption = label->text();
        else if (const auto *button = qobject_cast<const QAbstractButton *>(control))
            caption = button->text();
        const QChar key = accessKey(caption);
        if (key.isNull())
            continue;
        // The map keeps the caption with the key, so that a clash names both controls. Keys are
        // lower case, so "&Test" and "s&top" would clash on 't'.
        QVERIFY2(!keys.contains(key), qPrintable(caption + QStringLiteral(" and ") + keys.value(key)));
        keys.insert(key, caption);
    }
}

// The least that counts as a mailbox: a server and a user name. The user name is itself an
// address, so no own address has to be given; the rest stays at the defaults of MailboxSettings.
MailboxSettings usableMailbox()
{
    MailboxSettings mailbox;
    mailbox.server = QStringLiteral("imap.example.org");
    mailbox.userName = QStringLiteral("ann@example.org");
    return mailbox;
}

} // namespace

// QTest runs init() and cleanup() around each data row, so each row starts with a new folder,
// empty keyring, new message box recorder and new password memory. Only the certificates are
// shared by the whole run.
class MailboxWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void menuItemsOpenTheirWindows();
    void layoutIsTidy_data();
    void layoutIsTidy();
    void securityProposesItsPort_data();
    void securityProposesItsPort();
    void okSavesWhatIsTyped_data();
    void okSavesWhatIsTyped();
    void okRefusesWhatCannotWork_data();
    void okRefusesWhatCannotWork();
    void failedSaveKeepsTheWindowOpen();
    void rememberKeepsThePasswordInTheKeyringOnly();
    void saysWhichAddressesMustArrive_data();
    void saysWhichAddressesMustArrive();

    void checkMailboxRefusedWithoutAMailbox();
    void checkSummary_data();
    void checkSummary();
    void checkWindowShowsAResult();

    void testAgainstDovecot_data();
    void testAgainstDovecot();
    void testTrustsASelfMadeCertificate();
    void checkWindowFollowsACheck();
    void checkWindowCancels();

private:
    MailboxWindow *newWindow();
    // Derives the path from the same test folder that newWindow() uses, so the tests read back the
    // file the windows write, and can write it before a window is made.
    ConnectionSettingsFile connectionFile() const
    {
        return ConnectionSettingsFile::besideSettings(SettingsFile(dir->path()).path());
    }
    void setUnsubscribeAddress(const QString &address);

    // A Dovecot with one user, and a mailbox of the window's values for it.
    bool startDovecot(const QString &identity, QString *why);
    void typeMailbox(MailboxWindow *window, quint16 port);

    // Made once in initTestCase() and then only read: the "good" and "selfmade" identities for the
    // server, and the authority given to the client side.
    TestCertificates certificates;
    // Empty unless a test calls startDovecot(); cleanup() resets it.
    std::unique_ptr<RealImapServer> dovecot;
    QString dovecotPassword;
    QTemporaryDir *dir = nullptr;
    ScriptedMessageBoxes *boxes = nullptr;
    // The contents behind MemoryKeyring. Tests read it to see what was stored or removed.
    QHash<QString, QString> keyring;
    // Handed to each window of one test, so that a password kept through one window is found by
    // the next, as within one run of the program.
    SessionPasswords *memory = nullptr;
    // Owns the windows made by newWindow(); cleanup() deletes them.
    QList<QWidget *> windows;
};

void MailboxWindowTest::initTestCase()
{
    QString why;
    // When initTestCase() fails, QTest runs none of the test functions, so the certificate error
    // is reported once and not as a string of failed connections.
    QVERIFY2(certificates.make(&why), qPrintable(why));
}

void MailboxWindowTest::init()
{
    dir = new QTemporaryDir;
    // Written before a window is made, since the windows show the sender's address as soon as they
    // are constructed.
    QVERIFY(TestSupport::writeFile(dir->filePath("setting.txt"), kSettings));
    boxes = new ScriptedMessageBoxes;
    keyring.clear();
    // The SessionPasswords object owns its MemoryKeyring, which in turn points at the keyring
    // member just cleared.
    memory = new SessionPasswords(std::make_unique<MemoryKeyring>(&keyring));
}

void MailboxWindowTest::cleanup()
{
    // The windows were given a pointer to the password memory, so they go before it.
    qDeleteAll(windows);
    // qDeleteAll leaves the dangling pointers in the list; without clear() the next cleanup()
    // would delete them a second time.
    windows.clear();
    dovecot.reset();
    delete memory;
    delete boxes;
    // Deleting the QTemporaryDir also removes the folder and the files written into it.
    delete dir;
}

MailboxWindow *MailboxWindowTest::newWindow()
{
    // The window is returned unshown, with its fields filled from the files as they stand now. A
    // test that needs saved settings must write them before calling this.
    auto *window = new MailboxWindow(SettingsFile(dir->path()), connectionFile());
    window->setPasswords(memory);
    // The caller must not delete the window: it belongs to the list from here on.
    windows.append(window);
    return window;
}

void MailboxWindowTest::setUnsubscribeAddress(const QString &address)
{
    MessageSettings options;
    options.unsubscribeAddress = address;
    // The write returns an error text, and an empty one means success. A QCOMPARE failing here
    // only leaves this helper, not the test that called it, though the test is still marked
    // failed.
    QCOMPARE(connectionFile().writeMessageSettings(options), QString());
}

void MailboxWindowTest::menuItemsOpenTheirWindows()
{
    // Their places in the menu: tst_mainwindow.
    MailboxSettings mailbox = usableMailbox();
    mailbox.server = "127.0.0.1";
    mailbox.port = 1; // nothing listens there: the check ends at once
    QCOMPARE(connectionFile().writeMailbox(mailbox), QString());
    Main main;
    main.setEndsProgramOnClose(false);
    main.setSettingsFile(SettingsFile(dir->path()));
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));

    QString seen;
    // The Mailbox window is modal, so trigger() below does not return until it is closed. The
    // timer is queued first and fires inside the window's own event loop, where it reads the
    // fields and cancels.
    QTimer::singleShot(0, [&] {
        auto *window = qobject_cast<MailboxWindow *>(QApplication::activeModalWidget());
        QVERIFY(window);
        seen = window->txtServer->text() + '|' + window->txtUserName->text();
        window->cmdCancel->click();
    });
    main.Mailbox->trigger();
    // If the timer's function never reached the window, seen is still empty and this comparison
    // fails.
    QCOMPARE(seen, QString("127.0.0.1|ann@example.org"));

    ScriptedPasswordPrompt prompt(std::nullopt); // the check asks, and is told no
    main.CheckMailbox->trigger();
    MailboxCheckWindow *check = main.mailboxCheckWindow();
    QVERIFY(check);
    QVERIFY(check->isVisible());
    QVERIFY(!QApplication::activeModalWidget()); // the main window stays live
    // The window must follow the very check object the main window runs, not one of its own.
    QCOMPARE(check->followed(), main.broadcast()->mailboxCheck());
    // The check goes on in the event loop, which QTRY_VERIFY keeps running until the condition
    // holds or its time is up.
    QTRY_VERIFY(!main.broadcast()->mailboxCheck()->isRunning());
    QCOMPARE(check->cmdCancel->text(), QString("Close"));
}

void MailboxWindowTest::layoutIsTidy_data()
{
    QTest::addColumn<QString>("userName");
    QTest::addColumn<bool>("asksForTheAddress");
    QTest::addColumn<bool>("warns");

    QTest::newRow("the user name is the sender's address") << "ann@example.org" << false << false;
    QTest::newRow("a user name that is not an address") << "ann" << true << false;
    QTest::newRow("another address, with a warning") << "bounces@example.org" << false << true;
}

void MailboxWindowTest::layoutIsTidy()
{
    QFETCH(QString, userName);
    QFETCH(bool, asksForTheAddress);
    QFETCH(bool, warns);

    MailboxWindow *window = newWindow();
    QCOMPARE(window->objectName(), QString("MailboxWindow"));
    QCOMPARE(window->windowTitle(), QString("Mailbox"));
    QVERIFY(window->isModal());
    // The fields are filled before the window is measured, so the layout is checked with the
    // controls that this row brings out or hides.
    window->txtServer->setText("imap.example.org");
    window->txtUserName->setText(userName);
    verifyTidy(window);
    // A failed QVERIFY inside verifyTidy() only returns from that helper, so the test has to ask
    // for itself whether to stop.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(window->txtOwnAddress->isVisible(), asksForTheAddress);
    QCOMPARE(window->lblOwnAddress->isVisible(), asksForTheAddress);
    QCOMPARE(window->lblWarning->isVisible(), warns);
}

void MailboxWindowTest::securityProposesItsPort_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<Security>("security");
    QTest::addColumn<QString>("expectedPort");

    // A port is replaced when it is empty or the usual one of the other security: 993 becomes 143
    // for STARTTLS, and back. Something else, such as 10993, was the user's choice and stays.
    QTest::newRow("993, STARTTLS") << "993" << Security::StartTls << "143";
    QTest::newRow("143, TLS") << "143" << Security::Tls << "993";
    QTest::newRow("none typed, TLS") << "" << Security::Tls << "993";
    QTest::newRow("a port of the user's own stays") << "10993" << Security::StartTls << "10993";
}

void MailboxWindowTest::securityProposesItsPort()
{
    QFETCH(QString, port);
    QFETCH(Security, security);
    QFETCH(QString, expectedPort);

    MailboxWindow *window = newWindow();
    // Starts from the opposite choice, because selecting the index already current sends no change
    // signal and nothing would be proposed.
    const Security other = security == Security::Tls ? Security::StartTls : Security::Tls;
    {
        // Signals are blocked while the starting choice is set, so that only the later change can
        // touch the port. For the first row: TLS is set silently, 993 is typed, then STARTTLS is
        // picked and 143 must appear.
        const QSignalBlocker quiet(window->cboSecurity);
        window->cboSecurity->setCurrentIndex(window->cboSecurity->findData(int(other)));
    }
    window->txtPort->setText(port);
    window->cboSecurity->setCurrentIndex(window->cboSecurity->findData(int(security)));
    QCOMPARE(window->txtPort->text(), expectedPort);
}

void MailboxWindowTest::okSavesWhatIsTyped_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("ownAddress");
    QTest::addColumn<MailboxSettings>("expected");

    MailboxSettings full;
    full.server = "imap.example.org";
    // The test types no port; 143 is what picking STARTTLS puts into the box.
    full.port = 143;
    full.security = Security::StartTls;
    full.userName = "ann";
    full.ownAddress = "ann@example.org";
    full.folder = "Returns";
    full.removeAfterFailures = 3;
    full.authservId = "mx.example.org";
    QTest::newRow("every field") << "imap.example.org" << "ann" << "ann@example.org" << full;

    MailboxSettings address = full;
    address.userName = "ann@example.org";
    address.ownAddress.clear(); // the user name says it
    QTest::newRow("an address as the user name")
        << "imap.example.org" << "ann@example.org" << "old@example.org" << address;

    // Nothing of it is kept: as before a mailbox was ever saved.
    QTest::newRow("no server: the mailbox unset")
        << "" << "ann" << "ann@example.org" << MailboxSettings();
}

void MailboxWindowTest::okSavesWhatIsTyped()
{
    QFETCH(QString, server);
    QFETCH(QString, userName);
    QFETCH(QString, ownAddress);
    QFETCH(MailboxSettings, expected);

    // A mailbox is saved beforehand, so the row without a server shows that OK clears an existing
    // one, not merely that nothing was written.
    QCOMPARE(connectionFile().writeMailbox(usableMailbox()), QString());
    MailboxWindow *window = newWindow();
    window->txtServer->setText(server);
    window->cboSecurity->setCurrentIndex(window->cboSecurity->findData(int(Security::StartTls)));
    window->txtUserName->setText(userName);
    window->txtOwnAddress->setText(ownAddress);
    window->cboFolder->setCurrentText("Returns");
    window->spnRemoveAfter->setValue(3);
    window->txtAuthservId->setText("mx.example.org");
    window->cmdOK->click();
    QCOMPARE(boxes->shown, QStringList());
    QCOMPARE(window->result(), int(QDialog::Accepted));
    const MailboxSettings saved = connectionFile().readMailbox();
    QCOMPARE(saved, expected);
    // Whether a mailbox counts as set goes by the server alone in these rows: the row without one
    // still types a user name, a folder and more.
    QCOMPARE(saved.isSet(), !server.isEmpty());

    // Shown again as saved.
    MailboxWindow *again = newWindow();
    // A new window reads the file again, so these lines check the loading as well as the saving.
    // In the row without a server they expect the default values, not what was typed.
    QCOMPARE(again->txtServer->text(), expected.server);
    QCOMPARE(again->txtPort->text(), QString::number(expected.port));
    QCOMPARE(again->cboSecurity->currentData().toInt(), int(expected.security));
    QCOMPARE(again->txtUserName->text(), expected.userName);
    QCOMPARE(again->cboFolder->currentText(), expected.folder);
    QCOMPARE(again->spnRemoveAfter->value(), expected.removeAfterFailures);
    QCOMPARE(again->txtAuthservId->text(), expected.authservId);
}

void MailboxWindowTest::okRefusesWhatCannotWork_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("expectedMessage");

    // One message serves both a number out of range, such as 0, and text that is not a number,
    // such as "99a".
    const QString badPort = "The port must be a number from 1 to 65535 (993 for TLS, 143 for "
                            "STARTTLS).";
    QTest::newRow("port 0") << "0" << "ann@example.org" << "INBOX" << badPort;
    QTest::newRow("port not a number") << "99a" << "ann@example.org" << "INBOX" << badPort;
    // The user name is a single space, which must count as nothing typed.
    QTest::newRow("no user name") << "993" << " " << "INBOX"
                                  << "Type the user name the mailbox signs in with.";
    QTest::newRow("no folder") << "993" << "ann@example.org" << ""
                               << "Type the folder to read, for example INBOX.";
    // The test never fills in the own address, so with "ann" as user name no address is left to
    // say where the mailbox's mail goes.
    QTest::newRow("a user name that is no address, and no address")
        << "993" << "ann" << "INBOX"
        << "The user name is not an address: type the mailbox's own address, the one mail to "
           "this mailbox goes to.";
}

void MailboxWindowTest::okRefusesWhatCannotWork()
{
    QFETCH(QString, port);
    QFETCH(QString, userName);
    QFETCH(QString, folder);
    QFETCH(QString, expectedMessage);

    MailboxWindow *window = newWindow();
    window->txtServer->setText("imap.example.org");
    window->txtPort->setText(port);
    window->txtUserName->setText(userName);
    window->cboFolder->setCurrentText(folder);
    window->cmdOK->click();
    // Exactly one message: the first thing wrong stops the save, and no second box follows.
    QCOMPARE(boxes->shown, QStringList{expectedMessage});
    // QDialog's result starts as 0, the value of Rejected, so this shows that OK did not accept
    // the dialog.
    QCOMPARE(window->result(), int(QDialog::Rejected)); // still open
    // Nothing before OK writes this file, so finding it would mean the settings were saved before
    // they were checked.
    QVERIFY(!QFile::exists(connectionFile().path()));
}

void MailboxWindowTest::failedSaveKeepsTheWindowOpen()
{
    // A folder where connection.ini should be: it cannot be written.
    QVERIFY(QDir(dir->path()).mkdir("connection.ini"));
    MailboxWindow *window = newWindow();
    window->txtServer->setText("imap.example.org");
    window->txtUserName->setText("ann@example.org");
    window->cmdOK->click();
    QCOMPARE(boxes->shown.size(), 1);
    // Only the start is compared, because the reason in the brackets may differ between systems.
    QVERIFY2(boxes->shown.at(0).startsWith("The mailbox settings could not be saved ("),
             qPrintable(boxes->shown.at(0)));
    QCOMPARE(window->result(), int(QDialog::Rejected));
}

void MailboxWindowTest::rememberKeepsThePasswordInTheKeyringOnly()
{
    MailboxSettings mailbox = usableMailbox();
    const QString password = "mailbox-Pa55";
    // A password this run already has, then Remember ticked: into the keyring.
    memory->keep(mailbox.account(), password);
    QCOMPARE(connectionFile().writeMailbox(mailbox), QString());
    MailboxWindow *window = newWindow();
    window->chkRemember->setChecked(true);
    window->cmdOK->click();
    QCOMPARE(window->result(), int(QDialog::Accepted));
    // The whole hash is compared, so a second entry under some other account name would fail as
    // well.
    QCOMPARE(keyring, (QHash<QString, QString>{{mailbox.account(), password}}));
    QVERIFY(connectionFile().readMailbox().rememberPassword);
    // Searches the raw bytes of the file: the Remember flag is stored there, the password must not
    // be.
    QVERIFY(!TestSupport::readFile(connectionFile().path()).contains(password.toUtf8()));

    // Unticked: gone from the keyring, kept in this run's memory.
    window = newWindow();
    // The second window takes the tick from the saved file, so unticking it is a real change from
    // remembered to not remembered.
    QVERIFY(window->chkRemember->isChecked());
    window->chkRemember->setChecked(false);
    window->cmdOK->click();
    QVERIFY(keyring.isEmpty());
    // Unticking must not make the user type the password again in this run: only the lasting copy
    // goes.
    QCOMPARE(memory->kept(mailbox.account()), std::optional<QString>(password));
}

void MailboxWindowTest::saysWhichAddressesMustArrive_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("ownAddress");
    QTest::addColumn<QString>("unsubscribe");
    QTest::addColumn<QString>("expectedWarning");

    QTest::newRow("both arrive, letter case aside")
        << "imap.example.org" << "Ann@Example.org" << "" << "ann@example.ORG" << "";
    // The unsubscribe address equals the mailbox's, so only the sender's address is warned about.
    QTest::newRow("the sender's address elsewhere")
        << "imap.example.org" << "bounces@example.org" << "" << "bounces@example.org"
        << "The sender's address (ann@example.org) is not this mailbox's address "
           "(bounces@example.org): bounces will not arrive here.";
    // The user name is no address, so the typed own address is what the other two are compared
    // with.
    QTest::newRow("the unsubscribe address elsewhere, by the own address")
        << "imap.example.org" << "ann" << "ann@example.org" << "leave@example.org"
        << "The unsubscribe address (leave@example.org) is not this mailbox's address "
           "(ann@example.org): unsubscribe requests will not arrive here.";
    QTest::newRow("no unsubscribe address set") << "imap.example.org" << "ann@example.org" << ""
                                                << "" << "";
    // Neither address matches the user name, but without a server there is no mailbox to warn
    // about.
    QTest::newRow("no mailbox set") << "" << "bounces@example.org" << "" << "leave@example.org"
                                    << "";
}

void MailboxWindowTest::saysWhichAddressesMustArrive()
{
    QFETCH(QString, server);
    QFETCH(QString, userName);
    QFETCH(QString, ownAddress);
    QFETCH(QString, unsubscribe);
    QFETCH(QString, expectedWarning);

    // Must come before newWindow(): the label naming the addresses is checked as the constructor
    // left it, before a field is touched.
    setUnsubscribeAddress(unsubscribe);
    MailboxWindow *window = newWindow();
    QCOMPARE(window->lblAddresses->text(),
             QString("Bounces come to the sender's address (ann@example.org); unsubscribe "
                     "requests to the unsubscribe address (%1). Both must arrive in this mailbox.")
                 .arg(unsubscribe.isEmpty() ? "none set, in Tools > Message Options..."
                                            : unsubscribe));
    window->txtServer->setText(server);
    window->txtUserName->setText(userName);
    window->txtOwnAddress->setText(ownAddress);
    // isVisible() is false for a child of a hidden window, so the warning's visibility can only be
    // judged once the window is shown.
    window->show();
    QCOMPARE(window->lblWarning->text(), expectedWarning);
    QCOMPARE(window->lblWarning->isVisible(), !expectedWarning.isEmpty());
}

void MailboxWindowTest::checkMailboxRefusedWithoutAMailbox()
{
    Main main;
    main.setEndsProgramOnClose(false);
    main.setSettingsFile(SettingsFile(dir->path()));
    main.CheckMailbox->trigger();
    QCOMPARE(boxes->shown, QStringList{"Set the mailbox in Tools > Mailbox... first."});
    // The refusal comes before a window is made or a check started, so neither may exist
    // afterwards.
    QVERIFY(!main.mailboxCheckWindow());
    QVERIFY(!main.broadcast()->mailboxCheck()->isRunning());
}

void MailboxWindowTest::checkSummary_data()
{
    QTest::addColumn<MailboxCheckResult>("result");
    QTest::addColumn<QString>("expected");

    MailboxCheckResult full;
    full.completed = true;
    // The kinds add up to the messages read: 2 + 1 + 1 + 3 + 5 = 12.
    full.total = full.read = 12;
    full.bounced = 2;
    full.complained = 1;
    full.unsubscribed = 1;
    full.autoReplies = 3;
    full.other = 5;
    for (const char *address : {"a@example.net", "b@example.net", "c@example.net"})
        full.changes.append({address, AddressChange::Action::Removed, ReturnedKind::Bounced, "5.1.1"});
    // A marked address stays on the list, so the four changes give "3 addresses taken off".
    full.changes.append({"d@example.net", AddressChange::Action::Marked, ReturnedKind::Bounced, "5.2.2"});
    QTest::newRow("several of each")
        << full
        << "Read 12 new messages: 2 bounced, 1 complaint, 1 unsubscribe request, 3 out-of-office "
           "replies, 5 other, 0 unrecognised; 3 addresses taken off the list.";

    // The counts are picked for their wording, not to add up: one message read, yet two
    // complaints. Together with the row above they cover singular and plural. The delayed part and
    // the closing sentence on earlier checks appear only when their counts are not zero.
    MailboxCheckResult one;
    one.completed = true;
    one.total = one.read = 1;
    one.delayed = 1;
    one.complained = 2;
    one.unsubscribed = 2;
    one.autoReplies = 1;
    one.unrecognised = 1;
    one.changes.append({"a@example.net", AddressChange::Action::Removed, ReturnedKind::Complained, ""});
    one.alreadyRead = 1;
    QTest::newRow("one of each, delays and messages read before")
        << one
        << "Read 1 new message: 0 bounced, 1 delayed, 2 complaints, 2 unsubscribe requests, 1 "
           "out-of-office reply, 0 other, 1 unrecognised; 1 address taken off the list. 1 message "
           "was read by an earlier check and left alone.";

    // A check that stopped early gives both numbers, "1,200 of 5,000", where a completed one gives
    // only the number read. Thousands are grouped with a comma.
    MailboxCheckResult part;
    part.cancelled = true;
    part.total = 5000;
    part.read = 1200;
    part.other = 1200;
    QTest::newRow("cancelled part way")
        << part
        << "Read 1,200 of 5,000 new messages: 0 bounced, 0 complaints, 0 unsubscribe requests, 0 "
           "out-of-office replies, 1,200 other, 0 unrecognised; 0 addresses taken off the list.";
}

void MailboxWindowTest::checkSummary()
{
    QFETCH(MailboxCheckResult, result);
    QFETCH(QString, expected);
    // summaryOf() is static, so the wording is checked without a window or a check.
    QCOMPARE(MailboxCheckWindow::summaryOf(result), expected);
}

void MailboxWindowTest::checkWindowShowsAResult()
{
    MailboxCheckResult result;
    result.completed = true;
    result.check = 7;
    result.total = result.read = 3;
    result.bounced = 1;
    result.unsubscribed = 1;
    result.autoReplies = 1;
    MailboxCheckEntry bounce;
    bounce.kind = ReturnedMessage::Kind::DeliveryReport;
    bounce.from = "Mail Delivery System <MAILER-DAEMON@mx.example.net>";
    bounce.subject = "Undelivered Mail Returned to Sender";
    bounce.address = "b@example.net";
    bounce.status = "5.1.1";
    bounce.diagnostic = "550 5.1.1 <b@example.net>: Recipient address rejected";
    bounce.outcome = "Removed from the list: does not exist (5.1.1)";
    MailboxCheckEntry request;
    request.kind = ReturnedMessage::Kind::UnsubscribeRequest;
    request.from = "c@example.net";
    request.subject = "unsubscribe 3f9a";
    request.address = "c@example.net";
    request.outcome = "Removed from the list: asked to be unsubscribed";
    // Three messages were read but only two entries are listed: the rows come from the entries,
    // while the summary uses the counts, which also include the out-of-office reply.
    result.entries = {bounce, request};
    result.proposedRemovals = {"d@example.net"};

    // No Main and no running check is needed: showResult() alone fills the window from a finished
    // result.
    MailboxCheckWindow window;
    QCOMPARE(window.objectName(), QString("MailboxCheckWindow"));
    QCOMPARE(window.windowTitle(), QString("Mailbox Check"));
    QVERIFY(!window.isModal());
    window.showResult(result);
    window.show();
    // Column 2 holds the kind in words, column 3 the address and column 4 what was done about it.
    QCOMPARE(columnOf(window.Entries, 2), (QStringList{"bounce", "unsubscribe request"}));
    QCOMPARE(columnOf(window.Entries, 3), (QStringList{"b@example.net", "c@example.net"}));
    QCOMPARE(columnOf(window.Entries, 4),
             (QStringList{"Removed from the list: does not exist (5.1.1)",
                          "Removed from the list: asked to be unsubscribed"}));
    // The server's own diagnostic is not in the outcome column, only in its tooltip, on the line
    // after the outcome.
    QCOMPARE(window.Entries->topLevelItem(0)->toolTip(4), bounce.outcome + '\n' + bounce.diagnostic);
    QCOMPARE(window.lblSummary->text(), MailboxCheckWindow::summaryOf(result));
    QVERIFY(window.lstProposed->isVisible());
    QCOMPARE(window.lstProposed->count(), 1);
    QCOMPARE(window.lstProposed->item(0)->checkState(), Qt::Unchecked); // none removed unasked
    // The button follows the ticks: off while no address is ticked, on as soon as one is.
    QVERIFY(!window.cmdRemoveProposed->isEnabled());
    window.lstProposed->item(0)->setCheckState(Qt::Checked);
    QVERIFY(window.cmdRemoveProposed->isEnabled());
    QVERIFY(window.cmdUndo->isEnabled());
    QCOMPARE(window.cmdCancel->text(), QString("Close"));
    window.cmdCancel->click();
    QVERIFY(!window.isVisible());
}

namespace {

// Not an address, so the mailbox needs the own address below as well.
const QString kUser = QStringLiteral("returns");
const QString kOwnAddress = QStringLiteral("returns@example.org");

// The check's list: the fixtures' Message-IDs name broadcast 12, seq 0 on.
const QStringList kCheckList{
    "a0@example.net",   "a1@example.net",        "a2@example.net",    "bob@example.net",
    "carol@example.com", "dave@example.com",     "erin@corp.example.com", "frank@example.net",
    "gina@example.com", "hank@example.net",      "ivy@example.net",   "jack@example.net",
    "kim@example.net",  "nina@example.net",      "oscar@example.net", "ghost@bounce.test",
    "mia@example.org",  "lee@example.org"};

// Whether an address is on the list now. The list is fetched anew on each call, so the answer
// follows removals and undos. Both sides go through matchKey(), so an address listed in another
// spelling with the same key is found.
bool onList(const QString &address)
{
    const QString key = SubscriberAddress::matchKey(address);
    for (const QString &listed : TestSupport::listedAddresses()) {
        if (SubscriberAddress::matchKey(listed) == key)
            return true;
    }
    return false;
}

} // namespace

bool MailboxWindowTest::startDovecot(const QString &identity, QString *why)
{
    // Configures and starts a new server with the named certificate. On failure it returns false
    // and leaves the reason in why, which the callers show in their QVERIFY2.
    dovecot = std::make_unique<RealImapServer>();
    // A fresh random 64-bit number in base 36, at most 13 characters. A text that contains it can
    // hardly do so by chance, which the search of the test's output relies on.
    dovecotPassword = QString::number(QRandomGenerator::global()->generate64(), 36);
    // The identity and the user are set before start(), so the server has both from its first
    // connection.
    dovecot->setTlsIdentity(certificates.certificatePath(identity), certificates.keyPath(identity));
    dovecot->addUser(kUser, dovecotPassword);
    return dovecot->start(why);
}

void MailboxWindowTest::typeMailbox(MailboxWindow *window, quint16 port)
{
    // With the test authority added, the "good" certificate is vouched for; the "selfmade" one
    // still is not.
    window->setExtraCaCertificates(certificates.authority());
    window->txtServer->setText("127.0.0.1");
    window->cboSecurity->setCurrentIndex(window->cboSecurity->findData(int(Security::StartTls)));
    // Typed after the security is chosen, because that choice can put 143 into the box; the server
    // under test listens on a port of its own.
    window->txtPort->setText(QString::number(port));
    window->txtUserName->setText(kUser);
    window->txtOwnAddress->setText(kOwnAddress);
}

void MailboxWindowTest::testAgainstDovecot_data()
{
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<QString>("expectedFirstLine");
    QTest::addColumn<QString>("expectedAuthservId");

    QTest::newRow("signed in, the folder counted")
        << true << "Signed in; the folder INBOX holds 2 messages." << "mx.example.org";
    // The text is only the start of the expected line, as the comparison uses startsWith().
    // Without signing in no message is read, so the last field stays empty.
    QTest::newRow("a wrong password") << false << "The test failed: " << "";
}

void MailboxWindowTest::testAgainstDovecot()
{
    QFETCH(bool, rightPassword);
    QFETCH(QString, expectedFirstLine);
    QFETCH(QString, expectedAuthservId);

    QString why;
    QVERIFY2(startDovecot("good", &why), qPrintable(why));
    QVERIFY(dovecot->deliver(kUser, "Subject: a\r\n\r\none\r\n"));
    // The second message brings the count to two, and its Authentication-Results header names
    // mx.example.org, which the Test is expected to copy into the authserv-id field.
    QVERIFY(dovecot->deliver(kUser, "Authentication-Results: mx.example.org; spf=pass "
                                    "smtp.mailfrom=example.org\r\nSubject: b\r\n\r\ntwo\r\n"));
    MailboxWindow *window = newWindow();
    typeMailbox(window, dovecot->imapPort());
    ScriptedPasswordPrompt prompt(rightPassword ? dovecotPassword : QString("wrong"));
    // Two rounds, to show whether the second Test asks for the password again.
    for (int round = 1; round <= 2; ++round) {
        window->cmdTest->click();
        // The Test runs on after the click; the button being enabled again marks its end.
        QTRY_VERIFY_WITH_TIMEOUT(window->cmdTest->isEnabled(), 30000);
        const QString shown = window->txtTestResult->toPlainText();
        QVERIFY2(shown.startsWith(expectedFirstLine), qPrintable(shown));
        QVERIFY(!shown.contains(dovecotPassword));
    }
    // Asked once and kept for the run when it signed in; asked again when not.
    const QString asked = "The password of the mailbox returns at 127.0.0.1, to read what comes back:";
    QCOMPARE(prompt.asked, rightPassword ? QStringList{asked} : (QStringList{asked, asked}));
    // Only the server and user name are filled in, although the window also had another port and
    // STARTTLS: the kept password is found under an account that does not depend on those two.
    MailboxSettings typed;
    typed.server = "127.0.0.1";
    typed.userName = kUser;
    QCOMPARE(memory->kept(typed.account()),
             rightPassword ? std::optional<QString>(dovecotPassword) : std::nullopt);
    QCOMPARE(window->txtAuthservId->text(), expectedAuthservId);
    // Holds in both rows: INBOX can be chosen even after a failed sign-in.
    QCOMPARE(window->cboFolder->findText("INBOX") >= 0, true);
    QVERIFY(boxes->asked.isEmpty()); // no trust question for a vouched-for certificate
}

void MailboxWindowTest::testTrustsASelfMadeCertificate()
{
    QString why;
    QVERIFY2(startDovecot("selfmade", &why), qPrintable(why));
    MailboxWindow *window = newWindow();
    typeMailbox(window, dovecot->imapPort());
    ScriptedPasswordPrompt prompt(dovecotPassword);
    window->cmdTest->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->cmdTest->isEnabled(), 30000);
    // The question comes up during the first Test only because this certificate is not signed by
    // the authority given to the window.
    QCOMPARE(boxes->asked.size(), 1);
    QVERIFY2(boxes->asked.at(0).startsWith("The server's certificate is not vouched for by any "
                                           "authority this computer trusts."),
             qPrintable(boxes->asked.at(0)));
    // Worked out from the test's own copy of the certificate, so the saved pin is compared with
    // something the window had no part in.
    const QByteArray fingerprint
        = certificates.certificate("selfmade").digest(QCryptographicHash::Sha256).toHex();
    // Tried with the pin, and kept with its server and port.
    window->cmdTest->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->cmdTest->isEnabled(), 30000);
    // Nothing was delivered in this test, hence 0 messages; the sign-in itself is what shows that
    // the pin was accepted.
    QVERIFY2(window->txtTestResult->toPlainText().startsWith("Signed in; the folder INBOX holds 0 "
                                                             "messages."),
             qPrintable(window->txtTestResult->toPlainText()));
    window->cmdOK->click();
    QCOMPARE(window->result(), int(QDialog::Accepted));
    const MailboxSettings saved = connectionFile().readMailbox();
    QCOMPARE(saved.pinnedCertificate, fingerprint);
    QCOMPARE(saved.pinnedServer, QString("127.0.0.1"));
    QCOMPARE(saved.pinnedPort, dovecot->imapPort());
    // Another port is another server: the pin is not carried to it.
    MailboxWindow *other = newWindow();
    // This window loads the saved mailbox, pin included, and changes nothing but the port.
    other->txtPort->setText(QString::number(dovecot->imapsPort()));
    other->cmdOK->click();
    QVERIFY(connectionFile().readMailbox().pinnedCertificate.isEmpty());
}

void MailboxWindowTest::checkWindowFollowsACheck()
{
    // A folder of its own, apart from dir: the subscriber store, the settings and the log of this
    // test belong together here.
    TestSupport::TestFolder folder;
    QVERIFY(folder.isValid());
    QVERIFY(TestSupport::seedStore(kCheckList));
    {
        DeliveryRecord delivery;
        QVERIFY(!delivery.open().isError());
        for (int b = 1; b <= 12; ++b) {
            QVERIFY(!delivery.startBroadcast("Club news", "Hello", kCheckList.mid(0, 16)).isError());
            for (int i = 0; i < 16; ++i) {
                // Each send is reserved before its outcome is recorded, under the same index.
                QVERIFY(!delivery.reserve(i).isError());
                RecordedDelivery delivered;
                delivered.address = kCheckList.at(i);
                delivered.outcome = RecordedOutcome::Delivered;
                delivered.time = QDateTime::currentDateTimeUtc();
                QVERIFY(!delivery.recordOutcome(i, delivered).isError());
            }
            QVERIFY(!delivery.endBroadcast(false).isError());
        }
    }
    QByteArray secret;
    {
        // The fixtures are built with this store's own secret, so it has to be read before the
        // messages are delivered. The inner blocks close both records before the main window
        // starts working with the store.
        ReturnedRecord record;
        QVERIFY(!record.open().isError());
        QVERIFY(!record.secret(&secret).isError());
    }
    QString why;
    QVERIFY2(startDovecot("good", &why), qPrintable(why));
    // Four messages, matching "Read 4 new messages" below. The first three each take an address
    // off the list; the full mailbox does not.
    for (const char *name : {"postfix_dsn_headers", "feedback_report", "unsubscribe_plain",
                             "mailbox_full_522"})
        QVERIFY(dovecot->deliver(kUser, ReturnedFixtures::fixture(name, secret)));
    MailboxSettings mailbox;
    mailbox.server = "127.0.0.1";
    mailbox.port = dovecot->imapsPort();
    mailbox.userName = kUser;
    mailbox.ownAddress = kOwnAddress;
    const ConnectionSettingsFile file = ConnectionSettingsFile::besideSettings(
        SettingsFile(folder.path()).path());
    QCOMPARE(file.writeMailbox(mailbox), QString());
    MessageSettings options; // where the fixture's request is addressed
    options.unsubscribeAddress = "unsubscribe@example.org";
    QCOMPARE(file.writeMessageSettings(options), QString());

    Main main;
    main.setEndsProgramOnClose(false);
    main.setSettingsFile(SettingsFile(folder.path()));
    main.setLogFile(LogFile(folder.path()));
    MailboxCheck *check = main.broadcast()->mailboxCheck();
    // Given before the check is triggered, or the server's certificate would not be vouched for
    // when the check connects.
    check->setExtraCaCertificates(certificates.authority());
    ScriptedPasswordPrompt prompt(dovecotPassword);
    main.CheckMailbox->trigger();
    MailboxCheckWindow *window = main.mailboxCheckWindow();
    QVERIFY(window);
    QTRY_VERIFY_WITH_TIMEOUT(!check->isRunning(), 60000);
    QVERIFY2(check->result().completed, qPrintable(check->result().problem));
    // Each message acted on, as the check tells of it.
    const MailboxCheckResult &result = check->result();
    QStringList addresses, outcomes;
    for (const MailboxCheckEntry &entry : result.entries)
        addresses << entry.address, outcomes << entry.outcome;
    // The window is compared with the check's own result, row by row and in the same order.
    QCOMPARE(columnOf(window->Entries, 3), addresses);
    QCOMPARE(columnOf(window->Entries, 4), outcomes);
    QVERIFY(!outcomes.isEmpty());
    QCOMPARE(window->lblSummary->text(), MailboxCheckWindow::summaryOf(result));
    QVERIFY2(window->lblSummary->text().startsWith("Read 4 new messages: "),
             qPrintable(window->lblSummary->text()));
    QStringList removed;
    for (const AddressChange &change : result.changes) {
        if (change.action == AddressChange::Action::Removed)
            removed << change.address;
    }
    // Only removals are counted; other actions among the changes are left out by the loop above.
    QCOMPARE(removed.size(), 3); // the unknown user, the complaint, the request
    for (const QString &address : std::as_const(removed))
        QVERIFY2(!onList(address), qPrintable(address));
    QCOMPARE(window->cmdCancel->text(), QString("Close"));

    // Undo asks first; No leaves it all.
    boxes->answerYes = false;
    window->cmdUndo->click();
    QCOMPARE(boxes->asked.size(), 1);
    // After No, an address that was removed must still be off the list.
    QVERIFY(!onList(removed.at(0)));
    boxes->answerYes = true;
    window->cmdUndo->click();
    // The number is the three removals, and this is the only message box shown in the whole test.
    QCOMPARE(boxes->shown, QStringList{QString("The check is undone: %1 addresses are back on the "
                                               "list.").arg(removed.size())});
    for (const QString &address : std::as_const(removed))
        QVERIFY2(onList(address), qPrintable(address));
    // Once undone, the same check cannot be undone a second time.
    QVERIFY(!window->cmdUndo->isEnabled());
}

void MailboxWindowTest::checkWindowCancels()
{
    TestSupport::TestFolder folder;
    QVERIFY(folder.isValid());
    QVERIFY(TestSupport::seedStore(kCheckList));
    QString why;
    QVERIFY2(startDovecot("good", &why), qPrintable(why));
    // Ten messages more than one page, so that a second page is still waiting when the check is
    // cancelled.
    for (int i = 0; i < MailboxCheck::kPageSize + 10; ++i)
        QVERIFY(dovecot->deliver(kUser, "From: someone@example.net\r\nSubject: Hello "
                                            + QByteArray::number(i) + "\r\n\r\nHi\r\n"));
    MailboxSettings mailbox;
    mailbox.server = "127.0.0.1";
    mailbox.port = dovecot->imapsPort();
    mailbox.userName = kUser;
    mailbox.ownAddress = kOwnAddress;
    QCOMPARE(ConnectionSettingsFile::besideSettings(SettingsFile(folder.path()).path())
                 .writeMailbox(mailbox),
             QString());

    Main main;
    main.setEndsProgramOnClose(false);
    main.setSettingsFile(SettingsFile(folder.path()));
    main.setLogFile(LogFile(folder.path()));
    MailboxCheck *check = main.broadcast()->mailboxCheck();
    check->setExtraCaCertificates(certificates.authority());
    ScriptedPasswordPrompt prompt(dovecotPassword);
    main.CheckMailbox->trigger();
    MailboxCheckWindow *window = main.mailboxCheckWindow();
    QVERIFY(window);
    QCOMPARE(window->cmdCancel->text(), QString("Cancel"));
    // Presses Cancel from inside the check, as soon as the first message is reported. The window
    // is the connection's context object, so the function is not called once the window is gone;
    // the isEnabled() test avoids pressing a button that is already disabled.
    connect(check, &MailboxCheck::progress, window, [window](const QString &, int done, int) {
        if (done == 1 && window->cmdCancel->isEnabled())
            window->cmdCancel->click();
    });
    QTRY_VERIFY_WITH_TIMEOUT(!check->isRunning(), 60000);
    QVERIFY(check->result().cancelled);
    // Cancelled at the first message, yet a full page is counted: a page that was begun is
    // finished, and the next one is not started.
    QCOMPARE(check->result().read, MailboxCheck::kPageSize);
    QVERIFY(window->isVisible()); // Cancel ends the check, not the window
    QCOMPARE(window->cmdCancel->text(), QString("Close"));
    // The numbers are put in without a thousands separator, while the summary groups thousands, so
    // this text fits only as long as both numbers stay below 1,000.
    QVERIFY2(window->lblSummary->text().startsWith(QString("Read %1 of %2 new messages")
                                                       .arg(MailboxCheck::kPageSize)
                                                       .arg(MailboxCheck::kPageSize + 10)),
             qPrintable(window->lblSummary->text()));
    // The same button, now reading Close, hides the window.
    window->cmdCancel->click();
    QVERIFY(!window->isVisible());
}

// Makes the QApplication that the widgets need and runs the test slots. The .moc file must be
// included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(MailboxWindowTest)
#include "tst_mailboxwindow.moc"
