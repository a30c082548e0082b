#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <optional>
#include <type_traits>

// A scripted SMTP peer on a loopback port the system picks, running in the
// test's own thread. Each connection plays the next script (the last one
// again when they run out, if repeatLast is set). Received bytes are
// compared raw; a test fails unless every script was used up. Or, in place
// of scripts, a mode: a server that takes any envelope over as many
// connections at once as come, each faulty in the way the mode says.
class FakeSmtpServer : public QObject
{
    Q_OBJECT

public:
    struct Step
    {
        enum Kind { Send, SendBytewise, Expect, ExpectMessage, ExpectChunk, ExpectNothingYet, Pause, Close, AwaitClose, Cue, HoldInput, StartTls };
        Kind kind;
        QByteArray bytes{};
        int ms = 0;
    };
    using Script = QList<Step>;

    static Step send(const QByteArray &bytes) { return {Step::Send, bytes}; }
    // Every byte in a chunk of its own.
    static Step sendBytewise(const QByteArray &bytes) { return {Step::SendBytewise, bytes}; }
    static Step expect(const QByteArray &bytes) { return {Step::Expect, bytes}; }
    // The message text up to its final ".": the Date and Message-ID values
    // vary, so the expected text gives "*" for them.
    static Step expectMessage(const QByteArray &text) { return {Step::ExpectMessage, text}; }
    // "BDAT <n> LAST" and the n bytes after it, which must be the message
    // text given ("*" for the Date and Message-ID values as above).
    static Step expectChunk(const QByteArray &text) { return {Step::ExpectChunk, text}; }
    // Fails if the client has sent anything not yet expected.
    static Step expectNothingYet() { return {Step::ExpectNothingYet, {}}; }
    static Step pause(int ms) { return {Step::Pause, {}, ms}; }
    // Calls onCue, for the test to act at this point of the conversation.
    static Step cue() { return {Step::Cue, {}}; }
    static Step close() { return {Step::Close, {}}; }
    // Waits for the client to drop the connection.
    static Step awaitClose() { return {Step::AwaitClose, {}}; }
    // Takes nothing more from the client on this connection: what it writes
    // backs up in its own buffers.
    static Step holdInput() { return {Step::HoldInput, {}}; }
    // The server's side of a TLS handshake, with the identity set by
    // setTlsIdentity; the next step waits until it is done. First in a
    // script, TLS from the start; after a 220 to STARTTLS, RFC 3207.
    static Step startTls() { return {Step::StartTls, {}}; }

    // The happy path after the greeting, with the given message text.
    static Script standardScript(const QByteArray &sender, const QByteArray &recipient,
                                 const QByteArray &message);
    // Places in the standard script, each just after what it names: the
    // step a client waits at there, the reply a test may replace.
    enum class Cut {
        Greeting = 1,
        HeloCommand,
        HeloReply,
        MailCommand,
        MailReply,
        RcptCommand,
        RcptReply,
        DataCommand,
        DataReply,
        Message,
        MessageReply,
    };
    // The standard script up to a cut: upTo(script, Cut::RcptCommand) ends
    // once the RCPT command came in, before its reply.
    static Script upTo(const Script &script, Cut cut) { return script.mid(0, int(cut)); }
    // What follows the cut.
    static Script after(const Script &script, Cut cut) { return script.mid(int(cut)); }
    // The index of the step a cut ends with: script[stepAt(Cut::HeloReply)] is
    // the reply to HELO.
    static int stepAt(Cut cut) { return int(cut) - 1; }

    struct Mode
    {
        QList<QByteArray> extensions; // offered to EHLO, one a line
        // After each 250 to a message the server reads nothing more and
        // closes this long after; -1 for never.
        int closeAfterAcceptMs = -1;
        // The reply to every BDAT once its chunk is read, which it throws
        // away; empty: the chunk is taken as a message.
        QByteArray bdatReply;
    };

    explicit FakeSmtpServer(QList<Script> scripts, QObject *parent = nullptr);
    // A template only so that FakeSmtpServer({}) still means no scripts.
    template <class M, std::enable_if_t<std::is_same_v<M, Mode>, int> = 0>
    explicit FakeSmtpServer(const M &mode, QObject *parent = nullptr)
        : FakeSmtpServer(QList<Script>{}, parent)
    {
        m_mode = mode;
    }
    ~FakeSmtpServer() override;

    bool repeatLast = false;
    std::function<void()> onCue;

    void setTlsIdentity(const QSslCertificate &certificate, const QSslKey &key)
    {
        m_certificate = certificate;
        m_key = key;
    }

    quint16 port() const { return m_server.serverPort(); }
    int connectionCount() const { return m_connections; }
    // Every byte clients sent, over all connections.
    QByteArray received() const { return m_allReceived; }
    // The messages received through ExpectMessage and ExpectChunk steps, or
    // taken in a mode, as they came.
    QList<QByteArray> messages() const { return m_messages; }
    QString failure() const { return m_failure; }
    // In a mode: no failure, and every connection closed.
    bool scriptsUsedUp() const;
    bool clientClosed() const { return m_clientClosed; }

    static QByteArray normalizeMessage(const QByteArray &text);

private:
    void onNewConnection();
    void takeNextConnection();
    void advance();
    void fail(const QString &why);
    void serve(QTcpSocket *socket);
    void answer(QTcpSocket *socket);

    // Where each connection of a mode stands.
    struct Session
    {
        QByteArray buffer;
        qsizetype chunkLeft = -1; // the bytes of a BDAT chunk still to come
        bool inMessage = false;   // after DATA's 354
        bool closing = false;     // reads nothing more
    };

    // Its connections can turn to TLS at any step.
    class Listener : public QTcpServer
    {
    protected:
        void incomingConnection(qintptr descriptor) override;
    };

    Listener m_server;
    QSslCertificate m_certificate;
    QSslKey m_key;
    bool m_handshakeStarted = false;
    bool m_handshakeDone = false;
    QList<Script> m_scripts;
    std::optional<Mode> m_mode;
    QHash<QTcpSocket *, Session> m_sessions;
    QPointer<QTcpSocket> m_client;
    QList<QTcpSocket *> m_waiting;
    Script m_current;
    int m_nextScript = 0;
    int m_step = 0;
    int m_connections = 0;
    bool m_running = false;
    bool m_clientClosed = false;
    bool m_holdingInput = false;
    QByteArray m_buffer;
    QByteArray m_allReceived;
    QList<QByteArray> m_messages;
    QString m_failure;
};
