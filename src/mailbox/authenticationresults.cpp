/*
 * Reads what the mailbox's server reported about SPF, DKIM and DMARC for a raw message and puts it
 * into sentences. GMime parses the message, rawValues() collects the header fields, and tokens()
 * and parse() turn an Authentication-Results value into a Header with its Results. read() takes
 * the first such header that bears the given server id, then picks one DKIM-Signature header to
 * see whether it covers the unsubscribe headers. sentences() works from the findings alone and
 * compares them with the lower-case words that parse() produces.
 */
#include "mailbox/gmimesupport.h"

#include "mailbox/authenticationresults.h"

#include <QVector>

#include <utility>

namespace {

// Counts the fields of the wanted name, not the message's other headers.
constexpr int kMaxHeaders = 200;
// In characters of the decoded value; what lies beyond is cut off before parsing.
constexpr int kMaxValue = 16 * 1024;

// One check from the header: "spf=pass smtp.mailfrom=a.example" gives the method "spf", the result
// "pass" and the property "smtp.mailfrom" with the value "a.example". Method, result and property
// keys are lower case, while property values keep their case.
struct Result
{
    QString method;
    QString result;
    QVector<std::pair<QString, QString>> properties; // "header.d" → "example.org"

    // The name has to be given in lower case, as parse() stores the keys that way. The first of
    // several equal keys wins, and a missing one gives an empty string.
    QString property(const char *name) const
    {
        for (const auto &[key, value] : properties) {
            if (key == QLatin1String(name))
                return value;
        }
        return {};
    }
};

struct Header
{
    QString authservId;
    QVector<Result> results;
};

// The raw values of a header field, topmost first, unfolded.
QStringList rawValues(GMimeMessage *message, const char *name)
{
    QStringList values;
    // A null message counts as one without headers, so the callers need no check of their own.
    GMimeHeaderList *list = message ? g_mime_object_get_header_list(GMIME_OBJECT(message)) : nullptr;
    const int count = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count && values.size() < kMaxHeaders; ++i) {
        GMimeHeader *header = g_mime_header_list_get_header_at(list, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) != 0)
            continue;
        QString value = QString::fromUtf8(g_mime_header_get_raw_value(header)).left(kMaxValue);
        // A folded line ends in CR LF: dropping the CR and turning the LF into a space keeps the
        // words on both sides apart.
        value.remove(QLatin1Char('\r'));
        value.replace(QLatin1Char('\n'), QLatin1Char(' '));
        values.append(value);
    }
    return values;
}

// RFC 8601's syntax after its comments: words, "=", ".", "/" and ";", with
// quoted strings kept whole (their quotes taken off).
QStringList tokens(const QString &value)
{
    // "mx.example; dkim=pass (ok) header.d=a.example" becomes "mx.example", ";", "dkim", "=",
    // "pass", "header.d", "=", "a.example". Dots and slashes stay inside their word; parse()
    // relies on that for keys such as "header.d".
    QStringList out;
    QString word;
    auto flush = [&] {
        if (!word.isEmpty())
            out.append(std::exchange(word, QString()));
    };
    int depth = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // Comments may nest, so a depth is kept instead of a flag: in "(a (b) c)" the first ")"
        // only brings it from 2 to 1. A backslash hides the next character, so "\)" closes
        // nothing, and an unclosed comment swallows the rest of the value.
        if (depth > 0) {
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char('('))
                ++depth;
            else if (c == QLatin1Char(')'))
                --depth;
            continue;
        }
        if (c == QLatin1Char('(')) {
            flush();
            depth = 1;
        } else if (c == QLatin1Char('"')) {
            flush();
            QString quoted;
            for (++i; i < value.size() && value[i] != QLatin1Char('"'); ++i) {
                if (value[i] == QLatin1Char('\\') && i + 1 < value.size())
                    ++i;
                quoted.append(value[i]);
            }
            // Appended even when empty, unlike a word: reason="" has to stay three tokens for
            // parse() to see a pair.
            out.append(quoted);
        } else if (c.isSpace()) {
            flush();
        } else if (c == QLatin1Char(';') || c == QLatin1Char('=')) {
            flush();
            out.append(QString(c));
        } else {
            word.append(c);
        }
    }
    flush();
    return out;
}

