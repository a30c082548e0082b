#pragma once

#include "broadcast/broadcasthost.h"
#include "broadcast/deliveryend.h"
#include "broadcast/mailboxcheck.h"
#include "broadcast/messagepace.h"
#include "broadcast/placeholdercheck.h"
#include "broadcast/placeholderfill.h"
#include "broadcast/richcontent.h"
#include "broadcast/sessionpasswords.h"
#include "smtp/smtpconversation.h"
#include "store/addressarray.h"
#include "store/connectionsettings.h"
#include "store/settingsfile.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class DataControl;
class MailboxReadBack;
class QEventLoop;

// A message exactly as one address of the list gets it, built by the code
// that builds what goes on the wire, from that address's fields as they are
// now.
struct MessagePreview
{
    // Set when it cannot be built (no such address, settings that stop every
    // message, a header the fields make unusable): why, for the user.
    QString problem;
    QString address;  // as stored
    // The filled texts, as a reader's program shows them.
    QString from;
    QString to;
    QString replyTo;
    QString listUnsubscribe;
    QString subject;
    QString body;
    // Fields used without a value for it and without a fallback: left empty.
    QStringList missing;
    // The whole message as it goes on the wire, headers and all.
    QByteArray source;
    // Its HTML version, filled, as a browser gets it; empty for none. Its
    // pictures by Content-ID (without angle brackets), decoded.
    QString html;
    QHash<QString, QByteArray> pictures;
    // Each attachment as "report.pdf (1.2 MB)", its size as it goes.
    QStringList attachments;
};

// The long job: the typed message to every address of a list, one
// conversation at a time or several at once, at the pace the settings ask,
// with retries, a daily limit, stops, and each outcome in the delivery
// record; and the single deliveries (one address, Send Test) through the same
// settings and conversation. What it needs from a person or the screen goes
// through its host.
//
// start(), sendAgainToFailed(), sendOne() and sendTest() return once their
// work has ended. Their waits sleep in the event loop, so the caller's
// window stays live meanwhile: stop() and cancel() come through from its
// handlers, and so may a new call, which is refused (whyBusy()).
class Broadcast : public QObject
{
    Q_OBJECT

public:
    explicit Broadcast(BroadcastHost *host, QObject *parent = nullptr);
    ~Broadcast() override;

    // setting.txt, and connection.ini beside it.
    void setSettingsFile(const SettingsFile &file);
    const SettingsFile &settingsFile() const { return m_settingsFile; }
    // Copies share what was last read, so each delivery costs a stat of it.
    ConnectionSettingsFile connectionSettingsFile() const { return m_connectionSettingsFile; }

    // Refreshes the three settings from setting.txt; one the file lacks keeps
    // its value. Every delivery does so at its start.
    void loadSettings();
    const QString &server() const { return m_server; }
    const QString &senderName() const { return m_senderName; }
    const QString &senderAddress() const { return m_senderAddress; }

    // The conversation of one address at a time. A broadcast over several
    // connections has more, children of this object too.
    SmtpConversation *conversation() const { return m_mail; }

    bool isRunning() const { return m_running; }
    bool isSendingTest() const { return m_sendingTest; }
    bool isDelivering() const;
    bool isWaitingForPace() const { return m_paceWait != nullptr; }
    // The record's id of the broadcast under way; 0 when none runs.
    qint64 currentBroadcast() const;
    // Empty while a broadcast may start; else the line that says why not.
    QString whyBusy() const;

    // The typed message to these addresses, in this order (the list as the
    // store holds it): the checks, the question whether to resume an
    // unfinished broadcast of it or to send to all, then the walk.
    void start(const AddressArray &addresses);
    // A new broadcast of that recorded message to its addresses that were
    // refused, failed for now or cancelled, after the usual question; those
    // no longer on the list or on the do-not-mail list are left out, and
    // the question says so.
    void sendAgainToFailed(qint64 broadcast);
    // One address, one conversation, logged step by step.
    DeliveryOutcome sendOne(const QString &recipient);

