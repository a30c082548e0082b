/*
 * Drives one IMAP connection as a state machine: open() connects, TLS is set up at once or through
 * STARTTLS, capabilities are asked for, sign-in follows, and Ready then admits one operation at a
 * time. Socket bytes go through the response reader to handle(), where untagged responses gather
 * results or deliver messages, and the tagged reply ends the step, moves the state on and emits
 * its signal. A single timer watches for a silent server. Errors meet in one fail(), which returns
 * to Idle. Callers must wait for Ready before they start an operation, since one started earlier
 * is ignored.
 */
#include "mailbox/imapsession.h"

#include "mailbox/imapresponsereader.h"
#include "smtp/certificatetrust.h"

#include <QMetaObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>

namespace {

// RFC 3501 5.1.3: printable ASCII stands for itself ("&" as "&-"); any
// other run is UTF-16 in base64 with "," for "/", between "&" and "-".
QByteArray toModifiedUtf7(const QString &name)
{
    QByteArray out;
    QString run;
    auto flush = [&] {
        if (run.isEmpty())
            return;
        QByteArray utf16;
        for (const QChar c : run) {
            utf16 += char(c.unicode() >> 8);
            utf16 += char(c.unicode() & 0xff);
        }
        // UTF-16 goes high byte first and without "=" padding: "é" is 00 E9, in base64 "AOk=", and
        // so leaves as "&AOk-".
        out += '&' + utf16.toBase64(QByteArray::OmitTrailingEquals).replace('/', ',') + '-';
        run.clear();
    };
    for (const QChar c : name) {
        if (c.unicode() >= 0x20 && c.unicode() <= 0x7e) {
            flush();
            out += c == QLatin1Char('&') ? QByteArray("&-") : QByteArray(1, char(c.unicode()));
        } else {
            run += c;
        }
    }
    // A name that ends in a non-ASCII run still has it waiting here.
    flush();
    return out;
}

// The other way; a run that does not decode is kept as it came.
QString fromModifiedUtf7(const QByteArray &name)
{
    QString out;
    qsizetype i = 0;
    while (i < name.size()) {
        const char c = name.at(i);
        if (c != '&') {
            out += QLatin1Char(c);
            ++i;
            continue;
        }
        const qsizetype end = name.indexOf('-', i + 1);
        // An unclosed run has no known end, so the rest of the name is kept as it came.
        if (end < 0) {
            out += QString::fromLatin1(name.mid(i));
            break;
        }
        if (end == i + 1) {
            out += QLatin1Char('&');
        } else {
            QByteArray encoded = name.mid(i + 1, end - i - 1);
            encoded.replace(',', '/');
            const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
            // UTF-16 units are two bytes, so an odd count cannot be decoded; the check also keeps
            // the loop below from reading past the end.
            if (!decoded || decoded.decoded.size() % 2 != 0) {
                out += QString::fromLatin1(name.mid(i, end - i + 1));
            } else {
                QString run;
                for (qsizetype k = 0; k < decoded.decoded.size(); k += 2)
                    run += QChar(ushort((uchar(decoded.decoded.at(k)) << 8) | uchar(decoded.decoded.at(k + 1))));
                out += run;
            }
        }
        i = end + 1;
    }
    return out;
}

// What the server said, fit to show: controls and non-ASCII bytes as \xNN.
QString visible(const QByteArray &text)
{
    QString out;
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up print as two hex digits: "é" in UTF-8 shows as
        // \xc3\xa9.
        const uchar u = uchar(c);
        if (u >= 0x20 && u < 0x7f)
            out += QLatin1Char(c);
        else
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return out.trimmed();
}

// A parsed piece of a response: an atom (number, flag, NIL, BODY[]<0>),
// a string (quoted or literal) or a parenthesized list.
struct Item
{
    enum class Type { Atom, String, List };
    Type type = Type::Atom;
    QByteArray bytes;
    QList<Item> items;

    bool isAtom(const char *word) const { return type == Type::Atom && bytes.compare(word, Qt::CaseInsensitive) == 0; }
};

// Reads a response's text from left to right, one item per call, taking the next literal from the
// list when a "{n}" marker comes up. It holds references into the response, which must outlive it.
// Broken input yields short or empty items instead of an error, so callers check what they got.
class Parser
{
public:
    explicit Parser(const ImapResponse &response) : m_text(response.text), m_literals(response.literals) {}

    bool atEnd()
    {
        skipSpaces();
        return m_at >= m_text.size();
    }

    QList<Item> all()
    {
        QList<Item> items;
        while (!atEnd())
            items.append(item());
        return items;
    }

