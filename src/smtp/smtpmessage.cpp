#include "smtp/smtpmessage.h"

#include "smtp/returntokens.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStringList>
#include <QUrl>
#include <QVarLengthArray>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <tuple>
#include <utility>

namespace SmtpMessage {

namespace {

constexpr int kMaxEncodedWord = 75;  // RFC 2047
constexpr int kMaxEncodedLine = 76;  // a header line with encoded-words, RFC 2047, 2
constexpr int kMaxBodyLine = 998;    // octets, without CR LF (RFC 5322)
constexpr int kMaxQuotedPrintableLine = 76;

// What make() gives for the key, made again only when the key is not the
// last call's (each call site keeps its own): a broadcast builds thousands
// of messages from the same few texts.
template <typename Key, typename Make>
const auto &madeFor(const Key &key, Make make)
{
    thread_local std::optional<std::pair<Key, decltype(make())>> last;
    if (!last || !(last->first == key))
        last.emplace(key, make());
    return last->second;
}

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

bool isAscii(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

// Header text may not break a line: CR, LF and NUL become a space. The
// other control characters, DEL and the 8-bit controls would reach a
// terminal or a reader as they are, so each becomes U+FFFD; the tab stays,
// headers take it as white space.
QString flattenHeaderText(const QString &text)
{
    QString flat = text;
    for (QChar &c : flat) {
        const char16_t u = c.unicode();
        if (u == u'\r' || u == u'\n' || u == 0)
            c = QLatin1Char(' ');
        else if ((u < 0x20 && u != u'\t') || (u >= 0x7F && u <= 0x9F))
            c = QChar::ReplacementCharacter;
    }
    return flat;
}

// Readers decode whatever looks like an encoded-word, "=?" being the start
// of one: text holding it is encoded itself, so that it reads as typed.
bool looksEncoded(const QString &text)
{
    return text.contains(QLatin1String("=?"));
}

// The body's lines, whatever line ends the box used. A final line end adds
// no empty line.
QStringList bodyLines(const QString &body)
{
    QString normal = body;
    normal.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normal.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (normal.endsWith(QLatin1Char('\n')))
        normal.chop(1);
    return normal.split(QLatin1Char('\n'));
}

bool needsMime(const QStringList &lines)
{
    for (const QString &line : lines) {
        const QByteArray bytes = line.toUtf8();
        if (bytes.size() > kMaxBodyLine)
            return true;
        for (const char c : bytes)
            if (static_cast<unsigned char>(c) >= 0x80 || c == '\0')
                return true;
    }
    return false;
}

// Quoted-printable (RFC 2045, 6.7) of one line of UTF-8; soft breaks keep
// every encoded line within 76 characters.
void appendQuotedPrintable(const QByteArray &line, QList<QByteArray> *out)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray current;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        QByteArray piece;
        const bool plain = (byte >= 33 && byte <= 126 && byte != '=')
            || ((byte == ' ' || byte == '\t') && !last);
        if (plain) {
            piece = QByteArray(1, char(byte));
        } else {
            piece = "=";
            piece += hex[byte >> 4];
            piece += hex[byte & 0x0F];
        }
        // Room for a soft break "=" after the piece, unless it ends the line.
        const int room = last ? kMaxQuotedPrintableLine : kMaxQuotedPrintableLine - 1;
        if (current.size() + piece.size() > room) {
            current += '=';
            out->append(current);
            current.clear();
        }
        current += piece;
    }
    out->append(current);
}

QByteArray quoteDisplayName(const QString &name)
{
    // Specials of RFC 5322 force a quoted string.
    static const QString specials = QStringLiteral("()<>[]:;@\\,.\"");
    bool quote = false;
    for (const QChar c : name)
        if (specials.contains(c))
            quote = true;
    if (!quote)
        return name.toLatin1();
    QByteArray quoted = "\"";
    for (const QChar c : name) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            quoted += '\\';
        quoted += char(c.unicode());
    }
    quoted += '"';
    return quoted;
}

bool encodeAddressAnew(const QString &typed, QByteArray *encoded, QString *whyNot)
{
    // Spaces around a stored address are the typist's, not the address's:
    // strict servers refuse "< a@b >". Tabs never get this far, they are
    // control characters.
    qsizetype first = 0;
    qsizetype end = typed.size();
    while (first < end && typed.at(first) == QLatin1Char(' '))
        ++first;
    while (end > first && typed.at(end - 1) == QLatin1Char(' '))
        --end;
    const QString address = typed.mid(first, end - first);
    if (std::any_of(address.begin(), address.end(), isControl)) {
        *whyNot = QStringLiteral("it holds a control character");
        return false;
    }
    if (address.contains(QLatin1Char('<')) || address.contains(QLatin1Char('>'))) {
        *whyNot = QStringLiteral("it holds an angle bracket");
        return false;
    }
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    const QString local = at < 0 ? address : address.left(at);
    QString domain = at < 0 ? QString() : address.mid(at + 1);
    if (!isAscii(local)) {
        *whyNot = QStringLiteral("its part before the \"@\" holds characters outside ASCII");
        return false;
    }
    QByteArray result = local.toLatin1();
    if (at >= 0) {
        QByteArray asciiDomain = domain.toLatin1();
        if (!isAscii(domain)) {
            asciiDomain = QUrl::toAce(domain);
            if (asciiDomain.isEmpty()) {
                *whyNot = QStringLiteral("its domain is not a valid international name");
                return false;
            }
        }
        result += '@';
        result += asciiDomain;
    }
    // The longer of the two commands that carry it must fit the limit.
    if (mailFromCommand(result).size() > kMaxCommandLength) {
        *whyNot = QStringLiteral("it is too long");
        return false;
    }
    *encoded = result;
    return true;
}

