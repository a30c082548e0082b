#include "windows/mainwindow.h"

#include "store/addressexport.h"
#include "store/bulkjob.h"
#include "store/subscriberaddress.h"
#include "windows/addresslistwindow.h"
#include "windows/attachmentswindow.h"
#include "windows/connectionwindow.h"
#include "windows/deliveryreportwindow.h"
#include "windows/frmauthor.h"
#include "windows/frmuser.h"
#include "windows/importaddresseswindow.h"
#include "windows/logbox.h"
#include "windows/mailboxcheckwindow.h"
#include "windows/mailboxwindow.h"
#include "windows/messageoptionswindow.h"
#include "windows/previewwindow.h"
#include "windows/removeaddresseswindow.h"
#include "windows/sendingpacewindow.h"
#include "windows/widgets/addressprompt.h"
#include "windows/widgets/bulkprogress.h"
#include "windows/widgets/controls.h"
#include "windows/widgets/filedialogs.h"
#include "windows/widgets/messageboxes.h"
#include "windows/widgets/passwordprompt.h"
#include "windows/widgets/programinfo.h"
#include "windows/widgets/twips.h"

#include <QCloseEvent>
#include <QDir>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <cstdio>
#include <utility>
#include <unistd.h>

Main::Main(QWidget *parent)
    : QMainWindow(parent,
                  Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                      | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                      | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("Main"));
    setWindowTitle(ProgramInfo::title());
    QIcon icon;
    icon.addFile(QStringLiteral(":/quillora-32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/quillora-16.png"), QSize(16, 16));
    setWindowIcon(icon);

    buildControls();
    buildMenus();

    // Client area as drawn, the menu bar above it; no resizing.
    const QSize client = Twips::size(5580, 4365);
    centralWidget()->setFixedSize(client);
    setFixedSize(client.width(), client.height() + menuBar()->sizeHint().height());

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    Log->setFocus();
}

Main::~Main()
{
    // Gone while the window is whole: whatever its conversations say as
    // they close finds a window to say it to.
    delete m_broadcast;
}