Header parse(const QString &value)
{
    Header header;
    const QStringList all = tokens(value);
    qsizetype i = 0;
    // A value that starts with ";" or "=" names no server; the id then stays empty, which read()
    // does not accept as a match.
    if (i < all.size() && all[i] != QLatin1String(";") && all[i] != QLatin1String("="))
        header.authservId = all[i++];
    while (i < all.size() && all[i] != QLatin1String(";"))
        ++i; // the version
    // At the top of each round i stands on a ";" and end finds the next one or the end of the
    // list, so the loop moves on even through empty sections such as ";;".
    while (i < all.size()) {
        ++i; // ";"
        qsizetype end = i;
        while (end < all.size() && all[end] != QLatin1String(";"))
            ++end;
        // Pairs of "key = value"; the first is the method's.
        Result result;
        // A pair needs three tokens before end, so the lone word in "mx.example; none" yields no
        // result. Where no pair starts, k moves on by one token, which lets stray words be passed
        // over and the next pair still be found.
        for (qsizetype k = i; k + 2 < end;) {
            if (all[k + 1] != QLatin1String("=") || all[k] == QLatin1String("=")) {
                ++k;
                continue;
            }
            const QString key = all[k].toLower();
            if (result.method.isEmpty()) {
                // A method may carry a version: "dkim/1" is stored as "dkim", the form read()
                // compares with.
                result.method = key.section(QLatin1Char('/'), 0, 0);
                result.result = all[k + 2].toLower();
            } else {
                result.properties.append({key, all[k + 2]});
            }
            k += 3;
        }
        if (!result.method.isEmpty())
            header.results.append(result);
        i = end;
    }
    return header;
}

// Relaxed alignment: the same domain, the organizational domain or a subdomain of it, in either
// case of letters. With the organizational domain "a.example", "mail.a.example" aligns with a From
// domain of "news.a.example", but "nota.example" does not, because the dot is part of the
// comparison. Without an organizational domain the From domain takes its place, and an empty
// domain aligns with nothing.
bool aligns(const QString &domain, const QString &fromDomain, const QString &organizational)
{
    if (domain.isEmpty())
        return false;
    if (domain.compare(fromDomain, Qt::CaseInsensitive) == 0)
        return true;
    const QString org = organizational.isEmpty() ? fromDomain : organizational;
    return !org.isEmpty()
        && (domain.compare(org, Qt::CaseInsensitive) == 0
            || domain.endsWith(QLatin1Char('.') + org, Qt::CaseInsensitive));
}

QString domainOf(const Result &dkim)
{
    QString domain = dkim.property("header.d");
    if (domain.isEmpty())
        domain = dkim.property("header.i").section(QLatin1Char('@'), -1);
    return domain.toLower();
}

struct Signature
{
    QString domain;
    QStringList signedHeaders; // lower case
};

// Takes the signing domain and the list of signed headers from a DKIM-Signature value; the
// signature itself is not verified here. Spaces and tabs go first, since folding may put them
// inside the header list: "h=From: List-Unsubscribe" gives "from" and "list-unsubscribe". Testing
// the start of the tag keeps "bh=" from being taken for "h=".
Signature signatureOf(const QString &value)
{
    Signature signature;
    QString compact = value;
    compact.remove(QLatin1Char(' '));
    compact.remove(QLatin1Char('\t'));
    for (const QString &tag : compact.split(QLatin1Char(';'))) {
        if (tag.startsWith(QLatin1String("d="), Qt::CaseInsensitive))
            signature.domain = tag.mid(2).toLower();
        else if (tag.startsWith(QLatin1String("h="), Qt::CaseInsensitive))
            signature.signedHeaders = tag.mid(2).toLower().split(QLatin1Char(':'), Qt::SkipEmptyParts);
    }
    return signature;
}

} // namespace

