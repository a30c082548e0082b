#include "smtp/smtpconversation.h"

#include "smtp/certificatetrust.h"
#include "smtp/smtpmessage.h"

#include <QHostAddress>
#include <QLocale>

#include <QCryptographicHash>
#include <QDateTime>
#include <QSslConfiguration>

#include <sys/socket.h>

namespace {

// The codes that accept each step. Any other, a 221 that closes the
// connection among them, ends the conversation.
bool acceptsStep(SmtpConversation::State step, const QString &code)
{
    using State = SmtpConversation::State;
    switch (step) {
    case State::Greeting: return code == QLatin1String("220");
    case State::Helo:
    case State::Rset:
    case State::MailFrom:
    case State::Message: return code == QLatin1String("250");
    case State::RcptTo: return code == QLatin1String("250") || code == QLatin1String("251");
    case State::Data: return code == QLatin1String("354");
    case State::Ehlo: return code == QLatin1String("250");
    case State::StartTls: return code == QLatin1String("220");
    case State::Auth: return code == QLatin1String("235") || code == QLatin1String("334");
    case State::TlsHandshake:
    case State::Idle:
    case State::Connecting: break;
    }
    return false;
}

QString namesOf(const QSslCertificate &certificate)
{
    QStringList names = certificate.subjectAlternativeNames().values(QSsl::DnsEntry);
    if (names.isEmpty())
        names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names.join(QStringLiteral(", "));
}

// One line for the log: what is wrong with the certificate, in the words a
// user can act on.
QString certificateProblem(const QList<QSslError> &errors, const QString &server)
{
    for (const QSslError &error : errors) {
        const QSslCertificate certificate = error.certificate();
        switch (error.error()) {
        case QSslError::CertificateExpired:
            return QStringLiteral("The server's certificate expired on %1")
                .arg(certificate.expiryDate().toString(Qt::ISODate));
        case QSslError::CertificateNotYetValid:
            return QStringLiteral("The server's certificate is not valid before %1")
                .arg(certificate.effectiveDate().toString(Qt::ISODate));
        default:
            break;
        }
    }
    for (const QSslError &error : errors) {
        if (error.error() == QSslError::HostNameMismatch)
            return QStringLiteral("The server's certificate is for another name (%1), not %2")
                .arg(namesOf(error.certificate()), server);
    }
    for (const QSslError &error : errors) {
        if (CertificateTrust::isUnknownIssuer(error.error()))
            return QStringLiteral("The server's certificate comes from an unknown issuer (%1): "
                                  "no authority this computer trusts vouches for it; if the server "
                                  "uses a certificate of its own making, trust it with Test under "
                                  "Tools > Connection")
                .arg(error.certificate().issuerDisplayName());
    }
    return QStringLiteral("The server's certificate was not accepted: ")
        + (errors.isEmpty() ? QString() : errors.first().errorString());
}

bool offers(const QStringList &extensions, const QString &keyword)
{
    for (const QString &line : extensions)
        if (line.section(QLatin1Char(' '), 0, 0).compare(keyword, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QStringList authMechanisms(const QStringList &extensions)
{
    for (const QString &line : extensions) {
        QStringList words = line.toUpper().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!words.isEmpty() && words.takeFirst() == QLatin1String("AUTH"))
            return words;
    }
    return {};
}

} // namespace

QByteArray SmtpConversation::sha256Fingerprint(const QSslCertificate &certificate)
{
    return certificate.digest(QCryptographicHash::Sha256).toHex();
}

SmtpConversation::SmtpConversation(QObject *parent)
    : QObject(parent)
    , m_socket(this)
{
    m_silence.setSingleShot(true);
    connect(&m_silence, &QTimer::timeout, this, &SmtpConversation::onTimeout);
    m_quitWait.setSingleShot(true);
    connect(&m_quitWait, &QTimer::timeout, this, [this] { closeAfterQuit(false); });
    // Before the server drops it unseen, which only the next MAIL FROM would
    // find.
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, &SmtpConversation::endConnection);
    connect(&m_socket, &QTcpSocket::readyRead, this, &SmtpConversation::onReadyRead);
    connect(&m_socket, &QTcpSocket::connected, this, &SmtpConversation::onConnected);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (m_kept) {
            forgetKept();
            return;
        }
        if (error == QAbstractSocket::SslHandshakeFailedError && isRunning() && !m_hangingUp) {
            // The certificate's fault, said in full, or a handshake that never
            // got that far.
            emit problem(!m_tlsProblem.isEmpty()
                             ? m_tlsProblem + QStringLiteral("; nothing was sent")
                             : QStringLiteral("The TLS handshake with the server failed (%1); nothing "
                                              "was sent. Check the port and the security under Tools "
                                              "> Connection: port 465 takes TLS, 587 STARTTLS")
                                   .arg(m_socket.errorString()));
        } else {
            emit socketError(error, m_socket.errorString());
        }
        onSocketError(error);
    });
    connect(&m_socket, &QSslSocket::sslErrors, this, &SmtpConversation::onSslErrors);
    connect(&m_socket, &QSslSocket::encrypted, this, &SmtpConversation::onEncrypted);
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
        onSocketError(QAbstractSocket::RemoteHostClosedError);
    });
    connect(&m_plain, &PlainConnection::received, this, &SmtpConversation::onChunk);
    connect(&m_plain, &PlainConnection::connected, this, &SmtpConversation::onConnected);
    connect(&m_plain, &PlainConnection::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
        if (m_kept) {
            forgetKept();
            return;
        }
        emit socketError(error, m_plain.errorString());
        onSocketError(error);
    });
}

SmtpConversation::~SmtpConversation()
{
    // The socket outlives the other members and reports its closing: nobody
    // is left to hear it.
    disconnect(&m_socket, nullptr, this, nullptr);
}

