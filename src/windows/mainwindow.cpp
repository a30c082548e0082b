#include "windows/mainwindow.h"

#include "broadcast/broadcastwalk.h"

#include "windows/frmauthor.h"
#include "broadcast/connectiondelivery.h"
#include "windows/connectionwindow.h"
#include "windows/logbox.h"
#include "windows/deliveryreportwindow.h"
#include "windows/messageoptionswindow.h"
#include "windows/sendingpacewindow.h"
#include "smtp/smtpmessage.h"
#include "windows/widgets/controls.h"
#include "windows/widgets/filedialogs.h"
#include "windows/widgets/messageboxes.h"
#include "windows/widgets/passwordprompt.h"
#include "windows/widgets/programinfo.h"
#include "windows/widgets/twips.h"
#include "store/addressexport.h"
#include "windows/frmuser.h"
#include "windows/importaddresseswindow.h"
#include "windows/removeaddresseswindow.h"
#include "store/subscriberaddress.h"

#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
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

#include <algorithm>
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

Main::~Main() = default;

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

    m_logFlush.setSingleShot(true);
    m_logFlush.setInterval(40);
    connect(&m_logFlush, &QTimer::timeout, this, &Main::flushLog);
    m_titleFlush.setSingleShot(true);
    m_titleFlush.setInterval(40);
    connect(&m_titleFlush, &QTimer::timeout, this, &Main::showPendingTitle);

    Mail = new SmtpConversation(this);
    Mail->setObjectName(QStringLiteral("Mail"));
    connect(Mail, &SmtpConversation::dataArrived, this, &Main::Mail_DataArrival);
    connect(Mail, &SmtpConversation::socketError, this, &Main::Mail_Error);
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

    // The commands beyond the three windows; items in the order they came.
    ToolsMenu = menuBar()->addMenu(QStringLiteral("Tools"));
    ToolsMenu->setObjectName(QStringLiteral("ToolsMenu"));
    Tools = ToolsMenu->menuAction();
    Tools->setObjectName(QStringLiteral("Tools"));
    Connection = ToolsMenu->addAction(QStringLiteral("Connection..."));
    Connection->setObjectName(QStringLiteral("Connection"));
    connect(Connection, &QAction::triggered, this, &Main::Connection_Click);
    DeliveryReport = ToolsMenu->addAction(QStringLiteral("Delivery Report..."));
    DeliveryReport->setObjectName(QStringLiteral("DeliveryReport"));
    connect(DeliveryReport, &QAction::triggered, this, &Main::DeliveryReport_Click);
    StopBroadcast = ToolsMenu->addAction(QStringLiteral("Stop Broadcast"));
    StopBroadcast->setObjectName(QStringLiteral("StopBroadcast"));
    StopBroadcast->setEnabled(false); // while a broadcast runs
    connect(StopBroadcast, &QAction::triggered, this, &Main::StopBroadcast_Click);
    SendingPace = ToolsMenu->addAction(QStringLiteral("Sending Pace..."));
    SendingPace->setObjectName(QStringLiteral("SendingPace"));
    connect(SendingPace, &QAction::triggered, this, &Main::SendingPace_Click);
    ImportAddresses = ToolsMenu->addAction(QStringLiteral("Import Addresses..."));
    ImportAddresses->setObjectName(QStringLiteral("ImportAddresses"));
    connect(ImportAddresses, &QAction::triggered, this, &Main::ImportAddresses_Click);
    ExportAddresses = ToolsMenu->addAction(QStringLiteral("Export Addresses..."));
    ExportAddresses->setObjectName(QStringLiteral("ExportAddresses"));
    connect(ExportAddresses, &QAction::triggered, this, &Main::ExportAddresses_Click);
    MessageOptions = ToolsMenu->addAction(QStringLiteral("Message Options..."));
    MessageOptions->setObjectName(QStringLiteral("MessageOptions"));
    connect(MessageOptions, &QAction::triggered, this, &Main::MessageOptions_Click);
    SendTest = ToolsMenu->addAction(QStringLiteral("Send Test..."));
    SendTest->setObjectName(QStringLiteral("SendTest"));
    connect(SendTest, &QAction::triggered, this, &Main::SendTest_Click);
    RemoveAddresses = ToolsMenu->addAction(QStringLiteral("Remove Addresses..."));
    RemoveAddresses->setObjectName(QStringLiteral("RemoveAddresses"));
    connect(RemoveAddresses, &QAction::triggered, this, &Main::RemoveAddresses_Click);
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
    const Settings settings = m_settingsFile.ReadSettingsFile();
    strServer = settings.server.value_or(strServer);
    strSenderName = settings.senderName.value_or(strSenderName);
    strSenderAddress = settings.senderAddress.value_or(strSenderAddress);
}

