#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One complete server reply: its three-digit code and the text of each line
// (a multi-line reply has several).
struct SmtpReply
{
    QString code;
    QStringList lines;

    QChar kind() const { return code.isEmpty() ? QChar() : code.at(0); }
    // "250 text" or, for several lines, the lines joined with " / ".
    QString text() const;
    bool operator==(const SmtpReply &other) const
    {
        return code == other.code && lines == other.lines;
    }
};

// Reads the server's byte stream into replies, however the stream is cut
// into chunks. Memory stays bounded: a line longer than kMaxLineLength, or a
// reply of more than kMaxReplyLines lines, is a protocol error, and so is a
// line that does not start with a code.
class SmtpReplyReader
{
public:
    // RFC 5321 allows 512 octets for a reply line; real servers stay well
    // within that, so four times as much is generous and still small.
    static constexpr int kMaxLineLength = 2048;
    static constexpr int kMaxReplyLines = 100;

    // Takes the next chunk and returns the replies it completed. After a
    // protocol error it takes nothing more until reset().
    QList<SmtpReply> feed(const QByteArray &chunk);

    bool hasError() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }
    // Bytes held back for an unfinished line or reply.
    qsizetype pendingBytes() const { return m_line.size() + m_pendingText; }

    void reset();

private:
    void takeLine(QByteArray line, QList<SmtpReply> *completed);
    void fail(const QString &why);

    QByteArray m_line;
    SmtpReply m_partial;
    qsizetype m_pendingText = 0;
    QString m_error;
};