// What could end a header line or reach a reader's terminal: the C0 and C1
// controls, DEL, and the Unicode line and paragraph separators.
bool breaksALine(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
    });
}

// An address as the message's headers carry it: alone (no name, no
// brackets), with an ASCII part before the "@", and one the commands and
// headers can take (encodeAddress).
QString whyNotAnAddress(const QString &address, const QString &what)
{
    if (breaksALine(address))
        return QStringLiteral("The %1 holds a line break or another control character: type it "
                              "again on one line.").arg(what);
    if (!address.contains(QLatin1Char('@')))
        return QStringLiteral("The %1 has no \"@\": type one address, such as "
                              "news@example.org.").arg(what);
    if (address.contains(QLatin1Char(' ')) || address.contains(QLatin1Char('<'))
        || address.contains(QLatin1Char('>')))
        return QStringLiteral("The %1 holds a space or an angle bracket: type the address alone, "
                              "such as news@example.org.").arg(what);
    // RFC 5321, 4.5.3.1.3: a path holds at most 256 octets with its brackets.
    if (address.size() > 254)
        return QStringLiteral("The %1 is longer than 254 characters, more than mail allows: use "
                              "a shorter one.").arg(what);
    const QString local = address.left(address.lastIndexOf(QLatin1Char('@')));
    if (!isAscii(local))
        return QStringLiteral("The part before the \"@\" of the %1 holds characters outside "
                              "ASCII, which mail headers cannot carry: use another address.")
            .arg(what);
    QByteArray encoded;
    QString why;
    if (!encodeAddress(address, &encoded, &why))
        return QStringLiteral("The %1 cannot be used, %2: correct it, or type another address.")
            .arg(what, why);
    return {};
}

