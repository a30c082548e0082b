/*
 * Lets the user type, test and save the settings of the one IMAP mailbox. The saved values fill
 * the fields once. From then on the fields hold the edits, and both Test and OK turn them into a
 * MailboxSettings through the same checks, so a test runs on what OK would save. A test runs
 * asynchronously: the click records the settings and password it used, and the finished handler
 * judges those records rather than the fields, which may have changed meanwhile. A certificate the
 * user accepts after a refused test is held in m_pin and reaches the file only when OK saves it.
 * Passwords go through m_passwords, which may be null, and never into the settings file.
 */
#include "windows/mailboxwindow.h"

#include "broadcast/broadcast.h"
#include "smtp/smtpconversation.h"
#include "windows/widgets/certificatequestion.h"
#include "windows/widgets/messageboxes.h"
#include "windows/widgets/passwordprompt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

using Security = MailboxSettings::Security;

// Serves as the item text only: any value other than Tls reads as STARTTLS.
QString securityName(Security security)
{
    return security == Security::Tls ? QStringLiteral("TLS") : QStringLiteral("STARTTLS");
}

bool sameAddress(const QString &one, const QString &other)
{
    return one.trimmed().compare(other.trimmed(), Qt::CaseInsensitive) == 0;
}

} // namespace

// The connection file object is copied into the window, since it is needed again at OK. Both
// addresses are read once here and trimmed; an empty one means none is set, which turns its
// warning off.
MailboxWindow::MailboxWindow(const SettingsFile &settingsFile,
                             const ConnectionSettingsFile &connectionFile, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , m_connectionFile(connectionFile)
{
    setObjectName(QStringLiteral("MailboxWindow"));
    setWindowTitle(QStringLiteral("Mailbox"));
    setModal(true);
    m_senderAddress = settingsFile.ReadSettingsFile().senderAddress.value_or(QString()).trimmed();
    m_unsubscribeAddress = m_connectionFile.readMessageSettings().unsubscribeAddress.trimmed();
    // The controls must exist, with their signals connected, before the values go in: showValues
    // relies on the handlers to set the row visibility and the warnings.
    buildControls();
    showValues();
}

MailboxWindow::~MailboxWindow() = default;

void MailboxWindow::buildControls()
{
    // Returns the pointer with its own type, so that a widget is created, named and assigned to
    // its member in one expression.
    const auto named = [](auto *widget, const char *name) {
        widget->setObjectName(QLatin1String(name));
        return widget;
    };
    txtServer = named(new QLineEdit(this), "txtServer");
    txtPort = named(new QLineEdit(this), "txtPort");
    // Five digits are enough for 65535 but still let 99999 through, so typedSettings checks the
    // range itself.
    txtPort->setMaxLength(5);
    cboSecurity = named(new QComboBox(this), "cboSecurity");
    // Each item carries its enum value as data. The rest of the window looks items up by that
    // value, so their order and captions can change freely.
    for (Security choice : {Security::StartTls, Security::Tls})
        cboSecurity->addItem(securityName(choice), int(choice));
    txtUserName = named(new QLineEdit(this), "txtUserName");
    chkRemember = named(new QCheckBox(QStringLiteral("Remember the password"), this), "chkRemember");
    chkRemember->setToolTip(QStringLiteral("Kept in the system keyring, never in a file"));
    txtOwnAddress = named(new QLineEdit(this), "txtOwnAddress");
    txtOwnAddress->setPlaceholderText(QStringLiteral("the address mail to this mailbox goes to"));
    cboFolder = named(new QComboBox(this), "cboFolder");
    // Editable because the list holds only INBOX until a test brings the server's folders.
    // NoInsert keeps a typed name from being added to the list on Enter.
    cboFolder->setEditable(true);
    cboFolder->setInsertPolicy(QComboBox::NoInsert);
    spnRemoveAfter = named(new QSpinBox(this), "spnRemoveAfter");
    spnRemoveAfter->setRange(0, MailboxSettings::kMaxRemoveAfter);
    // Keeps the wording right as the number changes: "1 failure", but "0 failures" and "3
    // failures".
    connect(spnRemoveAfter, qOverload<int>(&QSpinBox::valueChanged), this, [this](int count) {
        spnRemoveAfter->setSuffix(count == 1 ? QStringLiteral(" failure") : QStringLiteral(" failures"));
    });
    // A spin box emits valueChanged only on a change. If the saved count equals the starting 0,
    // the handler above never runs, so the suffix needs this first value.
    spnRemoveAfter->setSuffix(QStringLiteral(" failures"));
    lblRemoveNote = named(new QLabel(QStringLiteral("0 only marks such an address; it stays on "
                                                    "the list."), this), "lblRemoveNote");
    txtAuthservId = named(new QLineEdit(this), "txtAuthservId");
    txtAuthservId->setPlaceholderText(QStringLiteral("proposed by Test"));
    txtAuthservId->setToolTip(QStringLiteral("The name in the Authentication-Results lines this "
                                             "server adds; Send Test reads its verdicts by it"));
    lblAddresses = named(new QLabel(this), "lblAddresses");
    lblAddresses->setWordWrap(true);
    lblWarning = named(new QLabel(this), "lblWarning");
    lblWarning->setWordWrap(true);
    lblWarning->setStyleSheet(QStringLiteral("color: #a00000;"));
    txtTestResult = named(new QPlainTextEdit(this), "txtTestResult");
    txtTestResult->setReadOnly(true);
    txtTestResult->setPlaceholderText(QStringLiteral("Test signs in and opens the folder "
                                                     "read-only, as a check does; what it finds "
                                                     "shows here."));
    txtTestResult->setMinimumSize(460, 120);
    cmdTest = named(new QPushButton(QStringLiteral("Test"), this), "cmdTest");
    cmdOK = named(new QPushButton(QStringLiteral("OK"), this), "cmdOK");
    cmdCancel = named(new QPushButton(QStringLiteral("Cancel"), this), "cmdCancel");
    cmdOK->setDefault(true);

    // The buddy makes the "&" letter in a caption move the focus to its field.
    const auto label = [this](const QString &text, QWidget *buddy, const char *name) {
        auto *shown = new QLabel(text, this);
        shown->setObjectName(QLatin1String(name));
        shown->setBuddy(buddy);
        return shown;
    };
    lblServer = label(QStringLiteral("IMAP &server"), txtServer, "lblServer");
    lblPort = label(QStringLiteral("&Port"), txtPort, "lblPort");
    lblSecurity = label(QStringLiteral("S&ecurity"), cboSecurity, "lblSecurity");
    lblUserName = label(QStringLiteral("&User name"), txtUserName, "lblUserName");
    lblOwnAddress = label(QStringLiteral("The mailbox's own &address"), txtOwnAddress,
                          "lblOwnAddress");
    lblFolder = label(QStringLiteral("&Folder"), cboFolder, "lblFolder");
    lblRemoveAfter = label(QStringLiteral("&Remove an address after"), spnRemoveAfter,
                           "lblRemoveAfter");
    spnRemoveAfter->setToolTip(QStringLiteral("Failures saying the address does not exist"));
    lblAuthservId = label(QStringLiteral("The server signs its c&hecks as"), txtAuthservId,
                          "lblAuthservId");

    auto *form = new QFormLayout;
    form->setObjectName(QStringLiteral("form"));
    form->addRow(lblServer, txtServer);
    form->addRow(lblPort, txtPort);
    form->addRow(lblSecurity, cboSecurity);
    form->addRow(lblUserName, txtUserName);
    form->addRow(QString(), chkRemember);
    form->addRow(lblOwnAddress, txtOwnAddress);
    form->addRow(lblFolder, cboFolder);
    auto *removeAfter = new QHBoxLayout;
    removeAfter->addWidget(spnRemoveAfter);
    removeAfter->addWidget(new QLabel(QStringLiteral("saying it does not exist"), this));
    removeAfter->addStretch();
    form->addRow(lblRemoveAfter, removeAfter);
    form->addRow(QString(), lblRemoveNote);
    form->addRow(lblAuthservId, txtAuthservId);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(cmdTest);
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    auto *all = new QVBoxLayout(this);
    all->addLayout(form);
    all->addWidget(lblAddresses);
    all->addWidget(lblWarning);
    all->addWidget(txtTestResult);
    all->addLayout(buttons);
    all->setSizeConstraint(QLayout::SetFixedSize); // rows shown and hidden resize it

    ImapTimeouts timeouts; // a test should not take minutes to say no
    timeouts.connectMs = timeouts.replyMs = 15 * 1000;
    m_test.setTimeouts(timeouts);
    connect(&m_test, &MailboxTest::finished, this, &MailboxWindow::Test_Finished);

    connect(cboSecurity, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &MailboxWindow::cboSecurity_Change);
    connect(txtUserName, &QLineEdit::textChanged, this, &MailboxWindow::txtUserName_Change);
    // The user name is not in this list because its own handler ends in showWarnings.
    for (QLineEdit *edit : {txtServer, txtOwnAddress})
        connect(edit, &QLineEdit::textChanged, this, [this] { showWarnings(); });
    connect(cmdTest, &QPushButton::clicked, this, &MailboxWindow::cmdTest_Click);
    connect(cmdOK, &QPushButton::clicked, this, &MailboxWindow::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &MailboxWindow::cmdCancel_Click);
}

void MailboxWindow::setExtraCaCertificates(const QList<QSslCertificate> &certificates)
{
    m_test.setExtraCaCertificates(certificates);
}

// Replaces the 15 seconds that buildControls has set, so it has to be called after construction
// and before the Test it is meant for.
void MailboxWindow::setTestTimeouts(const ImapTimeouts &timeouts)
{
    m_test.setTimeouts(timeouts);
}

// Fills the fields from the file; called once, after buildControls.
void MailboxWindow::showValues()
{
    // Stays as read for the life of the window. saveValues compares against it to tell whether the
    // account changed and whether a remembered password has to go.
    m_loaded = m_connectionFile.readMailbox();
    // Copied whole, but only the pinned certificate fields are used. Kept apart from the fields,
    // it still applies if the user types another server and then goes back to the first.
    m_pin = m_loaded;
    txtServer->setText(m_loaded.server);
    txtPort->setText(QString::number(m_loaded.port));
    {
        // Without the blocker, selecting the saved security would run cboSecurity_Change and could
        // replace a saved port: one saved as 143 together with TLS would turn into 993.
        const QSignalBlocker quiet(cboSecurity); // the port as saved, not as proposed
        cboSecurity->setCurrentIndex(cboSecurity->findData(int(m_loaded.security)));
    }
    txtUserName->setText(m_loaded.userName);
    chkRemember->setChecked(m_loaded.rememberPassword);
    txtOwnAddress->setText(m_loaded.ownAddress);
    cboFolder->addItem(QStringLiteral("INBOX"));
    // The text of an editable box need not be in its list, so a saved folder shows even though
    // INBOX is the only item so far.
    cboFolder->setCurrentText(m_loaded.folder.isEmpty() ? QStringLiteral("INBOX") : m_loaded.folder);
    spnRemoveAfter->setValue(m_loaded.removeAfterFailures);
    txtAuthservId->setText(m_loaded.authservId);
    lblAddresses->setText(
        QStringLiteral("Bounces come to the sender's address (%1); unsubscribe requests to the "
                       "unsubscribe address (%2). Both must arrive in this mailbox.")
            .arg(m_senderAddress.isEmpty() ? QStringLiteral("none set") : m_senderAddress,
                 m_unsubscribeAddress.isEmpty() ? QStringLiteral("none set, in Tools > Message "
                                                                 "Options...")
                                                : m_unsubscribeAddress));
    // Called directly because setting an empty user name on an empty field emits no textChanged,
    // and the address row and the warnings would be left unset.
    txtUserName_Change();
}

void MailboxWindow::cboSecurity_Change(int)
{
    // A port still at a usual one follows the security; one typed stays.
    const auto chosen = Security(cboSecurity->currentData().toInt());
    const QString typed = txtPort->text().trimmed();
    // Text that is no 16-bit number gives 0, which matches neither usual port, so it stays for
    // typedSettings to refuse. With TLS chosen, 143 becomes 993, while 2525 is kept.
    const quint16 port = typed.toUShort();
    if (typed.isEmpty() || port == MailboxSettings::kStartTlsPort
        || port == MailboxSettings::kTlsPort)
        txtPort->setText(QString::number(MailboxSettings::usualPort(chosen)));
}

void MailboxWindow::txtUserName_Change()
{
    // A user name that is an address is the mailbox's address; another
    // needs the address typed.
    const bool needsAddress = !txtUserName->text().contains(QLatin1Char('@'));
    // The layout is not a member, so it is found by the name buildControls gave it. Hiding the row
    // hides its label too, but the field keeps its text, which comes back if the "@" is deleted
    // again.
    if (auto *form = findChild<QFormLayout *>(QStringLiteral("form")))
        form->setRowVisible(txtOwnAddress, needsAddress);
    showWarnings();
}

// Runs at each edit of the server, the user name or the own address. It only informs: OK saves
// with a warning showing.
void MailboxWindow::showWarnings()
{
    // A scratch object, so that address() and isSet() decide here by the same rules as in
    // typedSettings.
    MailboxSettings typed;
    typed.server = txtServer->text().trimmed();
    typed.userName = txtUserName->text().trimmed();
    typed.ownAddress = txtOwnAddress->text().trimmed();
    const QString mailboxAddress = typed.address();
    QStringList warnings;
    if (typed.isSet() && !mailboxAddress.isEmpty()) {
        if (!m_senderAddress.isEmpty() && !sameAddress(m_senderAddress, mailboxAddress))
            warnings << QStringLiteral("The sender's address (%1) is not this mailbox's address "
                                       "(%2): bounces will not arrive here.")
                            .arg(m_senderAddress, mailboxAddress);
        if (!m_unsubscribeAddress.isEmpty() && !sameAddress(m_unsubscribeAddress, mailboxAddress))
            warnings << QStringLiteral("The unsubscribe address (%1) is not this mailbox's "
                                       "address (%2): unsubscribe requests will not arrive here.")
                            .arg(m_unsubscribeAddress, mailboxAddress);
    }
    lblWarning->setText(warnings.join(QLatin1Char('\n')));
    // An empty label would still take up a row, so it is hidden when there is no warning.
    lblWarning->setVisible(!warnings.isEmpty());
}

// Has three outcomes: nullopt with the reason in *why; settings whose isSet() is false, meaning no
// mailbox is wanted; or settings that passed each check. Callers must tell the last two apart.
// *why is written only on failure, and the pointer must not be null.
std::optional<MailboxSettings> MailboxWindow::typedSettings(QString *why) const
{
    MailboxSettings mailbox;
    mailbox.server = txtServer->text().trimmed();
    mailbox.security = Security(cboSecurity->currentData().toInt());
    mailbox.userName = txtUserName->text().trimmed();
    mailbox.rememberPassword = chkRemember->isChecked();
    mailbox.folder = cboFolder->currentText().trimmed();
    mailbox.removeAfterFailures = spnRemoveAfter->value();
    mailbox.authservId = txtAuthservId->text().trimmed();
    // An address user name is the address: a stale one typed before is not kept.
    if (!mailbox.userName.contains(QLatin1Char('@')))
        mailbox.ownAddress = txtOwnAddress->text().trimmed();
    // Returns before the port is read, so clearing the server is enough to unset the mailbox,
    // whatever the other fields hold.
    if (!mailbox.isSet()) // no mailbox: nothing else to check
        return mailbox;
    bool ok = false;
    const uint port = txtPort->text().trimmed().toUInt(&ok);
    if (!ok || port < 1 || port > 65535) {
        *why = QStringLiteral("The port must be a number from 1 to 65535 (993 for TLS, 143 for "
                              "STARTTLS).");
        return std::nullopt;
    }
    // Narrowed only after the range check: 65537 would otherwise wrap round to 1.
    mailbox.port = quint16(port);
    // A certificate trusted for another server or port is not this one's.
    if (m_pin.pinHoldsFor(mailbox.server, mailbox.port)) {
        // Copied only when the server and port match. Otherwise the new object keeps its own
        // defaults, so saving a changed server leaves the old certificate out of the file.
        mailbox.pinnedCertificate = m_pin.pinnedCertificate;
        mailbox.pinnedServer = m_pin.pinnedServer;
        mailbox.pinnedPort = m_pin.pinnedPort;
        mailbox.pinnedExpiredAccepted = m_pin.pinnedExpiredAccepted;
    }
    if (const QString invalid = mailbox.whyInvalid(); !invalid.isEmpty()) {
        *why = invalid;
        return std::nullopt;
    }
    // Without it nothing could tell the mail meant for this mailbox.
    if (mailbox.address().isEmpty()) {
        *why = QStringLiteral("The user name is not an address: type the mailbox's own address, "
                              "the one mail to this mailbox goes to.");
        return std::nullopt;
    }
    return mailbox;
}

// Closes the window only once the settings are written. Any failure is told and leaves the window
// open with everything typed still there.
void MailboxWindow::cmdOK_Click()
{
    QString why;
    const std::optional<MailboxSettings> mailbox = typedSettings(&why);
    if (!mailbox) {
        MessageBoxes::inform(this, why);
        return;
    }
    // Here an empty string means success. A keyring that cannot be reached counts as success too,
    // since saveValues has told the user itself and the settings are already in the file.
    why = saveValues(*mailbox);
    if (!why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    accept();
}

// Returns why the settings could not be written, or an empty string.
QString MailboxWindow::saveValues(const MailboxSettings &mailbox)
{
    // The file goes first: if it cannot be written, no password has been forgotten or stored, and
    // the message that nothing was changed holds true.
    if (const QString why = m_connectionFile.writeMailbox(mailbox); !why.isEmpty())
        return QStringLiteral("The mailbox settings could not be saved (%1). Nothing was "
                              "changed; make sure %2 can be written, then click OK again.")
            .arg(why, m_connectionFile.path());
    if (!m_passwords)
        return {};
    const QString account = mailbox.account();
    const bool sameAccount = m_loaded.isSet() && m_loaded.account() == account;
    // The password remembered for the old account goes in three cases: Remember was unticked, the
    // account is now another one, or the server was emptied. It is looked up by the loaded
    // account, since the new settings may name a different one.
    if (m_loaded.rememberPassword && (!mailbox.rememberPassword || !sameAccount || !mailbox.isSet()))
        m_passwords->forget(m_loaded.account());
    if (!mailbox.isSet() || !mailbox.rememberPassword || !m_passwords->hasKeyring())
        return {};
    // One that signed in at Test now, or one of this run not in the keyring yet.
    std::optional<QString> password;
    // The account is compared because the fields may have been edited since the test: a password
    // that signed in for one account must not be stored under another.
    if (m_testDone && m_tested.account() == account && !m_testedPassword.isEmpty())
        password = m_testedPassword;
    else if (!m_loaded.rememberPassword || !sameAccount)
        password = m_passwords->kept(account);
    // Stays empty when the same account was remembered already and no test gave a password, so
    // what the keyring holds is left as it is. It is also empty when this run knows no password
    // for the account.
    if (password) {
        const Keyring::Result written = m_passwords->remember(account, *password);
        if (written.status != Keyring::Result::Ok)
            MessageBoxes::inform(this, QStringLiteral("The keyring cannot be reached (%1): the "
                                                      "mailbox's password is kept in memory until "
                                                      "Quillora ends, and asked for at the next "
                                                      "start.").arg(written.error));
    }
    return {};
}

// Ends a running test before closing. The settings file stays as it was, but a password that an
// earlier Test handed to m_passwords is not taken back.
void MailboxWindow::cmdCancel_Click()
{
    if (m_test.isRunning())
        m_test.cancel();
    reject();
}

// Looks for the password in three places, in order: the memory of this run, the keyring, then the
// user. After start() the result arrives in Test_Finished.
void MailboxWindow::cmdTest_Click()
{
    if (m_test.isRunning())
        return;
    QString why;
    const std::optional<MailboxSettings> mailbox = typedSettings(&why);
    if (!mailbox || !mailbox->isSet()) {
        // An empty server passes typedSettings as "no mailbox", with no reason given, so it needs
        // a message of its own here.
        txtTestResult->setPlainText(mailbox ? QStringLiteral("Type the IMAP server to test.") : why);
        return;
    }
    const QString account = mailbox->account();
    std::optional<QString> password;
    if (m_passwords)
        password = m_passwords->kept(account);
    // The keyring holds a password only for the account as saved.
    if (!password && m_passwords && m_passwords->hasKeyring() && m_loaded.rememberPassword
        && m_loaded.account() == account) {
        // A keyring that fails or holds nothing is no error here: the password stays unset and the
        // prompt below asks for it.
        const Keyring::Result read = m_passwords->readRemembered(account);
        if (read.status == Keyring::Result::Ok)
            password = read.password;
    }
    if (!password) {
        password = PasswordPrompt::ask(this, Broadcast::mailboxPasswordPrompt(*mailbox));
        // The prompt was cancelled: no test starts, and the last result stays on show.
        if (!password)
            return;
    }
    txtTestResult->setPlainText(QStringLiteral("Testing %1, port %2...")
                                    .arg(mailbox->server)
                                    .arg(mailbox->port));
    // Records what is being tested before the start, because the fields stay editable while the
    // test runs. Test_Finished, testReport and offerTrust work from this copy.
    m_tested = *mailbox;
    m_testedPassword = *password;
    // An earlier success must not vouch for the new password until this test has signed in.
    m_testDone = false;
    cmdTest->setEnabled(false);
    m_test.start(*mailbox, *password);
}

// Applies the report in order: first the password, then the folders and the proposed name, then
// the text, and last the question about the certificate.
void MailboxWindow::Test_Finished()
{
    cmdTest->setEnabled(true);
    const MailboxTest::Report &report = m_test.report();
    const QString account = m_tested.account();
    // Signing in is what proves the password, not report.ok: a test that signs in and then fails
    // on the folder still keeps it.
    if (report.signedIn) {
        m_testDone = true;
        if (m_passwords)
            m_passwords->keep(account, m_testedPassword);
    } else {
        // Asked for again at the next Test, the check's included.
        m_testedPassword.clear();
        // A refused certificate says nothing about the password, so the kept one stays for the
        // next Test. Other failures to sign in drop it, and the user is asked again.
        if (m_passwords && !report.certificateRefused)
            m_passwords->drop(account);
    }
    if (!report.folders.isEmpty()) {
        // Clearing the box would lose the user's folder, so it is taken first and put back after
        // the fill, even if the server does not list it.
        const QString chosen = cboFolder->currentText();
        const QSignalBlocker quiet(cboFolder);
        cboFolder->clear();
        cboFolder->addItems(report.folders);
        cboFolder->setCurrentText(chosen);
    }
    // Worked out before the field is filled, since afterwards the field is no longer empty and the
    // line about the proposal would never be added. A name already typed or saved is not replaced.
    const bool proposesAuthservId
        = txtAuthservId->text().trimmed().isEmpty() && !report.proposedAuthservId.isEmpty();
    if (proposesAuthservId)
        txtAuthservId->setText(report.proposedAuthservId);
    QString text = testReport();
    if (proposesAuthservId)
        text += QStringLiteral("\nThe newest message's checks are signed as %1: proposed above.")
                    .arg(report.proposedAuthservId);
    // Replaces the whole text, so it must come before offerTrust, which appends its own line.
    txtTestResult->setPlainText(text);
    // A wrong name, or a fault an authority found, is never the user's to set aside.
    if (report.certificateRefused && report.certificateTrustable)
        offerTrust();
}

// Builds the text from the last report and m_tested, so it names the folder and user that were
// tested even if the fields differ by now.
QString MailboxWindow::testReport() const
{
    const MailboxTest::Report &report = m_test.report();
    QStringList lines;
    if (report.ok) {
        // Numbers are grouped the English way whatever the system's locale, to match the English
        // text: 1204 reads "1,204 messages".
        const QLocale english(QLocale::English);
        lines.append(QStringLiteral("Signed in; the folder %1 holds %2.")
                         .arg(m_tested.folder,
                              report.messages == 1
                                  ? QStringLiteral("1 message")
                                  : QStringLiteral("%1 messages")
                                        .arg(english.toString(qulonglong(report.messages)))));
    } else {
        lines.append(QStringLiteral("The test failed: ") + report.problem);
        // Tells the user that the name and password were accepted and the fault lies further on.
        if (report.signedIn)
            lines.append(QStringLiteral("Signed in as ") + m_tested.userName);
    }
    if (!report.tls.isEmpty())
        lines.append(QStringLiteral("TLS: ") + report.tls);
    if (!report.certificate.isNull())
        lines.append(CertificateQuestion::describe(report.certificate));
    return lines.join(QLatin1Char('\n'));
}

// Asks whether to trust the certificate the test refused. A refusal leaves m_pin as it was, so a
// certificate trusted earlier is kept.
void MailboxWindow::offerTrust()
{
    const MailboxTest::Report &report = m_test.report();
    const QByteArray fingerprint = SmtpConversation::sha256Fingerprint(report.certificate);
    if (!CertificateQuestion::askToTrust(this, report.certificate, report.certificateExpired))
        return;
    // Changes m_pin only: the next Test or OK picks it up through typedSettings, and Cancel
    // discards it. The server and port are those tested, not those in the fields now, so the trust
    // cannot move to a server typed meanwhile.
    m_pin.pinnedCertificate = fingerprint;
    m_pin.pinnedServer = m_tested.server;
    m_pin.pinnedPort = m_tested.port;
    // Records whether the user accepted the certificate as an expired one, so that this consent is
    // saved along with the fingerprint.
    m_pin.pinnedExpiredAccepted = report.certificateExpired;
    txtTestResult->appendPlainText(QStringLiteral("This certificate is trusted once you click OK; "
                                                  "click Test to try it."));
}