void Main::buildControls()
{
    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    setCentralWidget(client);

    Frame1 = new QGroupBox(QStringLiteral("E-mail"), client);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(Twips::rect(75, 15, 5385, 2460));

    Label1 = Controls::addLabel(Frame1, "Label1", QStringLiteral("Subject"), 210, 360);

    txtSubject = new QLineEdit(Frame1);
    txtSubject->setObjectName(QStringLiteral("txtSubject"));
    txtSubject->setGeometry(Twips::rect(1020, 315, 3420, 315));

    Label2 = Controls::addLabel(Frame1, "Label2", QStringLiteral("Message"), 210, 795);

    txtBody = new QPlainTextEdit(Frame1);
    txtBody->setObjectName(QStringLiteral("txtBody"));
    txtBody->setGeometry(Twips::rect(1020, 690, 4215, 1665));
    txtBody->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtBody->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txtBody->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    txtBody->setTabChangesFocus(true);
    connect(txtBody, &QPlainTextEdit::textChanged, this, [this] { m_bodyText.reset(); });

    Frame2 = new QGroupBox(QStringLiteral("Log Window"), client);
    Frame2->setObjectName(QStringLiteral("Frame2"));
    Frame2->setGeometry(Twips::rect(105, 2520, 3315, 1500));
    QFont captionFont(QStringLiteral("MS Sans Serif"));
    captionFont.setPointSizeF(8.25);
    captionFont.setBold(true);
    Frame2->setFont(captionFont);

    // A plain-text box: appending costs the same at the last line as at the
    // first, however long a broadcast runs.
    Log = new QPlainTextEdit(Frame2);
    Log->setObjectName(QStringLiteral("Log"));
    // The bold caption font is the frame's alone: an explicit font with every
    // property set keeps the box from inheriting it.
    QFont logFont = font();
    logFont.setResolveMask(QFont::AllPropertiesResolved);
    Log->setFont(logFont);
    Log->setGeometry(Twips::rect(90, 255, 3135, 1095));
    Log->setReadOnly(true);
    Log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Log->setUndoRedoEnabled(false);
    Log->setTabChangesFocus(true);

    Command1 = Controls::addButton(client, "Command1", QStringLiteral("Send Mail"), 3510, 2610,
                                   1935, 390);
    cmdCancel = Controls::addButton(client, "cmdCancel", QStringLiteral("Cancel"), 3510, 3000,
                                    1935, 360);
    connect(cmdCancel, &QPushButton::clicked, this, &Main::cmdCancel_Click);
    connect(Command1, &QPushButton::clicked, this, &Main::Command1_Click);

    setTabOrder(Log, txtBody);
    setTabOrder(txtBody, txtSubject);
    setTabOrder(txtSubject, Command1);
    setTabOrder(Command1, cmdCancel);

    // While a broadcast runs, the box and the title show what came ten times
    // a second at most: each showing lays out, paints and goes to the window
    // system, which at a thousand messages a second cost more than the lines
    // themselves.
    m_logFlush.setSingleShot(true);
    m_logFlush.setInterval(kShowEveryMs);
    connect(&m_logFlush, &QTimer::timeout, this, &Main::flushLog);
    m_titleFlush.setSingleShot(true);
    m_titleFlush.setInterval(kShowEveryMs);
    connect(&m_titleFlush, &QTimer::timeout, this, &Main::showPendingTitle);

    // The broadcast reads the settings and logs the socket's errors; the
    // window mirrors what the shared members hold.
    m_broadcast = new Broadcast(this, this);
    m_broadcast->setObjectName(QStringLiteral("Broadcast"));
    connect(m_broadcast, &Broadcast::settingsLoaded, this, [this] {
        strServer = m_broadcast->server();
        strSenderName = m_broadcast->senderName();
        strSenderAddress = m_broadcast->senderAddress();
    });
    connect(m_broadcast, &Broadcast::deliveryStarted, this, [this] { blnCancel = 0; });
    Mail = m_broadcast->conversation();
    connect(Mail, &SmtpConversation::replyReceived, this,
            [this](const SmtpReply &reply) { strReply = reply.code; });
    connect(Mail, &SmtpConversation::awaitingReply, this,
            [this] { strReply = QStringLiteral("0"); });

    User = new DataControl(this);
    User->setObjectName(QStringLiteral("User"));
}

