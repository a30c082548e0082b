#pragma once

#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

// aiosmtpd, Debian's Python SMTP server, on a free loopback port: the test
// reads back what it received, as Python's email package parsed it.
class RealSmtpServer
{
public:
    RealSmtpServer();
    ~RealSmtpServer();

    // Options of smtp_capture.py (--starttls, --tls, --auth); a sign-in's
    // password goes through the environment.
    bool start(QString *why, const QStringList &options = {}, const QString &password = {});
    quint16 port() const { return m_port; }
    // One object per message received, in the order received.
    QJsonArray messages() const;
    // The first recipient of each message received after the first *seen,
    // which moves on past them.
    QStringList recipientsSince(qsizetype *seen) const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};