    Item item()
    {
        skipSpaces();
        Item result;
        if (m_at >= m_text.size())
            return result;
        const char c = m_text.at(m_at);
        if (c == '(') {
            ++m_at;
            result.type = Item::Type::List;
            // Elements may be lists themselves, hence the recursion; a list the text leaves open
            // ends with the text.
            while (!atEnd() && m_text.at(m_at) != ')')
                result.items.append(item());
            if (m_at < m_text.size())
                ++m_at;
            return result;
        }
        // A stray closing parenthesis is stepped over as an empty atom; without the step all()
        // would not get to the end.
        if (c == ')') {
            ++m_at;
            return result;
        }
        if (c == '"') {
            result.type = Item::Type::String;
            ++m_at;
            while (m_at < m_text.size() && m_text.at(m_at) != '"') {
                // A backslash makes the next byte stand for itself, so an escaped quote does not
                // end the string.
                if (m_text.at(m_at) == '\\' && m_at + 1 < m_text.size())
                    ++m_at;
                result.bytes += m_text.at(m_at++);
            }
            // Without a closing quote this leaves the position one past the end, which the >=
            // tests and mid() allow for.
            ++m_at;
            return result;
        }
        if (c == '{') {
            const qsizetype close = m_text.indexOf('}', m_at);
            if (close >= 0) {
                m_at = close + 1;
                result.type = Item::Type::String;
                // Markers and literals are in the same order, so a running index pairs them; a
                // "{5}" inside quotes was read above and uses none up.
                if (m_literal < m_literals.size())
                    result.bytes = m_literals.at(m_literal);
                ++m_literal;
                return result;
            }
        }
        // An atom runs to a space or a parenthesis, brackets kept whole.
        int depth = 0;
        while (m_at < m_text.size()) {
            const char d = m_text.at(m_at);
            // BODY[HEADER.FIELDS (FROM)] is thus one atom, although it holds a space and
            // parentheses.
            if (d == '[')
                ++depth;
            else if (d == ']' && depth > 0)
                --depth;
            else if (depth == 0 && (d == ' ' || d == '(' || d == ')'))
                break;
            result.bytes += d;
            ++m_at;
        }
        return result;
    }

    // The rest of the line as it stands.
    QByteArray rest()
    {
        skipSpaces();
        return m_text.mid(m_at);
    }

private:
    void skipSpaces()
    {
        while (m_at < m_text.size() && m_text.at(m_at) == ' ')
            ++m_at;
    }

