/*
 * Plays an SMTP server on the loopback address, in one of two ways. Without a mode, connections
 * queue and run through scripts one at a time: advance() goes from step to step, returns when it
 * has to wait, and is called again by socket signals and timers. With a mode, each connection has
 * a session of its own and answer() replies to commands as they come in. Both ways collect the
 * received bytes and messages, and the first failure stops the work and is kept.
 */
#include "fakesmtpserver.h"

#include <QRegularExpression>
#include <QSslSocket>

void FakeSmtpServer::Listener::incomingConnection(qintptr descriptor)
{
    // An SSL socket starts out as a plain TCP one, and the StartTls step can later encrypt the
    // same connection. The listener owns it.
    auto *socket = new QSslSocket(this);
    if (socket->setSocketDescriptor(descriptor))
        addPendingConnection(socket);
    else
        delete socket;
}

// One delivery to one recipient, ended by the client closing without QUIT. The addresses come
// bare, as the angle brackets are added here.
FakeSmtpServer::Script FakeSmtpServer::standardScript(const QByteArray &sender,
                                                      const QByteArray &recipient,
                                                      const QByteArray &message)
{
    return {send("220 fake.test ESMTP\r\n"),
            expect("HELO quillora.localdomain\r\n"),
            send("250 fake.test\r\n"),
            expect("MAIL FROM: <" + sender + ">\r\n"),
            send("250 2.1.0 Ok\r\n"),
            expect("RCPT TO: <" + recipient + ">\r\n"),
            send("250 2.1.5 Ok\r\n"),
            expect("DATA\r\n"),
            send("354 End data with <CR><LF>.<CR><LF>\r\n"),
            expectMessage(message),
            send("250 2.0.0 Ok: queued\r\n"),
            awaitClose()};
}

FakeSmtpServer::FakeSmtpServer(QList<Script> scripts, QObject *parent)
    : QObject(parent)
    , m_scripts(std::move(scripts))
{
    connect(&m_server, &QTcpServer::newConnection, this, &FakeSmtpServer::onNewConnection);
    // Without a port number the system picks a free one, so several servers can run side by side.
    m_server.listen(QHostAddress::LocalHost);
}

FakeSmtpServer::~FakeSmtpServer()
{
    // The connections die with the listening socket, after this object's
    // members: their last signals must not reach it.
    for (QTcpSocket *socket : m_server.findChildren<QTcpSocket *>())
        socket->disconnect(this);
}

bool FakeSmtpServer::scriptsUsedUp() const
{
    // With a mode there are no scripts to count: it is enough that no session is still open.
    if (m_mode)
        return m_failure.isEmpty() && m_sessions.isEmpty();
    // With repeatLast, scripts may be left untaken, because there is no fixed number of
    // connections to wait for.
    const bool allTaken = m_nextScript >= m_scripts.size() || repeatLast;
    return m_failure.isEmpty() && allTaken && !m_running;
}

// Puts * for the values that change from run to run, so a message can be compared whole:
// "\r\nDate: Mon, 1 Jan" becomes "\r\nDate: *". A header is matched with the line break before it,
// so one on the very first line stays as it is.
QByteArray FakeSmtpServer::normalizeMessage(const QByteArray &text)
{
    QByteArray normal = text;
    static const QRegularExpression date(QStringLiteral("\r\nDate: [^\r\n]*"));
    static const QRegularExpression id(QStringLiteral("\r\nMessage-ID: <[^\r\n]*>"));
    // Latin-1 maps each byte to one character and back, so bytes outside ASCII come through
    // unchanged.
    QString asText = QString::fromLatin1(normal);
    asText.replace(date, QStringLiteral("\r\nDate: *"));
    asText.replace(id, QStringLiteral("\r\nMessage-ID: *"));
    return asText.toLatin1();
}

void FakeSmtpServer::onNewConnection()
{
    // A client may connect again before this side has seen it close the
    // last connection: those wait their turn.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        ++m_connections;
        if (m_mode)
            serve(socket);
        else
            m_waiting.append(socket);
    }
    // With a mode set nothing is added to the queue, and this finds no new work.
    takeNextConnection();
}