QString SmtpConversation::signInNeedsTls()
{
    return QStringLiteral("Not sent: signing in needs TLS, and a password never goes over a plain "
                          "connection. Choose STARTTLS or TLS under Tools > Connection.");
}

QString SmtpConversation::whyUnsendable(const SmtpDelivery &delivery)
{
    QByteArray encoded;
    QString why;
    if (!SmtpMessage::encodeAddress(delivery.recipient, &encoded, &why))
        return QStringLiteral("Not sent to this address: ") + why;
    if (!SmtpMessage::encodeAddress(delivery.senderAddress, &encoded, &why))
        return QStringLiteral("Not sent: the sender's address in the settings cannot be used, ")
            + why;
    if (delivery.signIn && delivery.security == SmtpDelivery::Security::None)
        return signInNeedsTls();
    return whyUnsendableOptions(delivery);
}

QString SmtpConversation::whyUnsendableOptions(const SmtpDelivery &delivery)
{
    // The window and the broadcast checked them by the same rule;
    // connection.ini may have been edited since.
    if (const QString why = SmtpMessage::whyOptionsUnusable(
            delivery.unsubscribeAddress, delivery.unsubscribeLink, delivery.replyTo,
            delivery.unsubscribeLine);
        !why.isEmpty())
        return QStringLiteral("Not sent: under Tools > Message Options, ") + why;
    if (const QString why = SmtpMessage::whyListIdUnusable(delivery.listName, delivery.listId);
        !why.isEmpty())
        return QStringLiteral("Not sent: under Tools > Message Options, ") + why;
    if (delivery.unsubscribeLink.isEmpty())
        return {};
    QByteArray encoded;
    QString why;
    if (SmtpMessage::encodeAddress(delivery.recipient, &encoded, &why)) {
        const QByteArray link = SmtpMessage::unsubscribeLinkFor(delivery.unsubscribeLink, encoded);
        if (link.size() + 4 > SmtpMessage::kMaxHeaderLine)
            return QStringLiteral("Not sent to this address: with it, the unsubscribe link is "
                                  "longer than a header line may be");
    }
    return {};
}

void SmtpConversation::start(const SmtpDelivery &delivery)
{
    Q_ASSERT(!isRunning());
    const bool reuse = hasConnectionFor(delivery);
    m_delivery = delivery;
    m_lastReply.reset();
    if (!m_kept)
        forgetConnectionFacts();
    m_signInRefused = false;
    m_timedOut = false;
    m_messageTooLarge = false;
    // Emptied, its room kept for the next message of a broadcast.
    m_message.resize(0);
    m_reconnected = false;
    m_unsubscribeAddress.clear();
    m_replyTo.clear();
    QString why;
    // A trial run sends no mail, so it needs no addresses.
    if (!delivery.probeOnly
        && (!SmtpMessage::encodeAddress(delivery.recipient, &m_recipient, &why)
            || !SmtpMessage::encodeAddress(delivery.senderAddress, &m_sender, &why)
            || !whyUnsendableOptions(delivery).isEmpty()
            || (!delivery.unsubscribeAddress.isEmpty()
                && !SmtpMessage::encodeAddress(delivery.unsubscribeAddress, &m_unsubscribeAddress,
                                               &why))
            || (!delivery.replyTo.isEmpty()
                && !SmtpMessage::encodeAddress(delivery.replyTo, &m_replyTo, &why)))) {
        // Callers check first; this only keeps a bad address off the wire.
        // A kept connection waits for the next one.
        m_state = State::Connecting;
        m_localRefusal = true;
        QMetaObject::invokeMethod(this, [this] {
            if (!m_localRefusal)
                return; // cancelled meanwhile
            emit problem(whyUnsendable(m_delivery));
            finish(DeliveryOutcome::NotDelivered);
        }, Qt::QueuedConnection);
        return;
    }
    if (delivery.signIn && delivery.security == SmtpDelivery::Security::None) {
        m_state = State::Connecting;
        m_localRefusal = true;
        QMetaObject::invokeMethod(this, [this] {
            if (!m_localRefusal)
                return;
            emit problem(signInNeedsTls());
            finish(DeliveryOutcome::NotDelivered);
        }, Qt::QueuedConnection);
        return;
    }
    if (reuse) {
        // Straight to the transaction: the greeting, the TLS and the
        // sign-in of this connection hold for it.
        m_kept = false;
        m_idle.stop();
        m_reused = true;
        m_state = State::MailFrom; // running, for anything that comes now
        beginMail();
        return;
    }
    if (m_kept) {
        // Not the connection this delivery needs: the abort below drops it.
        m_kept = false;
        if (socketConnected()) {
            m_hangingUp = true;
            queueOut(SmtpMessage::quitCommand());
            flushOut();
            m_hangingUp = false;
        }
        forgetConnectionFacts();
    }
    openConnection();
}

void SmtpConversation::forgetConnectionFacts()
{
    m_greeting.reset();
    m_extensions.clear();
    // A new null certificate starts the TLS backend's checks at every
    // delivery; clearing a null one costs nothing.
    m_peerCertificate.clear();
    m_tlsDescription.clear();
    m_tlsProblem.clear();
    m_certificateErrors.clear();
    m_encrypted = false;
    m_pipelining = false;
    m_chunking = false;
    m_dsn = false;
    m_sizeOffered = false;
    m_sizeLimit = 0;
    m_reader.reset();
    m_unread.clear();
    m_transactions = 0;
    m_needsRset = false;
    m_reused = false;
}

