/*
 * Makes and reads back text tokens that carry their own proof, an HMAC-SHA256 cut to 20 base-32
 * characters. One kind shows a broadcast and seq in clear beside the MAC, which is recomputed from
 * the received text on reading; the other is the MAC of an address alone, checked by making it
 * again for that address. No secret is kept here, so making and checking must be given the same
 * one.
 */
#include "smtp/returntokens.h"

#include <QList>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

namespace ReturnTokens {
namespace {

constexpr int kMacChars = 20; // 100 bits of the MAC in base 32

QByteArray base32(const QByteArray &bytes, int chars)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    QByteArray out;
    quint32 buffer = 0;
    int bits = 0;
    for (const char byte : bytes) {
        // At most 4 unused bits wait before each byte, so what runs off the top of buffer is
        // already written. 0xff gives "7" and leaves 111; a 0x00 after it gives 11100, which is
        // "4".
        buffer = (buffer << 8) | quint8(byte);
        bits += 8;
        while (bits >= 5 && out.size() < chars) {
            out.append(alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
        if (out.size() >= chars)
            break;
    }
    return out;
}

QByteArray mac(const QByteArray &secret, const QByteArray &text)
{
    return base32(QMessageAuthenticationCode::hash(text, secret, QCryptographicHash::Sha256),
                  kMacChars);
}

QByteArray folded(const QString &address)
{
    QByteArray bytes = address.trimmed().toUtf8();
    for (char &c : bytes) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return bytes;
}

// Constant time, so that a forger learns nothing from how long a refusal takes.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

bool parseNumber(const QByteArray &text, qint64 *value)
{
    // Eighteen digits always fit a qint64, and without leading zeros a number has one spelling:
    // "0" passes, "07" does not.
    if (text.isEmpty() || text.size() > 18 || (text.size() > 1 && text.startsWith('0')))
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok;
}

} // namespace

QByteArray messageIdPart(const QByteArray &secret, const Delivery &delivery)
{
    const QByteArray named = "qr1." + QByteArray::number(delivery.broadcast) + "."
        + QByteArray::number(delivery.seq);
    return named + "." + mac(secret, named);
}

std::optional<Delivery> deliveryOf(const QByteArray &secret, const QByteArray &messageId)
{
    QByteArray part = messageId.trimmed();
    if (part.startsWith('<') && part.endsWith('>'))
        part = part.mid(1, part.size() - 2);
    const qsizetype at = part.indexOf('@');
    if (at >= 0)
        part.truncate(at);
    // Broadcast 12 with seq 0 reads "qr1.12.0." and 20 MAC characters; those hold no dot, so a
    // whole part has exactly 4 pieces.
    const QList<QByteArray> pieces = part.split('.');
    if (secret.isEmpty() || pieces.size() != 4 || pieces[0] != "qr1")
        return std::nullopt;
    Delivery delivery;
    // A broadcast's ids start at 1, its rows' seqs at 0.
    if (!parseNumber(pieces[1], &delivery.broadcast) || delivery.broadcast <= 0
        || !parseNumber(pieces[2], &delivery.seq))
        return std::nullopt;
    if (!sameBytes(pieces[3], mac(secret, "qr1." + pieces[1] + "." + pieces[2])))
        return std::nullopt;
    return delivery;
}

QByteArray unsubscribeToken(const QByteArray &secret, const QString &address)
{
    // The prefix keeps these MACs apart from those over "qr1." texts under the same secret.
    return mac(secret, "unsubscribe:" + folded(address));
}

QByteArray unsubscribeSubject(const QByteArray &token)
{
    return "unsubscribe " + token;
}

QByteArray tokenInSubject(const QString &subject)
{
    static const QRegularExpression form(
        QStringLiteral("^\\s*(?:(?:re|aw|sv|fw|fwd)\\s*:\\s*)*unsubscribe\\s+([a-z2-7]{20})\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = form.match(subject);
    // A match proves only the form, not the MAC; lower case is the spelling mac() gives.
    return match.hasMatch() ? match.captured(1).toLower().toLatin1() : QByteArray();
}

} // namespace ReturnTokens
