#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class QTcpSocket;

// A Postfix of the test's own (Debian's package, never the system's
// instance): its configuration and queue in a temporary folder, smtpd on a
// free loopback port. It takes mail for bounce.test, where no one has a
// mailbox, so local(8) bounces every message as an unknown user, and it
// relays each bounce to a sink in the test's own thread, which keeps the
// bytes as they came. Postfix's master runs only as root, as CI does.
class RealPostfix
{
public:
    // The domain Postfix takes mail for; a recipient there must not be a
    // user of this machine.
    static constexpr char kDomain[] = "bounce.test";

    RealPostfix();
    ~RealPostfix();
    RealPostfix(const RealPostfix &) = delete;
    RealPostfix &operator=(const RealPostfix &) = delete;

    // The package's programs are there.
    static bool available();

    // Writes the configuration, lets `postfix check` make the queue, starts
    // the master and returns once smtpd greets.
    bool start(QString *why);
    // Stops the master and every process it started.
    void stop();
    quint16 smtpPort() const { return m_smtpPort; }

    // Sends the message (CRLF text, as it goes after DATA, unstuffed) to
    // Postfix under that envelope and returns the bounce Postfix sends back
    // to the envelope sender, as its DATA content came (CRLF, unstuffed), or
    // empty with the reason. The sender must be outside bounce.test. With an
    // ENVID (xtext as it is) the envelope asks for a DSN: RET=HDRS and that
    // ENVID on MAIL, NOTIFY=FAILURE and ORCPT on RCPT.
    QByteArray bounceFor(const QByteArray &message, const QByteArray &envelopeSender,
                         const QByteArray &unknownRecipient, QString *why,
                         const QByteArray &envid = {});

private:
    // A message the sink took.
    struct Received
    {
        QByteArray sender;
        QList<QByteArray> recipients;
        QByteArray message;
    };
    // Where a connection to the sink stands.
    struct SinkSession
    {
        QByteArray buffer;
        QByteArray sender;
        QList<QByteArray> recipients;
        bool inData = false;
    };

    bool writeConfiguration(QString *why);
    bool runCheck(QString *why);
    bool awaitGreeting(QString *why);
    void serveSink(QTcpSocket *socket, const std::shared_ptr<SinkSession> &session);
    // The last lines of Postfix's log, for a reason.
    QString logTail() const;
    QString configDirectory() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_master;
    QTcpServer m_sink;
    quint16 m_smtpPort = 0;
    QList<Received> m_received;
    // Called as the sink takes each message.
    std::function<void()> m_onReceived;
};
