/*
 * Runs dns_server.py as a child over a zone written out as JSON, and takes the address it serves
 * on from the first line it prints. start() returns only when that line is in or a wait has
 * failed; the destructor ends the child.
 */
#include "testdnsserver.h"

#include <QFile>
#include <QJsonDocument>

TestDnsServer::TestDnsServer() = default;

TestDnsServer::~TestDnsServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        // The end of its input comes first, with five seconds to leave by itself; kill() is the
        // last resort.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }
}

bool TestDnsServer::start(const QJsonObject &zone, QString *why)
{
    const QString zonePath = m_dir.filePath(QStringLiteral("zone.json"));
    QFile file(zonePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(zone).toJson()) < 0) {
        *why = QStringLiteral("cannot write ") + zonePath;
        return false;
    }
    // Closed before the child starts, so that no JSON is still in the buffer when it reads the
    // file.
    file.close();
    // Debian's Python modules belong to Debian's interpreter.
    m_process.setProgram(QStringLiteral("/usr/bin/python3"));
    m_process.setArguments(
        {QStringLiteral(QUILLORA_TESTS_DIR "/support/dns_server.py"), zonePath});
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(5000)) {
        *why = QStringLiteral("cannot start /usr/bin/python3: ") + m_process.errorString();
        return false;
    }
    // Output may arrive in pieces, so this goes on until a whole line is there; the ten seconds
    // apply to each wait.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(10000)) {
            *why = QStringLiteral("the DNS server did not start (is python3-dnslib installed, and "
                                  "may port 53 be bound?)");
            return false;
        }
    }
    m_address = QHostAddress(QString::fromLatin1(m_process.readLine().trimmed()));
    // Only a loopback address: a test never asks a real resolver.
    if (!m_address.isLoopback()) {
        *why = QStringLiteral("the DNS server gave no loopback address");
        return false;
    }
    return true;
}