    // Send Test: the typed message to one address, the sender's domain looked
    // up first; nothing goes into the delivery record. None when it did not
    // get as far as trying (busy, no password).
    struct TestResult
    {
        QString outcome;     // the line logged that says how it went
        // One sentence for each DNS look-up; then, where the test went to
        // the mailbox's own address, what its server found of the message.
        QStringList findings;
    };
    std::optional<TestResult> sendTest(const QString &recipient);
    QString whyTestIsBusy() const;
    // With placeholders on, Send Test fills them from the fields of this
    // address of the list (empty: from none, as if it had no fields).
    void setTestFieldsFrom(const QString &address) { m_testFieldsFrom = address; }

    // The message with this subject and body as that address would get it
    // now (placeholders filled when fillPlaceholders), nothing sent and no
    // password asked for.
    MessagePreview preview(const QString &address, const QString &subject, const QString &body,
                           bool fillPlaceholders);

    // The mailbox check (Tools > Check Mailbox, and before each Send Mail
    // while a mailbox is set), with this broadcast's passwords and log.
    MailboxCheck *mailboxCheck() const { return m_mailboxCheck; }

    // Stop Broadcast: the conversation under way ends as it would, and the
    // walk after it, or now while it waits.
    void stop();
    // Cancel: the conversations under way end now, or the address waiting
    // for the pace; a broadcast goes on with the next address.
    void cancel();
    // The program is ending: every connection dropped at once, no outcome.
    void abort();

    // The password of the sign-in these settings name: from this run's
    // memory, from the keyring, or asked for once. None if the user cancelled.
    std::optional<QString> passwordFor(const ConnectionSettings &connection);
    SessionPasswords &passwords() { return m_passwords; }
    // The same for the mailbox's sign-in, under its own account
    // (MailboxSettings::account), with a prompt that names the mailbox.
    std::optional<QString> mailboxPasswordFor(const MailboxSettings &mailbox);
    // Its prompt, which the Mailbox window's Test asks with too.
    static QString mailboxPasswordPrompt(const MailboxSettings &mailbox);

    // Users never see these: tests and the benchmark point deliveries at a
    // loopback port, shorten the waits, hand in their own clock and keyring.
    // The port given here wins over the one in connection.ini.
    void setSmtpPort(quint16 port) { m_smtpPort = port; }
    void setSmtpTimeouts(const SmtpTimeouts &timeouts);
    // Authorities trusted besides the system's.
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates);
    const QList<QSslCertificate> &extraCaCertificates() const { return m_extraCaCertificates; }
    // The clock the pace and the retries' waits go by.
    void setPaceClock(std::unique_ptr<PaceClock> clock) { m_paceClock = std::move(clock); }
    // The benchmark measures what the delivery record costs by turning it off.
    void setKeepsRecord(bool keeps) { m_keepsRecord = keeps; }
    void setKeyring(std::unique_ptr<Keyring> keyring) { m_passwords.setKeyring(std::move(keyring)); }
    // Send Test's look-ups: a DNS server of the test's own and a shorter wait.
    void setDomainCheckNameserver(const QHostAddress &nameserver) { m_domainCheckNameserver = nameserver; }
    void setDomainCheckTimeout(int ms) { m_domainCheckTimeoutMs = ms; }
    // Send Test's wait for its message in the mailbox, and how often it looks.
    void setReadBackWaits(int waitMs, int everyMs);

signals:
    // A delivery or a test begins: an earlier Cancel no longer counts.
    void deliveryStarted();
    // loadSettings() has read setting.txt.
    void settingsLoaded();

