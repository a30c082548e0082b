#pragma once

#include "mailbox/imapsession.h"
#include "store/connectionsettings.h"

#include <QByteArray>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTimer>

// Send Test's look at its own message in the mailbox it went to: the
// folder examined (read-only) and searched for the message's Message-ID
// every few seconds, up to a minute, then the message fetched and its
// Authentication-Results read for what the mailbox's server found. The
// mailbox is never changed: EXAMINE and BODY.PEEK[] only.
class MailboxReadBack : public QObject
{
    Q_OBJECT

public:
    static constexpr int kWaitMs = 60 * 1000;
    static constexpr int kEveryMs = 3 * 1000;
    static constexpr qint64 kMaxBytes = 256 * 1024;

    explicit MailboxReadBack(QObject *parent = nullptr);
    ~MailboxReadBack() override;

    // Tests shorten the waits and trust their own authority.
    void setWaits(int waitMs, int everyMs);
    void setImapTimeouts(const ImapTimeouts &timeouts);
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates);

    // Looks for the message whose Message-ID holds messageId; the From
    // domain and its organizational domain are what alignment is judged
    // by. finished() once the sentences are known.
    void start(const MailboxSettings &mailbox, const QString &password,
               const QByteArray &messageId, const QString &fromDomain,
               const QString &organizationalDomain);
    // Ends the wait at once: finished(), no sentence.
    void cancel();
    bool isRunning() const { return m_running; }

    // One plain sentence each, for the log and the test's findings.
    const QStringList &sentences() const { return m_sentences; }

signals:
    void finished();

private:
    void search();
    void onUids(const QVector<quint32> &uids);
    void onFetched(quint32 uid, const QByteArray &raw, qint64 size);
    void onFetchDone();
    void onFailed(const QString &why);
    void onDeadline();
    void end();

    ImapSession m_session;
    QTimer m_deadline;
    QTimer m_again;
    int m_waitMs = kWaitMs;
    int m_everyMs = kEveryMs;
    bool m_running = false;
    bool m_fetching = false;
    QString m_folder;
    QByteArray m_messageId;
    QString m_authservId;
    QString m_fromDomain;
    QString m_organizationalDomain;
    QByteArray m_raw;
    QStringList m_sentences;
};