    const QByteArray &m_text;
    const QList<QByteArray> &m_literals;
    qsizetype m_at = 0;
    qsizetype m_literal = 0;
};

// A status response's parts: OK/NO/BAD/BYE/PREAUTH, its [code] and text.
struct Status
{
    QByteArray word;
    QByteArray code; // inside the brackets
    QByteArray text; // after them
};

// "OK [UIDNEXT 4392] Predicted next UID" gives the word OK, the code "UIDNEXT 4392" and the rest
// as text. A bracket that is not closed stays in the text and leaves the code empty.
Status statusOf(const QByteArray &line)
{
    Status status;
    const qsizetype space = line.indexOf(' ');
    status.word = (space < 0 ? line : line.left(space)).toUpper();
    QByteArray rest = space < 0 ? QByteArray() : line.mid(space + 1);
    if (rest.startsWith('[')) {
        const qsizetype close = rest.indexOf(']');
        if (close > 0) {
            status.code = rest.mid(1, close - 1);
            rest = rest.mid(close + 1).trimmed();
        }
    }
    status.text = rest;
    return status;
}

// What is wrong with the certificate, in words the user can act on.
QString certificateProblem(const QList<QSslError> &errors, const QString &server)
{
    // Errors are ranked by kind and not by their place in the list: dates first, then the name,
    // then the issuer. A certificate both expired and self-signed is reported as expired.
    for (const QSslError &error : errors) {
        if (error.error() == QSslError::CertificateExpired)
            return QStringLiteral("The IMAP server's certificate expired on %1.")
                .arg(error.certificate().expiryDate().toString(Qt::ISODate));
        if (error.error() == QSslError::CertificateNotYetValid)
            return QStringLiteral("The IMAP server's certificate is not valid before %1.")
                .arg(error.certificate().effectiveDate().toString(Qt::ISODate));
    }
    for (const QSslError &error : errors) {
        if (error.error() == QSslError::HostNameMismatch)
            return QStringLiteral("The IMAP server's certificate is for another name, not %1. "
                                  "Check the server's name in Tools > Mailbox.")
                .arg(server);
    }
    for (const QSslError &error : errors) {
        if (CertificateTrust::isUnknownIssuer(error.error()))
            return QStringLiteral("The IMAP server's certificate comes from an unknown issuer (%1): "
                                  "no authority this computer trusts vouches for it; if the server "
                                  "uses a certificate of its own making, trust it with Test under "
                                  "Tools > Mailbox.")
                .arg(error.certificate().issuerDisplayName());
    }
    return QStringLiteral("The IMAP server's certificate was not accepted: ")
        + (errors.isEmpty() ? QString() : errors.first().errorString());
}

// A string argument: quoted when it can be, else a literal.
bool quotable(const QByteArray &bytes)
{
    if (bytes.size() > 1000)
        return false;
    // CR, LF, NUL and 8-bit bytes cannot stand in a quoted string of RFC 3501.
    for (const char c : bytes)
        if (uchar(c) >= 0x80 || c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

// Expects bytes that quotable() accepted, and escapes just the quote and the backslash: a"b
// becomes "a\"b".
QByteArray quoted(const QByteArray &bytes)
{
    QByteArray out = "\"";
    for (const char c : bytes) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// Neighbours are folded into ranges to keep the command short: 7, 3, 4, 5, 4 become "3:5,7". The
// folding needs the list sorted and rid of duplicates, which is done on a copy; an empty list
// gives an empty set.
QByteArray uidSet(QVector<quint32> uids)
{
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    QByteArray out;
    for (qsizetype i = 0; i < uids.size();) {
        qsizetype j = i;
        while (j + 1 < uids.size() && uids.at(j + 1) == uids.at(j) + 1)
            ++j;
        if (!out.isEmpty())
            out += ',';
        out += QByteArray::number(uids.at(i));
        if (j > i)
            out += ':' + QByteArray::number(uids.at(j));
        i = j + 1;
    }
    return out;
}

// Accepts 1 to 4294967295, the range IMAP gives a UID. On failure *uid is left as it was, so a
// caller can start it at 0 and test for that.
bool toUid(const QByteArray &bytes, quint32 *uid)
{
    bool ok = false;
    const qulonglong value = bytes.toULongLong(&ok);
    if (!ok || value == 0 || value > 0xffffffffULL)
        return false;
    *uid = quint32(value);
    return true;
}

} // namespace

// What the socket's handlers share. state says which answer is awaited, and tag and pending belong
// to the last command sent, so a new command must wait for the tagged reply to the one before;
// logout() is the exception.
struct ImapSession::Private
{
    // A command in parts: after each part but the last the server must
    // answer "+" (a synchronizing literal, or SASL's continuation).
    struct Pending
    {
        // The parts still to be written, and below what to show for them. There may be fewer
        // traces than parts: a part without one goes out unshown.
        QList<QByteArray> parts;
        QList<QString> traces;
    };

    ImapSession *q = nullptr;
    ImapTimeouts timeouts;
    QList<QSslCertificate> extraCaCertificates;
    QSslCertificate peerCertificate;
    QList<QSslError> certificateErrors;
    QSslSocket socket;
    QTimer silence;
    ImapResponseReader reader;
    State state = State::Idle;
    ImapAccount account;
    QStringList capabilities;
    bool encrypted = false;
    // Set when the session ended on tlsProblem, to tell a refused certificate from other failures.
    bool certificateRefused = false;
    // Kept from the certificate check until the socket closes, where it takes the place of the
    // socket's own error text.
    QString tlsProblem;
    QString tlsDescription;
    int nextTag = 0;
    QByteArray tag; // of the command in flight
    Pending pending;
    // What the operation in flight gathers.
    QString folder;
    QStringList folders;
    ImapFolderStatus status;
    QVector<quint32> uids;
    // The lowest UID the search in flight accepts.
    quint32 firstUid = 0;
    qint64 maxBytes = 0;

    bool offers(const char *capability) const
    {
        return capabilities.contains(QString::fromLatin1(capability), Qt::CaseInsensitive);
    }

    // Tags run a1, a2 and so on within a connection. A trace, if given, is shown in place of the
    // command, as one that carries a password needs. The command goes out as a single part, so it
    // must not need a "+" from the server.
    void send(const QByteArray &command, const QString &trace = {})
    {
        tag = 'a' + QByteArray::number(++nextTag);
        pending = {};
        pending.parts = {tag + ' ' + command};
        pending.traces = {trace.isEmpty() ? QString::fromUtf8(tag + ' ' + command) : QString::fromUtf8(tag) + QLatin1Char(' ') + trace};
        writeNextPart();
    }

    // A command with string arguments: a part ends at each literal that
    // waits for the server's "+" (none with LITERAL+).
    void sendWithStrings(const QByteArray &verb, const QList<QByteArray> &arguments,
                         const QString &trace = {})
    {
        tag = 'a' + QByteArray::number(++nextTag);
        pending = {};
        QByteArray part = tag + ' ' + verb;
        const bool nonSynchronizing = offers("LITERAL+");
        for (const QByteArray &argument : arguments) {
            part += ' ';
            if (quotable(argument)) {
                part += quoted(argument);
            } else if (nonSynchronizing) {
                // With LITERAL+ the bytes follow at once, inside the same part.
                part += '{' + QByteArray::number(argument.size()) + "+}\r\n" + argument;
            } else {
                // The part stops at the announcement: for LOGIN with "ann" and the password "pä",
                // the first part ends in {3} and the three UTF-8 bytes wait for the "+".
                part += '{' + QByteArray::number(argument.size()) + '}';
                pending.parts.append(part);
                part = argument;
            }
        }
        pending.parts.append(part);
        // Just the first part is given a trace, so literals sent later are not shown.
        pending.traces = {trace.isEmpty() ? QString::fromUtf8(pending.parts.first()) : QString::fromUtf8(tag) + QLatin1Char(' ') + trace};
        writeNextPart();
    }

    // Must find a part waiting: the senders have just put one there, and handle() checks first.
    // The reply timer starts anew with each part.
    void writeNextPart()
    {
        const QByteArray part = pending.parts.takeFirst();
        if (!pending.traces.isEmpty())
            emit q->traced(pending.traces.takeFirst());
        socket.write(part + "\r\n");
        silence.start(timeouts.replyMs);
    }

    // The state goes to Idle before the abort, because the socket then reports its closing to
    // onClosed(), which would otherwise fail a second time. The signal comes last, when the
    // session is at rest.
    void fail(const QString &why)
    {
        silence.stop();
        state = State::Idle;
        socket.abort();
        emit q->failed(why);
    }

    // Joins the sentence, the server's words and the advice. A refused sign-in with the code
    // AUTHENTICATIONFAILED and the text "Bad password" reads: The IMAP server refused the sign-in:
    // [AUTHENTICATIONFAILED] Bad password. Check the user name and so on.
    void failReply(const Status &status, const QString &what, const QString &advice)
    {
        QString text = visible(status.code.isEmpty() ? status.text : '[' + status.code + "] " + status.text);
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('.')))
            text += QLatin1Char('.');
        fail(what + (text.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + text)
             + QLatin1Char(' ') + advice);
    }

    // Replaces the list whole. The word CAPABILITY leads when the list came from a bracketed code,
    // and is missing when it came from an untagged response, whose first word was parsed already.
    void takeCapabilities(const QByteArray &list)
    {
        capabilities = QString::fromLatin1(list).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!capabilities.isEmpty() && capabilities.first().compare(QLatin1String("CAPABILITY"), Qt::CaseInsensitive) == 0)
            capabilities.removeFirst();
    }

