#include "smtp/mimeparts.h"

#include <array>
#include <cstring>

#include "smtp/smtpmessage.h"

#include <QCryptographicHash>
#include <QLocale>

namespace MimeParts {

namespace {

constexpr int kBase64Line = 76;
constexpr int kMaxQuotedPrintableLine = 76;
constexpr int kFoldedLine = 78; // RFC 5322, 2.1.1
constexpr int kMaxLine = 998;

const char kHex[] = "0123456789ABCDEF";

// What a header can carry of a name as a quoted string: printable ASCII,
// and nothing a reader would take for an encoded-word or a boundary.
bool isPlainName(const QString &name)
{
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    return !name.contains(QLatin1String("=?")) && !name.contains(QLatin1String("=_"));
}

QByteArray quoted(const QString &name)
{
    QByteArray out = "\"";
    for (const QChar c : name) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += '\\';
        out += char(c.unicode());
    }
    out += '"';
    return out;
}

// A type from the content sniffer goes in as it is only when it looks like
// one; anything else would break the header.
QByteArray safeContentType(const QByteArray &type)
{
    const qsizetype slash = type.indexOf('/');
    bool ok = slash > 0 && slash + 1 < type.size() && type.count('/') == 1 && type.size() <= 200;
    for (const char c : type) {
        const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '/' || c == '.' || c == '+' || c == '-' || c == '_';
        ok = ok && token;
    }
    return ok ? type : QByteArrayLiteral("application/octet-stream");
}

// RFC 2231's attribute-char: what goes as it is in an extended value.
bool isAttributeChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArray("!#$&+-.^_`|~").contains(char(c));
}

// The name's characters percent-encoded, each kept whole so that no
// continuation splits one.
QList<QByteArray> percentEncodedCharacters(const QString &name)
{
    QList<QByteArray> pieces;
    for (qsizetype i = 0; i < name.size(); ++i) {
        qsizetype length = 1;
        if (name.at(i).isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate())
            length = 2;
        const QByteArray utf8 = name.mid(i, length).toUtf8();
        i += length - 1;
        QByteArray piece;
        for (const char c : utf8) {
            const auto byte = static_cast<unsigned char>(c);
            if (isAttributeChar(byte)) {
                piece += c;
            } else {
                piece += '%';
                piece += kHex[byte >> 4];
                piece += kHex[byte & 0x0F];
            }
        }
        pieces.append(piece);
    }
    return pieces;
}

// "filename*=UTF-8''..." on one folded line when it fits, else numbered
// continuations, each on a line of its own within 78 characters.
QByteArray extendedFilename(const QString &name)
{
    const QList<QByteArray> pieces = percentEncodedCharacters(name);
    QByteArray whole = " filename*=UTF-8''";
    for (const QByteArray &piece : pieces)
        whole += piece;
    if (whole.size() <= kFoldedLine)
        return whole;
    QList<QByteArray> lines;
    QByteArray line;
    const auto start = [&](int index) {
        line = " filename*" + QByteArray::number(index) + "*=";
        if (index == 0)
            line += "UTF-8''";
    };
    start(0);
    bool empty = true;
    for (const QByteArray &piece : pieces) {
        // Room for the ";" that ends every line but the last.
        if (!empty && line.size() + piece.size() + 1 > kFoldedLine) {
            lines.append(line + ';');
            start(int(lines.size()));
            empty = true;
        }
        line += piece;
        empty = false;
    }
    lines.append(line);
    return lines.join("\r\n");
}

// One parameter on the field's line when the line stays within 78, else
// on a folded line of its own.
void appendParameter(QByteArray *field, const QByteArray &parameter)
{
    const qsizetype lineStart = field->lastIndexOf('\n') + 1;
    const qsizetype firstLine = parameter.indexOf('\r');
    const qsizetype length = firstLine < 0 ? parameter.size() : firstLine;
    if (field->size() - lineStart + 2 + length <= kFoldedLine && !parameter.contains('\n'))
        *field += "; " + parameter;
    else
        *field += ";\r\n " + parameter;
}

} // namespace

QByteArray base64Lines(const QByteArray &data)
{
    // Straight into the lines: no whole unbroken copy beside them, which
    // for a large attachment would be its size once more at the peak.
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr qsizetype kLineInput = kBase64Line / 4 * 3;
    // Allocated to the size exactly: resize() would leave room to grow.
    QByteArray out(encodedSize(data.size()), Qt::Uninitialized);
    char *at = out.data();
    const auto *in = reinterpret_cast<const unsigned char *>(data.constData());
    const qsizetype size = data.size();
    for (qsizetype line = 0; line < size; line += kLineInput) {
        const qsizetype end = std::min(size, line + kLineInput);
        qsizetype i = line;
        for (; i + 3 <= end; i += 3) {
            const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
            *at++ = kAlphabet[(v >> 18) & 63];
            *at++ = kAlphabet[(v >> 12) & 63];
            *at++ = kAlphabet[(v >> 6) & 63];
            *at++ = kAlphabet[v & 63];
        }
        if (i < end) {
            const bool two = i + 1 < end;
            const unsigned v = (unsigned(in[i]) << 16) | (two ? unsigned(in[i + 1]) << 8 : 0u);
            *at++ = kAlphabet[(v >> 18) & 63];
            *at++ = kAlphabet[(v >> 12) & 63];
            *at++ = two ? kAlphabet[(v >> 6) & 63] : '=';
            *at++ = '=';
        }
        *at++ = '\r';
        *at++ = '\n';
    }
    Q_ASSERT(at == out.constData() + out.size());
    return out;
}