QString whyNotALink(const QString &link)
{
    if (breaksALine(link))
        return QStringLiteral("The unsubscribe link holds a line break or another control "
                              "character: type it again on one line.");
    if (!link.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return QStringLiteral("The unsubscribe link must start with https://: the big mailbox "
                              "providers take only a secure link.");
    if (link.size() > kMaxLinkLength)
        return QStringLiteral("The unsubscribe link is longer than %1 characters: use a shorter "
                              "one.").arg(kMaxLinkLength);
    // Strict parsing refuses spaces, quotes, angle brackets and characters
    // outside ASCII: what a header could not carry as it is.
    QString sample = link;
    sample.replace(QLatin1String("{email}"), QLatin1String("x"));
    const QUrl url(sample, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("The unsubscribe link is not a valid web address: open it in a "
                              "browser and copy it from the address bar.");
    return {};
}

} // namespace

bool encodeAddress(const QString &typed, QByteArray *encoded, QString *whyNot)
{
    // A delivery checks and encodes its few addresses more than once, and
    // the sender's stays the same for a whole broadcast: the last few are
    // kept.
    struct Known
    {
        QString typed;
        bool ok = false;
        QByteArray encoded;
        QString whyNot;
    };
    constexpr int kKept = 4;
    thread_local Known known[kKept];
    thread_local int filled = 0;
    thread_local int next = 0;
    const Known *found = nullptr;
    for (int i = 0; i < filled && !found; ++i)
        if (known[i].typed == typed)
            found = &known[i];
    if (!found) {
        Known fresh;
        fresh.typed = typed;
        fresh.ok = encodeAddressAnew(typed, &fresh.encoded, &fresh.whyNot);
        known[next] = std::move(fresh);
        found = &known[next];
        next = (next + 1) % kKept;
        filled = std::min(filled + 1, kKept);
    }
    if (found->ok)
        *encoded = found->encoded;
    else
        *whyNot = found->whyNot;
    return found->ok;
}

QByteArray heloCommand()
{
    return "HELO " + heloDomain() + "\r\n";
}

QByteArray ehloCommand()
{
    return "EHLO " + heloDomain() + "\r\n";
}

QByteArray startTlsCommand()
{
    return "STARTTLS\r\n";
}

QByteArray authPlainCommand(const QString &userName, const QString &password)
{
    // RFC 4616: no authorization identity, the user name, the password.
    const QByteArray credentials = '\0' + userName.toUtf8() + '\0' + password.toUtf8();
    return "AUTH PLAIN " + credentials.toBase64() + "\r\n";
}

QByteArray authLoginCommand()
{
    return "AUTH LOGIN\r\n";
}

QByteArray base64Line(const QString &text)
{
    return text.toUtf8().toBase64() + "\r\n";
}

QByteArray mailFromCommand(const QByteArray &encodedSender)
{
    return "MAIL FROM: <" + encodedSender + ">\r\n";
}

QByteArray rcptToCommand(const QByteArray &encodedRecipient)
{
    return "RCPT TO: <" + encodedRecipient + ">\r\n";
}

QByteArray xtext(const QByteArray &text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 33 && byte <= 126 && c != '+' && c != '=') {
            out += c;
        } else {
            out += '+';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

QByteArray mailFromCommand(const QByteArray &encodedSender, const QByteArray &envelopeId)
{
    const QByteArray plain = mailFromCommand(encodedSender);
    const QByteArray withNotice =
        plain.chopped(2) + " RET=HDRS ENVID=" + xtext(envelopeId) + "\r\n";
    return withNotice.size() <= kMaxCommandLength ? withNotice : plain;
}

QByteArray mailFromCommand(const QByteArray &encodedSender, const QByteArray &envelopeId,
                           qint64 size)
{
    const QByteArray plain = mailFromCommand(encodedSender);
    const QByteArray withSize =
        size < 0 ? plain : plain.chopped(2) + " SIZE=" + QByteArray::number(size) + "\r\n";
    if (withSize.size() > kMaxCommandLength)
        return envelopeId.isEmpty() ? plain : mailFromCommand(encodedSender, envelopeId);
    if (envelopeId.isEmpty())
        return withSize;
    const QByteArray withNotice =
        withSize.chopped(2) + " RET=HDRS ENVID=" + xtext(envelopeId) + "\r\n";
    return withNotice.size() <= kMaxCommandLength ? withNotice : withSize;
}

QByteArray rcptToWithNotifyCommand(const QByteArray &encodedRecipient)
{
    const QByteArray plain = rcptToCommand(encodedRecipient);
    const QByteArray notify = plain.chopped(2) + " NOTIFY=FAILURE,DELAY";
    const QByteArray withOriginal = notify + " ORCPT=rfc822;" + xtext(encodedRecipient) + "\r\n";
    if (withOriginal.size() <= kMaxCommandLength)
        return withOriginal;
    if (notify.size() + 2 <= kMaxCommandLength)
        return notify + "\r\n";
    return plain;
}

QByteArray dataCommand()
{
    return QByteArrayLiteral("DATA\r\n");
}

QByteArray quitCommand()
{
    return QByteArrayLiteral("QUIT\r\n");
}

QByteArray rsetCommand()
{
    return QByteArrayLiteral("RSET\r\n");
}

QByteArray bdatLastCommand(qsizetype size)
{
    return "BDAT " + QByteArray::number(size) + " LAST\r\n";
}

QByteArray encodeHeaderText(const QString &text, int firstLineUsed)
{
    const QString flat = flattenHeaderText(text);
    // Plain ASCII goes as it is while the line stays within bounds.
    if (isAscii(flat) && !looksEncoded(flat) && firstLineUsed + flat.size() <= kMaxBodyLine)
        return flat.toLatin1();
    return encodedWords(flat, firstLineUsed);
}

QByteArray encodedWords(const QString &flat, int firstLineUsed)
{
    // RFC 2047 encoded-words, base64 of UTF-8, split between characters and
    // folded one word to a line.
    static const QByteArray prefix = "=?UTF-8?B?";
    static const QByteArray suffix = "?=";
    // The UTF-8 octets one word carries when `used` characters precede it
    // on its line; a folded line starts with a space. Never fewer than the
    // longest character needs.
    const auto payloadAfter = [](int used) {
        const int word = std::min(kMaxEncodedWord, kMaxEncodedLine - used);
        return std::max(6, (word - int(prefix.size() + suffix.size())) / 4 * 3);
    };
    int maxPayload = payloadAfter(firstLineUsed);
    QList<QByteArray> words;
    QByteArray pending;
    for (qsizetype i = 0; i < flat.size(); ++i) {
        qsizetype length = 1;
        if (flat.at(i).isHighSurrogate() && i + 1 < flat.size() && flat.at(i + 1).isLowSurrogate())
            length = 2;
        const QByteArray character = flat.mid(i, length).toUtf8();
        i += length - 1;
        if (pending.size() + character.size() > maxPayload) {
            words.append(prefix + pending.toBase64() + suffix);
            pending.clear();
            maxPayload = payloadAfter(1);
        }
        pending += character;
    }
    if (!pending.isEmpty() || words.isEmpty())
        words.append(prefix + pending.toBase64() + suffix);
    return words.join("\r\n ");
}

QByteArray formatDate(const QDateTime &date)
{
    // A broadcast dates thousands of messages within the same second.
    const qint64 second = date.toSecsSinceEpoch();
    const int offsetSeconds = date.offsetFromUtc();
    return madeFor(std::make_pair(second, offsetSeconds), [&] {
        // RFC 5322 wants English names whatever the user's locale.
        static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const QDate day = date.date();
        const QTime time = date.time();
        const int offset = offsetSeconds / 60;
        const int absOffset = offset < 0 ? -offset : offset;
        char text[64];
        const int length =
            std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02d%02d",
                          days[day.dayOfWeek() - 1], day.day(), months[day.month() - 1],
                          day.year(), time.hour(), time.minute(), time.second(),
                          offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
        return QByteArray(text, std::clamp(length, 0, int(sizeof text) - 1));
    });
}

QByteArray unsubscribeMailto(const QByteArray &encodedAddress, const QByteArray &subject)
{
    // RFC 6068: what an address may hold as it is in a mailto URI; the
    // rest goes percent-encoded, the subject's space among it.
    static const QByteArray keep = "!$'()*+,;:@";
    return "mailto:" + encodedAddress.toPercentEncoding(keep)
        + "?subject=" + subject.toPercentEncoding();
}

QByteArray unsubscribeLinkFor(const QString &linkTemplate, const QByteArray &encodedRecipient)
{
    const QByteArray recipient = encodedRecipient.toPercentEncoding();
    const QList<QByteArray> pieces = linkTemplate.toUtf8().split('{');
    QByteArray link = pieces.first();
    static const QByteArray placeholder = QByteArray("email}");
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        if (pieces[i].startsWith(placeholder))
            link += recipient + pieces[i].mid(placeholder.size());
        else
            link += '{' + pieces[i];
    }
    // The link was checked when it was saved; a hand-edited file may still
    // hold what no header may: encoded, it stays one harmless URI.
    QByteArray safe;
    static const char hex[] = "0123456789ABCDEF";
    for (const char c : std::as_const(link)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7F || c == '<' || c == '>' || c == '"') {
            safe += '%';
            safe += hex[byte >> 4];
            safe += hex[byte & 0x0F];
        } else {
            safe += c;
        }
    }
    return safe;
}