    void onConnected();
    void onEncrypted();
    void onSslErrors(const QList<QSslError> &errors);
    void onReadyRead();
    void onClosed();
    void onSilence();
    void handle(const ImapResponse &response);
    void handleUntagged(const ImapResponse &response);
    void handleTagged(const Status &status);
    void signIn();
};

// Routes the socket's signals and the timer to the private handlers. A dropped connection may
// report both an error and a disconnect; both go to onClosed(), which finds Idle the second time
// and returns.
ImapSession::ImapSession(QObject *parent) : QObject(parent), d(new Private)
{
    d->q = this;
    d->silence.setSingleShot(true);
    connect(&d->silence, &QTimer::timeout, this, [this] { d->onSilence(); });
    connect(&d->socket, &QSslSocket::connected, this, [this] { d->onConnected(); });
    connect(&d->socket, &QSslSocket::encrypted, this, [this] { d->onEncrypted(); });
    connect(&d->socket, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError> &errors) { d->onSslErrors(errors); });
    connect(&d->socket, &QSslSocket::readyRead, this, [this] { d->onReadyRead(); });
    connect(&d->socket, &QSslSocket::disconnected, this, [this] { d->onClosed(); });
    connect(&d->socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        d->onClosed();
    });
}

ImapSession::~ImapSession()
{
    // The socket reports its closing as it goes: nobody is left to hear it.
    disconnect(&d->socket, nullptr, this, nullptr);
    delete d;
}

void ImapSession::setTimeouts(const ImapTimeouts &timeouts) { d->timeouts = timeouts; }

void ImapSession::setExtraCaCertificates(const QList<QSslCertificate> &certificates)
{
    // Read by open(), so a change counts from the next connection.
    d->extraCaCertificates = certificates;
}

ImapSession::State ImapSession::state() const { return d->state; }

// True from sign-in on: the steps before it and the logout do not count.
bool ImapSession::isOpen() const
{
    switch (d->state) {
    case State::Ready: case State::List: case State::Examine: case State::Search: case State::Fetch:
        return true;
    default:
        return false;
    }
}

void ImapSession::open(const ImapAccount &account)
{
    d->silence.stop();
    d->socket.abort();
    d->account = account;
    d->capabilities.clear();
    d->encrypted = false;
    d->certificateRefused = false;
    d->certificateErrors.clear();
    d->peerCertificate.clear();
    d->tlsProblem.clear();
    d->tlsDescription.clear();
    d->nextTag = 0;
    d->reader.reset();
    // reset() keeps the limits, and a fetch that was cut short may have left them raised.
    d->reader.setLimits(ImapResponseReader::defaultLiteralLimit, 2 * ImapResponseReader::defaultLiteralLimit);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!d->extraCaCertificates.isEmpty())
        tls.addCaCertificates(d->extraCaCertificates);
    d->socket.setSslConfiguration(tls);
    d->socket.setPeerVerifyName(account.server);
    // Set before connecting, as the handlers ignore signals that do not fit the state.
    d->state = State::Connecting;
    d->silence.start(d->timeouts.connectMs);
    if (account.security == ImapAccount::Security::Tls)
        d->socket.connectToHostEncrypted(account.server, account.port);
    else
        d->socket.connectToHost(account.server, account.port);
}

// With TLS from the start the timer is not restarted, so connectMs covers connection and handshake
// together. A plain connection now waits for the greeting under replyMs.
void ImapSession::Private::onConnected()
{
    if (state != State::Connecting)
        return;
    if (account.security == ImapAccount::Security::Tls) {
        state = State::TlsHandshake;
    } else {
        state = State::Greeting;
        silence.start(timeouts.replyMs);
    }
}