void Main::buildMenus()
{
    Users = menuBar()->addAction(QStringLiteral("Users"));
    Users->setObjectName(QStringLiteral("Users"));
    connect(Users, &QAction::triggered, this, &Main::Users_Click);

    AuthorMenu = menuBar()->addMenu(QStringLiteral("Author"));
    AuthorMenu->setObjectName(QStringLiteral("AuthorMenu"));
    Author = AuthorMenu->menuAction();
    Author->setObjectName(QStringLiteral("Author"));
    AboutMe = AuthorMenu->addAction(QStringLiteral("About Me"));
    AboutMe->setObjectName(QStringLiteral("AboutMe"));
    connect(AboutMe, &QAction::triggered, this, &Main::AboutMe_Click);

    // The commands beyond the Users and About windows, in groups: the
    // server, the message, sending, the list, what came back. Each item has
    // an access key of its own; the three captions above keep theirs bare.
    ToolsMenu = menuBar()->addMenu(QStringLiteral("&Tools"));
    ToolsMenu->setObjectName(QStringLiteral("ToolsMenu"));
    Tools = ToolsMenu->menuAction();
    Tools->setObjectName(QStringLiteral("Tools"));
    const auto addItem = [this](const QString &caption, const char *name,
                                void (Main::*handler)()) {
        QAction *item = ToolsMenu->addAction(caption);
        item->setObjectName(QLatin1String(name));
        connect(item, &QAction::triggered, this, handler);
        return item;
    };
    Connection = addItem(QStringLiteral("&Connection..."), "Connection", &Main::Connection_Click);
    SendingPace = addItem(QStringLiteral("Sending &Pace..."), "SendingPace",
                          &Main::SendingPace_Click);
    Mailbox = addItem(QStringLiteral("Mail&box..."), "Mailbox", &Main::Mailbox_Click);
    ToolsMenu->addSeparator();
    MessageOptions = addItem(QStringLiteral("&Message Options..."), "MessageOptions",
                             &Main::MessageOptions_Click);
    // A: the Address List's already.
    Attachments = addItem(QStringLiteral("Attac&hments..."), "Attachments",
                          &Main::Attachments_Click);
    Preview = addItem(QStringLiteral("Pre&view..."), "Preview", &Main::Preview_Click);
    ToolsMenu->addSeparator();
    SendTest = addItem(QStringLiteral("Send &Test..."), "SendTest", &Main::SendTest_Click);
    StopBroadcast = addItem(QStringLiteral("&Stop Broadcast"), "StopBroadcast",
                            &Main::StopBroadcast_Click);
    StopBroadcast->setEnabled(false); // while a broadcast runs
    ToolsMenu->addSeparator();
    AddressList = addItem(QStringLiteral("&Address List..."), "AddressList",
                          &Main::AddressList_Click);
    ImportAddresses = addItem(QStringLiteral("&Import Addresses..."), "ImportAddresses",
                              &Main::ImportAddresses_Click);
    ExportAddresses = addItem(QStringLiteral("&Export Addresses..."), "ExportAddresses",
                              &Main::ExportAddresses_Click);
    RemoveAddresses = addItem(QStringLiteral("&Remove Addresses..."), "RemoveAddresses",
                              &Main::RemoveAddresses_Click);
    ToolsMenu->addSeparator();
    DeliveryReport = addItem(QStringLiteral("&Delivery Report..."), "DeliveryReport",
                             &Main::DeliveryReport_Click);
    CheckMailbox = addItem(QStringLiteral("Chec&k Mailbox"), "CheckMailbox",
                           &Main::CheckMailbox_Click);
}

void Main::AddLog(const QString &text)
{
    m_pendingLog += text;
    m_pendingLog += QLatin1Char('\n');
    // A broadcast writes lines faster than anyone reads them, and the box
    // lays out its last lines again at every change: lines are gathered and
    // go in together.
    if (m_logBatches == 0)
        flushLog();
    else if (!m_logFlush.isActive())
        m_logFlush.start();
}

void Main::flushLog()
{
    m_logFlush.stop();
    if (m_pendingLog.isEmpty())
        return;
    // The file gets the lines as they reach the box, so it always holds what
    // the box has shown. A file that fails is told once and left alone: the
    // sending goes on.
    if (!m_logFileFailed) {
        const LogWriteResult written = m_logFile.append(m_pendingLog);
        if (!written.ok) {
            m_logFileFailed = true;
            m_pendingLog += QStringLiteral("The log file ") + m_logFile.path()
                + QStringLiteral(" cannot be written (") + written.error
                + QStringLiteral("): the lines from here on are kept only in this window. Make "
                                 "sure that file can be written (disk space, permissions, nothing "
                                 "else of that name), then start Quillora again.\n");
        }
    }
    QTextDocument *document = Log->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    int added = 0;
    cursor.insertText(LogBox::blockText(m_pendingLog, &added));
    m_pendingLog.clear();
    m_logBoxLines += added;
    // The box keeps its last lines only, so that a long broadcast costs the
    // same memory and time per line at its end as at its start (the file
    // keeps them all). Not setMaximumBlockCount: it lays out every line it
    // drops, which cost more than the lines shown.
    if (m_logBoxLines > kLogBoxLines)
        m_logBoxLines -= LogBox::removeOldest(document, m_logBoxLines - kLogBoxLines);
    // An insertion point at the end has moved on with the text; setting it
    // again would lay the new lines out at once, for nothing.
    const QTextCursor current = Log->textCursor();
    if (current.hasSelection() || !current.atEnd())
        Log->setTextCursor(cursor);
    Log->verticalScrollBar()->setValue(Log->verticalScrollBar()->maximum());
}

