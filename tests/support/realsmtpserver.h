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

    bool start(QString *why);
    quint16 port() const { return m_port; }
    // One object per message received, in the order received.
    QJsonArray messages() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};
