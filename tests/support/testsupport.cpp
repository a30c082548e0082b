#include "testsupport.h"

#include <QFile>

namespace TestSupport {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

QStringList logLines(const QString &plainText)
{
    QStringList lines = plainText.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

SmtpTimeouts shortTimeouts(int ms)
{
    SmtpTimeouts timeouts;
    timeouts.connectMs = timeouts.greetingMs = timeouts.heloMs = timeouts.mailMs
        = timeouts.rcptMs = timeouts.dataMs = timeouts.messageMs = ms;
    return timeouts;
}

} // namespace TestSupport