void ImapSession::Private::onSslErrors(const QList<QSslError> &errors)
{
    // Kept even when the errors are waived, for peerCertificate() and certificateErrors().
    peerCertificate = socket.peerCertificate();
    certificateErrors = errors;
    // The one certificate the user chose to trust goes without an authority;
    // a wrong name, or an expiry the user did not accept, still ends it.
    const QList<QSslError> waived = CertificateTrust::waived(
        errors, peerCertificate, account.pinnedCertificate, account.pinnedExpiredAccepted);
    // One error left over is enough to refuse the certificate. Qt heeds ignoreSslErrors() when it
    // is called from this slot, during the handshake.
    if (!waived.isEmpty() && waived.size() == errors.size()) {
        socket.ignoreSslErrors(waived);
        return;
    }
    // No abort is needed here: Qt ends the handshake by itself, and onClosed() then reports this
    // text.
    tlsProblem = certificateProblem(CertificateTrust::unwaived(errors, waived), account.server);
}

// Both ways into TLS arrive here. After TLS from the start the server still owes its greeting;
// after STARTTLS it does not greet again, so the capabilities are asked for at once.
void ImapSession::Private::onEncrypted()
{
    if (state != State::TlsHandshake)
        return;
    encrypted = true;
    peerCertificate = socket.peerCertificate();
    tlsDescription = CertificateTrust::tlsDescription(socket);
    if (account.security == ImapAccount::Security::Tls) {
        state = State::Greeting;
        silence.start(timeouts.replyMs);
    } else {
        // RFC 3501 6.2.1: what the server offered before TLS counts no more.
        capabilities.clear();
        state = State::Capability;
        send("CAPABILITY");
    }
}

// A logout that gets no answer counts as closed, not as failed. During the other steps silence
// ends the session with an error.
void ImapSession::Private::onSilence()
{
    if (state == State::Logout) {
        state = State::Idle;
        socket.abort();
        emit q->closed();
        return;
    }
    if (state == State::Idle)
        return;
    const bool connecting = state == State::Connecting || state == State::TlsHandshake;
    const int ms = connecting ? timeouts.connectMs : timeouts.replyMs;
    // Rounds up, so that 1500 ms reads as 2 seconds and 500 ms as 1 second, not 0.
    const int count = (ms + 999) / 1000;
    const QString seconds = count == 1 ? QStringLiteral("1 second") : QString::number(count) + QStringLiteral(" seconds");
    fail(connecting
             ? QStringLiteral("The IMAP server %1 did not answer within %2. Check the server's "
                              "name and port in Tools > Mailbox, or try again later.")
                   .arg(account.server, seconds)
             : QStringLiteral("The IMAP server stopped answering (nothing for %1). Try again later.")
                   .arg(seconds));
}

void ImapSession::Private::onClosed()
{
    if (state == State::Idle)
        return;
    // The server may hang up before its tagged answer to LOGOUT is read; that is a normal end.
    if (state == State::Logout) {
        silence.stop();
        state = State::Idle;
        socket.abort();
        emit q->closed();
        return;
    }
    // Tested before the state, since a refused certificate also ends in TlsHandshake and would
    // otherwise be put down to the port or the security setting.
    if (!tlsProblem.isEmpty()) {
        certificateRefused = true;
        fail(tlsProblem);
        return;
    }
    if (state == State::Connecting) {
        fail(QStringLiteral("Could not connect to the IMAP server %1 on port %2: %3. Check the "
                            "server's name and port in Tools > Mailbox.")
                 .arg(account.server, QString::number(account.port), socket.errorString()));
        return;
    }
    if (state == State::TlsHandshake) {
        fail(QStringLiteral("TLS with the IMAP server failed: %1. Check the port and the security "
                            "in Tools > Mailbox.")
                 .arg(socket.errorString()));
        return;
    }
    fail(QStringLiteral("The IMAP server closed the connection. Try again later."));
}

void ImapSession::Private::onReadyRead()
{
    // While connecting or in a handshake the bytes stay in the socket: fed to the reader they
    // would be parsed as IMAP responses. Once the session is over they are thrown away.
    if (state == State::Idle || state == State::Connecting || state == State::TlsHandshake) {
        if (state == State::Idle)
            socket.readAll();
        return;
    }
    reader.feed(socket.readAll());
    silence.start(state == State::Logout ? timeouts.logoutMs : timeouts.replyMs);
    // Handlers emit signals, and a slot may delete the session and these members with it, so alive
    // is tested before state is read.
    QPointer<ImapSession> alive(q);
    ImapResponse response;
    while (alive && state != State::Idle && state != State::TlsHandshake && reader.next(&response))
        handle(response);
    // Whole responses are dealt with before an error found behind them in the same bytes is
    // reported.
    if (alive && state != State::Idle && reader.hasError())
        fail(reader.error() + QStringLiteral(" The session was ended; try again later."));
}

// A "+" sends the next part of the pending command. A tagged refusal may come in its place; the
// parts left over are then discarded by the next command sent.
void ImapSession::Private::handle(const ImapResponse &response)
{
    switch (response.kind) {
    case ImapResponse::Kind::Continuation:
        if (pending.parts.isEmpty()) {
            fail(QStringLiteral("The IMAP server asked for more of a command that was complete. "
                                "Try again later."));
            return;
        }
        writeNextPart();
        return;
    case ImapResponse::Kind::Untagged:
        handleUntagged(response);
        return;
    case ImapResponse::Kind::Tagged:
        if (response.tag != tag)
            return; // not ours: nothing is in flight under another tag
        emit q->traced(QString::fromUtf8(response.tag) + QLatin1Char(' ') + visible(response.text));
        // A slot connected to traced() may have aborted the session.
        if (state == State::Idle)
            return;
        handleTagged(statusOf(response.text));
        return;
    }
}