void Main::LoadSettings()
{
    m_broadcast->loadSettings(); // the members follow through settingsLoaded
}

DeliveryOutcome Main::SendMail(const QString &recipient)
{
    const LogBatch batch(this);
    return m_broadcast->sendOne(recipient);
}

void Main::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        Form_Activate();
}

void Main::Form_Activate()
{
    const StoreError error = User->Refresh();
    if (!error.isError()) {
        m_shownStoreFailure.clear();
        return;
    }
    // Each failure is told once; later activations try again quietly.
    if (m_showingStoreFailure || error.message() == m_shownStoreFailure)
        return;
    m_shownStoreFailure = error.message();
    m_showingStoreFailure = true;
    MessageBoxes::inform(this, error.message());
    m_showingStoreFailure = false;
}

void Main::Command1_Click()
{
    // The waits of a broadcast let this button through again.
    if (const QString busy = m_broadcast->whyBusy(); !busy.isEmpty()) {
        AddLog(busy);
        return;
    }
    // Read the store afresh and walk that snapshot: a refresh on a later
    // activation gives the control a new record set and leaves this one be.
    const StoreError error = User->Refresh();
    if (error.isError()) {
        MessageBoxes::inform(this, error.message());
        return;
    }
    SubscriberRecordset records = User->Recordset();
    if (records.RecordCount() < 1) {
        MessageBoxes::inform(this, QStringLiteral("There are no registered user"));
        return;
    }
    // Compact: a million addresses cost megabytes, not a hundred of them.
    const AddressArray addresses = records.addresses();
    const LogBatch batch(this);
    m_broadcast->start(addresses);
}

void Main::SendAgainToFailed(qint64 broadcast)
{
    const LogBatch batch(this);
    m_broadcast->sendAgainToFailed(broadcast);
}

void Main::cmdCancel_Click()
{
    AddLog(QStringLiteral("Cancelled by the user"));
    blnCancel = -1;
    m_broadcast->cancel();
}

void Main::SendTest_Click()
{
    if (const QString busy = m_broadcast->whyTestIsBusy(); !busy.isEmpty()) {
        AddLog(busy);
        return;
    }
    LoadSettings();
    const std::optional<QString> typed = AddressPrompt::ask(
        this, QStringLiteral("Send the typed message as a test to:"), strSenderAddress);
    if (!typed)
        return;
    const QString recipient = typed->trimmed();
    if (!SubscriberAddress::isUsable(recipient)) {
        MessageBoxes::inform(this, QStringLiteral("\"%1\" is not an address a message can go to: "
                                                  "it needs an \"@\" and no line break. Type the "
                                                  "address again.")
                                       .arg(recipient));
        return;
    }
    QString fieldsFrom;
    if (connectionSettingsFile().readMessageSettings().fillPlaceholders) {
        // The list's first address proposed; a list that cannot be read
        // proposes none.
        DataControl list;
        QString first;
        if (!list.Refresh().isError() && list.Recordset().RecordCount() > 0)
            first = list.Recordset().Fields(QStringLiteral("email")).Value();
        const std::optional<QString> from = AddressPrompt::ask(
            this, QStringLiteral("Fill in the placeholders from the fields of:"), first);
        if (!from)
            return;
        fieldsFrom = from->trimmed();
    }
    m_broadcast->setTestFieldsFrom(fieldsFrom);
    std::optional<Broadcast::TestResult> result;
    {
        const LogBatch batch(this);
        result = m_broadcast->sendTest(recipient);
    }
    if (result)
        MessageBoxes::inform(this, result->outcome + QStringLiteral("\r\n\r\n")
                                       + result->findings.join(QStringLiteral("\r\n\r\n")));
}

void Main::StopBroadcast_Click()
{
    m_broadcast->stop();
}