void SmtpConversation::openConnection()
{
    const SmtpDelivery &delivery = m_delivery;
    m_quitWait.stop();
    m_socket.flush();
    m_socket.abort();
    m_plain.flush();
    m_plain.abort();
    // Plain text to an address needs none of QSslSocket's machinery; a name
    // is looked up by QTcpSocket, as ever.
    const QHostAddress address(delivery.server);
    m_usePlain = delivery.security == SmtpDelivery::Security::None
        && PlainConnection::canConnectTo(address);
    if (delivery.security != SmtpDelivery::Security::None) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!m_extraCaCertificates.isEmpty())
            tls.addCaCertificates(m_extraCaCertificates);
        m_socket.setSslConfiguration(tls);
        m_socket.setPeerVerifyName(delivery.server);
    }
    m_connection = delivery;
    m_state = State::Connecting;
    m_silence.start(m_timeouts.connectMs);
    if (m_usePlain)
        m_plain.connectToHost(address, delivery.port);
    else if (delivery.security == SmtpDelivery::Security::Tls)
        m_socket.connectToHostEncrypted(delivery.server, delivery.port);
    else
        m_socket.connectToHost(delivery.server, delivery.port);
}

bool SmtpConversation::hasConnectionFor(const SmtpDelivery &delivery) const
{
    const SmtpDelivery &kept = m_connection;
    return hasKeptConnection() && !delivery.probeOnly && !kept.probeOnly
        && delivery.server == kept.server && delivery.port == kept.port
        && delivery.security == kept.security && delivery.signIn == kept.signIn
        && delivery.userName == kept.userName
        && delivery.pinnedCertificate == kept.pinnedCertificate
        && delivery.pinnedExpiredAccepted == kept.pinnedExpiredAccepted
        && usesEhlo(delivery) == usesEhlo(kept);
}

QString SmtpConversation::serverAndPort() const
{
    return m_delivery.server + QLatin1Char(':') + QString::number(m_delivery.port);
}

bool SmtpConversation::hasKeptConnection() const
{
    return m_kept && socketConnected();
}

void SmtpConversation::endConnection()
{
    if (!m_kept)
        return;
    m_kept = false;
    quitAndWait();
}

void SmtpConversation::quitAndWait()
{
    if (!socketConnected())
        return;
    m_quitRepliesOwed = 1;
    m_quitWait.start(m_timeouts.quitMs);
    queueOut(SmtpMessage::quitCommand());
    flushOut();
}

void SmtpConversation::forgetKept()
{
    // The server ended it between deliveries: nobody's outcome.
    m_kept = false;
    drop();
}

void SmtpConversation::connectAgain(bool sayQuit)
{
    // A kept connection the server had given up: this address starts over
    // on a new one, from the event loop (the socket may be inside its own
    // signal).
    m_reconnected = true;
    m_silence.stop();
    m_hangingUp = true;
    if (sayQuit && socketConnected()) {
        queueOut(SmtpMessage::quitCommand());
        flushOut();
    }
    m_hangingUp = false;
    drop();
    forgetConnectionFacts();
    m_refusal.reset();
    m_chunkOut = false;
    m_awaitingFirstReply = false;
    m_state = State::Connecting;
    m_reconnectPending = true;
    QMetaObject::invokeMethod(this, [this] {
        if (!m_reconnectPending)
            return;
        m_reconnectPending = false;
        openConnection();
    }, Qt::QueuedConnection);
}

void SmtpConversation::cancel()
{
    if (!isRunning())
        return;
    // Once the message's last byte is written the server has it all, and
    // it may accept it whatever follows.
    const bool messageWentOut = m_state == State::Message || chunkWentOut();
    if (m_kept || m_reconnectPending) {
        // Nothing of this delivery is on a connection; a kept one stays.
    } else if (socketConnected()) {
        // The connection closes on the answer to QUIT, which comes after
        // the reply still owed, or after a short wait; a delivery started
        // before that drops it.
        m_quitRepliesOwed = 2;
        m_quitWait.start(m_timeouts.quitMs);
        queueOut(SmtpMessage::quitCommand());
        flushOut(); // may end the conversation with a failed write
        if (!isRunning())
            return;
    } else {
        drop(); // nothing to say QUIT on; give up the attempt
    }
    if (messageWentOut)
        emit problem(QStringLiteral("The message went out before the cancel; it may still be delivered"));
    finish(messageWentOut ? DeliveryOutcome::Unconfirmed : DeliveryOutcome::Cancelled);
}

void SmtpConversation::abort()
{
    m_silence.stop();
    m_quitWait.stop();
    m_state = State::Idle;
    m_kept = false;
    m_reconnectPending = false;
    m_localRefusal = false;
    drop();
}

void SmtpConversation::onReadyRead()
{
    onChunk(m_socket.readAll());
}

void SmtpConversation::onChunk(const QByteArray &chunk)
{
    if (m_kept) {
        forgetKept(); // whatever it says, it is not in step any more
        return;
    }
    emit dataArrived(chunk);
    // Replies still in m_unread when an earlier one brings out a command
    // were in the socket before it: repliedEarly() turns them down.
    m_unread = m_reader.feed(chunk);
    while (!m_unread.isEmpty()) {
        const SmtpReply reply = m_unread.takeFirst();
        emit replyReceived(reply);
        if (isRunning())
            onReply(reply);
        else if (m_quitWait.isActive())
            onQuitReply(reply);
    }
    if (!m_reader.hasError())
        return;
    if (isRunning()) {
        emit problem(QStringLiteral("The server broke the protocol with ") + m_reader.error());
        const bool afterMessage = m_state == State::Message || chunkWentOut();
        if (afterMessage)
            m_state = State::Message;
        hangUp(true);
        finish(afterMessage ? DeliveryOutcome::Unconfirmed : DeliveryOutcome::NotDelivered);
    } else {
        if (m_quitWait.isActive())
            closeAfterQuit(false); // no point waiting on a server that talks nonsense
        m_reader.reset(); // stray data between deliveries
    }
}

