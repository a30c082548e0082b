/*
 * Cuts the server's byte stream into lines and gathers the lines into replies. feed keeps an
 * unfinished line in m_line from one chunk to the next and hands each finished one to takeLine,
 * which fills m_partial until a line without "-" after its code ends the reply. Both report a
 * broken stream through fail, which drops whatever was half read.
 */
#include "smtp/smtpreplyreader.h"

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

QString SmtpReply::text() const
{
    QStringList shown;
    for (const QString &line : lines)
        shown.append(line.isEmpty() ? code : code + QLatin1Char(' ') + line);
    if (shown.isEmpty())
        shown.append(code);
    return shown.join(QStringLiteral(" / "));
}

QList<SmtpReply> SmtpReplyReader::feed(const QByteArray &chunk)
{
    QList<SmtpReply> completed;
    if (hasError())
        return completed;
    qsizetype from = 0;
    while (from < chunk.size()) {
        const qsizetype newline = chunk.indexOf('\n', from);
        const qsizetype end = newline < 0 ? chunk.size() : newline;
        // Checked before the append, so m_line never holds more than kMaxLineLength bytes; a CR
        // counts towards the limit, the LF does not.
        if (m_line.size() + (end - from) > kMaxLineLength) {
            fail(QStringLiteral("a reply line longer than %1 bytes").arg(kMaxLineLength));
            return completed;
        }
        m_line.append(chunk.constData() + from, end - from);
        if (newline < 0)
            break;
        QByteArray line;
        line.swap(m_line);
        if (line.endsWith('\r'))
            line.chop(1);
        takeLine(line, &completed);
        // Replies completed earlier in this chunk are still returned, so a list with entries does
        // not mean there was no error.
        if (hasError())
            return completed;
        from = newline + 1;
    }
    return completed;
}

void SmtpReplyReader::takeLine(QByteArray line, QList<SmtpReply> *completed)
{
    // "250", "250 text" end a reply; "250-text" continues it.
    const bool hasCode = line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]);
    const char separator = line.size() > 3 ? line[3] : ' ';
    if (!hasCode || (separator != ' ' && separator != '-')) {
        fail(QStringLiteral("a line that is not a reply: \"%1\"")
                 .arg(QString::fromLatin1(line.left(80))));
        return;
    }
    const QString code = QString::fromLatin1(line.left(3));
    // An empty code means no reply is under way and any code may start one; after "250-a", "250 b"
    // is taken and "550 b" fails.
    if (!m_partial.code.isEmpty() && m_partial.code != code) {
        fail(QStringLiteral("a reply whose lines carry different codes"));
        return;
    }
    if (m_partial.lines.size() >= kMaxReplyLines) {
        fail(QStringLiteral("a reply of more than %1 lines").arg(kMaxReplyLines));
        return;
    }
    m_partial.code = code;
    m_partial.lines.append(QString::fromUtf8(line.mid(4)));
    m_pendingText += line.size();
    if (separator == ' ') {
        completed->append(m_partial);
        m_partial = SmtpReply();
        m_pendingText = 0;
    }
}

void SmtpReplyReader::fail(const QString &why)
{
    m_error = why;
    m_line.clear();
    m_partial = SmtpReply();
    m_pendingText = 0;
}

void SmtpReplyReader::reset()
{
    m_line.clear();
    m_partial = SmtpReply();
    m_pendingText = 0;
    m_error.clear();
}