// Starts the next waiting connection on its script, unless one is still running. The loop goes
// round again when a connection was turned away or its script ended during the first advance().
void FakeSmtpServer::takeNextConnection()
{
    while (!m_running && !m_waiting.isEmpty()) {
        QTcpSocket *socket = m_waiting.takeFirst();
        if (m_nextScript >= m_scripts.size() && !repeatLast) {
            fail(QStringLiteral("an unexpected connection"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // With two scripts and repeatLast, the third connection plays the second script again.
        // repeatLast needs at least one script.
        m_current = m_nextScript < m_scripts.size() ? m_scripts[m_nextScript++] : m_scripts.last();
        m_client = socket;
        m_step = 0;
        m_running = true;
        m_clientClosed = false;
        m_holdingInput = false;
        m_handshakeStarted = m_handshakeDone = false;
        // Bytes that came while the connection waited were signalled before the handler below
        // existed, so they are fetched here.
        m_buffer = socket->readAll();
        m_allReceived += m_buffer;
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            // Sockets of earlier scripts keep their handlers; this test keeps their bytes out of
            // the current script's buffer.
            if (socket != m_client || m_holdingInput)
                return;
            const QByteArray bytes = socket->readAll();
            m_allReceived += bytes;
            // After its last step the socket stays the current client until another is taken, so
            // anything it still sends is caught here.
            if (!m_running && !bytes.isEmpty()) {
                fail(QStringLiteral("the client sent %1 after the script ended")
                         .arg(QString::fromLatin1(bytes)));
                return;
            }
            m_buffer += bytes;
            advance();
        });
        // A step that waits for input has to run once more after the close, either to fail or, for
        // AwaitClose, to finish.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (socket == m_client) {
                m_clientClosed = true;
                advance();
            }
            socket->deleteLater();
        });
        // The client may have closed while it waited in the queue, in which case the disconnected
        // signal is already past.
        if (socket->state() != QAbstractSocket::ConnectedState)
            m_clientClosed = true;
        advance();
    }
}