void SmtpConversation::onQuitReply(const SmtpReply &reply)
{
    // 221 and 421 say the server closes its end anyway.
    if (--m_quitRepliesOwed <= 0 || reply.code == QLatin1String("221")
        || reply.code == QLatin1String("421"))
        closeAfterQuit(true);
}

void SmtpConversation::closeAfterQuit(bool answered)
{
    m_quitWait.stop();
    if (answered)
        hangUp(false); // QUIT is out already
    else
        drop();
}

void SmtpConversation::onConnected()
{
    if (m_state != State::Connecting)
        return;
    // Only takes effect on a connected socket; without it every message in
    // more than one segment waits for a delayed acknowledgement.
    if (!m_usePlain)
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    emit connected();
    if (m_delivery.security == SmtpDelivery::Security::Tls) {
        m_state = State::TlsHandshake; // the greeting comes inside TLS
        m_silence.start(m_timeouts.connectMs);
        return;
    }
    m_state = State::Greeting;
    m_silence.start(m_timeouts.greetingMs);
}

void SmtpConversation::onSslErrors(const QList<QSslError> &errors)
{
    m_peerCertificate = m_socket.peerCertificate();
    m_certificateErrors = errors;
    // The one certificate the user chose to trust goes without an authority;
    // a wrong name, or an expiry the user did not accept, still ends it.
    const QList<QSslError> waived = CertificateTrust::waived(
        errors, m_peerCertificate, m_delivery.pinnedCertificate, m_delivery.pinnedExpiredAccepted);
    if (!waived.isEmpty() && waived.size() == errors.size()) {
        m_socket.ignoreSslErrors(waived);
        return;
    }
    m_tlsProblem = certificateProblem(CertificateTrust::unwaived(errors, waived), m_delivery.server);
}

void SmtpConversation::onEncrypted()
{
    if (m_state != State::TlsHandshake)
        return;
    m_encrypted = true;
    m_peerCertificate = m_socket.peerCertificate();
    m_tlsDescription = CertificateTrust::tlsDescription(m_socket);
    emit tlsStarted(m_tlsDescription);
    if (m_delivery.security == SmtpDelivery::Security::Tls) {
        m_state = State::Greeting;
        m_silence.start(m_timeouts.greetingMs);
    } else {
        // RFC 3207: all the server said before is forgotten, the extensions too.
        m_extensions.clear();
        m_pipelining = false;
        m_chunking = false;
        m_dsn = false;
        m_sizeOffered = false;
        m_sizeLimit = 0;
        send(SmtpMessage::ehloCommand(), State::Ehlo);
    }
}

