#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

// dnslib, Debian's Python DNS library, serving a zone the test gives on port
// 53 of a free loopback address (Qt 6.4 asks a name server on port 53 only).
class TestDnsServer
{
public:
    TestDnsServer();
    ~TestDnsServer();

    // The zone as dns_server.py reads it: {"name.": {"TXT": [...], "NS": [...]}},
    // or "silent" for a name that gets no answer.
    bool start(const QJsonObject &zone, QString *why);
    QHostAddress address() const { return m_address; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QHostAddress m_address;
};