// Runs steps until one has to wait. A step that waits for the client returns without moving
// m_step, so the next call tries the same step again with more input.
void FakeSmtpServer::advance()
{
    while (m_running && m_failure.isEmpty()) {
        if (m_step >= m_current.size()) {
            m_running = false;
            // Goes through the event loop because advance() may itself have been called from
            // takeNextConnection().
            QTimer::singleShot(0, this, [this] { takeNextConnection(); });
            return;
        }
        const Step &step = m_current[m_step];
        switch (step.kind) {
        case Step::Send:
            if (m_client)
                m_client->write(step.bytes);
            ++m_step;
            break;
        case Step::SendBytewise: {
            ++m_step;
            const QByteArray bytes = step.bytes;
            for (int i = 0; i < bytes.size(); ++i) {
                // Five bytes go out at 0, 2, 4, 6 and 8 ms, and the step after them is due at 12
                // ms. The lambda holds its own client, so late bytes stay with this connection
                // even if m_client has changed.
                QTimer::singleShot(2 * i, this, [this, client = m_client, byte = bytes.mid(i, 1)] {
                    if (client) {
                        client->write(byte);
                        client->flush();
                    }
                });
            }
            // The next step waits until the last byte went out.
            QTimer::singleShot(2 * bytes.size() + 2, this, [this] { advance(); });
            return;
        }
        case Step::Expect:
            // Input that is still too short only waits, even if it already differs; the comparison
            // needs the full length.
            if (m_buffer.size() < step.bytes.size()) {
                if (m_clientClosed)
                    fail(QStringLiteral("the client closed while %1 was awaited; it sent %2")
                             .arg(QString::fromLatin1(step.bytes), QString::fromLatin1(m_buffer)));
                return;
            }
            if (!m_buffer.startsWith(step.bytes)) {
                fail(QStringLiteral("expected %1, received %2")
                         .arg(QString::fromLatin1(step.bytes.toPercentEncoding(" <>@:.")),
                              QString::fromLatin1(m_buffer.toPercentEncoding(" <>@:."))));
                return;
            }
            // What follows stays in the buffer, so commands sent together are matched by one
            // Expect after another.
            m_buffer.remove(0, step.bytes.size());
            ++m_step;
            break;
        case Step::ExpectMessage: {
            const qsizetype end = m_buffer.indexOf("\r\n.\r\n");
            if (end < 0) {
                if (m_clientClosed)
                    fail(QStringLiteral("the client closed before the message ended"));
                return;
            }
            // The 5 takes in the end mark itself: for "Hi\r\n.\r\n" end is 2 and the message is
            // all 7 bytes.
            const QByteArray message = m_buffer.left(end + 5);
            m_buffer.remove(0, end + 5);
            m_messages.append(message);
            // Only the received text is normalized, so the step's bytes must already have * for
            // the date and the ID.
            if (normalizeMessage(message) != step.bytes) {
                fail(QStringLiteral("message differs:\n%1\nexpected:\n%2")
                         .arg(QString::fromLatin1(normalizeMessage(message)),
                              QString::fromLatin1(step.bytes)));
                return;
            }
            ++m_step;
            break;
        }
        case Step::ExpectChunk: {
            const qsizetype lineEnd = m_buffer.indexOf("\r\n");
            if (lineEnd < 0) {
                if (m_clientClosed)
                    fail(QStringLiteral("the client closed before BDAT"));
                return;
            }
            const QList<QByteArray> words = m_buffer.left(lineEnd).split(' ');
            bool isNumber = false;
            // value(1) gives an empty array when the word is missing, which fails as a number
            // instead of reading past the list.
            const qsizetype size = words.value(1).toLongLong(&isNumber);
            if (words.size() != 3 || words[0] != "BDAT" || !isNumber || words[2] != "LAST") {
                fail(QStringLiteral("expected BDAT <n> LAST, received %1")
                         .arg(QString::fromLatin1(m_buffer.left(lineEnd))));
                return;
            }
            // "BDAT 120 LAST" is 13 bytes long, so the chunk is complete at 13 + 2 + 120 = 135
            // bytes. The length alone ends it; there is no dot line.
            if (m_buffer.size() < lineEnd + 2 + size) {
                if (m_clientClosed)
                    fail(QStringLiteral("the client closed before the chunk ended"));
                return;
            }
            const QByteArray chunk = m_buffer.mid(lineEnd + 2, size);
            m_buffer.remove(0, lineEnd + 2 + size);
            m_messages.append(chunk);
            if (normalizeMessage(chunk) != step.bytes) {
                fail(QStringLiteral("chunk differs:\n%1\nexpected:\n%2")
                         .arg(QString::fromLatin1(normalizeMessage(chunk)),
                              QString::fromLatin1(step.bytes)));
                return;
            }
            ++m_step;
            break;
        }
        // Looks only at what has been read so far and does not wait, so a Pause before it is what
        // gives the client time to send too early.
        case Step::ExpectNothingYet:
            if (!m_buffer.isEmpty()) {
                fail(QStringLiteral("the client sent %1 too early").arg(QString::fromLatin1(m_buffer)));
                return;
            }
            ++m_step;
            break;
        case Step::HoldInput:
            ++m_step;
            // From here on the readyRead handler leaves the bytes in the socket, until the next
            // connection resets the flag. Later steps see only what was already in the buffer.
            m_holdingInput = true;
            // A full read buffer stops the socket reading at all.
            if (m_client)
                m_client->setReadBufferSize(1);
            break;
        case Step::StartTls: {
            auto *tls = qobject_cast<QSslSocket *>(m_client.data());
            if (!tls) {
                fail(QStringLiteral("the connection is gone before the TLS handshake"));
                return;
            }
            // This step is entered several times: first to start the handshake, then whenever
            // advance() is called, until encrypted has been signalled. The flag keeps the
            // handshake from being started twice.
            if (!m_handshakeStarted) {
                m_handshakeStarted = true;
                tls->setLocalCertificate(m_certificate);
                tls->setPrivateKey(m_key);
                connect(tls, &QSslSocket::encrypted, this, [this] {
                    m_handshakeDone = true;
                    advance();
                });
                tls->startServerEncryption();
                return;
            }
            if (!m_handshakeDone) {
                if (m_clientClosed)
                    fail(QStringLiteral("the client closed during the TLS handshake"));
                return;
            }
            // Cleared so that another StartTls step would begin afresh.
            m_handshakeStarted = m_handshakeDone = false;
            ++m_step;
            break;
        }
        case Step::Cue:
            // Moved on before the callback, so an advance() reached from inside it does not give
            // the same cue again.
            ++m_step;
            if (onCue)
                onCue();
            break;
        case Step::Pause:
            ++m_step;
            QTimer::singleShot(step.ms, this, [this] { advance(); });
            return;
        case Step::Close:
            ++m_step;
            // Bytes already written are still sent before the connection closes.
            if (m_client)
                m_client->disconnectFromHost();
            break;
        case Step::AwaitClose:
            if (!m_clientClosed) {
                if (!m_buffer.isEmpty()) {
                    fail(QStringLiteral("the client sent %1 instead of closing")
                             .arg(QString::fromLatin1(m_buffer)));
                }
                return;
            }
            if (!m_buffer.isEmpty()) {
                fail(QStringLiteral("the client sent %1 before closing")
                         .arg(QString::fromLatin1(m_buffer)));
                return;
            }
            ++m_step;
            break;
        }
    }
}

// Opens a session for one connection and greets it; from then on readyRead feeds answer().
// Sessions are independent, so several clients can be served at once.
void FakeSmtpServer::serve(QTcpSocket *socket)
{
    m_sessions.insert(socket, Session());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        const QByteArray bytes = socket->readAll();
        auto session = m_sessions.find(socket);
        if (session == m_sessions.end() || session->closing)
            return; // a closing server reads nothing more
        m_allReceived += bytes;
        session->buffer += bytes;
        answer(socket);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        m_sessions.remove(socket);
        socket->deleteLater();
    });
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->write("220 fake.test ESMTP\r\n");
    // A client that is already gone sends no further disconnected signal to remove its session.
    if (socket->state() != QAbstractSocket::ConnectedState)
        m_sessions.remove(socket);
}