void SmtpConversation::onReply(const SmtpReply &reply)
{
    const QChar kind = reply.kind();
    if (m_state == State::Connecting)
        return;
    m_lastReply = reply;
    if (m_awaitingFirstReply) {
        m_awaitingFirstReply = false;
        // The server gave up the kept connection before it read our
        // commands: nothing of this address counts there.
        if (reply.code == QLatin1String("421") && !m_reconnected) {
            connectAgain(false);
            return;
        }
    }
    // A message in a chunk may still be going out when the server answers
    // the commands before it.
    const bool chunkStillOwed = m_chunkOut && m_state != State::Message;
    if (bytesToWrite() > 0 && !chunkStillOwed) {
        // The server cannot have read the command, the message above all,
        // to its end: this answers nothing of ours, and the rest must not go.
        // A server that claims to have taken part of a message may still
        // deliver that part.
        emit problem(QStringLiteral("The server broke the protocol with a reply before %1 was sent "
                                    "in full: %2")
                         .arg(stepName(m_state), reply.text()));
        const bool partMayGo = (m_state == State::Message || chunkWentOut())
            && kind != QLatin1Char('4') && kind != QLatin1Char('5');
        if (partMayGo)
            m_state = State::Message;
        drop();
        finish(partMayGo ? DeliveryOutcome::Unconfirmed : DeliveryOutcome::NotDelivered);
        return;
    }
    if (m_refusal) {
        onOwedReply(reply);
        return;
    }
    if (m_state == State::Message && m_chunked && reply.code.startsWith(QLatin1String("50"))) {
        // The envelope was taken and BDAT itself was not (RFC 5321, 4.2.1:
        // x0z is about the command): not this address's fault. Over a new
        // connection, which no reply of the refused chunk can reach, it
        // goes by DATA, as every message to this server from now on.
        m_refusesBdat = serverAndPort();
        connectAgain(true);
        return;
    }
    if (m_state == State::Rset && reply.code != QLatin1String("250")) {
        // Not this address's failure: the connection is no good.
        if (!m_reconnected && !chunkWentOut()) {
            connectAgain(true);
            return;
        }
        emit problem(QStringLiteral("The server refused RSET: ") + reply.text());
        const bool afterMessage = chunkWentOut();
        if (afterMessage)
            m_state = State::Message;
        hangUp(true);
        finish(afterMessage ? DeliveryOutcome::Unconfirmed : DeliveryOutcome::NotDelivered);
        return;
    }
    if (m_state == State::Greeting)
        m_greeting = reply;
    if (m_state == State::Ehlo && kind == QLatin1Char('5') && m_delivery.security
            == SmtpDelivery::Security::None && !m_delivery.signIn) {
        // An old server: nothing here needs the extensions, so today's HELO.
        send(SmtpMessage::heloCommand(), State::Helo);
        return;
    }
    if (m_state == State::Auth) {
        onAuthReply(reply);
        return;
    }
    if (m_state == State::StartTls && kind != QLatin1Char('2')) {
        giveUp(QStringLiteral("The server refused STARTTLS (%1): the connection cannot be "
                              "encrypted, so nothing was sent").arg(reply.text()));
        return;
    }
    if (kind == QLatin1Char('4') || kind == QLatin1Char('5')) {
        const bool transaction = m_state == State::MailFrom || m_state == State::RcptTo
            || m_state == State::Data || m_state == State::Message;
        // A 421 closes the connection whatever else is said.
        if (transaction && keepsConnections() && reply.code != QLatin1String("421"))
            refuseTransaction(reply);
        else
            refuse(reply);
        return;
    }
    if (!acceptsStep(m_state, reply.code)) {
        emit problem(QStringLiteral("The server gave an unexpected reply to %1: %2")
                         .arg(stepName(m_state), reply.text()));
        const bool afterMessage = m_state == State::Message || chunkWentOut();
        if (afterMessage)
            m_state = State::Message;
        hangUp(true);
        finish(afterMessage ? DeliveryOutcome::Unconfirmed
                            : DeliveryOutcome::NotDelivered);
        return;
    }

    const State step = m_state;
    if (step != State::Greeting)
        emit accepted(step);
    switch (step) {
    case State::Greeting:
        if (usesEhlo(m_delivery))
            send(SmtpMessage::ehloCommand(), State::Ehlo);
        else
            send(SmtpMessage::heloCommand(), State::Helo);
        break;
    case State::Helo:
        beginMail();
        break;
    case State::Rset:
        if (m_pipelining) {
            emit awaitingReply();
            m_state = State::MailFrom;
            m_silence.start(timeoutFor(State::MailFrom));
        } else {
            sendMailFrom();
        }
        break;
    case State::MailFrom:
        if (m_pipelining) {
            // RCPT TO and DATA went out with MAIL FROM: their replies follow.
            emit awaitingReply();
            m_state = State::RcptTo;
            m_silence.start(timeoutFor(State::RcptTo));
        } else {
            send(rcptToCommand(), State::RcptTo);
        }
        break;
    case State::RcptTo:
        if (m_chunked) {
            // The message went out with the commands: its reply is next.
            m_state = State::Message;
            m_silence.start(m_timeouts.messageMs);
            emit messageSent();
            emit awaitingReply();
        } else if (m_pipelining) {
            emit awaitingReply();
            m_state = State::Data;
            m_silence.start(timeoutFor(State::Data));
        } else {
            send(SmtpMessage::dataCommand(), State::Data);
        }
        break;
    case State::Ehlo:
        onExtendedHello(reply);
        break;
    case State::StartTls:
        // Bytes after the 220 would come from before the encryption and be
        // taken as if from inside it (RFC 3207, 6).
        if (m_unread.isEmpty() && m_reader.pendingBytes() == 0) {
            m_state = State::TlsHandshake;
            m_silence.start(m_timeouts.connectMs);
            m_socket.startClientEncryption();
        } else {
            emit problem(QStringLiteral("The server broke the protocol with data after its STARTTLS "
                                        "reply; nothing was sent"));
            drop();
            finish(DeliveryOutcome::NotDelivered);
        }
        break;
    case State::TlsHandshake:
    case State::Auth:
        break;
    case State::Data: {
        if (repliedEarly(State::Message))
            break;
        writeOut(m_message);
        m_state = State::Message;
        m_silence.start(m_timeouts.messageMs);
        emit messageSent();
        emit awaitingReply();
        // Last: a failed write reports its error, and may end the
        // conversation, from inside flush().
        flushOut();
        break;
    }
    case State::Message:
        if (keepsConnections()) {
            endTransaction(DeliveryOutcome::Delivered, false);
        } else {
            hangUp(false); // no QUIT after a delivered message
            finish(DeliveryOutcome::Delivered);
        }
        break;
    case State::Idle:
    case State::Connecting:
        break;
    }
}

void SmtpConversation::onExtendedHello(const SmtpReply &reply)
{
    m_extensions = reply.lines.mid(1);
    m_pipelining = offers(m_extensions, QStringLiteral("PIPELINING"));
    m_chunking = offers(m_extensions, QStringLiteral("CHUNKING"));
    m_dsn = offers(m_extensions, QStringLiteral("DSN"));
    // RFC 1870: "SIZE" alone, or "SIZE 0", sets no fixed limit.
    for (const QString &line : std::as_const(m_extensions)) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty() || words.first().compare(QLatin1String("SIZE"), Qt::CaseInsensitive))
            continue;
        m_sizeOffered = true;
        bool ok = false;
        const qint64 limit = words.size() > 1 ? words.at(1).toLongLong(&ok) : 0;
        m_sizeLimit = ok && limit > 0 ? limit : 0;
        break;
    }
    if (m_delivery.security == SmtpDelivery::Security::StartTls && !m_encrypted) {
        if (!offers(m_extensions, QStringLiteral("STARTTLS"))) {
            giveUp(QStringLiteral("The server does not offer STARTTLS: the connection cannot be "
                                  "encrypted, so nothing was sent. Check the port and the security "
                                  "under Tools > Connection"));
            return;
        }
        send(SmtpMessage::startTlsCommand(), State::StartTls);
        return;
    }
    if (!m_delivery.signIn) {
        beginMail();
        return;
    }
    const QStringList mechanisms = authMechanisms(m_extensions);
    if (mechanisms.contains(QLatin1String("PLAIN"))) {
        m_authStep = AuthStep::Plain;
        send(SmtpMessage::authPlainCommand(m_delivery.userName, m_delivery.password), State::Auth);
    } else if (mechanisms.contains(QLatin1String("LOGIN"))) {
        m_authStep = AuthStep::LoginUser;
        send(SmtpMessage::authLoginCommand(), State::Auth);
    } else {
        giveUp(mechanisms.isEmpty()
                   ? QStringLiteral("The server does not offer sign-in (AUTH); nothing was sent. "
                                    "Turn off Sign in under Tools > Connection if it needs none")
                   : QStringLiteral("The server offers no sign-in Quillora knows (it offers %1; "
                                    "Quillora signs in with PLAIN or LOGIN); nothing was sent")
                         .arg(mechanisms.join(QLatin1Char(' '))));
    }
}