QString whyOptionsUnusable(const QString &unsubscribeAddress, const QString &unsubscribeLink,
                           const QString &replyTo, bool unsubscribeLine)
{
    if (!unsubscribeAddress.isEmpty()) {
        if (QString why = whyNotAnAddress(unsubscribeAddress, QStringLiteral("unsubscribe address"));
            !why.isEmpty())
            return why;
        // Its line: a space, the brackets and a comma around it.
        QByteArray encoded;
        QString unused;
        encodeAddress(unsubscribeAddress, &encoded, &unused);
        if (unsubscribeMailto(encoded).size() + 4 > kMaxHeaderLine)
            return QStringLiteral("The unsubscribe address is too long for a header line: use a "
                                  "shorter one.");
    }
    if (!unsubscribeLink.isEmpty())
        if (QString why = whyNotALink(unsubscribeLink); !why.isEmpty())
            return why;
    if (!replyTo.isEmpty())
        if (QString why = whyNotAnAddress(replyTo, QStringLiteral("Reply-To address"));
            !why.isEmpty())
            return why;
    if (unsubscribeLine && unsubscribeAddress.isEmpty() && unsubscribeLink.isEmpty())
        return QStringLiteral("The unsubscribe line needs an unsubscribe address or link: type "
                              "one, or leave the line off.");
    return {};
}

QByteArray listUnsubscribeField(const QList<QByteArray> &uris)
{
    QByteArray field = "List-Unsubscribe: ";
    QByteArray oneLine = field;
    for (qsizetype i = 0; i < uris.size(); ++i)
        oneLine += (i > 0 ? ", <" : "<") + uris[i] + '>';
    if (oneLine.size() <= kFoldedHeaderLine)
        return oneLine;
    // Each URI starts a line of its own unless the first still fits beside
    // the field's name: only a URI longer than a line makes one longer.
    field = "List-Unsubscribe:";
    const qsizetype firstLine = field.size() + 3 + uris.first().size() + (uris.size() > 1 ? 1 : 0);
    field += firstLine <= kFoldedHeaderLine ? " <" : "\r\n <";
    field += uris.first() + '>';
    for (qsizetype i = 1; i < uris.size(); ++i)
        field += ",\r\n <" + uris[i] + '>';
    return field;
}

QByteArray newUniquePart()
{
    const quint64 stamp = quint64(QDateTime::currentMSecsSinceEpoch());
    const quint64 random = QRandomGenerator::system()->generate64();
    return QByteArray::number(stamp, 36) + '.' + QByteArray::number(random, 36) + ".quillora";
}