namespace AuthenticationResults {

AuthenticationFindings read(const QByteArray &raw, const QString &authservId,
                            const QString &fromDomain, const QString &fromOrganizationalDomain)
{
    AuthenticationFindings findings;
    findings.authservId = authservId;
    findings.fromDomain = fromDomain;
    GMimeSupport::Ref<GMimeMessage> message = GMimeSupport::parseMessage(raw);

    // Only the topmost of the mailbox's own server: anything below it came
    // with the message and may say anything.
    for (const QString &value : rawValues(message.get(), "Authentication-Results")) {
        const Header header = parse(value);
        // An empty id matches no header, so a header without a server id is not taken for the
        // mailbox's own.
        if (authservId.isEmpty() || header.authservId.compare(authservId, Qt::CaseInsensitive) != 0)
            continue;
        findings.found = true;
        // The signature that can carry DMARC: aligned and passing, else
        // aligned, else the first.
        int best = -1;
        // For SPF and DMARC the first result that is not empty stays. Several DKIM results compete
        // by rank instead.
        for (const Result &result : header.results) {
            if (result.method == QLatin1String("spf") && findings.spf.isEmpty())
                findings.spf = result.result;
            else if (result.method == QLatin1String("dmarc") && findings.dmarc.isEmpty())
                findings.dmarc = result.result;
            else if (result.method == QLatin1String("dkim")) {
                const bool aligned = aligns(domainOf(result), fromDomain, fromOrganizationalDomain);
                const int rank = aligned ? (result.result == QLatin1String("pass") ? 2 : 1) : 0;
                // Strictly greater, so the first of equal rank stays. A pass for an unrelated
                // domain has rank 0 and gives way to an aligned fail with rank 1, which an aligned
                // pass with rank 2 would replace in turn. Starting at -1 lets even a rank of 0 be
                // taken.
                if (rank > best) {
                    best = rank;
                    findings.dkim = result.result;
                    findings.dkimDomain = domainOf(result);
                    findings.dkimAligned = aligned;
                }
            }
        }
        break;
    }

    QVector<Signature> signatures;
    for (const QString &value : rawValues(message.get(), "DKIM-Signature"))
        signatures.append(signatureOf(value));
    findings.hasDkimSignature = !signatures.isEmpty();
    // Points into signatures, which must not grow from here on. The order of choice is the
    // signature of the domain reported above, then the first aligned one, then simply the first.
    const Signature *chosen = nullptr;
    for (const Signature &signature : std::as_const(signatures)) {
        if (!findings.dkimDomain.isEmpty() && signature.domain == findings.dkimDomain) {
            chosen = &signature;
            break;
        }
    }
    for (qsizetype i = 0; !chosen && i < signatures.size(); ++i) {
        if (aligns(signatures[i].domain, fromDomain, fromOrganizationalDomain))
            chosen = &signatures[i];
    }
    if (!chosen && !signatures.isEmpty())
        chosen = &signatures.first();
    if (chosen) {
        // signatureOf() has put the names in lower case, so this exact comparison finds them
        // however the message wrote them.
        findings.signsListUnsubscribe = chosen->signedHeaders.contains(QLatin1String("list-unsubscribe"));
        findings.signsListUnsubscribePost =
            chosen->signedHeaders.contains(QLatin1String("list-unsubscribe-post"));
    }
    return findings;
}

// Gives the server id of the topmost header, whichever server that is. It is empty when the
// message has no such header or the header names no server.
QString topmostAuthservId(const QByteArray &raw)
{
    GMimeSupport::Ref<GMimeMessage> message = GMimeSupport::parseMessage(raw);
    const QStringList values = rawValues(message.get(), "Authentication-Results");
    return values.isEmpty() ? QString() : parse(values.first()).authservId;
}

} // namespace AuthenticationResults