// Works through the session's buffer until it lacks a full command, message or chunk, and leaves
// the rest for the next call. What the bytes mean depends on the session: chunk data first, then
// message text, then command lines.
void FakeSmtpServer::answer(QTcpSocket *socket)
{
    // Each command is answered as it is read, as RFC 2920 lets a server.
    Session &session = m_sessions[socket];
    // Records and confirms a message. True means the session is closing and the caller must stop;
    // a negative closeAfterAcceptMs keeps it open for more commands.
    const auto accepted = [&](const QByteArray &message) {
        m_messages.append(message);
        socket->write("250 2.0.0 Ok: queued\r\n");
        if (m_mode->closeAfterAcceptMs < 0)
            return false;
        session.closing = true;
        session.buffer.clear();
        // The socket is the timer's context, so the call is dropped if the socket is deleted
        // first.
        QTimer::singleShot(m_mode->closeAfterAcceptMs, socket,
                           [socket] { socket->disconnectFromHost(); });
        return true;
    };
    while (m_failure.isEmpty()) {
        // -1 stands for no chunk awaited, since 0 is a valid size: "BDAT 0 LAST" is answered at
        // once with an empty chunk.
        if (session.chunkLeft >= 0) {
            if (session.buffer.size() < session.chunkLeft)
                return;
            const QByteArray chunk = session.buffer.left(session.chunkLeft);
            session.buffer.remove(0, session.chunkLeft);
            session.chunkLeft = -1;
            // A set bdatReply is sent in place of the acceptance, and the chunk is then not added
            // to the messages.
            if (!m_mode->bdatReply.isEmpty())
                socket->write(m_mode->bdatReply + "\r\n");
            else if (accepted(chunk))
                return;
            continue;
        }
        if (session.inMessage) {
            const qsizetype end = session.buffer.indexOf("\r\n.\r\n");
            if (end < 0)
                return;
            const QByteArray message = session.buffer.left(end + 5);
            session.buffer.remove(0, end + 5);
            session.inMessage = false;
            if (accepted(message))
                return;
            continue;
        }
        const qsizetype lineEnd = session.buffer.indexOf("\r\n");
        if (lineEnd < 0)
            return;
        const QByteArray line = session.buffer.left(lineEnd);
        session.buffer.remove(0, lineEnd + 2);
        const QList<QByteArray> words = line.split(' ');
        const QByteArray verb = words.first().toUpper();
        if (verb == "EHLO") {
            QByteArray reply = "250";
            reply += m_mode->extensions.isEmpty() ? " fake.test\r\n" : "-fake.test\r\n";
            // SMTP marks the last line of a reply by a space after the code. Two extensions A and
            // B give "250-fake.test", "250-A" and "250 B".
            for (qsizetype i = 0; i < m_mode->extensions.size(); ++i)
                reply += (i + 1 < m_mode->extensions.size() ? "250-" : "250 ")
                    + m_mode->extensions[i] + "\r\n";
            socket->write(reply);
        } else if (verb == "HELO" || verb == "RSET") {
            socket->write("250 fake.test\r\n");
        } else if (line.startsWith("MAIL FROM: <")) {
            socket->write("250 2.1.0 Ok\r\n");
        } else if (line.startsWith("RCPT TO: <")) {
            socket->write("250 2.1.5 Ok\r\n");
        } else if (verb == "DATA") {
            session.inMessage = true;
            socket->write("354 End data with <CR><LF>.<CR><LF>\r\n");
        } else if (bool isNumber = false; verb == "BDAT" && words.size() == 3
                   && words[2] == "LAST" && words[1].toLongLong(&isNumber) >= 0 && isNumber) {
            // No reply yet: the one answer to BDAT follows when the chunk has been read.
            session.chunkLeft = words[1].toLongLong();
        } else if (verb == "QUIT") {
            session.closing = true;
            socket->write("221 Bye\r\n");
            socket->disconnectFromHost(); // may end the session at once
            // The disconnected handler removes the session from the map, so the reference must not
            // be used after this point.
            return;
        } else {
            fail(QStringLiteral("an unexpected command: %1").arg(QString::fromLatin1(line)));
        }
    }
}

void FakeSmtpServer::fail(const QString &why)
{
    // The first reason is kept, as later ones may only follow from it. Both advance() and answer()
    // stop once it is set.
    if (m_failure.isEmpty())
        m_failure = why;
    m_running = false;
}