EncodedFile encodeFile(const QString &name, const QByteArray &contentType, const QByteArray &data,
                       const QByteArray &contentId)
{
    EncodedFile file;
    file.name = name;
    file.contentType = contentType;
    file.contentId = contentId;
    file.base64 = base64Lines(data);
    file.size = data.size();
    file.sha256 = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    return file;
}

QByteArray quotedPrintable(const QString &text)
{
    // The octets that may go as they are (a space only inside a line, a dot
    // not first on it: the loop sees to those).
    static const auto kPlain = [] {
        std::array<bool, 256> plain{};
        for (int c = 33; c <= 126; ++c)
            plain[size_t(c)] = c != '=';
        plain[size_t(' ')] = true;
        return plain;
    }();
    const QByteArray utf8 = text.toUtf8();
    const qsizetype size = utf8.size();
    const auto *const in = reinterpret_cast<const unsigned char *>(utf8.constData());
    // Each octet takes at most three characters, and a soft break comes
    // after at least 73 of them.
    QByteArray out(4 * size + 16, Qt::Uninitialized);
    char *const begin = out.data();
    char *at = begin;
    qsizetype lineLength = 0;
    const auto endsLine = [&](qsizetype i) {
        return i >= size || in[i] == '\r' || in[i] == '\n';
    };
    qsizetype i = 0;
    while (i < size) {
        const unsigned char byte = in[i];
        // Most of a text is a run of octets that go as they are: copied at
        // once up to the room a soft break leaves (this runs per message).
        if (kPlain[byte] && (byte != '.' || lineLength > 0)
            && lineLength < kMaxQuotedPrintableLine - 1) {
            const qsizetype limit = std::min(size, i + (kMaxQuotedPrintableLine - 1 - lineLength));
            qsizetype j = i + 1;
            while (j < limit && kPlain[in[j]])
                ++j;
            // A space at a line's end would be lost: it goes encoded, below.
            if (in[j - 1] == ' ' && endsLine(j))
                --j;
            if (j > i) {
                memcpy(at, in + i, size_t(j - i));
                at += j - i;
                lineLength += j - i;
                i = j;
                continue;
            }
        }
        if (byte == '\r' || byte == '\n') {
            if (byte == '\r' && i + 1 < size && in[i + 1] == '\n')
                ++i;
            *at++ = '\r';
            *at++ = '\n';
            lineLength = 0;
            ++i;
            continue;
        }
        const bool last = endsLine(i + 1);
        const auto plainAt = [&](qsizetype column) {
            if (byte == ' ' || byte == '\t')
                return !last; // white space at a line's end would be lost
            if (byte == '.')
                return column > 0; // no line of it needs a dot doubled
            return byte >= 33 && byte <= 126 && byte != '=';
        };
        int width = plainAt(lineLength) ? 1 : 3;
        // Room for the soft break's "=" unless this ends the line.
        const int room = last ? kMaxQuotedPrintableLine : kMaxQuotedPrintableLine - 1;
        if (lineLength + width > room) {
            *at++ = '=';
            *at++ = '\r';
            *at++ = '\n';
            lineLength = 0;
            width = plainAt(0) ? 1 : 3;
        }
        if (width == 1) {
            *at++ = char(byte);
        } else {
            *at++ = '=';
            *at++ = kHex[byte >> 4];
            *at++ = kHex[byte & 0x0F];
        }
        lineLength += width;
        ++i;
    }
    out.truncate(at - begin);
    return out;
}

QByteArray fileHeader(const EncodedFile &file)
{
    const bool plain = isPlainName(file.name)
        && quoted(file.name).size() + 12 <= kMaxLine; // " filename=" and ";"
    QByteArray type = "Content-Type: " + safeContentType(file.contentType);
    QByteArray disposition =
        file.contentId.isEmpty() ? "Content-Disposition: attachment" : "Content-Disposition: inline";
    if (plain) {
        appendParameter(&type, "name=" + quoted(file.name));
        appendParameter(&disposition, "filename=" + quoted(file.name));
    } else if (!file.name.isEmpty()) {
        // Readers that know no RFC 2231 take the encoded-words in name=.
        type += ";\r\n name=\"" + SmtpMessage::encodedWords(file.name, 7) + '"';
        disposition += ";\r\n" + extendedFilename(file.name);
    }
    QByteArray header = type + "\r\nContent-Transfer-Encoding: base64\r\n" + disposition + "\r\n";
    if (!file.contentId.isEmpty())
        header += "Content-ID: <" + file.contentId + ">\r\n";
    return header;
}

qint64 encodedSize(qint64 size)
{
    const qint64 characters = (size + 2) / 3 * 4;
    const qint64 lines = (characters + kBase64Line - 1) / kBase64Line;
    return characters + 2 * lines;
}

QString readableSize(qint64 bytes)
{
    if (bytes < 1000)
        return QStringLiteral("%1 %2").arg(bytes).arg(bytes == 1 ? QStringLiteral("byte")
                                                                 : QStringLiteral("bytes"));
    const qint64 kilobytes = (bytes + 500) / 1000;
    if (kilobytes < 1000)
        return QStringLiteral("%1 KB").arg(kilobytes);
    // One decimal, rounded half up, in the C locale's digits.
    const qint64 tenths = (bytes + 50000) / 100000;
    return QStringLiteral("%1.%2 MB").arg(tenths / 10).arg(tenths % 10);
}

} // namespace MimeParts