// Gives two sentences when the server's header was not found, and four when it was: one each for
// SPF, DKIM and DMARC. The last one, on the unsubscribe headers, is added in both cases because it
// comes from the message's own DKIM-Signature.
QStringList AuthenticationFindings::sentences() const
{
    QStringList out;
    if (!found) {
        out.append(QStringLiteral("No Authentication-Results from %1 on the test message: the "
                                  "mailbox's server did not say what it checked.")
                       .arg(authservId));
    } else {
        // Results without a sentence of their own, such as "temperror" and "permerror", end in the
        // last branch, which quotes the word.
        if (spf == QLatin1String("pass"))
            out.append(QStringLiteral("SPF: pass (the mailbox's server found the sending server "
                                      "allowed for the sender's domain)."));
        else if (spf == QLatin1String("fail"))
            out.append(QStringLiteral("SPF: fail (the sender's domain does not allow the sending server)."));
        else if (spf == QLatin1String("softfail"))
            out.append(QStringLiteral("SPF: softfail (the sender's domain does not quite allow the "
                                      "sending server)."));
        else if (spf == QLatin1String("none"))
            out.append(QStringLiteral("SPF: none (the sender's domain publishes no SPF record)."));
        else if (spf == QLatin1String("neutral"))
            out.append(QStringLiteral("SPF: neutral (the sender's domain says nothing either way "
                                      "about the sending server)."));
        else if (spf.isEmpty())
            out.append(QStringLiteral("SPF: not reported by the mailbox's server."));
        else
            out.append(QStringLiteral("SPF: %1 (the check could not be completed).").arg(spf));

        // The order matters: a pass is first tried as aligned, then as signed by another known
        // domain. A pass without a known domain falls through to the plain "DKIM: pass.", as there
        // is no signer to name.
        if (dkim.isEmpty())
            out.append(QStringLiteral("DKIM: not reported by the mailbox's server."));
        else if (dkim == QLatin1String("none"))
            out.append(QStringLiteral("DKIM: none (the message was not signed)."));
        else if (dkim == QLatin1String("pass") && dkimAligned)
            out.append(QStringLiteral("DKIM: pass, signed by %1, aligned with the From domain.")
                           .arg(dkimDomain));
        else if (dkim == QLatin1String("pass") && !dkimDomain.isEmpty())
            out.append(QStringLiteral("DKIM: pass, but signed by %1, which does not align with %2: "
                                      "DMARC cannot pass on DKIM.")
                           .arg(dkimDomain, fromDomain));
        else if (dkimDomain.isEmpty())
            out.append(QStringLiteral("DKIM: %1.").arg(dkim));
        else
            out.append(QStringLiteral("DKIM: %1, for the signature of %2.").arg(dkim, dkimDomain));

        // A pass needs no explanation and takes the last branch, as "DMARC: pass."
        if (dmarc == QLatin1String("fail"))
            out.append(QStringLiteral("DMARC: fail (neither SPF nor DKIM passed aligned with the "
                                      "From domain)."));
        else if (dmarc == QLatin1String("none"))
            out.append(QStringLiteral("DMARC: none (the From domain publishes no DMARC policy)."));
        else if (dmarc.isEmpty())
            out.append(QStringLiteral("DMARC: not reported by the mailbox's server."));
        else
            out.append(QStringLiteral("DMARC: %1.").arg(dmarc));
    }

    // One-click unsubscribe needs both headers signed. If List-Unsubscribe is missing from the
    // signature, the last branch names it alone, whether or not List-Unsubscribe-Post is covered.
    if (!hasDkimSignature)
        out.append(QStringLiteral("The message carries no DKIM signature: the one-click "
                                  "unsubscribe button may not be shown."));
    else if (signsListUnsubscribe && signsListUnsubscribePost)
        out.append(QStringLiteral("The DKIM signature covers List-Unsubscribe and "
                                  "List-Unsubscribe-Post, as the one-click unsubscribe needs."));
    else if (signsListUnsubscribe)
        out.append(QStringLiteral("The DKIM signature does not cover List-Unsubscribe-Post: the "
                                  "one-click unsubscribe button may not be shown."));
    else
        out.append(QStringLiteral("The DKIM signature does not cover List-Unsubscribe: the "
                                  "one-click unsubscribe button may not be shown."));
    return out;
}