void Main::DeliveryReport_Click()
{
    DeliveryReportWindow window(m_broadcast->currentBroadcast(), this);
    window.setMailboxSet(connectionSettingsFile().readMailbox().isSet());
    connect(&window, &DeliveryReportWindow::sendAgainToFailed, this, [this, &window](qint64 id) {
        SendAgainToFailed(id);
        window.reload();
    });
    connect(&window, &DeliveryReportWindow::addressesRemoved, this, &Main::Form_Activate);
    connect(&window, &DeliveryReportWindow::previewRequested, this,
            [this, &window](const QString &address, const PreviewWindow::Message &message) {
        PreviewWindow preview(m_broadcast, {address}, message, &window);
        if (message.fillPlaceholders)
            preview.setNote(QStringLiteral("Filled in from the fields of this address as they "
                                           "are today, which may differ from when the message "
                                           "went out."));
        preview.exec();
    });
    window.exec();
}

void Main::AddressList_Click()
{
    AddressListWindow window(this);
    if (window.load())
        window.exec();
}

void Main::RemoveAddresses_Click()
{
    RemoveAddressesWindow window(this);
    if (!window.load())
        return; // it said why
    if (window.exec() == QDialog::Accepted)
        Form_Activate(); // the list is without them now
}

namespace {

// A chunk from the server as a title bar shows it: the server chooses
// these bytes, so control characters are made visible, line breaks become
// spaces, and the text is cut to what a title bar holds.
QString shownText(const QByteArray &chunk)
{
    constexpr qsizetype kMaxTitle = 200;
    // Bad UTF-8 becomes U+FFFD; the reply's own line end goes.
    const QString received = QString::fromUtf8(chunk).trimmed();
    QString title;
    for (qsizetype i = 0; i < received.size(); ++i) {
        if (title.size() == kMaxTitle) { // and there is more
            title.chop(1);
            if (title.back().isHighSurrogate())
                title.chop(1);
            return title + QChar(char16_t(0x2026)); // an ellipsis
        }
        const char16_t c = received.at(i).unicode();
        if (c == u'\r' && i + 1 < received.size() && received.at(i + 1) == QLatin1Char('\n'))
            continue; // CR LF is one break
        if (c == u'\r' || c == u'\n' || c == u'\t' || c == 0x85 || c == 0x2028 || c == 0x2029)
            title += QLatin1Char(' ');
        else if (c < 0x20)
            title += QChar(char16_t(0x2400 + c)); // the control pictures: NUL, ESC...
        else if (c == 0x7F)
            title += QChar(char16_t(0x2421));
        else if (c >= 0x80 && c <= 0x9F)
            title += QChar::ReplacementCharacter;
        else
            title += received.at(i);
    }
    return title;
}

QString titleFor(const QByteArray &chunk)
{
    // A window title takes "[*]" for the unsaved-changes mark; doubled, it
    // shows as it came.
    return shownText(chunk).replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
}

} // namespace

void Main::showReceived(const QByteArray &chunk)
{
    // The DataArrival handler's work: strReply follows the code of each
    // whole reply (replyReceived), the title the chunk.
    // Every title change is a request to the window system and work for the
    // window manager, and a broadcast gets thousands of replies a second: while
    // one runs, the title shows the newest chunk at most 10 times a second,
    // and the last one when it ends.
    m_pendingTitle = chunk;
    m_titlePending = true;
    if (m_logBatches == 0)
        showPendingTitle();
    else if (!m_titleFlush.isActive())
        m_titleFlush.start();
}

void Main::showPendingTitle()
{
    m_titleFlush.stop();
    if (!m_titlePending)
        return;
    m_titlePending = false;
    setWindowTitle(titleFor(m_pendingTitle));
    m_pendingTitle.clear();
}

void Main::showPendingLines()
{
    flushLog();
    showPendingTitle();
}

QString Main::subject() const
{
    return txtSubject->text();
}

QString Main::body() const
{
    if (!m_bodyText)
        m_bodyText = txtBody->toPlainText();
    return *m_bodyText;
}

void Main::showMessage(const QString &subject, const QString &body)
{
    txtSubject->setText(subject);
    txtBody->setPlainText(body);
}