void SmtpConversation::onAuthReply(const SmtpReply &reply)
{
    const QChar kind = reply.kind();
    if (kind == QLatin1Char('4') || kind == QLatin1Char('5')) {
        // A 5xx says these credentials will not do: so for every address.
        m_signInRefused = kind == QLatin1Char('5');
        giveUp(QStringLiteral("The server refused the sign-in as %1: %2")
                   .arg(m_delivery.userName, reply.text()));
        return;
    }
    const bool challenge = reply.code == QLatin1String("334");
    const bool done = reply.code == QLatin1String("235");
    if (challenge && m_authStep == AuthStep::LoginUser) {
        m_authStep = AuthStep::LoginPassword;
        send(SmtpMessage::base64Line(m_delivery.userName), State::Auth);
    } else if (challenge && m_authStep == AuthStep::LoginPassword) {
        m_authStep = AuthStep::LoginDone;
        send(SmtpMessage::base64Line(m_delivery.password), State::Auth);
    } else if (done && (m_authStep == AuthStep::Plain || m_authStep == AuthStep::LoginDone)) {
        emit accepted(State::Auth);
        emit signedIn(m_delivery.userName);
        beginMail();
    } else {
        giveUp(QStringLiteral("The server gave an unexpected reply to the sign-in: ") + reply.text());
    }
}

SmtpMessage::Content SmtpConversation::messageContentFor(const SmtpDelivery &delivery,
                                                        const QDateTime &date)
{
    // Callers checked the delivery (whyUnsendable): every address encodes.
    SmtpMessage::Content content;
    QString unused;
    content.senderName = delivery.senderName;
    SmtpMessage::encodeAddress(delivery.senderAddress, &content.sender, &unused);
    SmtpMessage::encodeAddress(delivery.recipient, &content.recipient, &unused);
    content.subject = delivery.subject;
    content.body = delivery.body;
    content.date = date;
    content.uniquePart = delivery.messageIdPart.isEmpty() ? SmtpMessage::newUniquePart()
                                                          : delivery.messageIdPart;
    content.unsubscribeToken = delivery.unsubscribeToken;
    if (!delivery.unsubscribeAddress.isEmpty())
        SmtpMessage::encodeAddress(delivery.unsubscribeAddress, &content.unsubscribeAddress,
                                   &unused);
    content.unsubscribeLink = delivery.unsubscribeLink;
    if (!delivery.replyTo.isEmpty())
        SmtpMessage::encodeAddress(delivery.replyTo, &content.replyTo, &unused);
    content.unsubscribeLine = delivery.unsubscribeLine;
    content.html = delivery.html;
    content.files = delivery.files;
    content.listName = delivery.listName;
    content.listId = delivery.listId.toLatin1();
    return content;
}

SmtpMessage::Content SmtpConversation::messageContent()
{
    return messageContentFor(m_delivery, m_clock.now());
}

bool SmtpConversation::isRich(const SmtpDelivery &delivery)
{
    return !delivery.html.isEmpty() || (delivery.files && !delivery.files->isEmpty());
}

bool SmtpConversation::usesEhlo(const SmtpDelivery &delivery)
{
    return delivery.extended || isRich(delivery);
}

void SmtpConversation::beginMail()
{
    if (m_delivery.probeOnly) {
        hangUp(true); // QUIT; the trial sends no mail
        finish(DeliveryOutcome::Delivered);
        return;
    }
    // RSET clears what is left of a refused transaction on this connection.
    const bool rset = m_needsRset;
    m_needsRset = false;
    m_refusal.reset();
    m_chunkOut = false;
    m_chunked = m_delivery.chunking && m_chunking && m_pipelining
        && m_refusesBdat != serverAndPort();
    m_awaitingFirstReply = m_reused;
    // Built once: SIZE needs its size before MAIL FROM, and DATA or BDAT
    // sends these very bytes. Only the end mark is not counted.
    const SmtpMessage::Content content = messageContent();
    SmtpMessage::buildInto(content, !m_chunked, &m_message);
    m_messageSize = m_message.size() - (m_chunked ? 0 : 3);
    if (isRich(m_delivery) && m_sizeLimit > 0 && m_messageSize > m_sizeLimit) {
        m_messageTooLarge = true;
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        emit problem(QStringLiteral("Not sent: the message is %1 bytes and the server takes at most "
                                    "%2. Make it smaller, for example with a link in place of a "
                                    "large attachment")
                         .arg(english.toString(m_messageSize), english.toString(m_sizeLimit)));
        m_message.clear();
        hangUp(true);
        finish(DeliveryOutcome::NotDelivered);
        return;
    }
    if (!m_pipelining) {
        if (rset)
            send(SmtpMessage::rsetCommand(), State::Rset);
        else
            sendMailFrom();
        return;
    }
    // RFC 2920: the commands in one write, their replies read in order;
    // RFC 3030: with BDAT the message too.
    QByteArray group = rset ? SmtpMessage::rsetCommand() : QByteArray();
    group += mailFromCommand() + rcptToCommand();
    if (m_chunked) {
        group += SmtpMessage::bdatLastCommand(m_message.size()) + m_message;
    } else {
        group += SmtpMessage::dataCommand();
    }
    const State first = rset ? State::Rset : State::MailFrom;
    send(group, first);
    if (m_state == first) {
        m_chunkOut = m_chunked;
        ++m_transactions;
        emit mailStarted();
    }
}