namespace {

struct BodyPart
{
    bool mime = false;   // quoted-printable, with the MIME header lines
    QByteArray text;     // the lines with their CR LF, as DATA or BDAT sends them
};

// makeBodyPart for the common body, plain ASCII in lines within the
// limit: one pass, no list of lines, the bytes written in place. Each
// address's own body is built this way, so its cost is paid per message.
// False, with part untouched, for any other body.
bool makePlainBodyPart(const QString &bodyText, const QString &extraLine, bool dotted,
                       BodyPart *part)
{
    const auto plain = [](char16_t u) { return u != 0 && u < 0x80; };
    for (const QChar c : extraLine)
        if (!plain(c.unicode()) || c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            return false;
    if (extraLine.size() > kMaxBodyLine)
        return false;

    // The lines as bodyLines splits them: (start, length) in bodyText.
    QVarLengthArray<std::pair<qsizetype, qsizetype>, 64> lines;
    const auto *const text = reinterpret_cast<const char16_t *>(bodyText.constData());
    const qsizetype size = bodyText.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t u = text[i];
        if (u == u'\r' || u == u'\n') {
            if (i - start > kMaxBodyLine)
                return false;
            lines.append({start, i - start});
            if (u == u'\r' && i + 1 < size && text[i + 1] == u'\n')
                ++i;
            start = i + 1;
        } else if (!plain(u)) {
            return false;
        }
    }
    if (size - start > kMaxBodyLine)
        return false;
    // A final line end adds no empty line.
    if (start < size || lines.isEmpty())
        lines.append({start, size - start});

    if (!extraLine.isEmpty()) {
        if (lines.size() == 1 && lines.first().second == 0)
            lines.clear();
        else if (lines.last().second != 0)
            lines.append({0, 0});
    }

    QByteArray &out = part->text;
    out.resize(size + extraLine.size() + 3 * (lines.size() + 1) + 3);
    char *at = out.data();
    const auto writeLine = [&](const char16_t *chars, qsizetype length) {
        if (dotted && length > 0 && chars[0] == u'.')
            *at++ = '.'; // RFC 5321, 4.5.2
        for (qsizetype i = 0; i < length; ++i)
            *at++ = char(chars[i]);
        *at++ = '\r';
        *at++ = '\n';
    };
    for (const auto &[lineStart, length] : lines)
        writeLine(text + lineStart, length);
    if (!extraLine.isEmpty())
        writeLine(reinterpret_cast<const char16_t *>(extraLine.constData()), extraLine.size());
    if (dotted) {
        *at++ = '.';
        *at++ = '\r';
        *at++ = '\n';
    }
    out.truncate(at - out.constData());
    part->mime = false;
    return true;
}

// The body's lines with the unsubscribe line (when not empty) after an
// empty one.
QStringList linesWith(const QString &bodyText, const QString &extraLine)
{
    QStringList lines = bodyLines(bodyText);
    if (!extraLine.isEmpty()) {
        if (lines == QStringList{QString()})
            lines.clear();
        else if (!lines.last().isEmpty())
            lines.append(QString());
        lines.append(extraLine);
    }
    return lines;
}

// The body as it goes out, with the unsubscribe line (when not empty) at
// its end.
BodyPart makeBodyPart(const QString &bodyText, const QString &extraLine, bool dotted)
{
    if (BodyPart part; makePlainBodyPart(bodyText, extraLine, dotted, &part))
        return part;
    const QStringList lines = linesWith(bodyText, extraLine);
    BodyPart part;
    QList<QByteArray> body;
    part.mime = needsMime(lines);
    if (part.mime) {
        for (const QString &line : lines)
            appendQuotedPrintable(line.toUtf8(), &body);
    } else {
        for (const QString &line : lines)
            body.append(line.toLatin1());
    }
    // An empty body is one empty line, so the text ends "\r\n\r\n.\r\n".
    for (const QByteArray &line : body) {
        if (dotted && line.startsWith('.'))
            part.text += '.'; // RFC 5321, 4.5.2
        part.text += line;
        part.text += "\r\n";
    }
    if (dotted)
        part.text += ".\r\n";
    return part;
}

// A broadcast sends one body to every address: the last one is kept.
const BodyPart &bodyPart(const QString &bodyText, const QString &extraLine, bool dotted)
{
    return madeFor(std::make_tuple(bodyText, extraLine, dotted),
                   [&] { return makeBodyPart(bodyText, extraLine, dotted); });
}

// The sender's line and the subject's: a broadcast sends the same to every
// address, so the last ones are kept.
QByteArray fromField(const QString &senderName, const QByteArray &sender)
{
    return madeFor(std::make_pair(senderName, sender), [&] {
        const QString name = flattenHeaderText(senderName);
        const QByteArray address = "<" + sender + ">";
        QByteArray from = "FROM: ";
        if (!name.isEmpty()) {
            // The quoted name and the address share one line; when they do not
            // fit, encoded-words fold the name over several.
            const QByteArray quoted =
                isAscii(name) && !looksEncoded(name) ? quoteDisplayName(name) : QByteArray();
            if (!quoted.isEmpty()
                && from.size() + quoted.size() + 1 + address.size() <= kMaxBodyLine) {
                from += quoted;
                from += ' ';
            } else {
                from += encodedWords(name, from.size());
                // The address joins the last word's line while that stays within
                // 76 characters, else it takes a line of its own.
                const qsizetype lastLine = from.size() - (from.lastIndexOf('\n') + 1);
                from += lastLine + 1 + address.size() <= kMaxEncodedLine ? " " : "\r\n ";
            }
        }
        from += address;
        return from;
    });
}

QByteArray subjectField(const QString &subject)
{
    return madeFor(subject, [&] {
        const QByteArray field = "SUBJECT: ";
        return field + encodeHeaderText(subject, field.size());
    });
}

// The ways out a message offers: the List-Unsubscribe URIs, the link among
// them, and the line at the end of the body.
struct Unsubscribe
{
    QList<QByteArray> uris;
    QByteArray link;
    QString extraLine;
};

Unsubscribe unsubscribeOf(const Content &content)
{
    Unsubscribe unsubscribe;
    const QByteArray subject = content.unsubscribeToken.isEmpty()
        ? QByteArrayLiteral("unsubscribe")
        : ReturnTokens::unsubscribeSubject(content.unsubscribeToken);
    if (!content.unsubscribeAddress.isEmpty())
        unsubscribe.uris.append(unsubscribeMailto(content.unsubscribeAddress, subject));
    if (!content.unsubscribeLink.isEmpty())
        unsubscribe.link = unsubscribeLinkFor(content.unsubscribeLink, content.recipient);
    if (!unsubscribe.link.isEmpty())
        unsubscribe.uris.append(unsubscribe.link);
    if (content.unsubscribeLine && !unsubscribe.uris.isEmpty()) {
        // The big providers also want a way out the reader can see.
        unsubscribe.extraLine = !unsubscribe.link.isEmpty()
            ? QStringLiteral("To unsubscribe, open ") + QString::fromLatin1(unsubscribe.link)
            : QStringLiteral("To unsubscribe, send a message with the subject \"")
                + QString::fromLatin1(subject) + QStringLiteral("\" to ")
                + QString::fromLatin1(content.unsubscribeAddress);
    }
    return unsubscribe;
}

// "List-Id: name <id>" (RFC 2919): the name as a phrase, quoted where it
// needs it, in encoded-words beyond ASCII, folded as From's is.
QByteArray listIdField(const QString &listName, const QByteArray &listId)
{
    const QString name = flattenHeaderText(listName).trimmed();
    const QByteArray id = "<" + listId + ">";
    QByteArray field = "List-Id: ";
    if (name.isEmpty())
        return field + id;
    const QByteArray phrase =
        isAscii(name) && !looksEncoded(name) ? quoteDisplayName(name) : QByteArray();
    if (!phrase.isEmpty() && field.size() + phrase.size() + 1 + id.size() <= kFoldedHeaderLine)
        return field + phrase + ' ' + id;
    if (!phrase.isEmpty() && field.size() + phrase.size() <= kMaxBodyLine
        && 1 + id.size() <= kMaxBodyLine)
        return field + phrase + "\r\n " + id;
    field += encodedWords(name, field.size());
    const qsizetype lastLine = field.size() - (field.lastIndexOf('\n') + 1);
    field += lastLine + 1 + id.size() <= kMaxEncodedLine ? " " : "\r\n ";
    return field + id;
}

bool richContent(const Content &content)
{
    return !content.html.isEmpty() || (content.files && !content.files->attachments.isEmpty());
}

// Where the HTML version offers the way out: a short paragraph just before
// its </body>, or at its end where it has none.
QString htmlWithUnsubscribe(const QString &html, const Unsubscribe &unsubscribe,
                            const QByteArray &subject, const QByteArray &address)
{
    if (unsubscribe.extraLine.isEmpty())
        return html;
    const auto escaped = [](const QString &text) {
        QString out;
        out.reserve(text.size());
        for (const QChar c : text) {
            switch (c.unicode()) {
            case u'&': out += QLatin1String("&amp;"); break;
            case u'<': out += QLatin1String("&lt;"); break;
            case u'>': out += QLatin1String("&gt;"); break;
            case u'"': out += QLatin1String("&quot;"); break;
            case u'\'': out += QLatin1String("&#39;"); break;
            default: out += c;
            }
        }
        return out;
    };
    QString paragraph;
    if (!unsubscribe.link.isEmpty()) {
        const QString link = escaped(QString::fromLatin1(unsubscribe.link));
        paragraph = QStringLiteral("<p>To unsubscribe, open <a href=\"%1\">%1</a></p>").arg(link);
    } else {
        paragraph = QStringLiteral("<p>To unsubscribe, send a message with the subject "
                                   "&quot;%1&quot; to <a href=\"%2\">%3</a></p>")
                        .arg(escaped(QString::fromLatin1(subject)),
                             escaped(QString::fromLatin1(unsubscribe.uris.first())),
                             escaped(QString::fromLatin1(address)));
    }
    const qsizetype end = html.lastIndexOf(QLatin1String("</body>"), -1, Qt::CaseInsensitive);
    QString out = html;
    if (end < 0)
        out += QLatin1Char('\n') + paragraph + QLatin1Char('\n');
    else
        out.insert(end, paragraph + QLatin1Char('\n'));
    return out;
}

// The boundaries of one message, one for each level. Each holds "=_",
// which neither quoted-printable nor base64 can, nor a name in a part's
// header (MimeParts::fileHeader encodes one that does), and none holds
// another, so no part can end one early.
struct Boundaries
{
    QByteArray mixed;
    QByteArray alternative;
    QByteArray related;
};

Boundaries boundariesFor(const QByteArray &uniquePart)
{
    const QByteArray token =
        QCryptographicHash::hash(uniquePart, QCryptographicHash::Sha1).toHex().left(24);
    return {"=_mixed_" + token, "=_alt_" + token, "=_rel_" + token};
}

// A multipart's pieces: header lines, bodies, delimiters, each appended as
// it is; the large ones (a file's base64) are shared, never copied until
// the message is written once.
class Pieces
{
public:
    void add(const QByteArray &bytes)
    {
        m_size += bytes.size();
        m_pieces.append(bytes);
    }
    qsizetype size() const { return m_size; }
    void appendTo(QByteArray *out) const
    {
        for (const QByteArray &piece : m_pieces)
            out->append(piece);
    }

private:
    QList<QByteArray> m_pieces;
    qsizetype m_size = 0;
};

const QByteArray &quotedPrintableOf(const QString &text)
{
    return madeFor(text, [&] { return MimeParts::quotedPrintable(text); });
}

const QByteArray &quotedPrintableOfHtml(const QString &html)
{
    return madeFor(html, [&] { return MimeParts::quotedPrintable(html); });
}

void addTextPart(Pieces *pieces, const QByteArray &type, const QByteArray &encoded)
{
    pieces->add("Content-Type: " + type + "; charset=UTF-8\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
    pieces->add(encoded);
    pieces->add(QByteArrayLiteral("\r\n"));
}

void addFilePart(Pieces *pieces, const MimeParts::EncodedFile &file)
{
    pieces->add(MimeParts::fileHeader(file) + "\r\n");
    pieces->add(file.base64);
    if (file.base64.isEmpty())
        pieces->add(QByteArrayLiteral("\r\n"));
}

QByteArray multipartType(const QByteArray &subtype, const QByteArray &boundary,
                         const QByteArray &parameter = QByteArray())
{
    return "Content-Type: multipart/" + subtype + ";" + parameter + "\r\n boundary=\"" + boundary
        + "\"";
}

// The text, the HTML version and the files in their multiparts, after
// the header lines.
QByteArray richMessageText(const Content &content, const QList<QByteArray> &header,
                           const Unsubscribe &unsubscribe, const QByteArray &unsubscribeSubject,
                           bool dotted, QByteArray *reused)
{
    const Boundaries boundaries = boundariesFor(content.uniquePart);
    const bool html = !content.html.isEmpty();
    const MimeParts::Files noFiles;
    const MimeParts::Files &files = content.files ? *content.files : noFiles;
    const bool related = html && !files.pictures.isEmpty();
    const bool mixed = !files.attachments.isEmpty();
    // As typed, its last line break too; the unsubscribe line after an
    // empty one, as in a plain message.
    const QString text = unsubscribe.extraLine.isEmpty()
        ? content.body
        : linesWith(content.body, unsubscribe.extraLine).join(QLatin1Char('\n'));

    Pieces body;
    QByteArray topType;
    const auto delimiter = [&](const QByteArray &boundary) {
        body.add("--" + boundary + "\r\n");
    };
    const auto closing = [&](const QByteArray &boundary) {
        body.add("--" + boundary + "--\r\n");
    };
    const auto openMultipart = [&](const QByteArray &type) {
        // The outermost one's type goes in the message's header.
        if (topType.isEmpty())
            topType = type;
        else
            body.add(type + "\r\n\r\n");
    };
    if (mixed) {
        openMultipart(multipartType("mixed", boundaries.mixed));
        delimiter(boundaries.mixed);
    }
    if (html) {
        openMultipart(multipartType("alternative", boundaries.alternative));
        delimiter(boundaries.alternative);
        addTextPart(&body, "text/plain", quotedPrintableOf(text));
        delimiter(boundaries.alternative);
        if (related) {
            openMultipart(multipartType("related", boundaries.related,
                                        "\r\n type=\"text/html\";"));
            delimiter(boundaries.related);
        }
        addTextPart(&body, "text/html",
                    quotedPrintableOfHtml(htmlWithUnsubscribe(content.html, unsubscribe,
                                                              unsubscribeSubject,
                                                              content.unsubscribeAddress)));
        if (related) {
            for (const MimeParts::EncodedFile &picture : files.pictures) {
                delimiter(boundaries.related);
                addFilePart(&body, picture);
            }
            closing(boundaries.related);
        }
        closing(boundaries.alternative);
    } else {
        addTextPart(&body, "text/plain", quotedPrintableOf(text));
    }
    if (mixed) {
        for (const MimeParts::EncodedFile &attachment : files.attachments) {
            delimiter(boundaries.mixed);
            addFilePart(&body, attachment);
        }
        closing(boundaries.mixed);
    }

    QList<QByteArray> lines = header;
    lines.append("MIME-Version: 1.0");
    lines.append(topType);
    qsizetype size = 2 + body.size() + (dotted ? 3 : 0);
    for (const QByteArray &line : std::as_const(lines))
        size += line.size() + 2;
    // The last message's room, where the caller hands it back, saves a
    // large allocation per message (and the heap the peak of a second).
    QByteArray out;
    if (reused) {
        out.swap(*reused);
        out.resize(0);
    }
    out.reserve(size);
    for (const QByteArray &line : std::as_const(lines)) {
        out += line;
        out += "\r\n";
    }
    out += "\r\n";
    // No line of the parts starts with a dot: only the end mark is added.
    body.appendTo(&out);
    if (dotted)
        out += ".\r\n";
    return out;
}

// dotted: as DATA sends it, dots doubled at line starts and the final line.
QByteArray messageText(const Content &content, bool dotted, QByteArray *reused = nullptr)
{
    QList<QByteArray> header;

    header.append(fromField(content.senderName, content.sender));
    header.append("TO:  <" + content.recipient + ">");
    header.append(subjectField(content.subject));

    const qsizetype at = content.sender.lastIndexOf('@');
    const QByteArray domain = at >= 0 && at + 1 < content.sender.size()
        ? content.sender.mid(at + 1)
        : heloDomain();
    header.append("Date: " + formatDate(content.date));
    header.append("Message-ID: <" + content.uniquePart + "@" + domain + ">");

    if (!content.replyTo.isEmpty())
        header.append("Reply-To: <" + content.replyTo + ">");
    const Unsubscribe unsubscribe = unsubscribeOf(content);
    if (!unsubscribe.uris.isEmpty())
        header.append(listUnsubscribeField(unsubscribe.uris));
    // RFC 8058: one-click is a POST to an https link, never to anything else.
    if (unsubscribe.link.left(8).toLower() == "https://")
        header.append("List-Unsubscribe-Post: List-Unsubscribe=One-Click");
    if (!content.listId.isEmpty())
        header.append(listIdField(content.listName, content.listId));

    if (richContent(content)) {
        const QByteArray subject = content.unsubscribeToken.isEmpty()
            ? QByteArrayLiteral("unsubscribe")
            : ReturnTokens::unsubscribeSubject(content.unsubscribeToken);
        return richMessageText(content, header, unsubscribe, subject, dotted, reused);
    }

    const BodyPart &body = bodyPart(content.body, unsubscribe.extraLine, dotted);
    if (body.mime) {
        header.append("MIME-Version: 1.0");
        header.append("Content-Type: text/plain; charset=UTF-8");
        header.append("Content-Transfer-Encoding: quoted-printable");
    }

    qsizetype size = 2 + body.text.size();
    for (const QByteArray &line : header)
        size += line.size() + 2;
    QByteArray text;
    text.reserve(size);
    for (const QByteArray &line : header) {
        text += line;
        text += "\r\n";
    }
    text += "\r\n";
    text += body.text;
    return text;
}

} // namespace

ReaderView readerView(const Content &content)
{
    ReaderView view;
    const QString name = flattenHeaderText(content.senderName);
    const QString sender = QString::fromLatin1(content.sender);
    view.from = name.isEmpty() ? sender : name + QStringLiteral(" <") + sender + QLatin1Char('>');
    view.to = QString::fromLatin1(content.recipient);
    view.replyTo = QString::fromLatin1(content.replyTo);
    view.subject = flattenHeaderText(content.subject);
    const Unsubscribe unsubscribe = unsubscribeOf(content);
    QStringList uris;
    for (const QByteArray &uri : unsubscribe.uris)
        uris.append(QLatin1Char('<') + QString::fromLatin1(uri) + QLatin1Char('>'));
    view.listUnsubscribe = uris.join(QStringLiteral(", "));
    view.body = linesWith(content.body, unsubscribe.extraLine).join(QLatin1Char('\n'));
    return view;
}

QByteArray buildMessage(const Content &content)
{
    return messageText(content, true);
}

QByteArray buildChunk(const Content &content)
{
    return messageText(content, false);
}

void buildInto(const Content &content, bool dotted, QByteArray *message)
{
    *message = messageText(content, dotted, message);
}

} // namespace SmtpMessage