private:
    friend class BroadcastWalk;
    friend class SeveralConnections;

    // Hooks of a broadcast's walk into one delivery.
    struct DeliverySteps
    {
        int messagesPerConnection = 1;
        int connectionsAtOnce = 1;
        // Once the message is known, before a word is said; false ends the
        // delivery there.
        std::function<bool(const SmtpDelivery &, DeliveryEnd *)> beforeStart;
        // Once the connection is asked for; false cancels the delivery.
        std::function<bool()> whileConnecting;
        // The seq of the address's row in the record's broadcast under way.
        std::optional<qint64> seq;
    };
    DeliveryOutcome deliver(const QString &recipient, const DeliverySteps &steps);

    void log(const QString &line) { m_host->appendLog(line); }
    void onMailError(QAbstractSocket::SocketError error, const QString &description);
    // Empty while the settings of every message allow one to go out; else
    // the log line that says what to mend.
    QString whyNoMessageCanGo() const;
    // The delivery of the typed message to that address as the settings
    // make it, or why none can go (the line to log).
    std::optional<SmtpDelivery> prepareDelivery(const QString &recipient, int messagesPerConnection,
                                                int connectionsAtOnce, QString *whyNot,
                                                std::optional<qint64> seq = std::nullopt);
    // With a mailbox set, the secret of what lets a message be matched when
    // it comes back, read once for a broadcast or a test; empty, after a
    // line for the log when it cannot be read, without one.
    QByteArray readReturnSecret();
    // What lets that delivery's message be matched: its Message-ID and
    // envelope id from the record's broadcast and seq, else Send Test's own
    // Message-ID; the unsubscribe token. Nothing without a secret.
    void addReturnTokens(SmtpDelivery *delivery, std::optional<qint64> seq) const;
    // What a delivery's message is made of besides the settings.
    struct Composition
    {
        QString subject;
        QString body;
        std::optional<bool> fillPlaceholders; // none: as the message options say
        QString fieldsFrom;                   // the address whose fields fill them
        bool askPassword = true;              // a preview never asks
        QStringList *missing = nullptr;
        const RichContent *rich = nullptr;    // none: a plain message
    };
    std::optional<SmtpDelivery> composeDelivery(const QString &recipient,
                                                const Composition &composition,
                                                int messagesPerConnection, int connectionsAtOnce,
                                                QString *whyNot);
    // Logs each step of a conversation's delivery to that address.
    void connectStepLog(SmtpConversation *conversation, QObject *context,
                        const std::function<QString()> &recipient,
                        const std::function<void(const QString &)> &logLine, QString *problem);
    bool haveSignInPassword();
    // A password from this run's memory, the keyring (when remembered) or
    // the host's prompt; "which" names it in the log's keyring lines.
    std::optional<QString> passwordOf(const QString &account, bool remembered,
                                      const QString &prompt, const QString &which);
    // With a mailbox set, reads it first (the host shows the check); the
    // addresses without those it took off the list.
    AddressArray checkMailboxBefore(const AddressArray &addresses);
    // The do-not-mail list's keys for the walk, read once; false when it
    // cannot be read, after a message that nothing was sent.
    bool readDoNotMail(QSet<QString> *keys);
    // The placeholder check of one send and the fields it uses, read once
    // for all of that send's questions.
    struct FillCheck
    {
        PlaceholderCheck check;
        QHash<QString, FieldValues> fields; // by the address's match key
    };
    // With placeholders on, the check of that message's templates against
    // the list's fields, kept in *check; false when it stops the send, after
    // the line or the message that says why. Placeholders off: true, no check.
    bool placeholdersFillable(const QString &subject, const QString &body,
                              const RichContent &rich, std::optional<FillCheck> *check);
    // The HTML version and the files the message settings and
    // [Attachments] give for this typed text, each file read now; its
    // problem() names what could not be read.
    RichContent readRichContent(const QString &typedBody) const;
    // What the record keeps of that content with the options read now.
    VersionExtras recordedExtras(const RichContent &rich) const;
    // The question of rich content about that message as the first address
    // gets it, when it has one; false when the answer was No.
    bool askAboutRichContent(const RichContent &rich, const AddressArray &addresses,
                             const QString &subject, const QString &body, bool fillPlaceholders);
    MessagePreview previewWith(const QString &address, const QString &subject,
                               const QString &body, bool fillPlaceholders,
                               const RichContent &rich);
    // The addresses of that walk the check finds unfit, asked about; their
    // skips for the walk. False when the person cancelled.
    bool askAboutUnfit(const std::optional<FillCheck> &check, const AddressArray &addresses,
                       QHash<QString, QString> *skips);
    void walk(DeliveryRecord *record, const AddressArray &addresses,
              const QSet<QString> &doNotMail, const QHash<QString, QString> &skips,
              const RichContent &rich);
    // Sleeps in the event loop until the pace clock reaches that time; false
    // when Cancel or Stop Broadcast ended the wait first.
    bool waitUntil(qint64 time);
    void interruptPaceWait();
    void endIdleConnectionsBefore(qint64 time);
    // The conversations of several connections, made once and kept: their
    // QUITs go on being answered after a walk.
    std::vector<SmtpConversation *> laneConversations(int count);
    // Send Test's look-ups, logged; one sentence each.
    void checkSenderDomain(QStringList *findings);
    // Send Test's message looked for in the mailbox, logged; one sentence each.
    void readBack(const MailboxSettings &mailbox, const QString &password,
                  QStringList *findings);
    QString testOutcomeLine(const QString &recipient, DeliveryOutcome outcome) const;

    BroadcastHost *m_host;
    SettingsFile m_settingsFile;
    ConnectionSettingsFile m_connectionSettingsFile;
    QString m_server;
    QString m_senderName;
    QString m_senderAddress;
    SmtpConversation *m_mail = nullptr;
    std::optional<quint16> m_smtpPort;
    SmtpTimeouts m_smtpTimeouts;
    QList<QSslCertificate> m_extraCaCertificates;
    SessionPasswords m_passwords;
    std::unique_ptr<PaceClock> m_paceClock = PaceClock::steady();
    bool m_keepsRecord = true;

    bool m_running = false;
    bool m_stopRequested = false;
    bool m_cancelRequested = false; // since the last delivery began
    bool m_sendingTest = false;     // from the address asked for to the result
    DeliveryRecord *m_record = nullptr; // the running broadcast's
    DeliveryEnd m_lastEnd; // of the last delivery through m_mail
    std::vector<std::unique_ptr<SmtpConversation>> m_laneConversations;
    QList<SmtpConversation *> m_lanes; // those of the walk under way
    QEventLoop *m_deliveryWait = nullptr; // while deliver() waits for m_mail
    QString m_stepRecipient;               // the address of that delivery
    DeliveryOutcome m_deliveryOutcome = DeliveryOutcome::NotDelivered;
    QEventLoop *m_connectionsWait = nullptr; // while a walk over several connections waits
    QEventLoop *m_paceWait = nullptr; // while a walk waits for its pace or a retry
    bool m_paceWaitInterrupted = false;
    QEventLoop *m_lookupWait = nullptr; // while Send Test looks the sender's domain up
    QHostAddress m_domainCheckNameserver; // none: the system's resolver
    int m_domainCheckTimeoutMs = 5000;
    QString m_testFieldsFrom;
    QByteArray m_returnSecret;       // of the broadcast or the test under way; empty for none
    QByteArray m_testMessageIdPart;  // Send Test's, with a mailbox set
    MailboxReadBack *m_readBack = nullptr; // a child, made for the first test that reads back
    int m_readBackWaitMs = 0;              // 0: the read-back's own
    int m_readBackEveryMs = 0;
    PlaceholderFill m_fill;
    // What the send under way carries beyond the text, read at its start;
    // plain while m_richHeld is off.
    RichContent m_rich;
    bool m_richHeld = false;
    std::unique_ptr<DataControl> m_fields; // the list's fields, connected once
    MailboxCheck *m_mailboxCheck = nullptr; // a child
    class MailboxHost;
    std::unique_ptr<MailboxHost> m_mailboxHost; // the check's host: this broadcast
};