std::optional<QString> Main::askPassword(const QString &prompt)
{
    showPendingLines();
    return PasswordPrompt::ask(this, prompt);
}

bool Main::askYesNo(const QString &question)
{
    showPendingLines();
    return MessageBoxes::askYesNo(this, question);
}

int Main::askChoice(const QString &question, const QStringList &answers)
{
    showPendingLines();
    return MessageBoxes::askChoice(this, question, answers);
}

void Main::inform(const QString &message)
{
    showPendingLines();
    MessageBoxes::inform(this, message);
}

void Main::broadcastRunning(bool running)
{
    StopBroadcast->setEnabled(running);
}

void Main::Users_Click()
{
    // A new window for each opening, gone when it closes; coming back to
    // this window then refreshes its store (Form_Activate).
    frmUser form(settingsFile(), this);
    form.exec();
}

void Main::AboutMe_Click()
{
    // A fresh window each time: the colours of the last one are gone.
    frmAuthor window(this);
    window.exec();
}

void Main::Connection_Click()
{
    LoadSettings();
    ConnectionWindow window(settingsFile(), connectionSettingsFile(), this);
    window.setPasswords(&m_broadcast->passwords());
    window.setExtraCaCertificates(m_broadcast->extraCaCertificates());
    window.setSenderAddress(strSenderAddress);
    window.exec();
}

void Main::Mailbox_Click()
{
    LoadSettings();
    MailboxWindow window(settingsFile(), connectionSettingsFile(), this);
    window.setPasswords(&m_broadcast->passwords());
    window.setExtraCaCertificates(m_broadcast->extraCaCertificates());
    window.exec();
}

void Main::CheckMailbox_Click()
{
    MailboxCheck *check = m_broadcast->mailboxCheck();
    QString why;
    if (check->isRunning())
        why = QStringLiteral("The mailbox is being checked already: its window shows how far "
                             "it got.");
    else if (m_broadcast->isRunning())
        why = QStringLiteral("A broadcast is under way: check the mailbox once it has ended.");
    else if (!connectionSettingsFile().readMailbox().isSet())
        why = QStringLiteral("Set the mailbox in Tools > Mailbox... first.");
    else
        why = check->whyCannotCheck();
    if (!why.isEmpty()) {
        MessageBoxes::inform(this, why);
        if (check->isRunning())
            showMailboxCheck(check);
        return;
    }
    showMailboxCheck(check);
    check->start();
}

void Main::mailboxCheckStarted(MailboxCheck *check)
{
    showPendingLines();
    showMailboxCheck(check);
}

void Main::showMailboxCheck(MailboxCheck *check)
{
    if (!m_mailboxCheckWindow) {
        m_mailboxCheckWindow = new MailboxCheckWindow(this);
        connect(m_mailboxCheckWindow, &MailboxCheckWindow::addressesChanged, this,
                &Main::Form_Activate);
    }
    // One under way already shown stays as it is; a new one starts afresh.
    if (!check->isRunning() || m_mailboxCheckWindow->followed() != check)
        m_mailboxCheckWindow->follow(check);
    m_mailboxCheckWindow->show();
    m_mailboxCheckWindow->raise();
}

void Main::SendingPace_Click()
{
    // Saved for the next broadcast: the one under way keeps the pace it read.
    SendingPaceWindow window(connectionSettingsFile(), this);
    window.exec();
}

void Main::MessageOptions_Click()
{
    // Read by each delivery: a broadcast under way takes them from its next address.
    MessageOptionsWindow window(connectionSettingsFile(),
                                settingsFile().ReadSettingsFile().senderAddress.value_or(QString()),
                                body(), this);
    window.exec();
}

void Main::Attachments_Click()
{
    // Each file is read when a broadcast starts: the one under way keeps its own.
    AttachmentsWindow window(connectionSettingsFile(), this);
    window.exec();
}