namespace SmtpMessage {

QByteArray listIdFor(const QString &listName, const QByteArray &senderDomain)
{
    QByteArray label;
    bool gap = false;
    for (const QChar c : listName) {
        const char16_t u = c.unicode();
        const bool letterOrDigit =
            (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (letterOrDigit) {
            if (gap && !label.isEmpty())
                label += '-';
            gap = false;
            label += char(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
        } else if (u < 0x80 || !c.isLetter()) {
            // Letters beyond ASCII are left out; anything else parts words.
            gap = true;
        }
    }
    if (label.isEmpty() || senderDomain.isEmpty())
        return {};
    return label + '.' + senderDomain.toLower();
}

QString whyListIdUnusable(const QString &listName, const QString &listId)
{
    if (listName.isEmpty() && listId.isEmpty())
        return {};
    if (breaksALine(listName))
        return QStringLiteral("The list name holds a line break or another control character: "
                              "type it again on one line.");
    if (breaksALine(listId))
        return QStringLiteral("The list id holds a line break or another control character: "
                              "type it again on one line.");
    if (listId.isEmpty())
        return QStringLiteral("Give the list an id such as club-news.example.org, or clear its "
                              "name.");
    // RFC 2919: a dot-atom of at least two parts, in ASCII.
    static const QString atext = QStringLiteral("!#$%&'*+-/=?^_`{|}~");
    bool dotAtom = listId.contains(QLatin1Char('.'));
    bool atStart = true;
    for (const QChar c : listId) {
        const char16_t u = c.unicode();
        if (u == '.') {
            dotAtom = dotAtom && !atStart;
            atStart = true;
            continue;
        }
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
            || atext.contains(c);
        dotAtom = dotAtom && ok;
        atStart = false;
    }
    if (!dotAtom || atStart)
        return QStringLiteral("The list id must be words of ASCII letters, digits or dashes "
                              "joined by dots, such as club-news.example.org: correct it.");
    const QByteArray field = listIdField(listName, listId.toLatin1());
    for (const QByteArray &line : field.split('\n'))
        if (line.size() - (line.endsWith('\r') ? 1 : 0) > kMaxHeaderLine)
            return QStringLiteral("The list name and id are too long for a header line: use "
                                  "shorter ones.");
    return {};
}

} // namespace SmtpMessage