// Sorts by state as well as by word: a line that is a result in one state is passed over in
// another, as servers may send news unasked. Apart from BYE and the greeting, nothing here moves
// the state; that waits for the tagged reply.
void ImapSession::Private::handleUntagged(const ImapResponse &response)
{
    const Status reply = statusOf(response.text);
    if (reply.word == "BYE") {
        // BYE is part of a normal logout, whose tagged reply follows.
        if (state == State::Logout)
            return;
        emit q->traced(QStringLiteral("* ") + visible(response.text));
        if (state == State::Greeting)
            failReply(reply, QStringLiteral("The IMAP server turned the connection away"),
                      QStringLiteral("Try again later."));
        else
            failReply(reply, QStringLiteral("The IMAP server ended the session"),
                      QStringLiteral("Try again later."));
        return;
    }
    if (reply.code.toUpper().startsWith("CAPABILITY "))
        takeCapabilities(reply.code);
    if (state == State::Greeting) {
        // Refused under either security setting. With STARTTLS it would leave no way to encrypt,
        // since that command is valid only before sign-in.
        if (reply.word == "PREAUTH") {
            fail(QStringLiteral("The IMAP server signed in without a password, before TLS. "
                                "Check the server and the port in Tools > Mailbox."));
            return;
        }
        if (reply.word != "OK") {
            fail(QStringLiteral("The IMAP server's greeting was not understood: ") + visible(response.text));
            return;
        }
        emit q->traced(QStringLiteral("* ") + visible(response.text));
        // Asked even if the greeting listed capabilities: the tagged reply is what leads on to
        // STARTTLS or sign-in.
        state = State::Capability;
        send("CAPABILITY");
        return;
    }
    Parser parser(response);
    const Item first = parser.item();
    if (first.isAtom("CAPABILITY")) {
        takeCapabilities(parser.rest());
        return;
    }
    if (state == State::List && (first.isAtom("LIST"))) {
        // In LIST (\HasNoChildren) "/" "Work" the items must be read in this order, wanted or not.
        const Item attributes = parser.item();
        parser.item(); // delimiter
        const Item name = parser.item();
        // A name that only holds others cannot be opened: not offered.
        for (const Item &attribute : attributes.items)
            if (attribute.isAtom("\\Noselect") || attribute.isAtom("\\NonExistent"))
                return;
        folders.append(fromModifiedUtf7(name.bytes));
        return;
    }
    // The numbers come in codes such as OK [UIDNEXT 4392]. What the server does not send stays as
    // examine() reset it.
    if (state == State::Examine && reply.word == "OK") {
        const QList<QByteArray> code = reply.code.split(' ');
        quint32 value = 0;
        if (code.size() == 2 && code.first().toUpper() == "UIDVALIDITY" && toUid(code.at(1), &value))
            status.uidValidity = value;
        else if (code.size() == 2 && code.first().toUpper() == "UIDNEXT" && toUid(code.at(1), &value))
            status.uidNext = value;
        return;
    }
    if (state == State::Search && first.isAtom("SEARCH")) {
        for (const Item &item : parser.all()) {
            quint32 uid = 0;
            // A range n:* takes in the highest UID even when that is below n: asked for 42:*, a
            // folder ending at 41 answers 41, which is dropped here.
            if (toUid(item.bytes, &uid) && uid >= firstUid)
                uids.append(uid);
        }
        return;
    }
    // These responses put the number first, as in "172 EXISTS" or "12 FETCH (...)".
    const Item second = parser.item();
    if (state == State::Examine && second.isAtom("EXISTS")) {
        bool ok = false;
        const quint32 exists = first.bytes.toUInt(&ok);
        if (ok)
            status.exists = exists;
        return;
    }
    if (state == State::Fetch && second.isAtom("FETCH")) {
        const Item attributes = parser.item();
        quint32 uid = 0;
        qint64 size = -1;
        QByteArray raw;
        bool hasBody = false;
        // Names and values alternate, in an order the server picks, so they are collected before
        // anything is emitted. A name without a value at the end is left out.
        for (qsizetype i = 0; i + 1 < attributes.items.size(); i += 2) {
            const Item &name = attributes.items.at(i);
            const Item &value = attributes.items.at(i + 1);
            if (name.isAtom("UID")) {
                toUid(value.bytes, &uid);
            } else if (name.isAtom("RFC822.SIZE")) {
                bool ok = false;
                size = value.bytes.toLongLong(&ok);
                if (!ok)
                    size = -1;
            } else if (name.type == Item::Type::Atom && name.bytes.toUpper().startsWith("BODY[]")) {
                hasBody = true;
                // NIL arrives as an atom and counts as an empty body.
                raw = value.type == Item::Type::String ? value.bytes : QByteArray();
            }
        }
        // A FETCH without the body is the server's news of flags: not ours.
        if (!hasBody || uid == 0)
            return;
        // A server that sends more than the part asked for is cut to it here. The size still tells
        // the whole length: with 1000 bytes allowed of a 5000-byte message, raw has 1000 and size
        // is 5000.
        if (raw.size() > maxBytes)
            raw.truncate(maxBytes);
        emit q->messageFetched(uid, raw, size < 0 ? raw.size() : size);
        return;
    }
}

