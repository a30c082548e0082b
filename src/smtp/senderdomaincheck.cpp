/*
 * Looks up the SPF and DMARC records of a sender address's domain and turns the findings into
 * sentences for the user. A check starts up to four DNS look-ups, each with a slot of its own:
 * name servers, SPF, the domain's DMARC and, only when that has no record, the organizational
 * domain's DMARC. Answers are copied into the slots as they arrive, and the last one or a single
 * shared time-out leads to the judging of them all together. The report is complete only once
 * finished() is emitted, and one object runs one check at a time.
 */
#include "smtp/senderdomaincheck.h"

#include "smtp/publicsuffixlist.h"

#include <QDnsTextRecord>
#include <QUrl>

namespace {

// SPF records begin with their version and a space, or are that alone
// (RFC 7208 section 4.5).
bool isSpfRecord(const QString &text)
{
    // The size test comes first so that at(6) is read only when a seventh character exists;
    // "v=spf10 -all" is refused because that character is not a space.
    return text.startsWith(QLatin1String("v=spf1"), Qt::CaseInsensitive)
        && (text.size() == 6 || text.at(6) == QLatin1Char(' '));
}

// "tag=value" pairs split by ";", with spaces allowed around both.
QString dmarcTag(const QString &record, const QString &tag)
{
    // The whole tag name is compared, so asking for "p" passes over "sp" and "pct". The first
    // match wins, and its value keeps any further "=": "rua=mailto:a=b" gives "mailto:a=b". A tag
    // that is absent gives an empty string.
    for (const QString &pair : record.split(QLatin1Char(';'))) {
        if (pair.section(QLatin1Char('='), 0, 0).trimmed().compare(tag, Qt::CaseInsensitive) == 0)
            return pair.section(QLatin1Char('='), 1).trimmed();
    }
    return {};
}

// A DMARC record's first tag is its version (RFC 7489 section 6.4); other
// texts at the same name are someone else's and are left out.
bool isDmarcRecord(const QString &record)
{
    // Blanks around the tag and its value are allowed, but letter case counts here: "v = DMARC1;
    // p=none" passes, "v=dmarc1" does not.
    const QString first = record.section(QLatin1Char(';'), 0, 0);
    return first.section(QLatin1Char('='), 0, 0).trimmed() == QLatin1String("v")
        && first.section(QLatin1Char('='), 1).trimmed() == QLatin1String("DMARC1");
}

QStringList dmarcRecords(const QStringList &texts)
{
    QStringList records;
    for (const QString &text : texts) {
        if (isDmarcRecord(text))
            records.append(text);
    }
    return records;
}

bool isPolicy(const QString &value)
{
    // Compares lower-case words only, so callers fold the value first.
    return value == QLatin1String("none") || value == QLatin1String("quarantine")
        || value == QLatin1String("reject");
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

QString SenderDomainReport::spfSentence() const
{
    switch (spf.status) {
    case SpfFinding::Status::Published:
        // Needs at least one record, which finish() ensures for this status. Both values go into
        // one arg() call, since an SPF record may hold percent signs and a second call would
        // search the inserted text for place markers again.
        return QStringLiteral("SPF: %1 publishes %2.").arg(domain, quoted(spf.records.first()));
    case SpfFinding::Status::Missing:
        return QStringLiteral("SPF: %1 has no SPF record, so receivers cannot tell whether your "
                              "server may send for it; the big providers file such bulk mail as "
                              "spam or refuse it. Ask your provider which record to publish.")
            .arg(domain);
    case SpfFinding::Status::Several:
        return QStringLiteral("SPF: %1 has %2 SPF records; receivers treat more than one as an "
                              "error and check the mail as if there were none. Merge them into "
                              "one record.")
            .arg(domain)
            .arg(spf.records.size());
    case SpfFinding::Status::NoSuchDomain:
        return QStringLiteral("SPF: the domain %1 does not exist in DNS, and receivers refuse mail "
                              "from an address there. Check the sender's address under Users.")
            .arg(domain);
    case SpfFinding::Status::LookupFailed:
        break;
    }
    return QStringLiteral("SPF: the look-up for %1 failed (%2), so its record was not checked. "
                          "Try again later.")
        .arg(domain, spf.error);
}

QString SenderDomainReport::dmarcSentence() const
{
    switch (dmarc.status) {
    case DmarcFinding::Status::Published: {
        const QString where = dmarc.fromOrganizationalDomain
            ? QStringLiteral("DMARC: %1 has no record of its own; the one at %2 applies and asks "
                             "p=%3")
                  .arg(domain, dmarc.name, dmarc.policy)
            : QStringLiteral("DMARC: %1 asks p=%2").arg(dmarc.name, dmarc.policy);
        if (dmarc.policy == QLatin1String("reject"))
            return where + QStringLiteral(": receivers refuse mail that fails SPF and DKIM for "
                                          "this domain.");
        if (dmarc.policy == QLatin1String("quarantine"))
            return where + QStringLiteral(": receivers file mail that fails SPF and DKIM for "
                                          "this domain as spam.");
        // Only "none" is left here, as finish() sets Published for the three valid policies alone.
        return where + QStringLiteral(": receivers only report mail that fails SPF and DKIM, "
                                      "which meets the big providers' rule for bulk senders.");
    }
    case DmarcFinding::Status::Missing: {
        // With both names asked this reads "_dmarc.mail.example.com nor at _dmarc.example.com",
        // completing "there is no DMARC record at".
        QString where = dmarc.fromOrganizationalDomain
            ? QStringLiteral("_dmarc.%1 nor at %2").arg(domain, dmarc.name)
            : dmarc.name;
        // A problem here means that the organizational domain stayed unknown, so only the domain's
        // own name was asked and the reader is told why.
        if (!organizationalProblem.isEmpty())
            where += QStringLiteral(" (the organizational domain's was not looked up: %1)")
                         .arg(organizationalProblem);
        return QStringLiteral("DMARC: there is no DMARC record at %1; the big providers require "
                              "one of bulk senders (p=none is enough) and refuse or file as spam "
                              "mail without it. Ask your provider how to publish one.")
            .arg(where);
    }
    case DmarcFinding::Status::Several:
        return QStringLiteral("DMARC: %1 has %2 DMARC records; receivers ignore DMARC when there "
                              "is more than one, as if there were none. Keep one.")
            .arg(dmarc.name)
            .arg(dmarc.records.size());
    case DmarcFinding::Status::NoPolicy:
        return QStringLiteral("DMARC: the record at %1 names no valid policy (p=none, quarantine "
                              "or reject), so receivers ignore it. Mend its p= tag.")
            .arg(dmarc.name);
    case DmarcFinding::Status::LookupFailed:
        break;
    }
    return QStringLiteral("DMARC: the look-up of %1 failed (%2), so the record was not checked. "
                          "Try again later.")
        .arg(dmarc.name, dmarc.error);
}

QString SenderDomainReport::dkimSentence() const
{
    return QStringLiteral("DKIM: your provider's server signs the mail with a key published under "
                          "a name of its own choosing, which cannot be looked up without that "
                          "name; ask your provider whether it signs mail from %1 with DKIM (the "
                          "big providers require it of bulk senders).")
        .arg(domain);
}

QStringList SenderDomainReport::sentences() const
{
    // A problem means that no look-up was made, so it stands alone in place of the three findings.
    if (!problem.isEmpty())
        return {problem};
    return {spfSentence(), dmarcSentence(), dkimSentence()};
}

SenderDomainCheck::SenderDomainCheck(QObject *parent)
    : QObject(parent), m_publicSuffixPath(PublicSuffixList::debianPath())
{
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, &SenderDomainCheck::timedOut);
}

SenderDomainCheck::~SenderDomainCheck()
{
    for (Lookup *slot : {&m_reachable, &m_spf, &m_dmarc, &m_organizationalDmarc})
        abandon(slot);
}

void SenderDomainCheck::abandon(Lookup *slot)
{
    if (!slot->lookup)
        return;
    // The resolver's thread runs on to its own time-out; its answer goes
    // nowhere.
    slot->lookup->disconnect(this);
    // abort() emits finished() at once for a running look-up, so the disconnect has to come first
    // or lookupFinished() would be entered from here.
    slot->lookup->abort();
    slot->lookup->deleteLater();
    slot->lookup = nullptr;
}

void SenderDomainCheck::start(const QString &senderAddress)
{
    // A call during a check is dropped, even for another address; the finished() that follows
    // belongs to the check already running.
    if (m_running)
        return;
    // Texts and records are appended to while a check runs, so slots and report must start empty;
    // a record left from the last check would be counted again and reported as Several.
    for (Lookup *slot : {&m_reachable, &m_spf, &m_dmarc, &m_organizationalDmarc}) {
        abandon(slot);
        *slot = Lookup();
    }
    m_askedOrganizational = false;
    m_report = SenderDomainReport();
    m_running = true;

    QString domain = senderAddress.section(QLatin1Char('@'), -1).trimmed().toLower();
    if (domain.endsWith(QLatin1Char('.')))
        domain.chop(1);
    m_report.domain = domain;
    if (!senderAddress.contains(QLatin1Char('@')) || domain.isEmpty()
        || QUrl::toAce(domain).isEmpty()) {
        m_report.problem = QStringLiteral("The sender's address %1 has no domain to check: enter "
                                          "it under Users.")
                               .arg(quoted(senderAddress));
        // finished() comes from the event loop, as it does after a look-up.
        QMetaObject::invokeMethod(this, &SenderDomainCheck::finish, Qt::QueuedConnection);
        // m_running stays true until the queued finish() runs, so another start() before then is
        // ignored.
        return;
    }

    // An unreadable list does not stop the check: the organizational domain stays empty, and only
    // the domain's own DMARC record is asked for.
    PublicSuffixList suffixes;
    QString why;
    if (suffixes.load(m_publicSuffixPath, &why))
        m_report.organizationalDomain = suffixes.organizationalDomain(domain);
    else
        m_report.organizationalProblem =
            QStringLiteral("the public suffix list %1 cannot be read: %2").arg(m_publicSuffixPath, why);

    // For mail.example.co.uk the name servers of example.co.uk are asked, as a subdomain seldom
    // has NS records of its own. The records themselves are not kept; the answer only helps
    // finish() to tell whether the resolver works at all.
    const QString apex =
        m_report.organizationalDomain.isEmpty() ? domain : m_report.organizationalDomain;
    ask(&m_reachable, QDnsLookup::NS, apex);
    ask(&m_spf, QDnsLookup::TXT, domain);
    ask(&m_dmarc, QDnsLookup::TXT, QStringLiteral("_dmarc.") + domain);
    // One time limit covers the whole check; the later question for the organizational domain does
    // not start it anew.
    m_timeout.start(m_timeoutMs);
}

void SenderDomainCheck::ask(Lookup *slot, QDnsLookup::Type type, const QString &name)
{
    auto *lookup = new QDnsLookup(type, name, this);
    // Without a name server set here, QDnsLookup uses the system's resolver.
    if (!m_nameserver.isNull())
        lookup->setNameserver(m_nameserver);
    slot->lookup = lookup;
    connect(lookup, &QDnsLookup::finished, this, &SenderDomainCheck::lookupFinished);
    lookup->lookup();
}

namespace {

// What a slot's outcome means once the other slots have been weighed: texts found, a name without
// such records, no such name, or nothing learned.
enum class Answer { Texts, Empty, NoSuchName, Failed };

} // namespace

void SenderDomainCheck::lookupFinished()
{
    auto *lookup = qobject_cast<QDnsLookup *>(sender());
    for (Lookup *slot : {&m_reachable, &m_spf, &m_dmarc, &m_organizationalDmarc}) {
        // Idle slots hold a null lookup, which a null sender would otherwise match.
        if (slot->lookup != lookup || !lookup)
            continue;
        slot->done = true;
        slot->error = lookup->error();
        slot->errorText = lookup->errorString();
        for (const QDnsTextRecord &record : lookup->textRecords()) {
            // A long text comes in strings of 255 bytes, which make one
            // text together (RFC 7208 section 3.3).
            QByteArray text;
            for (const QByteArray &part : record.values())
                text += part;
            slot->texts.append(QString::fromUtf8(text));
        }
        // A null lookup marks the slot as no longer waiting, so timedOut() leaves its answer
        // alone. The look-up is still emitting its signal, so it may only be deleted later.
        slot->lookup = nullptr;
        lookup->deleteLater();
    }

    const QString organizational = m_report.organizationalDomain;
    // No DMARC record of its own: the organizational domain's applies.
    if (!m_askedOrganizational && m_dmarc.done
        && dmarcRecords(m_dmarc.texts).isEmpty() && !organizational.isEmpty()
        && organizational != m_report.domain) {
        // A failed look-up has no texts either, but says nothing about whether the domain has its
        // own record, so it must not lead on to the organizational one. InvalidReplyError counts
        // as an answer because an empty reply can arrive under it.
        const bool answered = m_dmarc.error == QDnsLookup::NoError
            || m_dmarc.error == QDnsLookup::NotFoundError
            || m_dmarc.error == QDnsLookup::InvalidReplyError;
        if (answered) {
            // Set before the test for completion below, so that the check waits for this answer
            // too; it also keeps later answers from asking a second time.
            m_askedOrganizational = true;
            ask(&m_organizationalDmarc, QDnsLookup::TXT, QStringLiteral("_dmarc.") + organizational);
        }
    }
    if (m_reachable.done && m_spf.done && m_dmarc.done
        && (!m_askedOrganizational || m_organizationalDmarc.done))
        finish();
}

void SenderDomainCheck::timedOut()
{
    // Three significant digits: 10000 ms reads "10" and 2500 ms reads "2.5".
    const QString why = QStringLiteral("no answer within %1 seconds")
                            .arg(QString::number(m_timeoutMs / 1000.0, 'g', 3));
    // Slots that were answered or never asked have no lookup and stay as they are, so what arrived
    // in time is still reported. The others keep done false, which finish() takes as failed.
    for (Lookup *slot : {&m_reachable, &m_spf, &m_dmarc, &m_organizationalDmarc}) {
        if (!slot->lookup)
            continue;
        abandon(slot);
        slot->errorText = why;
        slot->error = QDnsLookup::ResolverError;
    }
    finish();
}

void SenderDomainCheck::finish()
{
    // A timer left running would call timedOut() later and emit finished() a second time for the
    // same check.
    m_timeout.stop();
    if (!m_report.problem.isEmpty()) {
        // Cleared before the signal, so that a slot connected to finished() can call start() again
        // directly.
        m_running = false;
        emit finished();
        return;
    }
    // Qt 6.4 tells an empty answer (the name exists, without that record)
    // by the same error as a failed one: when the resolver answered any of
    // the questions, such an answer is an empty one.
    const bool resolverAnswers = [&] {
        for (const Lookup *slot : {&m_reachable, &m_spf, &m_dmarc, &m_organizationalDmarc}) {
            // The done test leaves out slots that were never asked or timed out. NotFoundError
            // counts too, since saying that a name does not exist takes a working resolver.
            if (slot->done
                && (slot->error == QDnsLookup::NoError || slot->error == QDnsLookup::NotFoundError))
                return true;
        }
        return false;
    }();
    const auto answer = [&](const Lookup &slot) {
        if (!slot.done)
            return Answer::Failed;
        switch (slot.error) {
        case QDnsLookup::NoError:
            return slot.texts.isEmpty() ? Answer::Empty : Answer::Texts;
        case QDnsLookup::NotFoundError:
            return Answer::NoSuchName;
        // If the NS question was answered and the TXT one ended like this, the domain is taken to
        // have no TXT records, and SPF is Missing rather than LookupFailed.
        case QDnsLookup::InvalidReplyError:
            return resolverAnswers ? Answer::Empty : Answer::Failed;
        default:
            return Answer::Failed;
        }
    };
    const auto failure = [&](const Lookup &slot) {
        // Reached only when no question got a clear answer, so the wording blames the name server.
        // A slot that timed out is not done and keeps the text timedOut() gave it.
        if (slot.done && slot.error == QDnsLookup::InvalidReplyError)
            return QStringLiteral("no answer from the name server");
        return slot.errorText;
    };

    SpfFinding &spf = m_report.spf;
    switch (answer(m_spf)) {
    case Answer::Failed:
        spf.status = SpfFinding::Status::LookupFailed;
        spf.error = failure(m_spf);
        break;
    // This question was for the domain itself, so the sender's domain does not exist. For DMARC
    // the same answer concerns only the "_dmarc." name and counts as a missing record.
    case Answer::NoSuchName:
        spf.status = SpfFinding::Status::NoSuchDomain;
        break;
    case Answer::Empty:
    case Answer::Texts:
        // Other TXT records at the domain are passed over. With no SPF record left the status is
        // Missing, with one Published, with two or more Several.
        for (const QString &text : std::as_const(m_spf.texts)) {
            if (isSpfRecord(text))
                spf.records.append(text);
        }
        spf.status = spf.records.isEmpty()  ? SpfFinding::Status::Missing
            : spf.records.size() == 1       ? SpfFinding::Status::Published
                                            : SpfFinding::Status::Several;
        break;
    }

    DmarcFinding &dmarc = m_report.dmarc;
    dmarc.name = QStringLiteral("_dmarc.") + m_report.domain;
    const Lookup *applying = &m_dmarc;
    // The organizational domain was asked only because the domain's own answer held no DMARC
    // record, so from here its answer alone decides, a failure included.
    if (m_askedOrganizational) {
        dmarc.fromOrganizationalDomain = true;
        dmarc.name = QStringLiteral("_dmarc.") + m_report.organizationalDomain;
        applying = &m_organizationalDmarc;
    }
    dmarc.records = dmarcRecords(applying->texts);
    switch (answer(*applying)) {
    case Answer::Failed:
        dmarc.status = DmarcFinding::Status::LookupFailed;
        dmarc.error = failure(*applying);
        break;
    case Answer::NoSuchName:
    case Answer::Empty:
    case Answer::Texts:
        if (dmarc.records.isEmpty()) {
            dmarc.status = DmarcFinding::Status::Missing;
        } else if (dmarc.records.size() > 1) {
            dmarc.status = DmarcFinding::Status::Several;
        } else {
            const QString &record = dmarc.records.first();
            // A subdomain that borrows the organizational domain's record
            // goes by its sp= policy where it names one.
            const QString subdomainPolicy = dmarcTag(record, QStringLiteral("sp")).toLower();
            const QString policy = dmarcTag(record, QStringLiteral("p")).toLower();
            // With "v=DMARC1; p=reject; sp=none" at example.com, mail.example.com gets "none" and
            // example.com itself "reject". A missing or invalid sp= falls back to p=, and if that
            // is not valid either, the status becomes NoPolicy.
            dmarc.policy = dmarc.fromOrganizationalDomain && isPolicy(subdomainPolicy)
                ? subdomainPolicy
                : policy;
            dmarc.status = isPolicy(dmarc.policy) ? DmarcFinding::Status::Published
                                                  : DmarcFinding::Status::NoPolicy;
        }
        break;
    }
    // The report is filled in before this point, and the flag is cleared before the signal, so a
    // receiver can read the one and start the next check.
    m_running = false;
    emit finished();
}
