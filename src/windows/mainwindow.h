#pragma once

#include "store/deliveryrecord.h"
#include "broadcast/keyring.h"
#include "store/logfile.h"
#include "broadcast/messagepace.h"
#include "smtp/smtpconversation.h"
#include "store/connectionsettings.h"
#include "store/settingsfile.h"
#include "store/subscriberstore.h"

#include <QHash>
#include <QHostAddress>
#include <QMainWindow>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QEventLoop;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
struct SenderDomainReport;
struct BroadcastWalk;
struct DeliveryEnd;

// The program's start-up window: the message boxes, the log, "Send Mail" and
// "Cancel", and the menus that open the other two windows.
class Main : public QMainWindow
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

    // Users never see these: tests point deliveries at a loopback port and
    // shorten the waits.
    // The port given here wins over the one in connection.ini.
    void setSmtpPort(quint16 port) { m_smtpPort = port; }
    void setSmtpTimeouts(const SmtpTimeouts &timeouts)
    {
        m_smtpTimeouts = timeouts;
        Mail->setTimeouts(timeouts);
    }
    bool isDelivering() const;
    bool isBroadcasting() const { return m_broadcasting; }
    // The benchmark measures what the delivery record costs by turning it
    // off; nothing else does.
    void setKeepsDeliveryRecord(bool keeps) { m_keepsDeliveryRecord = keeps; }

    // Send Test's look-ups of the sender's domain: tests name their own DNS
    // server and a shorter wait.
    void setDomainCheckNameserver(const QHostAddress &nameserver)
    {
        m_domainCheckNameserver = nameserver;
    }
    void setDomainCheckTimeout(int ms) { m_domainCheckTimeoutMs = ms; }
    bool isSendingTest() const { return m_sendingTest; }

    // A new broadcast of that recorded message to its addresses that were
    // refused, failed for now or cancelled, after the usual question.
    void SendAgainToFailed(qint64 broadcast);

    // The clock the sending pace and the retries' waits go by; tests hand in
    // one they control.
    void setPaceClock(std::unique_ptr<PaceClock> clock) { m_paceClock = std::move(clock); }
    bool isWaitingForPace() const { return m_paceWait != nullptr; }

    // Where LoadSettings reads; tests point it elsewhere.
    void setSettingsFile(const SettingsFile &file)
    {
        m_settingsFile = file;
        m_connectionSettingsFile = ConnectionSettingsFile::besideSettings(file.path());
    }
    const SettingsFile &settingsFile() const { return m_settingsFile; }
    // The port, the security and the sign-in, beside setting.txt. Copies
    // share what was last read, so each delivery costs a stat of it.
    ConnectionSettingsFile connectionSettingsFile() const { return m_connectionSettingsFile; }
    // Where a remembered password is kept; tests hand in another keyring.
    void setKeyring(std::unique_ptr<Keyring> keyring) { m_keyring = std::move(keyring); }
    // Authorities trusted besides the system's, for Send Mail and Test (tests).
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates)
    {
        m_extraCaCertificates = certificates;
        Mail->setExtraCaCertificates(certificates);
    }
    // The password of the sign-in these settings name: from this run's
    // memory, from the keyring, or asked for once. None if the user cancelled.
    std::optional<QString> passwordFor(const ConnectionSettings &connection);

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
    // The SMTP connection: it holds the socket.
    SmtpConversation *Mail = nullptr;
    DataControl *User = nullptr;
    QAction *Users = nullptr;
    QMenu *AuthorMenu = nullptr;
    QAction *Author = nullptr;
    QAction *AboutMe = nullptr;
    QMenu *ToolsMenu = nullptr;
    QAction *Tools = nullptr;
    QAction *Connection = nullptr;
    QAction *ImportAddresses = nullptr;
    QAction *ExportAddresses = nullptr;
    QAction *DeliveryReport = nullptr;
    QAction *StopBroadcast = nullptr;
    QAction *SendingPace = nullptr;
    QAction *MessageOptions = nullptr;
    QAction *SendTest = nullptr;
    QAction *RemoveAddresses = nullptr;

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void Form_Activate();
    void Mail_DataArrival(const QByteArray &chunk);
    void Mail_Error(QAbstractSocket::SocketError error, const QString &description);
    void Command1_Click();
    void cmdCancel_Click();
    void Users_Click();
    void AboutMe_Click();
    void Connection_Click();
    void ImportAddresses_Click();
    void ExportAddresses_Click();
    void DeliveryReport_Click();
    void StopBroadcast_Click();
    void SendingPace_Click();
    void MessageOptions_Click();
    void SendTest_Click();
    void RemoveAddresses_Click();