void Main::Preview_Click()
{
    const StoreError error = User->Refresh();
    if (error.isError()) {
        MessageBoxes::inform(this, error.message());
        return;
    }
    const QStringList addresses = User->Recordset().readToTheEnd();
    if (addresses.isEmpty()) {
        MessageBoxes::inform(this, QStringLiteral("There is nobody on the address list yet: the "
                                                  "preview shows the message as an address of "
                                                  "the list gets it. Add addresses under Users "
                                                  "or Tools > Import Addresses..., then open "
                                                  "the preview again."));
        return;
    }
    const PreviewWindow::Message message{
        subject(), body(),
        connectionSettingsFile().readMessageSettings().fillPlaceholders};
    PreviewWindow window(m_broadcast, addresses, message, this);
    window.exec();
}

void Main::ImportAddresses_Click()
{
    const QString path = FileDialogs::openFileName(
        this, QStringLiteral("Import Addresses"),
        QStringLiteral("Address lists (*.csv *.txt);;All files (*)"));
    if (path.isEmpty())
        return;
    ImportAddressesWindow window(path, this);
    if (!window.load())
        return; // it said why
    if (window.exec() == QDialog::Accepted)
        Form_Activate(); // the list holds the new addresses now
}

void Main::ExportAddresses_Click()
{
    if (const StoreError error = User->Refresh(); error.isError()) {
        MessageBoxes::inform(this, error.message());
        return;
    }
    const QString path = FileDialogs::saveFileName(
        this, QStringLiteral("Export Addresses"), QStringLiteral("addresses.csv"),
        QStringLiteral("CSV files (*.csv);;All files (*)"));
    if (path.isEmpty())
        return;
    // The list as just read, shared with the thread; its fields are read
    // and the file written there, through a connection of its own: a
    // million addresses take seconds. The line shows along the window's
    // foot only when it takes longer than a second.
    const AddressArray addresses = User->Recordset().addresses();
    BulkProgress progress(centralWidget());
    progress.setAutoFillBackground(true);
    const QSize client = centralWidget()->size();
    progress.setGeometry(6, client.height() - 34, client.width() - 12, 30);
    progress.raise();
    StoreError error;
    AddressExport::WriteResult written{true, {}};
    qsizetype exported = 0;
    if (!progress.run([&](BulkJob *job) {
            job->begin(QStringLiteral("Reading the list"), QString());
            DataControl list;
            QStringList fieldNames;
            QHash<QString, FieldValues> fields;
            error = list.fieldNames(&fieldNames);
            if (!error.isError() && !fieldNames.isEmpty())
                error = list.allFields(&fields);
            if (error.isError() || !job->going())
                return;
            written = AddressExport::writeFile(path, addresses, fieldNames, fields, job);
            exported = addresses.size();
        }))
        return; // cancelled: nothing was written there
    if (error.isError()) {
        MessageBoxes::inform(this, error.message());
        return;
    }
    const QString shownPath = QDir::toNativeSeparators(path);
    if (!written.ok) {
        MessageBoxes::inform(this, QStringLiteral("Quillora could not export the address list to "
                                                  "%1: %2.\n\nNothing was written there. Choose "
                                                  "a folder you may write to, with room on its "
                                                  "disk, and export again.")
                                       .arg(shownPath, written.error));
        return;
    }
    MessageBoxes::inform(this, QStringLiteral("%1 exported to %2.")
                                   .arg(exported == 1
                                            ? QStringLiteral("1 address")
                                            : QStringLiteral("%1 addresses").arg(exported),
                                        shownPath));
}

void Main::closeEvent(QCloseEvent *event)
{
    event->accept();
    if (m_endsProgramOnClose)
        endProgram();
}

void Main::endProgram()
{
    // Ends here, even inside a delivery's wait: nothing that is under way may
    // run on and log or send after the user closed the window. Settings files
    // are never held open across an event, every store write is already
    // committed and the log file holds every line the box shows: what is left
    // is the socket and the lines not shown yet.
    m_broadcast->abort();
    if (!m_logFileFailed && !m_pendingLog.isEmpty())
        m_logFile.append(m_pendingLog); // what the box had yet to show
    std::fflush(nullptr);
    ::_exit(0);
}
