/*
 * Runs a Python SMTP capture script as a child process and reads back what it recorded. start()
 * gives the script a file in the temporary folder and learns the port from the first line it
 * prints. After that the two sides share only that file: messages() parses it afresh on each call,
 * one JSON object a line, and recipientsSince() builds on messages().
 */
#include "realsmtpserver.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

RealSmtpServer::RealSmtpServer() = default;

RealSmtpServer::~RealSmtpServer()
{
    // The child's input is closed first and it is killed only if it still runs five seconds later;
    // the last wait collects a killed process before QProcess is destroyed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }
}

bool RealSmtpServer::start(QString *why, const QStringList &options, const QString &password)
{
    // Debian's Python modules belong to Debian's interpreter.
    m_process.setProgram(QStringLiteral("/usr/bin/python3"));
    m_process.setArguments(QStringList{QStringLiteral(QUILLORA_TESTS_DIR "/support/smtp_capture.py"),
                                       m_dir.filePath(QStringLiteral("received.jsonl"))}
                           + options);
    if (!password.isEmpty()) {
        // The environment set here replaces the inherited one, so it starts as a copy of it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SMTP_CAPTURE_PASSWORD"), password);
        m_process.setProcessEnvironment(environment);
    }
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(5000)) {
        *why = QStringLiteral("cannot start /usr/bin/python3: ") + m_process.errorString();
        return false;
    }
    // Output may come in pieces, so this waits for a whole line; the ten seconds apply to each
    // wait.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(10000)) {
            *why = QStringLiteral("aiosmtpd did not start (is python3-aiosmtpd installed?)");
            return false;
        }
    }
    // toUShort() gives 0 for text that is no number or exceeds 65535, so 0 means failure.
    m_port = m_process.readLine().trimmed().toUShort();
    return m_port != 0;
}

QStringList RealSmtpServer::recipientsSince(qsizetype *seen) const
{
    const QJsonArray all = messages();
    QStringList recipients;
    // With *seen at 2 and five messages on file, this adds three recipients and *seen becomes 5.
    for (qsizetype i = *seen; i < all.size(); ++i)
        recipients << all.at(i).toObject().value(QStringLiteral("rcpt_tos")).toArray().at(0).toString();
    *seen = all.size();
    return recipients;
}

QJsonArray RealSmtpServer::messages() const
{
    QJsonArray result;
    QFile file(m_dir.filePath(QStringLiteral("received.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return result;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (!line.isEmpty())
            result.append(QJsonDocument::fromJson(line).object());
    }
    return result;
}
