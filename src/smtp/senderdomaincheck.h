#pragma once

#include <QDnsLookup>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

// What the sender's domain publishes for receivers to check its mail by.
struct SpfFinding
{
    enum class Status { Published, Missing, Several, NoSuchDomain, LookupFailed };
    Status status = Status::LookupFailed;
    QStringList records; // every "v=spf1" record found
    QString error;       // why the look-up failed
};

struct DmarcFinding
{
    enum class Status { Published, Missing, Several, NoPolicy, LookupFailed };
    Status status = Status::LookupFailed;
    QString name;        // where the record that applies was looked up
    QStringList records; // every "v=DMARC1" record there
    QString policy;      // none, quarantine or reject
    bool fromOrganizationalDomain = false;
    QString error;
};

struct SenderDomainReport
{
    QString domain;
    QString problem; // set when there was nothing to look up
    QString organizationalDomain;
    QString organizationalProblem; // why it is not known
    SpfFinding spf;
    DmarcFinding dmarc;

    // One plain sentence each: what was found, or what its lack means for
    // delivery.
    QString spfSentence() const;
    QString dmarcSentence() const;
    QString dkimSentence() const;
    QStringList sentences() const;
};

// Looks up the SPF and DMARC records of a sender's domain, where the DMARC
// record of the organizational domain stands in for a missing one (RFC 7489
// section 6.6.3). Asynchronous: finished() follows start(), once, within the
// time-out.
class SenderDomainCheck : public QObject
{
    Q_OBJECT

public:
    explicit SenderDomainCheck(QObject *parent = nullptr);
    ~SenderDomainCheck() override;

    // The system's resolver unless a name server is given (tests).
    void setNameserver(const QHostAddress &nameserver) { m_nameserver = nameserver; }
    void setTimeout(int ms) { m_timeoutMs = ms; }
    void setPublicSuffixPath(const QString &path) { m_publicSuffixPath = path; }

    void start(const QString &senderAddress);
    bool isRunning() const { return m_running; }
    const SenderDomainReport &report() const { return m_report; }

signals:
    void finished();

private:
    struct Lookup
    {
        QPointer<QDnsLookup> lookup;
        bool done = false;
        QDnsLookup::Error error = QDnsLookup::NoError;
        QString errorText;
        QStringList texts;
    };

    void ask(Lookup *slot, QDnsLookup::Type type, const QString &name);
    void lookupFinished();
    void timedOut();
    void finish();
    void abandon(Lookup *slot);

    QHostAddress m_nameserver;
    int m_timeoutMs = 5000;
    QString m_publicSuffixPath;
    bool m_running = false;
    SenderDomainReport m_report;
    Lookup m_reachable; // NS of the organizational domain: does the resolver answer?
    Lookup m_spf;
    Lookup m_dmarc;
    Lookup m_organizationalDmarc;
    bool m_askedOrganizational = false;
    QTimer m_timeout;
};