// Ends the step that state names. When an operation succeeds the state is Ready before its signal
// goes out, so a slot can start the next one right away. A refused operation ends the whole
// session through failReply(), not just itself.
void ImapSession::Private::handleTagged(const Status &reply)
{
    if (reply.code.toUpper().startsWith("CAPABILITY "))
        takeCapabilities(reply.code);
    const bool ok = reply.word == "OK";
    switch (state) {
    case State::Capability:
        if (!ok) {
            failReply(reply, QStringLiteral("The IMAP server refused CAPABILITY"), QStringLiteral("Try again later."));
            return;
        }
        // On the STARTTLS way CAPABILITY is answered twice: the first reply leads to the upgrade,
        // the second, now encrypted, to sign-in.
        if (!encrypted) {
            if (!offers("STARTTLS")) {
                fail(QStringLiteral("The IMAP server does not offer STARTTLS, and the password never "
                                    "goes over a plain connection. Choose TLS (usually port 993) "
                                    "in Tools > Mailbox."));
                return;
            }
            state = State::StartTls;
            send("STARTTLS");
            return;
        }
        signIn();
        return;
    case State::StartTls:
        if (!ok) {
            failReply(reply, QStringLiteral("The IMAP server refused STARTTLS"),
                      QStringLiteral("Choose TLS (usually port 993) in Tools > Mailbox."));
            return;
        }
        // Whatever came after the answer came before TLS: it is dropped.
        reader.reset();
        // Set before the handshake starts, since onEncrypted() acts in this state alone. The timer
        // goes back to connectMs, the figure onSilence() reports for this state.
        state = State::TlsHandshake;
        silence.start(timeouts.connectMs);
        socket.startClientEncryption();
        return;
    case State::Authenticate:
        if (!ok) {
            failReply(reply, QStringLiteral("The IMAP server refused the sign-in"),
                      QStringLiteral("Check the user name and the password in Tools > Mailbox."));
            return;
        }
        silence.stop();
        state = State::Ready;
        emit q->ready();
        return;
    case State::List:
        if (!ok) {
            failReply(reply, QStringLiteral("The IMAP server would not list the folders"),
                      QStringLiteral("Try again later."));
            return;
        }
        silence.stop();
        state = State::Ready;
        emit q->foldersListed(folders);
        return;
    case State::Examine:
        if (!ok) {
            failReply(reply, QStringLiteral("The IMAP server could not open the folder \"%1\"").arg(folder),
                      QStringLiteral("Check the folder in Tools > Mailbox."));
            return;
        }
        silence.stop();
        state = State::Ready;
        emit q->examined(status);
        return;
    case State::Search: {
        if (!ok) {
            failReply(reply, QStringLiteral("The IMAP server refused the search"), QStringLiteral("Try again later."));
            return;
        }
        silence.stop();
        // Several SEARCH responses may have added to the list; listeners get it ascending and
        // without repeats.
        std::sort(uids.begin(), uids.end());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        state = State::Ready;
        emit q->uidsFound(uids);
        return;
    }
    case State::Fetch:
        if (!ok) {
            failReply(reply, QStringLiteral("The IMAP server would not hand over the messages"),
                      QStringLiteral("Try again later."));
            return;
        }
        silence.stop();
        state = State::Ready;
        // Back to the normal limits before the signal, so that a fetch started by a slot keeps the
        // limits it sets.
        reader.setLimits(ImapResponseReader::defaultLiteralLimit, 2 * ImapResponseReader::defaultLiteralLimit);
        emit q->fetchDone();
        return;
    case State::Logout:
        silence.stop();
        // OK or not, the session is over. Idle comes first, so that the socket's closing does not
        // emit closed() again.
        state = State::Idle;
        socket.disconnectFromHost();
        emit q->closed();
        return;
    default:
        return;
    }
}

// Prefers AUTHENTICATE PLAIN and falls back to LOGIN unless the server disables it. handleTagged()
// calls it once the connection is encrypted. The traces show "***" for the password on each path.
void ImapSession::Private::signIn()
{
    state = State::Authenticate;
    const QByteArray user = account.userName.toUtf8();
    const QByteArray password = account.password.toUtf8();
    if (offers("AUTH=PLAIN")) {
        // SASL PLAIN is an empty authorization name, the user and the password, parted by NUL.
        // User "a" with password "b" becomes "AGEAYg==".
        const QByteArray response = (QByteArray(1, '\0') + user + QByteArray(1, '\0') + password).toBase64();
        if (offers("SASL-IR")) {
            send("AUTHENTICATE PLAIN " + response, QStringLiteral("AUTHENTICATE PLAIN ***"));
            return;
        }
        tag = 'a' + QByteArray::number(++nextTag);
        pending = {};
        // Without SASL-IR the response must wait for the server's "+", so it is a second part.
        pending.parts = {tag + " AUTHENTICATE PLAIN", response};
        pending.traces = {QString::fromUtf8(tag) + QStringLiteral(" AUTHENTICATE PLAIN"), QStringLiteral("***")};
        writeNextPart();
        return;
    }
    if (offers("LOGINDISABLED")) {
        fail(encrypted ? QStringLiteral("The IMAP server offers no way of signing in that Quillora knows "
                                        "(neither AUTHENTICATE PLAIN nor LOGIN). Ask its administrator.")
                       : QStringLiteral("The IMAP server allows no sign-in without TLS. Choose STARTTLS "
                                        "or TLS in Tools > Mailbox."));
        return;
    }
    // A user name that goes as a literal is shown by its length in bytes, such as {5}.
    const QString shownUser = quotable(user) ? QString::fromUtf8(quoted(user))
                                             : QStringLiteral("{%1}").arg(user.size());
    sendWithStrings("LOGIN", {user, password}, QStringLiteral("LOGIN ") + shownUser + QStringLiteral(" ***"));
}