namespace {

// A blank sender's address would go out as MAIL FROM:<>, the null sender of
// bounce messages; one without an "@" names nobody.
bool isSendableSender(const QString &address)
{
    return address.contains(QLatin1Char('@'));
}

QString unsendableSenderLine()
{
    return QStringLiteral("The sender's address in the settings is missing or has no \"@\": "
                          "enter it under Users, then send again.");
}

// Message options that cannot go out (connection.ini edited by hand) refuse
// the delivery: sending without the unsubscribe headers the user set up, or
// with a value that could add headers, would both be worse.
QString unusableOptionsLine(const QString &why)
{
    return QStringLiteral("Not sent: under Tools > Message Options, ") + why;
}

} // namespace

QString Main::whyNoMessageCanGo() const
{
    if (!isSendableSender(strSenderAddress))
        return unsendableSenderLine();
    if (const QString why = connectionSettingsFile().readMessageSettings().whyInvalid();
        !why.isEmpty())
        return unusableOptionsLine(why);
    return {};
}

std::optional<SmtpDelivery> Main::prepareDelivery(const QString &recipient, int messagesPerConnection,
                                                  QString *whyNot)
{
    LoadSettings();
    if (!isSendableSender(strSenderAddress)) {
        *whyNot = unsendableSenderLine();
        return std::nullopt;
    }
    SmtpDelivery delivery;
    delivery.server = strServer;
    const ConnectionSettings connection = connectionSettingsFile().read();
    ConnectionDelivery::apply(connection, &delivery);
    if (m_smtpPort)
        delivery.port = *m_smtpPort;
    const MessageSettings options = connectionSettingsFile().readMessageSettings();
    if (const QString why = options.whyInvalid(); !why.isEmpty()) {
        *whyNot = unusableOptionsLine(why);
        return std::nullopt;
    }
    ConnectionDelivery::applyMessageSettings(options, &delivery);
    if (connection.signIn) {
        const std::optional<QString> password = passwordFor(connection);
        if (!password) {
            *whyNot = QStringLiteral("Not sent: no password was given for the sign-in as ")
                + connection.userName;
            return std::nullopt;
        }
        delivery.password = *password;
    }
    delivery.senderName = strSenderName;
    delivery.senderAddress = strSenderAddress;
    delivery.recipient = recipient;
    delivery.subject = txtSubject->text();
    delivery.body = txtBody->toPlainText();
    // One message a connection is the conversation as it always was; more
    // take what the server offers to save round trips.
    delivery.messagesPerConnection = std::max(1, messagesPerConnection);
    delivery.chunking = delivery.messagesPerConnection > 1 || m_connectionsAtOnce > 1;
    if (const QString unsendable = SmtpConversation::whyUnsendable(delivery); !unsendable.isEmpty()) {
        *whyNot = unsendable;
        return std::nullopt;
    }
    return delivery;
}

void Main::connectStepLog(SmtpConversation *conversation, QObject *context, const QString &recipient,
                          const std::function<void(const QString &)> &log, QString *problem)
{
    connect(conversation, &SmtpConversation::connected, context, [this, log] {
        log(QStringLiteral("Connected to ") + strServer);
        log(QStringLiteral("Sending Response"));
    });
    connect(conversation, &SmtpConversation::accepted, context,
            [this, log, recipient](SmtpConversation::State step) {
        switch (step) {
        case SmtpConversation::State::Helo:
        case SmtpConversation::State::Ehlo:
            log(QStringLiteral("Response Recieved"));
            break;
        case SmtpConversation::State::MailFrom:
            log(QStringLiteral("Sender's email address is ") + strSenderAddress);
            break;
        case SmtpConversation::State::RcptTo:
            log(QStringLiteral("Sending mail to ") + recipient);
            break;
        default:
            break;
        }
    });
    connect(conversation, &SmtpConversation::tlsStarted, context, [log](const QString &description) {
        log(QStringLiteral("TLS started (") + description + QLatin1Char(')'));
    });
    connect(conversation, &SmtpConversation::signedIn, context, [log](const QString &userName) {
        log(QStringLiteral("Signed in as ") + userName);
    });
    connect(conversation, &SmtpConversation::messageSent, context,
            [log] { log(QStringLiteral("Sending Mail Message")); });
    connect(conversation, &SmtpConversation::problem, context, [log, problem](const QString &text) {
        *problem = text;
        log(text);
    });
}