void SmtpConversation::sendMailFrom()
{
    send(mailFromCommand(), State::MailFrom);
    if (m_state == State::MailFrom) {
        ++m_transactions;
        emit mailStarted();
    }
}

QByteArray SmtpConversation::mailFromCommand() const
{
    // Only a server that offers DSN takes its parameters, and only one
    // that announces SIZE takes SIZE=; any other refuses the command. A
    // plain message goes as it always has.
    if (m_sizeOffered && isRich(m_delivery))
        return SmtpMessage::mailFromCommand(
            m_sender, m_dsn ? m_delivery.envelopeId : QByteArray(), m_messageSize);
    if (m_dsn && !m_delivery.envelopeId.isEmpty())
        return SmtpMessage::mailFromCommand(m_sender, m_delivery.envelopeId);
    return SmtpMessage::mailFromCommand(m_sender);
}

QByteArray SmtpConversation::rcptToCommand() const
{
    if (m_dsn && !m_delivery.envelopeId.isEmpty())
        return SmtpMessage::rcptToWithNotifyCommand(m_recipient);
    return SmtpMessage::rcptToCommand(m_recipient);
}

bool SmtpConversation::keepsConnections() const
{
    return m_delivery.messagesPerConnection > 1 || m_transactions > 1;
}

SmtpConversation::State SmtpConversation::nextInGroup(State step) const
{
    if (!m_pipelining)
        return State::Idle;
    switch (step) {
    case State::Rset: return State::MailFrom;
    case State::MailFrom: return State::RcptTo;
    case State::RcptTo: return m_chunked ? State::Message : State::Data;
    default: break;
    }
    return State::Idle;
}

void SmtpConversation::refuseTransaction(const SmtpReply &reply)
{
    emit problem(QStringLiteral("The server refused %1: %2").arg(stepName(m_state), reply.text()));
    const State next = nextInGroup(m_state);
    if (next == State::Idle) {
        endTransaction(DeliveryOutcome::NotDelivered, true);
        return;
    }
    // The replies to the rest of the group come still: read them, so that
    // the connection stays in step.
    m_refusal = reply;
    m_refusedAt = m_state;
    m_state = next;
    m_silence.start(timeoutFor(next));
}

void SmtpConversation::onOwedReply(const SmtpReply &reply)
{
    if (reply.code == QLatin1String("421")) {
        hangUp(true);
        finish(DeliveryOutcome::NotDelivered);
        return;
    }
    if (m_state == State::Data && reply.code == QLatin1String("354")) {
        // It waits for a message that never comes: QUIT would be taken as
        // its text.
        drop();
        finish(DeliveryOutcome::NotDelivered);
        return;
    }
    const State next = nextInGroup(m_state);
    if (next != State::Idle) {
        m_state = next;
        m_silence.start(timeoutFor(next));
        return;
    }
    endTransaction(DeliveryOutcome::NotDelivered, true);
}

void SmtpConversation::endTransaction(DeliveryOutcome outcome, bool failed)
{
    m_needsRset = failed;
    const bool inStep = m_unread.isEmpty() && m_reader.pendingBytes() == 0
        && bytesToWrite() == 0 && socketConnected();
    if (inStep && m_transactions < m_delivery.messagesPerConnection) {
        m_kept = true;
        m_idle.start(m_timeouts.idleMs);
    } else if (socketConnected()) {
        quitAndWait(); // the last message this connection takes
    }
    finish(outcome);
}

void SmtpConversation::giveUp(const QString &why)
{
    emit problem(why);
    hangUp(true);
    finish(DeliveryOutcome::NotDelivered);
}

void SmtpConversation::send(const QByteArray &bytes, State next)
{
    if (repliedEarly(next))
        return;
    emit awaitingReply();
    m_state = next;
    m_silence.start(timeoutFor(next));
    writeOut(bytes);
    // Out now, not when the event loop next finds the socket writable: that
    // costs a turn of the loop for every command. Last, because a failed
    // write ends the conversation from inside flush().
    flushOut();
}

