#pragma once

#include "mailbox/imapsession.h"
#include "mailbox/returnedmessage.h"
#include "store/connectionsettings.h"
#include "store/returnedrecord.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

// What a check needs from a person: the mailbox's password.
class MailboxCheckHost
{
public:
    virtual ~MailboxCheckHost() = default;
    // From this run's memory, the keyring, or asked for (the prompt says it
    // is the mailbox's); none if the person cancelled.
    virtual std::optional<QString> mailboxPassword(const MailboxSettings &mailbox) = 0;
    // One line at the end of the log.
    virtual void appendLog(const QString &line) = 0;
};

// One message the check read, and what became of it.
struct MailboxCheckEntry
{
    quint32 uid = 0;
    ReturnedMessage::Kind kind = ReturnedMessage::Kind::Other;
    QString from;    // as a reader sees it
    QString subject;
    QString address; // the address of the list it concerns; empty for none
    QString status;
    QString diagnostic;
    // What was done, for the user: "Removed from the list: does not exist
    // (5.1.1)", "Marked: mailbox full (5.2.2)", "Left alone: an
    // out-of-office reply", "Unrecognised: ...".
    QString outcome;
};

struct MailboxCheckResult
{
    bool completed = false; // read to the end of the folder
    bool cancelled = false;
    QString problem;        // why it did not complete, for the user
    qint64 check = 0;       // the record's id, for the undo
    int total = 0;          // new messages found
    int read = 0;
    int bounced = 0, delayed = 0, complained = 0, unsubscribed = 0;
    int autoReplies = 0, other = 0, unrecognised = 0, alreadyRead = 0;
    // Every message acted on, marked or unrecognised; the others only counted.
    QVector<MailboxCheckEntry> entries;
    QVector<AddressChange> changes;
    // Addresses with temporary failures in 3 broadcasts or more: their
    // removal is proposed, not done.
    QStringList proposedRemovals;
    QDateTime lastRead; // when the mailbox was last read to its end, before this check
};

// Reads what arrived in the mailbox since the last check (the folder's
// UIDVALIDITY and last UID kept in data.mdb), classifies each message once,
// keeps the list clean (unsubscribes and complaints off the list at once,
// addresses that do not exist after the set number of failures, other
// failures marked) and records it all, page by page, in the returned record.
// In the event loop: start() returns at once, progress and the end come
// through signals, cancel() ends it after the page under way is written.
class MailboxCheck : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPageSize = 50;              // messages a UID FETCH
    static constexpr qint64 kMaxMessageBytes = 1 << 20; // read of each message
    static constexpr int kTemporaryFailuresToPropose = 3;

    explicit MailboxCheck(MailboxCheckHost *host, QObject *parent = nullptr);
    ~MailboxCheck() override;

    // connection.ini's [Mailbox], and setting.txt's sender for the record.
    void setConnectionSettingsFile(const ConnectionSettingsFile &file) { m_file = file; }
    // Tests: a loopback port in place of the settings', shorter waits, their
    // own authority.
    void setImapPort(quint16 port) { m_port = port; }
    void setTimeouts(const ImapTimeouts &timeouts) { m_timeouts = timeouts; }
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates)
    {
        m_extraCaCertificates = certificates;
    }

    bool isRunning() const { return m_running; }
    // Empty when a mailbox is set and its settings make sense; else why not.
    QString whyCannotCheck() const;
    void start();
    // The same before a broadcast: a failure is not logged here, since the
    // broadcast logs one line of its own that says why and goes on.
    void startBeforeBroadcast();
    void cancel();
    const MailboxCheckResult &result() const { return m_result; }

    // Puts back what that check did (ReturnedRecord::undoCheck); empty when
    // done, else why not, for the user. *restored: the addresses back on the list.
    QString undo(qint64 check, qsizetype *restored);
    // Takes these addresses off the list onto the do-not-mail list, as the
    // person chose from the proposals; empty when done, else why not.
    QString removeProposed(qint64 check, const QStringList &addresses);

signals:
    // A phase of the check, for its window: "Connecting to ...", "Reading
    // message 120 of 5,000".
    void progress(const QString &what, int done, int total);
    void entryAdded(const MailboxCheckEntry &entry);
    void finished();

private:
    void begin();
    StoreError readList();
    void onExamined(const ImapFolderStatus &status);
    void onUidsFound(const QVector<quint32> &uids);
    void fetchNextPage();
    void onMessage(quint32 uid, const QByteArray &raw, qint64 size);
    void onPageFetched();
    void logoutAndEnd();
    void fail(const QString &why);
    void end();  // the record and the log told, then finish()
    void finish();

    struct Private;
    Private *d = nullptr;
    MailboxCheckHost *m_host;
    ConnectionSettingsFile m_file{QString()};
    std::optional<quint16> m_port;
    ImapTimeouts m_timeouts;
    QList<QSslCertificate> m_extraCaCertificates;
    bool m_running = false;
    bool m_beforeBroadcast = false;
    MailboxCheckResult m_result;
};