DeliveryOutcome Main::SendMail(const QString &recipient)
{
    if (Mail->isRunning())
        return DeliveryOutcome::NotDelivered; // one socket, one conversation

    const LogBatch batch(this);
    blnCancel = 0;
    m_deliveryProblem.clear();
    m_lastSocketError.clear();
    m_conversationStarted = false;
    const std::optional<SmtpDelivery> delivery =
        prepareDelivery(recipient, m_messagesPerConnection, &m_deliveryProblem);
    if (!delivery) {
        AddLog(m_deliveryProblem);
        return DeliveryOutcome::NotDelivered;
    }

    // A connection kept from the last address already said all this.
    if (!Mail->hasConnectionFor(*delivery)) {
        AddLog(QStringLiteral("Connecting to the server"));
        AddLog(QStringLiteral("Please wait....."));
    }

    // The conversation's steps, logged as they happen; the connections end
    // with this delivery.
    QObject steps;
    connectStepLog(Mail, &steps, recipient, [this](const QString &line) { AddLog(line); },
                   &m_deliveryProblem);

    // Sleeps in the event loop until the conversation ends: replies, Cancel,
    // the menus and closing the window all run meanwhile.
    QEventLoop wait;
    DeliveryOutcome outcome = DeliveryOutcome::NotDelivered;
    connect(Mail, &SmtpConversation::finished, &steps, [&](DeliveryOutcome result) {
        outcome = result;
        wait.quit();
    });
    m_conversationStarted = true;
    Mail->start(*delivery);
    // The broadcast writes the last address's outcome while this connection
    // comes up: no reply of this conversation is read before it is written.
    if (m_whileConnecting && !m_whileConnecting())
        Mail->cancel();
    if (Mail->isRunning())
        wait.exec();

    if (outcome == DeliveryOutcome::Delivered)
        AddLog(QStringLiteral("Mail Successfully Sent"));
    return outcome;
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

namespace {

// The store's rule, the one the import applies too: an "@" and nothing that
// could break a command line.
bool isUsableAddress(const QString &address)
{
    return SubscriberAddress::isUsable(address);
}

} // namespace

namespace {

QString resumeQuestion(const ResumeOffer &offer)
{
    QString question = QStringLiteral("The last broadcast of this message stopped after %1 of %2 "
                                      "addresses.")
                           .arg(offer.broadcast.withOutcome())
                           .arg(offer.broadcast.total)
        + QStringLiteral("\r\n")
        + QStringLiteral("Send it only to the %1 addresses that have not had it?")
              .arg(offer.remaining.size());
    if (offer.broadcast.unconfirmed > 0)
        question += QStringLiteral("\r\n")
            + QStringLiteral("%1 addresses are unconfirmed and will not be sent again.")
                  .arg(offer.broadcast.unconfirmed);
    return question;
}

// The one socket carries one conversation: a broadcast waits for the test.
QString testUnderWayLine()
{
    return QStringLiteral("A test message is being sent: send the broadcast once it has gone.");
}

QString usualQuestion(qsizetype count)
{
    return QStringLiteral("Total User ") + QString::number(count) + QStringLiteral("\r\n")
        + QStringLiteral("Are you sure to send message");
}

QString notStartedMessage(const StoreError &error)
{
    return error.message()
        + QStringLiteral(" Nothing was sent: without its delivery record a broadcast could mail "
                         "someone twice.");
}

// The step an outcome came at, as the report names it.
QString stepName(SmtpConversation::State step)
{
    switch (step) {
    case SmtpConversation::State::Idle:
        return {};
    case SmtpConversation::State::Connecting:
        return QStringLiteral("connect");
    case SmtpConversation::State::Greeting:
        return QStringLiteral("greeting");
    case SmtpConversation::State::Helo:
        return QStringLiteral("HELO");
    case SmtpConversation::State::MailFrom:
        return QStringLiteral("MAIL");
    case SmtpConversation::State::RcptTo:
        return QStringLiteral("RCPT");
    case SmtpConversation::State::Data:
        return QStringLiteral("DATA");
    case SmtpConversation::State::Message:
        return QStringLiteral("message");
    case SmtpConversation::State::Ehlo:
        return QStringLiteral("EHLO");
    case SmtpConversation::State::StartTls:
        return QStringLiteral("STARTTLS");
    case SmtpConversation::State::TlsHandshake:
        return QStringLiteral("TLS");
    case SmtpConversation::State::Auth:
        return QStringLiteral("AUTH");
    case SmtpConversation::State::Rset:
        return QStringLiteral("RSET");
    }
    return {};
}

} // namespace

RecordedDelivery Main::recordedResult(const QString &recipient, DeliveryOutcome outcome) const
{
    return recordedResult(recipient, outcome, lastDeliveryEnd());
}

RecordedDelivery Main::recordedResult(const QString &recipient, DeliveryOutcome outcome,
                                      const DeliveryEnd &end) const
{
    RecordedDelivery result;
    if (!end.conversationStarted) {
        // Refused before any conversation: the conversation's step and reply
        // are the last address's. An address that cannot be put in a command never
        // will be; anything else may be mended.
        QByteArray encoded;
        QString why;
        result.outcome = SmtpMessage::encodeAddress(recipient, &encoded, &why)
            ? RecordedOutcome::FailedForNow
            : RecordedOutcome::Skipped;
        result.reply = end.problem;
        return result;
    }
    const std::optional<SmtpReply> &reply = end.conversation->lastReply();
    const bool serverSaidNo = reply && (reply->kind() == QLatin1Char('4')
                                        || reply->kind() == QLatin1Char('5'));
    switch (outcome) {
    case DeliveryOutcome::Delivered:
        result.outcome = RecordedOutcome::Delivered;
        break;
    case DeliveryOutcome::NotDelivered:
        result.outcome = reply && reply->kind() == QLatin1Char('5') ? RecordedOutcome::Refused
                                                                     : RecordedOutcome::FailedForNow;
        break;
    case DeliveryOutcome::Cancelled:
        result.outcome = RecordedOutcome::Cancelled;
        break;
    case DeliveryOutcome::Unconfirmed:
        result.outcome = RecordedOutcome::Unconfirmed;
        break;
    }
    result.step = stepName(end.conversation->endedAt());
    if (reply) {
        result.code = reply->code;
        result.reply = reply->text();
    }
    // A time-out or a lost connection after an accepted step: why it ended
    // says more than the last good reply.
    if (outcome != DeliveryOutcome::Delivered && !serverSaidNo && !end.problem.isEmpty()) {
        result.code.clear();
        result.reply = end.problem;
    }
    return result;
}

void Main::Command1_Click()
{
    // The waits inside SendMail let this button through again.
    if (m_broadcasting) {
        AddLog(QStringLiteral("A broadcast is already under way"));
        return;
    }
    if (m_sendingTest) {
        AddLog(testUnderWayLine());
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
    // Before the question: a Yes should start the sending, and the address is
    // mended in the Users window, after which the user clicks again anyway.
    LoadSettings();
    if (const QString why = whyNoMessageCanGo(); !why.isEmpty()) {
        AddLog(why);
        return;
    }
    QStringList addresses;
    for (; !records.isEOF(); records.MoveNext())
        addresses.append(records.Fields(QStringLiteral("email")).Value());
    if (!m_keepsDeliveryRecord) {
        if (MessageBoxes::askYesNo(this, usualQuestion(addresses.size())) && haveSignInPassword())
            walkBroadcast(nullptr, addresses);
        return;
    }

    // No record, no sending: the record is what keeps a resume from mailing
    // anyone twice.
    DeliveryRecord record;
    if (const StoreError e = record.open(); e.isError()) {
        MessageBoxes::inform(this, notStartedMessage(e));
        return;
    }
    const QString subject = txtSubject->text();
    const QString body = txtBody->toPlainText();
    std::optional<ResumeOffer> offer;
    if (const StoreError e = record.resumeOffer(subject, body, addresses, &offer); e.isError()) {
        MessageBoxes::inform(this, notStartedMessage(e));
        return;
    }
    if (offer && MessageBoxes::askYesNo(this, resumeQuestion(*offer))) {
        if (!haveSignInPassword())
            return;
        if (const StoreError e = record.continueBroadcast(offer->broadcast.id, offer->remaining);
            e.isError()) {
            MessageBoxes::inform(this, notStartedMessage(e));
            return;
        }
        walkBroadcast(&record, offer->remaining);
        return;
    }

    if (!MessageBoxes::askYesNo(this, usualQuestion(addresses.size())) || !haveSignInPassword())
        return;
    if (const StoreError e = record.startBroadcast(subject, body, addresses); e.isError()) {
        MessageBoxes::inform(this, notStartedMessage(e));
        return;
    }
    walkBroadcast(&record, addresses);
}

void Main::SendAgainToFailed(qint64 broadcast)
{
    if (m_broadcasting) {
        AddLog(QStringLiteral("A broadcast is already under way"));
        return;
    }
    if (m_sendingTest) {
        AddLog(testUnderWayLine());
        return;
    }
    DeliveryRecord record;
    QVector<BroadcastSummary> broadcasts;
    QVector<RecordedDelivery> deliveries;
    StoreError failure = record.open();
    if (!failure.isError())
        failure = record.broadcasts(&broadcasts);
    if (!failure.isError())
        failure = record.deliveries(broadcast, &deliveries);
    if (failure.isError()) {
        MessageBoxes::inform(this, notStartedMessage(failure));
        return;
    }
    const auto message = std::find_if(broadcasts.cbegin(), broadcasts.cend(),
                                      [&](const BroadcastSummary &b) { return b.id == broadcast; });
    QStringList addresses;
    for (const RecordedDelivery &row : deliveries) {
        if (row.outcome && RecordedOutcomes::isFailed(*row.outcome))
            addresses.append(row.address);
    }
    if (message == broadcasts.cend() || addresses.isEmpty()) {
        MessageBoxes::inform(this, QStringLiteral("No address of that broadcast failed: there is "
                                                  "nobody to send it to again."));
        return;
    }
    LoadSettings();
    if (const QString why = whyNoMessageCanGo(); !why.isEmpty()) {
        AddLog(why);
        return;
    }
    if (!MessageBoxes::askYesNo(this, usualQuestion(addresses.size())) || !haveSignInPassword())
        return;
    // The boxes show the message that goes out.
    txtSubject->setText(message->subject);
    txtBody->setPlainText(message->body);
    if (const StoreError e = record.startBroadcast(message->subject, message->body, addresses);
        e.isError()) {
        MessageBoxes::inform(this, notStartedMessage(e));
        return;
    }
    walkBroadcast(&record, addresses);
}

bool Main::haveSignInPassword()
{
    // The sign-in's password, before any conversation: asked for once.
    const ConnectionSettings connection = connectionSettingsFile().read();
    if (connection.signIn && !passwordFor(connection)) {
        AddLog(QStringLiteral("Broadcast cancelled: no password was given for the sign-in"));
        return false;
    }
    return true;
}

namespace {

QString minutesText(qint64 milliseconds)
{
    const qint64 minutes = (milliseconds + 59999) / 60000;
    return minutes == 1 ? QStringLiteral("about 1 minute")
                        : QStringLiteral("about %1 minutes").arg(minutes);
}

} // namespace

bool Main::waitUntil(qint64 time)
{
    // A timer wakes the loop: no CPU meanwhile, and Cancel, the menus and
    // closing all run.
    while (m_paceClock->now() < time) {
        QEventLoop wait;
        m_paceWait = &wait;
        m_paceWaitInterrupted = false;
        m_paceClock->wakeAfter(time - m_paceClock->now(), [&wait] { wait.quit(); });
        wait.exec();
        m_paceClock->stop();
        m_paceWait = nullptr;
        if (m_paceWaitInterrupted)
            return false;
    }
    return true;
}

void Main::walkBroadcast(DeliveryRecord *record, const QStringList &addresses)
{
    m_broadcasting = true;
    m_stopRequested = false;
    m_record = record;
    StopBroadcast->setEnabled(true);
    BroadcastWalk walk;
    {
        const LogBatch batch(this);
        walk.record = record;
        walk.addresses = addresses;
        walk.count = int(addresses.size());
        // Read at the start of each broadcast, as the connection is.
        walk.paceSettings = connectionSettingsFile().readPace();
        walk.pace = MessagePace(walk.paceSettings.perMinute);
        walk.walkStarted = m_paceClock->now();
        walk.lastProgress = walk.walkStarted;
        if (record && walk.paceSettings.perDay > 0)
            walk.recordFailure = record->deliveredSince(
                QDateTime::currentDateTimeUtc().addSecs(-24 * 3600), &walk.deliveredToday);
        m_messagesPerConnection = walk.paceSettings.messagesPerConnection;
        m_connectionsAtOnce = walk.paceSettings.connectionsAtOnce;
        if (m_connectionsAtOnce > 1)
            walkSeveralConnections(walk);
        else
            walkOneConnection(walk);
        m_messagesPerConnection = 1;
        m_connectionsAtOnce = 1;
        // A stop leaves the retries still waiting to the resume.
        for (const PendingRetry &waiting : std::as_const(walk.retries)) {
            if (record && !walk.recordFailure.isError())
                walk.recordFailure = record->forgetOutcome(waiting.index);
        }
        if (walk.recordFailure.isError()) {
            AddLog(QStringLiteral("Broadcast stopped: the delivery record cannot be written."));
        } else if (record) {
            walk.recordFailure = record->endBroadcast(walk.stopped);
        }
    }
    m_record = nullptr;
    StopBroadcast->setEnabled(false);
    m_broadcasting = false;
    if (walk.recordFailure.isError())
        MessageBoxes::inform(this, walk.recordFailure.message()
                                       + QStringLiteral(" The broadcast was stopped, so that "
                                                        "nobody is sent the message without a "
                                                        "record of it. Once the file can be "
                                                        "written, click Send Mail to continue "
                                                        "it."));
}

bool Main::dailyLimitAllows(BroadcastWalk &walk, int underWay) const
{
    if (walk.paceSettings.perDay <= 0)
        return true;
    const QDateTime dayAgo = QDateTime::currentDateTimeUtc().addSecs(-24 * 3600);
    while (!walk.deliveredToday.isEmpty() && walk.deliveredToday.first() < dayAgo)
        walk.deliveredToday.removeFirst();
    // The messages under way may all be delivered.
    return walk.deliveredToday.size() + underWay < walk.paceSettings.perDay;
}

void Main::logDailyLimitStop(BroadcastWalk &walk)
{
    const int perDay = walk.paceSettings.perDay;
    const QDateTime allowed =
        walk.deliveredToday.at(walk.deliveredToday.size() - perDay).addSecs(24 * 3600);
    AddLog(QStringLiteral("Broadcast stopped: the limit of %1 messages a day is reached. %2 "
                          "addresses are left; more are allowed from %3, when Send Mail "
                          "continues it.")
               .arg(perDay)
               .arg(walk.left())
               .arg(allowed.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    walk.stopped = true;
}

void Main::logStopAfter(BroadcastWalk &walk)
{
    AddLog(QStringLiteral("Broadcast stopped after address ") + QString::number(walk.nextFresh)
           + QStringLiteral(" of ") + QString::number(walk.count)
           + QStringLiteral("; Send Mail continues it."));
    walk.stopped = true;
}

bool Main::stopsForUnsendableSettings(BroadcastWalk &walk, int index, DeliveryOutcome outcome)
{
    // Each delivery reads the settings again. A sender's address lost
    // meanwhile, or message options broken, would fail every address left,
    // each with its line. Nothing went out: the resume sends to this one too.
    if (outcome != DeliveryOutcome::NotDelivered || whyNoMessageCanGo().isEmpty())
        return false;
    AddLog(QStringLiteral("Broadcast stopped at address ") + QString::number(index + 1)
           + QStringLiteral(" of ") + QString::number(walk.count) + QStringLiteral(" (")
           + walk.addresses.at(index)
           + QStringLiteral("); it and the addresses after it were not sent to."));
    walk.stopped = true;
    return true;
}

void Main::afterDelivery(BroadcastWalk &walk, int index, int triesDone, DeliveryOutcome outcome,
                         const DeliveryEnd &end, const RecordedDelivery &result)
{
    const QString &address = walk.addresses.at(index);
    switch (outcome) {
    case DeliveryOutcome::Delivered:
        ++walk.sent;
        walk.deliveredToday.append(QDateTime::currentDateTimeUtc());
        AddLog(QString::number(walk.sent) + QStringLiteral(" Messages Sent"));
        break;
    case DeliveryOutcome::Unconfirmed:
        AddLog(QStringLiteral("Delivery not confirmed for ") + address);
        break;
    case DeliveryOutcome::NotDelivered:
    case DeliveryOutcome::Cancelled:
        AddLog(QStringLiteral("Message not sent to ") + address);
        break;
    }
    const std::optional<SmtpReply> reply =
        end.conversationStarted ? end.conversation->lastReply() : std::nullopt;
    // The server asked to go slower: for the rest of this broadcast.
    if (outcome == DeliveryOutcome::NotDelivered && reply
        && asksToSlowDown(reply->code, reply->text())) {
        const int before = walk.pace.perMinute();
        const int after = walk.pace.slowDown(m_paceClock->now());
        if (after != before)
            AddLog(QStringLiteral("The server asked to slow down (") + reply->text()
                   + QStringLiteral("): at most %1 messages a minute from now on.").arg(after));
    }
    // Failed for now: a 4xx, a refused or dropped connection, a time-out.
    // Tried again later, with a wait that doubles each time. A certificate
    // or a broken protocol stays as it is.
    const bool temporary = outcome == DeliveryOutcome::NotDelivered && end.conversationStarted
        && !end.conversation->signInRefused() && result.outcome == RecordedOutcome::FailedForNow
        && ((reply && reply->kind() == QLatin1Char('4')) || !end.socketError.isEmpty()
            || end.conversation->timedOut());
    if (temporary && triesDone <= walk.paceSettings.retries) {
        const qint64 waitSeconds =
            qint64(walk.paceSettings.firstRetrySeconds) << std::min(triesDone - 1, 30);
        walk.retries.append({index, triesDone, m_paceClock->now() + waitSeconds * 1000});
        // The server's 4xx, else why the conversation ended.
        const QString reason = reply && reply->kind() == QLatin1Char('4') ? reply->text()
            : !end.problem.isEmpty()                                      ? end.problem
                                                                          : end.socketError;
        AddLog(QStringLiteral("Trying %1 again in %2 seconds: %3")
                   .arg(address)
                   .arg(waitSeconds)
                   .arg(reason));
    }
}

bool Main::stopsForRefusedSignIn(BroadcastWalk &walk, const DeliveryEnd &end)
{
    // Every address after it would be refused the same way, and providers
    // lock an account after repeated failed sign-ins.
    if (!end.conversationStarted || !end.conversation->signInRefused())
        return false;
    m_sessionPasswords.clear(); // asked for again next time
    AddLog(QStringLiteral("Broadcast stopped: the server refused the sign-in. Check the user name "
                          "and the password under Tools > Connection."));
    walk.stopped = true;
    return true;
}

void Main::logProgress(BroadcastWalk &walk)
{
    // How far a paced broadcast is, twice a minute at most.
    const qint64 now = m_paceClock->now();
    if (walk.pace.perMinute() > 0 && now - walk.walkStarted > 60000
        && now - walk.lastProgress >= 30000) {
        walk.lastProgress = now;
        AddLog(QStringLiteral("%1 of %2 delivered; %3 left at %4 messages a minute.")
                   .arg(walk.sent)
                   .arg(walk.count)
                   .arg(minutesText(walk.left() * walk.pace.interval()))
                   .arg(walk.pace.perMinute()));
    }
}

void Main::walkOneConnection(BroadcastWalk &walk)
{
    DeliveryRecord *const record = walk.record;
    StoreError &recordFailure = walk.recordFailure;
    QList<PendingRetry> &retries = walk.retries;
    MessagePace &pace = walk.pace;
    // An outcome is written as soon as the next conversation has asked for
    // its connection, in the time the server takes to answer; before that
    // conversation reads a reply, so that at most one address is in doubt at
    // any moment.
    std::optional<std::pair<int, RecordedDelivery>> unwritten;
    const auto writeOutcome = [&] {
        if (record && unwritten && !recordFailure.isError())
            recordFailure = record->recordOutcome(unwritten->first, unwritten->second);
        unwritten.reset();
        return !recordFailure.isError();
    };
    while (!recordFailure.isError()) {
        // A retry whose wait is over goes first; the rest wait for the end
        // of the walk.
        const auto soonest = std::min_element(
            retries.begin(), retries.end(),
            [](const PendingRetry &a, const PendingRetry &b) { return a.due < b.due; });
        std::optional<PendingRetry> retry;
        if (soonest != retries.end()
            && (soonest->due <= m_paceClock->now() || walk.nextFresh >= walk.count)) {
            retry = *soonest;
            retries.erase(soonest);
        } else if (walk.nextFresh >= walk.count) {
            break;
        }
        const int index = retry ? retry->index : walk.nextFresh++;
        const QString &address = walk.addresses.at(index);

        if (!dailyLimitAllows(walk, 0)) {
            if (retry)
                retries.append(*retry);
            else
                --walk.nextFresh;
            logDailyLimitStop(walk);
            break;
        }

        RecordedDelivery result;
        DeliveryEnd end;
        int triesDone = retry ? retry->triesDone : 0;
        if (!retry && !isUsableAddress(address)) {
            if (record)
                recordFailure = record->reserve(index);
            if (recordFailure.isError())
                break;
            AddLog(QStringLiteral("Invalid mail address of the sender"));
            result.outcome = RecordedOutcome::Skipped;
            result.reply = QStringLiteral("not a usable address");
        } else {
            const qint64 startAt =
                std::max(pace.nextStart(m_paceClock->now()), retry ? retry->due : qint64(0));
            bool cancelledWhileWaiting = false;
            bool waited = false;
            if (startAt > m_paceClock->now()) {
                waited = true;
                // What is decided goes on the disk before the wait, and the
                // waiting address is marked: a kill during the wait leaves
                // it unsent rather than in doubt.
                if (!writeOutcome())
                    break;
                if (record && !retry)
                    recordFailure = record->markWaiting(index, true);
                if (recordFailure.isError())
                    break;
                endIdleConnectionsBefore(startAt);
                cancelledWhileWaiting = !waitUntil(startAt);
                if (cancelledWhileWaiting && m_stopRequested) {
                    if (retry)
                        retries.append(*retry);
                    else
                        --walk.nextFresh;
                    logStopAfter(walk);
                    break;
                }
            }
            // The trace comes before the conversation, durably; a retry's
            // row is in flight again.
            if (record && !retry)
                recordFailure = record->reserve(index);
            if (record && !retry && waited && !cancelledWhileWaiting && !recordFailure.isError())
                recordFailure = record->markWaiting(index, false);
            if (record && retry && writeOutcome())
                recordFailure = record->forgetOutcome(index);
            if (recordFailure.isError())
                break;
            DeliveryOutcome outcome = DeliveryOutcome::Cancelled;
            if (cancelledWhileWaiting) {
                // Cancel during the wait: this address, without a conversation.
                m_conversationStarted = false;
            } else {
                pace.conversationStarted(m_paceClock->now());
                ++triesDone;
                m_whileConnecting = writeOutcome;
                const QMetaObject::Connection mailStarted =
                    connect(Mail, &SmtpConversation::mailStarted, this,
                            [&] { pace.mailStarted(m_paceClock->now()); });
                outcome = SendMail(address);
                disconnect(mailStarted);
                m_whileConnecting = nullptr;
            }
            if (recordFailure.isError())
                break; // this conversation ended before a word was said
            if (stopsForUnsendableSettings(walk, index, outcome)) {
                if (record && retry)
                    recordFailure = record->forgetOutcome(index);
                break;
            }
            end = lastDeliveryEnd();
            if (!cancelledWhileWaiting) {
                result = recordedResult(address, outcome, end);
            } else {
                result.outcome = RecordedOutcome::Cancelled;
                result.reply = QStringLiteral("cancelled while waiting");
            }
            afterDelivery(walk, index, triesDone, outcome, end, result);
        }
        // No conversation took the one before (an unusable address, a
        // delivery refused before it started): it goes now.
        if (!writeOutcome())
            break;
        unwritten.emplace(index, result);
        if (stopsForRefusedSignIn(walk, end))
            break;
        if (m_stopRequested && (walk.nextFresh < walk.count || !retries.isEmpty())) {
            logStopAfter(walk);
            break;
        }
        logProgress(walk);
    }
    if (!recordFailure.isError())
        writeOutcome();
    Mail->endConnection();
}

void Main::endIdleConnectionsBefore(qint64 time)
{
    // A server drops a connection left idle for long (RFC 5321 gives it five
    // minutes); a long wait for the pace starts on a new one.
    if (time - m_paceClock->now() < 60 * 1000)
        return;
    Mail->endConnection();
    for (SmtpConversation *lane : std::as_const(m_lanes))
        lane->endConnection();
}

void Main::StopBroadcast_Click()
{
    // The conversation under way ends as it would; the walk ends after it,
    // or now when it waits.
    m_stopRequested = true;
    if (m_paceWait) {
        m_paceWaitInterrupted = true;
        m_paceWait->quit();
    }
    if (m_connectionsWait)
        m_connectionsWait->quit();
}

void Main::DeliveryReport_Click()
{
    DeliveryReportWindow window(m_record ? m_record->currentBroadcast() : 0, this);
    connect(&window, &DeliveryReportWindow::sendAgainToFailed, this, [this, &window](qint64 id) {
        SendAgainToFailed(id);
        window.reload();
    });
    connect(&window, &DeliveryReportWindow::addressesRemoved, this, &Main::Form_Activate);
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

void Main::Mail_DataArrival(const QByteArray &chunk)
{
    // strReply follows the code of each whole reply, which the conversation
    // reads out of the chunk once this has run.
    // Every title change is a request to the window system and work for the
    // window manager, and a broadcast gets thousands of replies a second: while
    // one runs, the title shows the newest chunk at most 25 times a second,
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

void Main::Mail_Error(QAbstractSocket::SocketError error, const QString &description)
{
    // A connection left open after a cancelled delivery is closed by the
    // server in time: that is no error worth a line.
    if (error == QAbstractSocket::RemoteHostClosedError && !Mail->isRunning())
        return;
    if (Mail->isRunning())
        m_lastSocketError = description;
    AddLog(QString::number(static_cast<int>(error)) + QStringLiteral(" : ") + description);
}

bool Main::isDelivering() const
{
    return Mail->isRunning()
        || std::any_of(m_lanes.cbegin(), m_lanes.cend(),
                       [](const SmtpConversation *lane) { return lane->isRunning(); });
}

DeliveryEnd Main::lastDeliveryEnd() const
{
    return {Mail, m_conversationStarted, m_deliveryProblem, m_lastSocketError};
}

void Main::cmdCancel_Click()
{
    AddLog(QStringLiteral("Cancelled by the user"));
    blnCancel = -1;
    Mail->cancel(); // ends the delivery under way, if any
    for (SmtpConversation *lane : std::as_const(m_lanes))
        lane->cancel();
    // A broadcast waiting for its pace or a retry: the waiting address ends.
    if (m_paceWait) {
        m_paceWaitInterrupted = true;
        m_paceWait->quit();
    }
}

void Main::Users_Click()
{
    // A new window for each opening, gone when it closes; coming back to
    // this window then refreshes its store (Form_Activate).
    frmUser form(m_settingsFile, this);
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
    ConnectionWindow window(m_settingsFile, connectionSettingsFile(), this);
    window.setPasswordStores(m_keyring.get(), &m_sessionPasswords);
    window.setExtraCaCertificates(m_extraCaCertificates);
    window.setSenderAddress(strSenderAddress);
    window.exec();
}

std::optional<QString> Main::passwordFor(const ConnectionSettings &connection)
{
    LoadSettings();
    const QString account = ConnectionDelivery::passwordAccount(connection, strServer);
    const auto kept = m_sessionPasswords.constFind(account);
    if (kept != m_sessionPasswords.constEnd())
        return *kept;
    bool keyringAnswers = false;
    if (connection.rememberPassword && m_keyring) {
        const Keyring::Result read = Keyring::wait(
            [&](Keyring::Done done) { m_keyring->readPassword(account, std::move(done)); });
        if (read.status == Keyring::Result::Ok) {
            m_sessionPasswords.insert(account, read.password);
            return read.password;
        }
        keyringAnswers = read.status == Keyring::Result::NotFound;
        if (!keyringAnswers)
            AddLog(QStringLiteral("The keyring cannot be reached (") + read.error
                   + QStringLiteral("): the password is asked for and kept in memory until "
                                    "Quillora ends."));
    }
    const std::optional<QString> typed = PasswordPrompt::ask(
        this, QStringLiteral("The password for signing in as %1 at %2:")
                  .arg(connection.userName, strServer));
    if (!typed)
        return std::nullopt;
    m_sessionPasswords.insert(account, *typed);
    if (keyringAnswers) {
        const Keyring::Result written = Keyring::wait([&](Keyring::Done done) {
            m_keyring->writePassword(account, *typed, std::move(done));
        });
        if (written.status != Keyring::Result::Ok)
            AddLog(QStringLiteral("The password could not be kept in the keyring (")
                   + written.error + QStringLiteral("); it is kept in memory until Quillora ends."));
    }
    return typed;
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
    MessageOptionsWindow window(connectionSettingsFile(), this);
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
    QStringList addresses;
    SubscriberRecordset records = User->Recordset();
    for (records.MoveFirst(); !records.isEOF(); records.MoveNext())
        addresses.append(records.Fields(QStringLiteral("email")).Value());
    const QString shownPath = QDir::toNativeSeparators(path);
    const AddressExport::WriteResult written = AddressExport::writeFile(path, addresses);
    if (!written.ok) {
        MessageBoxes::inform(this, QStringLiteral("Quillora could not export the address list to "
                                                  "%1: %2.\n\nNothing was written there. Choose "
                                                  "a folder you may write to, with room on its "
                                                  "disk, and export again.")
                                       .arg(shownPath, written.error));
        return;
    }
    MessageBoxes::inform(this, QStringLiteral("%1 exported to %2.")
                                   .arg(addresses.size() == 1
                                            ? QStringLiteral("1 address")
                                            : QStringLiteral("%1 addresses").arg(addresses.size()),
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
    Mail->abort();
    for (SmtpConversation *lane : std::as_const(m_lanes))
        lane->abort();
    if (!m_logFileFailed && !m_pendingLog.isEmpty())
        m_logFile.append(m_pendingLog); // what the box had yet to show
    std::fflush(nullptr);
    ::_exit(0);
}