void SmtpConversation::writeOut(const QByteArray &bytes)
{
    // Plain text goes straight to the kernel when nothing waits before it.
    // Through the socket's buffer every command turned its write notifier on
    // and the flush turned it off, and each turn woke the event loop: three
    // system calls more a command. What the kernel does not take, and any
    // error, goes the socket's way, so it reports the error as ever.
    if (m_usePlain) {
        m_plain.write(bytes);
        return;
    }
    qsizetype sent = 0;
    if (m_socket.mode() == QSslSocket::UnencryptedMode
        && m_socket.state() == QAbstractSocket::ConnectedState && m_socket.bytesToWrite() == 0
        && m_socket.socketDescriptor() >= 0) {
        const ssize_t written = ::send(int(m_socket.socketDescriptor()), bytes.constData(),
                                       size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        sent = written > 0 ? qsizetype(written) : 0;
    }
    if (sent < bytes.size())
        m_socket.write(bytes.constData() + sent, bytes.size() - sent);
}

bool SmtpConversation::repliedEarly(State next)
{
    // A server answers a command once it has it; pipelined commands go out
    // together and never through here between their replies. A reply read,
    // or begun, before the command goes out answers something else.
    if (m_unread.isEmpty() && m_reader.pendingBytes() == 0)
        return false;
    QString text = QStringLiteral("The server broke the protocol with a reply before %1 was sent")
                       .arg(stepName(next));
    if (!m_unread.isEmpty())
        text += QStringLiteral(": ") + m_unread.first().text();
    emit problem(text);
    hangUp(true);
    finish(DeliveryOutcome::NotDelivered); // nothing of the step went out
    return true;
}

void SmtpConversation::refuse(const SmtpReply &reply)
{
    emit problem(m_state == State::Greeting
                     ? QStringLiteral("The server refused the connection: ") + reply.text()
                     : QStringLiteral("The server refused %1: %2").arg(stepName(m_state), reply.text()));
    hangUp(true);
    finish(DeliveryOutcome::NotDelivered);
}

void SmtpConversation::hangUp(bool sayQuit)
{
    // Closing may report the disconnection at once; that is no failure.
    m_hangingUp = true;
    if (sayQuit && socketConnected())
        queueOut(SmtpMessage::quitCommand());
    flushOut(); // out before the next delivery closes the socket
    if (m_usePlain)
        m_plain.disconnectFromHost();
    else
        m_socket.disconnectFromHost();
    m_hangingUp = false;
}

void SmtpConversation::drop()
{
    m_hangingUp = true;
    if (m_usePlain)
        m_plain.abort();
    else
        m_socket.abort();
    m_hangingUp = false;
}

bool SmtpConversation::socketConnected() const
{
    return m_usePlain ? m_plain.isConnected()
                      : m_socket.state() == QAbstractSocket::ConnectedState;
}

qsizetype SmtpConversation::bytesToWrite() const
{
    return m_usePlain ? m_plain.bytesToWrite() : m_socket.bytesToWrite();
}

void SmtpConversation::queueOut(const QByteArray &bytes)
{
    if (m_usePlain)
        m_plain.write(bytes);
    else
        m_socket.write(bytes);
}

void SmtpConversation::flushOut()
{
    if (m_usePlain)
        m_plain.flush();
    else
        m_socket.flush();
}

void SmtpConversation::onSocketError(QAbstractSocket::SocketError)
{
    if (m_kept && !m_hangingUp) {
        forgetKept();
        return;
    }
    if (!isRunning() || m_hangingUp)
        return;
    // No reply to MAIL FROM, so no transaction: whatever went out with it,
    // the server took nothing (it takes a message at its final 250 only).
    const bool mailUnanswered = m_state == State::Rset || m_state == State::MailFrom;
    if (m_awaitingFirstReply && !m_reconnected && mailUnanswered) {
        connectAgain(false); // a kept connection the server had closed
        return;
    }
    // The socket's owner logs the error itself.
    const bool afterMessage = m_state == State::Message || (chunkWentOut() && !mailUnanswered);
    if (afterMessage)
        m_state = State::Message;
    if (afterMessage)
        emit problem(QStringLiteral("The connection ended before the server confirmed the message; "
                                    "it may still be delivered"));
    drop();
    finish(afterMessage ? DeliveryOutcome::Unconfirmed : DeliveryOutcome::NotDelivered);
}

void SmtpConversation::onTimeout()
{
    if (!isRunning())
        return;
    m_timedOut = true;
    const QString seconds = QString::number(timeoutFor(m_state) / 1000.0);
    if (chunkWentOut())
        m_state = State::Message;
    DeliveryOutcome outcome = DeliveryOutcome::NotDelivered;
    switch (m_state) {
    case State::Connecting:
        emit problem(QStringLiteral("No connection to %1 within %2 seconds")
                         .arg(m_delivery.server, seconds));
        break;
    case State::Greeting:
        emit problem(QStringLiteral("The server sent no greeting within %1 seconds").arg(seconds));
        break;
    case State::Message:
        emit problem(QStringLiteral("The server did not confirm the message within %1 seconds; "
                                    "it may still be delivered").arg(seconds));
        outcome = DeliveryOutcome::Unconfirmed;
        break;
    default:
        emit problem(QStringLiteral("The server did not answer %1 within %2 seconds")
                         .arg(stepName(m_state), seconds));
        break;
    }
    drop();
    finish(outcome);
}

void SmtpConversation::finish(DeliveryOutcome outcome)
{
    m_silence.stop();
    if (m_refusal) {
        // The refusal says how the delivery went, not the replies after it.
        m_state = m_refusedAt;
        m_lastReply = m_refusal;
        m_refusal.reset();
    }
    m_chunkOut = false;
    m_awaitingFirstReply = false;
    m_reconnectPending = false;
    m_localRefusal = false;
    m_endedAt = m_state;
    m_state = State::Idle;
    emit finished(outcome);
}

int SmtpConversation::timeoutFor(State state) const
{
    switch (state) {
    case State::Connecting: return m_timeouts.connectMs;
    case State::Greeting: return m_timeouts.greetingMs;
    case State::Helo: return m_timeouts.heloMs;
    case State::Rset:
    case State::MailFrom: return m_timeouts.mailMs;
    case State::RcptTo: return m_timeouts.rcptMs;
    case State::Data: return m_timeouts.dataMs;
    case State::Message: return m_timeouts.messageMs;
    case State::Ehlo:
    case State::StartTls:
    case State::Auth: return m_timeouts.heloMs;
    case State::TlsHandshake: return m_timeouts.connectMs;
    case State::Idle: break;
    }
    return 0;
}

QString SmtpConversation::stepName(State state)
{
    switch (state) {
    case State::Greeting: return QStringLiteral("the greeting");
    case State::Helo: return QStringLiteral("HELO");
    case State::MailFrom: return QStringLiteral("MAIL FROM");
    case State::RcptTo: return QStringLiteral("RCPT TO");
    case State::Data: return QStringLiteral("DATA");
    case State::Message: return QStringLiteral("the message");
    case State::Ehlo: return QStringLiteral("EHLO");
    case State::StartTls: return QStringLiteral("STARTTLS");
    case State::TlsHandshake: return QStringLiteral("the TLS handshake");
    case State::Auth: return QStringLiteral("the sign-in");
    case State::Rset: return QStringLiteral("RSET");
    case State::Idle:
    case State::Connecting: break;
    }
    return QStringLiteral("the connection");
}
