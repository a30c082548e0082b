#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One whole server response: its line text (the pieces between literals
// joined, each literal's "{n}" kept where it stood) and its literals, in
// order, byte for byte.
struct ImapResponse
{
    enum class Kind { Untagged, Tagged, Continuation };
    Kind kind = Kind::Untagged;
    QByteArray tag;  // of a tagged response
    QByteArray text; // after "* ", "+ " or the tag and its space
    QList<QByteArray> literals;

    bool operator==(const ImapResponse &other) const
    {
        return kind == other.kind && tag == other.tag && text == other.text
            && literals == other.literals;
    }
};

// Turns the bytes an IMAP server sends, however they are cut, into whole
// responses (RFC 3501 section 7), literals ({n} and {n+}) included. Every
// part is bounded: a line, a literal and a response's literals together;
// past a bound it stops and says why. No sockets: bytes in, responses out.
class ImapResponseReader
{
public:
    static constexpr qsizetype maxLineBytes = 64 * 1024;
    static constexpr qsizetype defaultLiteralLimit = 2 * 1024 * 1024;

    // The largest literal taken, and the most a response's literals and
    // lines may come to together.
    void setLimits(qsizetype literalBytes, qsizetype responseBytes);
    qsizetype literalLimit() const { return m_literalLimit; }
    qsizetype responseLimit() const { return m_responseLimit; }

    void feed(const QByteArray &bytes);
    // The next whole response, if one is complete.
    bool next(ImapResponse *response);
    bool hasError() const { return !m_error.isEmpty(); }
    // Why it stopped, for the user ("The IMAP server sent a line longer
    // than 64 KiB.").
    QString error() const { return m_error; }
    // What it holds of responses not yet whole.
    qsizetype pendingBytes() const;
    // Forgets everything buffered (after STARTTLS) and any error.
    void reset();

private:
    void parse();
    void lineDone(QByteArray line);
    void fail(const QString &why);

    QByteArray m_buffer;
    qsizetype m_scanned = 0;      // of m_buffer, searched for a line end already
    qsizetype m_literalLeft = -1; // bytes of the current literal still to come
    bool m_inResponse = false;
    qsizetype m_responseBytes = 0;
    ImapResponse m_current;
    QList<ImapResponse> m_ready;
    qsizetype m_literalLimit = defaultLiteralLimit;
    qsizetype m_responseLimit = 2 * defaultLiteralLimit;
    QString m_error;
};
