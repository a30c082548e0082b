/*
 * Cuts a byte stream into IMAP responses. Fed bytes join a buffer, which a loop consumes as either
 * a line or the next stretch of a literal; a line that announces a literal keeps its response
 * open, and the line after the literal carries it on. Finished responses queue until they are
 * taken with next(). A breached bound sets the error, drops the unfinished response and makes
 * later feeds do nothing until reset(), while responses already queued can still be taken.
 */
#include "mailbox/imapresponsereader.h"

#include <limits>

namespace {

QString sizeText(qsizetype bytes)
{
    // Picks the largest unit that divides evenly, so a limit is shown exactly: 65536 gives "64
    // KiB", 1536 gives "1536 bytes".
    if (bytes % (1024 * 1024) == 0)
        return QString::number(bytes / (1024 * 1024)) + QStringLiteral(" MiB");
    if (bytes % 1024 == 0)
        return QString::number(bytes / 1024) + QStringLiteral(" KiB");
    return QString::number(bytes) + QStringLiteral(" bytes");
}

// The size a line ending in "{n}" or "{n+}" announces, or -1. Sizes past
// what a qsizetype holds come back as the largest, to be refused.
qsizetype announcedLiteral(const QByteArray &line)
{
    if (!line.endsWith('}'))
        return -1;
    qsizetype end = line.size() - 1;
    if (end > 0 && line.at(end - 1) == '+')
        --end;
    qsizetype start = end;
    while (start > 0 && line.at(start - 1) >= '0' && line.at(start - 1) <= '9')
        --start;
    // Digits must stand between the brace and the end: "{12}" and "{12+}" give 12, while "{}" and
    // "x12}" give -1.
    if (start == end || start == 0 || line.at(start - 1) != '{')
        return -1;
    qsizetype value = 0;
    for (qsizetype i = start; i < end; ++i) {
        const int digit = line.at(i) - '0';
        // Tested before the multiplication, since signed overflow would be undefined.
        if (value > (std::numeric_limits<qsizetype>::max() - digit) / 10)
            return std::numeric_limits<qsizetype>::max();
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

void ImapResponseReader::setLimits(qsizetype literalBytes, qsizetype responseBytes)
{
    m_literalLimit = literalBytes;
    m_responseLimit = responseBytes;
}

void ImapResponseReader::feed(const QByteArray &bytes)
{
    if (hasError())
        return;
    m_buffer += bytes;
    parse();
}

bool ImapResponseReader::next(ImapResponse *response)
{
    if (m_ready.isEmpty())
        return false;
    *response = m_ready.takeFirst();
    return true;
}

qsizetype ImapResponseReader::pendingBytes() const
{
    qsizetype bytes = m_buffer.size() + m_current.text.size();
    for (const QByteArray &literal : m_current.literals)
        bytes += literal.size();
    return bytes;
}

void ImapResponseReader::reset()
{
    // Assigning a fresh reader would also put the default limits back, so the caller's are carried
    // over.
    const qsizetype literalBytes = m_literalLimit;
    const qsizetype responseBytes = m_responseLimit;
    *this = ImapResponseReader{};
    setLimits(literalBytes, responseBytes);
}

void ImapResponseReader::fail(const QString &why)
{
    m_error = why;
    m_buffer.clear();
    m_scanned = 0;
    m_current = {};
}

void ImapResponseReader::parse()
{
    qsizetype taken = 0;
    while (!hasError()) {
        // A literal of {0} gets here with nothing left to come: it appends nothing and goes
        // straight on to the line after it.
        if (m_literalLeft >= 0) {
            const qsizetype have = qMin(m_literalLeft, m_buffer.size() - taken);
            m_current.literals.last().append(m_buffer.constData() + taken, have);
            taken += have;
            m_literalLeft -= have;
            if (m_literalLeft > 0)
                break;
            m_literalLeft = -1;
            m_scanned = taken;
            continue;
        }
        // m_scanned spares searching again the part of a long line already seen; it can lag behind
        // taken, even below zero, after a literal arrived in pieces, hence the larger of the two.
        const qsizetype end = m_buffer.indexOf('\n', qMax(m_scanned, taken));
        if (end < 0) {
            m_scanned = m_buffer.size();
            // The one byte over allows for a "\r" whose "\n" has not come yet.
            if (m_buffer.size() - taken > maxLineBytes + 1)
                fail(QStringLiteral("The IMAP server sent a line longer than %1.")
                         .arg(sizeText(maxLineBytes)));
            break;
        }
        qsizetype lineEnd = end;
        if (lineEnd > taken && m_buffer.at(lineEnd - 1) == '\r')
            --lineEnd;
        if (lineEnd - taken > maxLineBytes) {
            fail(QStringLiteral("The IMAP server sent a line longer than %1.")
                     .arg(sizeText(maxLineBytes)));
            break;
        }
        const QByteArray line = m_buffer.mid(taken, lineEnd - taken);
        taken = end + 1;
        m_scanned = taken;
        lineDone(line);
    }
    if (hasError())
        return;
    m_buffer.remove(0, taken);
    m_scanned -= taken;
}

void ImapResponseReader::lineDone(QByteArray line)
{
    if (!m_inResponse) {
        m_inResponse = true;
        m_responseBytes = 0;
        m_current = {};
        if (line.startsWith("* ") || line == "*") {
            m_current.kind = ImapResponse::Kind::Untagged;
            line.remove(0, qMin<qsizetype>(2, line.size()));
        } else if (line.startsWith('+')) {
            m_current.kind = ImapResponse::Kind::Continuation;
            line.remove(0, line.startsWith("+ ") ? 2 : 1);
        } else {
            m_current.kind = ImapResponse::Kind::Tagged;
            const qsizetype space = line.indexOf(' ');
            m_current.tag = space < 0 ? line : line.left(space);
            line.remove(0, space < 0 ? line.size() : space + 1);
        }
    }
    m_responseBytes += line.size();
    m_current.text += line;
    // A continuation's text is free: "{5}" there announces nothing.
    const qsizetype literal = m_current.kind == ImapResponse::Kind::Continuation
        ? -1 : announcedLiteral(line);
    // Both bounds are checked on the announced size, before memory is reserved or a byte of the
    // literal is taken.
    if (literal > m_literalLimit) {
        fail(QStringLiteral("The IMAP server sent a block of %1, more than the %2 allowed.")
                 .arg(sizeText(literal), sizeText(m_literalLimit)));
        return;
    }
    if (literal >= 0)
        m_responseBytes += literal;
    if (m_responseBytes > m_responseLimit) {
        fail(QStringLiteral("The IMAP server sent a response of more than %1.")
                 .arg(sizeText(m_responseLimit)));
        return;
    }
    if (literal >= 0) {
        m_current.literals.append(QByteArray());
        m_current.literals.last().reserve(literal);
        m_literalLeft = literal;
        return;
    }
    // Reached by a line that announces no literal, which ends the response.
    m_inResponse = false;
    m_ready.append(m_current);
    m_current = {};
}