// Like the other operations, does nothing and emits nothing unless the session is Ready. The list
// is cleared first, as the responses append to it.
void ImapSession::listFolders()
{
    if (d->state != State::Ready)
        return;
    d->state = State::List;
    d->folders.clear();
    d->send("LIST \"\" \"*\"");
}

// EXAMINE opens the folder read-only, unlike SELECT. The status is emptied first, so that numbers
// of the folder before cannot pass for this one's.
void ImapSession::examine(const QString &folder)
{
    if (d->state != State::Ready)
        return;
    d->state = State::Examine;
    d->folder = folder;
    d->status = {};
    d->sendWithStrings("EXAMINE", {toModifiedUtf7(folder)});
}

void ImapSession::searchFrom(quint32 firstUid)
{
    if (d->state != State::Ready)
        return;
    d->state = State::Search;
    d->uids.clear();
    // No message has UID 0, so 0 is taken as 1, the start of the folder.
    d->firstUid = qMax<quint32>(firstUid, 1);
    d->send("UID SEARCH UID " + QByteArray::number(d->firstUid) + ":*");
}

void ImapSession::searchHeader(const QByteArray &field, const QString &text)
{
    if (d->state != State::Ready)
        return;
    d->state = State::Search;
    d->uids.clear();
    d->firstUid = 1;
    const QByteArray value = text.toUtf8();
    // Text outside ASCII needs its charset named. Text too long to quote takes this way too, which
    // does no harm, as ASCII is valid UTF-8.
    if (quotable(value))
        d->sendWithStrings("UID SEARCH HEADER", {field, value});
    else
        d->sendWithStrings("UID SEARCH CHARSET UTF-8 HEADER", {field, value});
}

void ImapSession::fetch(const QVector<quint32> &uids, qint64 maxBytes)
{
    if (d->state != State::Ready)
        return;
    if (uids.isEmpty()) {
        // Queued, so the caller hears fetchDone() after this call has returned, as it does when a
        // server answers. The state stays Ready.
        QMetaObject::invokeMethod(this, &ImapSession::fetchDone, Qt::QueuedConnection);
        return;
    }
    d->state = State::Fetch;
    d->maxBytes = maxBytes;
    // The room beyond maxBytes lets a body somewhat larger than asked for be cut down on arrival
    // instead of ending the session. With maxBytes at 1 MiB the limits are 3 MiB for a literal and
    // 4 MiB for a response.
    const qsizetype literal = qsizetype(maxBytes) + 2 * 1024 * 1024;
    d->reader.setLimits(literal, literal + 1024 * 1024);
    // PEEK leaves the \Seen flag alone. UIDs 3, 4, 5 and 9 with 1000 bytes give "UID FETCH 3:5,9
    // (UID RFC822.SIZE BODY.PEEK[]<0.1000>)".
    d->send("UID FETCH " + uidSet(uids) + " (UID RFC822.SIZE BODY.PEEK[]<0." + QByteArray::number(maxBytes) + ">)");
}

// May interrupt an operation: LOGOUT takes over the tag, so the reply to the earlier command is
// ignored and its closing signal does not come.
void ImapSession::logout()
{
    if (d->state == State::Idle || d->state == State::Logout)
        return;
    // No command can be sent at this point, so the connection is dropped and closed() emitted
    // directly.
    if (!d->socket.isOpen() || d->state == State::Connecting || d->state == State::TlsHandshake) {
        abort();
        emit closed();
        return;
    }
    d->state = State::Logout;
    d->send("LOGOUT");
    // Must follow send(), which has just started the timer with replyMs.
    d->silence.start(d->timeouts.logoutMs);
}

// Ends the session without a signal: Idle is set before the socket closes, so that onClosed()
// returns at once.
void ImapSession::abort()
{
    d->silence.stop();
    d->state = State::Idle;
    d->socket.abort();
}

// These values outlast the end of the session, until the next open() clears them, so a failure can
// still be looked into.
const QSslCertificate &ImapSession::peerCertificate() const { return d->peerCertificate; }
const QList<QSslError> &ImapSession::certificateErrors() const { return d->certificateErrors; }
bool ImapSession::certificateRefused() const { return d->certificateRefused; }
QString ImapSession::tlsDescription() const { return d->tlsDescription; }
QStringList ImapSession::capabilities() const { return d->capabilities; }
