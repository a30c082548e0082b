// The message builder: for any sender, recipient, name, subject and body,
// the message text is 7-bit, has CR LF line ends only, no line over 1000
// octets, no end-of-data mark before its end, no header a field could
// smuggle in, no control character in the header but line ends and tabs,
// no header line with encoded-words over 76 characters; and a
// receiver's decoding gives back the body and the subject, the subject with
// its control characters replaced. With the message options: the
// unsubscribe URIs whole, each on its line, giving back the address and the
// link with the recipient filled in; one-click only with an https link.
// The text BDAT sends is the same message with no dot doubled and no
// end-of-data mark.
#include "fuzzsupport.h"
#include "smtp/smtpmessage.h"

#include <QList>
#include <QTimeZone>

#include <fuzzer/FuzzedDataProvider.h>

using FuzzSupport::encodable;

namespace {

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Body lines as a receiver sees them: the added dot taken off.
QList<QByteArray> unstuffedBodyLines(const QByteArray &body)
{
    QList<QByteArray> lines = body.split('\n');
    lines.removeLast(); // after the final CR LF
    for (QByteArray &line : lines) {
        line.chop(1); // CR
        if (line.startsWith('.'))
            line.remove(0, 1);
    }
    return lines;
}

// Quoted-printable undone (RFC 2045, 6.7), strictly: a malformed escape or
// a line that breaks the encoding's own rules is a finding.
QByteArray decodeQuotedPrintable(const QList<QByteArray> &lines)
{
    QByteArray decoded;
    for (const QByteArray &line : lines) {
        FUZZ_CHECK(line.size() <= 76, "a quoted-printable line within 76 characters");
        FUZZ_CHECK(!line.endsWith(' ') && !line.endsWith('\t'),
                   "no bare white space at the end of a quoted-printable line");
        bool softBreak = false;
        for (qsizetype i = 0; i < line.size(); ++i) {
            if (line[i] != '=') {
                decoded += line[i];
                continue;
            }
            if (i + 1 == line.size()) {
                softBreak = true;
                break;
            }
            FUZZ_CHECK(i + 2 < line.size() && isHex(line[i + 1]) && isHex(line[i + 2]),
                       "a well-formed quoted-printable escape");
            decoded += char(line.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        }
        if (!softBreak)
            decoded += '\n';
    }
    return decoded;
}

// Each encoded-word must hold whole characters (RFC 2047, 5): no sequence
// cut at either end.
bool wholeCharacters(const QByteArray &utf8)
{
    for (qsizetype i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > utf8.size())
            return false;
        for (int k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(utf8[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// An unstructured header value, given as its folded lines, as a receiver
// reads it: plain text, or a run of UTF-8 base64 encoded-words (RFC 2047).
QString decodeHeaderValue(const QList<QByteArray> &folded)
{
    bool encoded = true;
    for (const QByteArray &line : folded) {
        const QByteArray piece = line.trimmed();
        encoded = encoded && piece.startsWith("=?UTF-8?B?") && piece.endsWith("?=");
    }
    if (!encoded)
        return QString::fromLatin1(folded.join()); // unfolding drops only the CR LF
    QByteArray utf8;
    for (const QByteArray &line : folded) {
        const QByteArray piece = line.trimmed();
        FUZZ_CHECK(piece.size() <= 75, "an encoded-word within 75 characters");
        const QByteArray payload = piece.mid(10, piece.size() - 12);
        const auto decoded = QByteArray::fromBase64Encoding(payload, QByteArray::AbortOnBase64DecodingErrors);
        FUZZ_CHECK(decoded, "valid base64 in an encoded-word");
        FUZZ_CHECK(wholeCharacters(*decoded), "whole UTF-8 characters in each encoded-word");
        utf8 += *decoded;
    }
    return QString::fromUtf8(utf8);
}

QString flattened(const QString &header)
{
    QString flat = encodable(header);
    for (QChar &c : flat) {
        const char16_t u = c.unicode();
        if (u == u'\r' || u == u'\n' || u == 0)
            c = QLatin1Char(' ');
        else if ((u < 0x20 && u != u'\t') || (u >= 0x7F && u <= 0x9F))
            c = QChar::ReplacementCharacter;
    }
    return flat;
}

// The body as typed, line ends aside: every break one LF, a final one dropped.
QString normalBody(const QString &body)
{
    QString normal = encodable(body);
    normal.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normal.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (normal.endsWith(QLatin1Char('\n')))
        normal.chop(1);
    return normal;
}

// A piece of text repeated a chosen number of times, so that the fuzzer
// reaches the length limits (998 octets, 75-character words) quickly.
QString field(FuzzedDataProvider &in, bool utf16)
{
    const QString piece = FuzzSupport::text(in.ConsumeRandomLengthString(1200), utf16);
    const int times = in.ConsumeIntegralInRange<int>(0, 1100);
    QString text = piece;
    for (int i = 1; i < times && text.size() + piece.size() <= 2500; ++i)
        text += piece;
    return text;
}

QByteArray address(FuzzedDataProvider &in, bool utf16, const QByteArray &fallback)
{
    const QString typed = field(in, utf16);
    QByteArray encoded;
    QString whyNot;
    return SmtpMessage::encodeAddress(typed, &encoded, &whyNot) ? encoded : fallback;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool utf16 = in.ConsumeBool();

    SmtpMessage::Content content;
    content.sender = address(in, utf16, "ann@example.org");
    content.recipient = address(in, utf16, "bob@example.net");
    content.senderName = field(in, utf16);
    content.subject = field(in, utf16);
    const QString typedBody = field(in, utf16);
    content.unsubscribeAddress = address(in, utf16, QByteArray());
    content.replyTo = address(in, utf16, QByteArray());
    content.unsubscribeLink = (in.ConsumeBool() ? QStringLiteral("https://") : QString())
        + field(in, utf16);
    // The conversation refuses a URI that would not fit its header line.
    if (SmtpMessage::unsubscribeMailto(content.unsubscribeAddress).size() + 4
        > SmtpMessage::kMaxHeaderLine)
        content.unsubscribeAddress.clear();
    if (SmtpMessage::unsubscribeLinkFor(content.unsubscribeLink, content.recipient).size() + 4
        > SmtpMessage::kMaxHeaderLine)
        content.unsubscribeLink.clear();
    content.unsubscribeLine = in.ConsumeBool();
    content.body = typedBody + FuzzSupport::text(in.ConsumeRemainingBytesAsString(), utf16);
    content.date = QDateTime(QDate(2026, 12, 22), QTime(5, 6, 7), QTimeZone(3600));
    content.uniquePart = "u1";

    const QByteArray wire = SmtpMessage::buildMessage(content);

    FUZZ_CHECK(wire.endsWith("\r\n.\r\n"), "the text ends with the end-of-data mark");
    FUZZ_CHECK(wire.indexOf("\r\n.\r\n") == wire.size() - 5, "no end-of-data mark before the end");
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < wire.size(); ++i) {
        const char c = wire[i];
        FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, "7-bit bytes only");
        if (c == '\r')
            FUZZ_CHECK(i + 1 < wire.size() && wire[i + 1] == '\n', "a CR only before LF");
        if (c == '\n') {
            FUZZ_CHECK(i > 0 && wire[i - 1] == '\r', "an LF only after CR");
            FUZZ_CHECK(i + 1 - lineStart <= 1000, "no line over 1000 octets with its CR LF");
            lineStart = i + 1;
        }
    }

    const qsizetype headerEnd = wire.indexOf("\r\n\r\n");
    FUZZ_CHECK(headerEnd > 0, "an empty line after the header");
    const QByteArray header = wire.left(headerEnd + 2);
    for (const char c : header)
        FUZZ_CHECK((c >= 0x20 && c != 0x7F) || c == '\r' || c == '\n' || c == '\t',
                   "no control character in the header but line ends and tabs");

    // The header holds the builder's fields, each once; anything else would
    // be a field smuggled in by what the user typed.
    static const QList<QByteArray> known = {"FROM", "TO", "SUBJECT", "Date", "Message-ID",
                                            "MIME-Version", "Content-Type", "Content-Transfer-Encoding",
                                            "Reply-To", "List-Unsubscribe", "List-Unsubscribe-Post"};
    QList<QByteArray> fields;
    QList<QByteArray> subject; // its folded lines
    QList<QByteArray> unsubscribe; // the URIs, each from one line
    QList<int> unsubscribeLineSizes; // each of those lines whole
    QList<QByteArray> headerLines = header.split('\n');
    headerLines.removeLast();
    for (QByteArray line : headerLines) {
        line.chop(1); // CR
        if (line.startsWith(' ') || line.startsWith('\t')) {
            FUZZ_CHECK(!fields.isEmpty(), "a folded line after a field");
            if (fields.last() == "SUBJECT")
                subject.append(line);
            if (fields.last() == "List-Unsubscribe") {
                unsubscribe.append(line.mid(1));
                unsubscribeLineSizes.append(int(line.size()));
            }
        } else {
            const qsizetype colon = line.indexOf(':');
            FUZZ_CHECK(colon > 0, "a header line with a field name");
            const QByteArray name = line.left(colon);
            FUZZ_CHECK(known.contains(name), "only the builder's own header fields");
            FUZZ_CHECK(!fields.contains(name), "each header field once");
            fields.append(name);
            if (name == "SUBJECT")
                subject.append(line.mid(colon + 2)); // after ": "
            if (name == "List-Unsubscribe" && line.size() > colon + 1) {
                FUZZ_CHECK(line.at(colon + 1) == ' ', "a blank after the field's name");
                unsubscribe.append(line.mid(colon + 2));
                unsubscribeLineSizes.append(int(line.size()));
            }
        }
        // Encoded-words come only in the subject and the sender's name; the
        // sender's address may hold "=?" of its own.
        QByteArray words = line;
        if (fields.last() == "FROM" && words.endsWith("<" + content.sender + ">"))
            words.chop(content.sender.size() + 2);
        if ((fields.last() == "FROM" || fields.last() == "SUBJECT") && words.contains("=?"))
            FUZZ_CHECK(line.size() <= 76, "a header line with encoded-words within 76 characters");
    }
    for (const char *required : {"FROM", "TO", "SUBJECT", "Date", "Message-ID"})
        FUZZ_CHECK(fields.contains(required), "every header field the builder writes");

    // The unsubscribe URIs: whole on their lines, a line over 78 characters
    // only for one URI, and each giving back what was set.
    QList<QByteArray> uris;
    for (qsizetype i = 0; i < unsubscribe.size(); ++i) {
        // unsubscribe holds each line after its name or its folding space.
        const QByteArray &line = unsubscribe[i];
        const qsizetype whole = unsubscribeLineSizes[i];
        FUZZ_CHECK(line.count('<') == 1 || whole <= 78, "several URIs on a line only within 78");
        FUZZ_CHECK(whole <= 78 || line.size() + 1 > 78, "a line passes 78 only where its URI does");
        QByteArray rest = line;
        while (!rest.isEmpty()) {
            FUZZ_CHECK(rest.startsWith('<') && rest.indexOf('>') > 0, "a URI in angle brackets");
            uris.append(rest.mid(1, rest.indexOf('>') - 1));
            rest = rest.mid(rest.indexOf('>') + 1);
            if (rest.startsWith(','))
                rest = rest.mid(rest.startsWith(", ") ? 2 : 1);
        }
    }
    FUZZ_CHECK(uris.size() == int(!content.unsubscribeAddress.isEmpty())
                                  + int(!content.unsubscribeLink.isEmpty()),
               "one URI for the address and one for the link");
    if (!content.unsubscribeAddress.isEmpty()) {
        const QByteArray mailto = uris.first();
        FUZZ_CHECK(mailto.startsWith("mailto:") && mailto.endsWith("?subject=unsubscribe"),
                   "a mailto URI with the subject");
        FUZZ_CHECK(QByteArray::fromPercentEncoding(mailto.mid(7, mailto.size() - 27))
                       == content.unsubscribeAddress,
                   "the mailto URI gives back the address");
    }
    if (!content.unsubscribeLink.isEmpty() && !content.unsubscribeLink.contains('%')) {
        QString filled = content.unsubscribeLink;
        filled.replace(QStringLiteral("{email}"), QString::fromLatin1(content.recipient));
        FUZZ_CHECK(QByteArray::fromPercentEncoding(uris.last()) == filled.toUtf8(),
                   "the link gives back the template with the recipient filled in");
    }
    FUZZ_CHECK(fields.contains("List-Unsubscribe-Post")
                   == content.unsubscribeLink.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive),
               "one-click exactly with an https link");
    FUZZ_CHECK(fields.contains("Reply-To") == !content.replyTo.isEmpty(), "Reply-To when set");

    // The subject as typed, its line breaks and NULs made blanks, its other
    // control characters U+FFFD.
    FUZZ_CHECK(decodeHeaderValue(subject) == flattened(content.subject),
               "the subject comes back as typed");

    const QByteArray body = wire.mid(headerEnd + 4, wire.size() - headerEnd - 4 - 3);
    const QList<QByteArray> lines = unstuffedBodyLines(body);
    QByteArray unstuffed = wire.left(headerEnd + 4);
    for (const QByteArray &line : lines)
        unstuffed += line + "\r\n";
    FUZZ_CHECK(SmtpMessage::buildChunk(content) == unstuffed,
               "the chunk is the message as a receiver takes it from DATA");
    QByteArray decoded;
    if (fields.contains("Content-Transfer-Encoding")) {
        decoded = decodeQuotedPrintable(lines);
    } else {
        for (const QByteArray &line : lines)
            decoded += line + '\n';
    }
    decoded.chop(1);
    const QString received = QString::fromUtf8(decoded);
    if (content.unsubscribeLine && !uris.isEmpty()) {
        const qsizetype last = received.lastIndexOf(QLatin1Char('\n')) + 1;
        FUZZ_CHECK(received.mid(last).startsWith(QStringLiteral("To unsubscribe, ")),
                   "the unsubscribe line ends the body");
        FUZZ_CHECK(normalBody(content.body).isEmpty()
                       || received.startsWith(normalBody(content.body) + QLatin1Char('\n')),
                   "the body comes back as typed before the unsubscribe line");
    } else {
        FUZZ_CHECK(received == normalBody(content.body), "the body comes back as typed");
    }
    return 0;
}
