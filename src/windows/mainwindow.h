#pragma once

// Main, the program's start-up window: the message boxes, the log, "Send
// Mail" and "Cancel", and the menus that open every other window. The
// broadcast itself is a Broadcast, which this window hosts: its handlers ask
// what the window asks, hand over, and show what comes back.

#include "broadcast/broadcast.h"
#include "broadcast/broadcasthost.h"
#include "store/logfile.h"
#include "store/settingsfile.h"
#include "store/subscriberstore.h"

#include <QMainWindow>
#include <QTimer>

#include <optional>

class MailboxCheckWindow;
class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;

class Main : public QMainWindow, private BroadcastHost
{
    Q_OBJECT

public:
    explicit Main(QWidget *parent = nullptr);
    ~Main() override;

    // State shared by the handlers and the delivery. Flags are -1 for true.
    qint16 blnCancel = 0;
    QString strServer;
    QString strSenderName;
    QString strSenderAddress;
    QString strReply;

    // Appends one line at the end of the log, whatever is selected in it.
    // While a delivery or a broadcast runs, lines reach the box at most 25
    // times a second, and all of them before it returns. The box keeps the
    // last kLogBoxLines lines; the log file gets every line as the box does.
    void AddLog(const QString &text);
    static constexpr int kLogBoxLines = 10000;
    // Refreshes the three settings members from setting.txt; a member whose
    // line the file lacks keeps its value.
    void LoadSettings();

    // Delivers the typed message to one address through one SMTP
    // conversation, logging every step, and says how it ended. The window
    // stays live while it waits.
    DeliveryOutcome SendMail(const QString &recipient);

    // A new broadcast of that recorded message to its addresses that were
    // refused, failed for now or cancelled, after the usual question.
    void SendAgainToFailed(qint64 broadcast);

    // The broadcast this window hosts; tests and the benchmark set it up
    // through it.
    Broadcast *broadcast() const { return m_broadcast; }
    bool isBroadcasting() const { return m_broadcast->isRunning(); }
    // Users never see these: tests point deliveries at a loopback port and
    // shorten the waits. The port given here wins over the one in
    // connection.ini.
    void setSmtpPort(quint16 port) { m_broadcast->setSmtpPort(port); }
    void setSmtpTimeouts(const SmtpTimeouts &timeouts) { m_broadcast->setSmtpTimeouts(timeouts); }

    // Where LoadSettings reads; tests point it elsewhere.
    void setSettingsFile(const SettingsFile &file) { m_broadcast->setSettingsFile(file); }
    const SettingsFile &settingsFile() const { return m_broadcast->settingsFile(); }
    // The port, the security and the sign-in, beside setting.txt.
    ConnectionSettingsFile connectionSettingsFile() const
    {
        return m_broadcast->connectionSettingsFile();
    }

    // Where the log is kept whole; tests point it elsewhere.
    void setLogFile(LogFile file)
    {
        m_logFile = std::move(file);
        m_logFileFailed = false;
    }
    const LogFile &logFile() const { return m_logFile; }

    // Closing the window ends the process at once. Tests that build windows
    // in-process turn that off and get a plain close.
    void setEndsProgramOnClose(bool ends) { m_endsProgramOnClose = ends; }

    QGroupBox *Frame1 = nullptr;
    QLabel *Label1 = nullptr;
    QLineEdit *txtSubject = nullptr;
    QLabel *Label2 = nullptr;
    QPlainTextEdit *txtBody = nullptr;
    QGroupBox *Frame2 = nullptr;
    QPlainTextEdit *Log = nullptr;
    QPushButton *Command1 = nullptr;
    QPushButton *cmdCancel = nullptr;
    // The SMTP connection: the broadcast's conversation, which holds the socket.
    SmtpConversation *Mail = nullptr;
    DataControl *User = nullptr;
    QAction *Users = nullptr;
    QMenu *AuthorMenu = nullptr;
    QAction *Author = nullptr;
    QAction *AboutMe = nullptr;
    QMenu *ToolsMenu = nullptr;
    QAction *Tools = nullptr;
    QAction *Connection = nullptr;
    QAction *AddressList = nullptr;
    QAction *ImportAddresses = nullptr;
    QAction *ExportAddresses = nullptr;
    QAction *DeliveryReport = nullptr;
    QAction *StopBroadcast = nullptr;
    QAction *SendingPace = nullptr;
    QAction *MessageOptions = nullptr;
    QAction *Attachments = nullptr;
    QAction *Preview = nullptr;
    QAction *SendTest = nullptr;
    QAction *RemoveAddresses = nullptr;
    QAction *Mailbox = nullptr;
    QAction *CheckMailbox = nullptr;
    // The window of the last mailbox check, kept while it is shown; none before.
    MailboxCheckWindow *mailboxCheckWindow() const { return m_mailboxCheckWindow; }

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void Form_Activate();
    void Command1_Click();
    void cmdCancel_Click();
    void Users_Click();
    void AboutMe_Click();
    void Connection_Click();
    void AddressList_Click();
    void ImportAddresses_Click();
    void ExportAddresses_Click();
    void DeliveryReport_Click();
    void StopBroadcast_Click();
    void SendingPace_Click();
    void MessageOptions_Click();
    void Attachments_Click();
    void Preview_Click();
    void SendTest_Click();
    void RemoveAddresses_Click();
    void Mailbox_Click();
    void CheckMailbox_Click();

private:
    // What the broadcast asks of the window.
    void appendLog(const QString &line) override { AddLog(line); }
    void showReceived(const QByteArray &chunk) override;
    QString subject() const override;
    QString body() const override;
    void showMessage(const QString &subject, const QString &body) override;
    std::optional<QString> askPassword(const QString &prompt) override;
    bool askYesNo(const QString &question) override;
    int askChoice(const QString &question, const QStringList &answers) override;
    void inform(const QString &message) override;
    void broadcastRunning(bool running) override;
    void mailboxCheckStarted(MailboxCheck *check) override;
    void showMailboxCheck(MailboxCheck *check);

    void buildControls();
    void buildMenus();
    [[noreturn]] void endProgram();
    void flushLog();
    void showPendingTitle();
    // The log and the title as they are, before a person is asked anything.
    void showPendingLines();

    // Holds log lines back for the life of a delivery or a broadcast.
    class LogBatch
    {
    public:
        explicit LogBatch(Main *window) : m_window(window) { ++m_window->m_logBatches; }
        ~LogBatch()
        {
            if (--m_window->m_logBatches == 0)
                m_window->showPendingLines();
        }

    private:
        Main *m_window;
    };

    Broadcast *m_broadcast = nullptr;
    LogFile m_logFile;
    bool m_logFileFailed = false; // told once; the file is not tried again
    int m_logBatches = 0;
    static constexpr int kShowEveryMs = 100;
    QString m_pendingLog;
    // The body as last read, asked at every delivery; forgotten at each edit.
    mutable std::optional<QString> m_bodyText;
    int m_logBoxLines = 0; // the lines in the box
    QTimer m_logFlush;
    // The newest chunk not shown in the title yet; see showReceived.
    QByteArray m_pendingTitle;
    bool m_titlePending = false;
    QTimer m_titleFlush;
    bool m_endsProgramOnClose = true;
    // The store failure last shown, until a refresh succeeds: closing its
    // message box activates the window again, which must not show it anew.
    QString m_shownStoreFailure;
    bool m_showingStoreFailure = false;
    MailboxCheckWindow *m_mailboxCheckWindow = nullptr; // a child, made at the first check
};