private:
    void buildControls();
    void buildMenus();
    [[noreturn]] void endProgram();
    void flushLog();
    void showPendingTitle();
    // Walks the addresses, recording each outcome beside its log lines.
    bool haveSignInPassword();
    // Empty while the settings of every message allow one to go out; else
    // the log line that says what to mend.
    QString whyNoMessageCanGo() const;
    void walkBroadcast(DeliveryRecord *record, const QStringList &addresses);
    // One address at a time through SendMail, or several conversations at
    // once, each over a connection of its own.
    void walkOneConnection(BroadcastWalk &walk);
    void walkSeveralConnections(BroadcastWalk &walk);
    // The walk's steps, for both ways.
    bool dailyLimitAllows(BroadcastWalk &walk, int underWay) const;
    void logDailyLimitStop(BroadcastWalk &walk);
    void logStopAfter(BroadcastWalk &walk);
    void logProgress(BroadcastWalk &walk);
    bool stopsForUnsendableSettings(BroadcastWalk &walk, int index, DeliveryOutcome outcome);
    bool stopsForRefusedSignIn(BroadcastWalk &walk, const DeliveryEnd &end);
    // The lines after an address's own, the slowing down and the next try.
    void afterDelivery(BroadcastWalk &walk, int index, int triesDone, DeliveryOutcome outcome,
                       const DeliveryEnd &end, const RecordedDelivery &result);
    void endIdleConnectionsBefore(qint64 time);
    // The delivery of the typed message to that address as the settings
    // make it, or why none can go (the line to log).
    std::optional<SmtpDelivery> prepareDelivery(const QString &recipient, int messagesPerConnection,
                                                QString *whyNot);
    // Logs each step of a conversation's delivery to that address.
    void connectStepLog(SmtpConversation *conversation, QObject *context, const QString &recipient,
                        const std::function<void(const QString &)> &log, QString *problem);
    DeliveryEnd lastDeliveryEnd() const;
    // Sleeps in the event loop until the pace clock reaches that time; false
    // when Cancel or Stop Broadcast ended the wait first.
    bool waitUntil(qint64 time);
    RecordedDelivery recordedResult(const QString &recipient, DeliveryOutcome outcome) const;
    RecordedDelivery recordedResult(const QString &recipient, DeliveryOutcome outcome,
                                    const DeliveryEnd &end) const;
    // Send Test's parts: the sender's domain looked up (waits in the event
    // loop), and the line that tells how the test message went.
    SenderDomainReport checkSenderDomain(const QString &senderAddress);
    QString testOutcomeLine(const QString &recipient, DeliveryOutcome outcome) const;

    // Holds log lines back for the life of a delivery or a broadcast.
    class LogBatch
    {
    public:
        explicit LogBatch(Main *window) : m_window(window) { ++m_window->m_logBatches; }
        ~LogBatch()
        {
            if (--m_window->m_logBatches == 0) {
                m_window->flushLog();
                m_window->showPendingTitle();
            }
        }

    private:
        Main *m_window;
    };

    SettingsFile m_settingsFile;
    ConnectionSettingsFile m_connectionSettingsFile =
        ConnectionSettingsFile::besideSettings(m_settingsFile.path());
    LogFile m_logFile;
    bool m_logFileFailed = false; // told once; the file is not tried again
    std::optional<quint16> m_smtpPort;
    std::unique_ptr<Keyring> m_keyring = Keyring::system();
    // This run's passwords, by account; never written anywhere.
    QHash<QString, QString> m_sessionPasswords;
    QList<QSslCertificate> m_extraCaCertificates;
    bool m_broadcasting = false;
    bool m_stopRequested = false;
    bool m_keepsDeliveryRecord = true;
    DeliveryRecord *m_record = nullptr; // the running broadcast's
    std::unique_ptr<PaceClock> m_paceClock = PaceClock::steady();
    SmtpTimeouts m_smtpTimeouts;
    // The running broadcast's: messages a connection, connections at once.
    int m_messagesPerConnection = 1;
    int m_connectionsAtOnce = 1;
    // The conversations of a broadcast over several connections, kept so
    // that their QUITs are answered; and those of the running one.
    std::vector<std::unique_ptr<SmtpConversation>> m_laneConversations;
    QList<SmtpConversation *> m_lanes;
    QEventLoop *m_connectionsWait = nullptr; // while such a broadcast waits
    QEventLoop *m_paceWait = nullptr; // while a broadcast waits for its pace or a retry
    bool m_paceWaitInterrupted = false;
    QString m_deliveryProblem; // why the last delivery ended, as logged
    QString m_lastSocketError; // the last delivery's, as the socket described it
    bool m_conversationStarted = false; // by the last delivery: Mail tells its end
    // Run by SendMail once its connection is asked for; false cancels it.
    std::function<bool()> m_whileConnecting;
    int m_logBatches = 0;
    QString m_pendingLog;
    int m_logBoxLines = 0; // the lines in the box
    QTimer m_logFlush;
    // The newest chunk not shown in the title yet; see Mail_DataArrival.
    QByteArray m_pendingTitle;
    bool m_titlePending = false;
    QTimer m_titleFlush;
    bool m_endsProgramOnClose = true;
    bool m_sendingTest = false; // from the address asked for to the result shown
    QHostAddress m_domainCheckNameserver; // none: the system's resolver
    int m_domainCheckTimeoutMs = 5000;
    // The store failure last shown, until a refresh succeeds: closing its
    // message box activates the window again, which must not show it anew.
    QString m_shownStoreFailure;
    bool m_showingStoreFailure = false;
};
