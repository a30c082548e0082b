#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QStringList>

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

TestFolder::TestFolder(const QByteArray &settings) : m_previous(QDir::currentPath())
{
    m_valid = m_dir.isValid() && QDir::setCurrent(m_dir.path())
        && writeFile(m_dir.filePath(QStringLiteral("setting.txt")), settings);
}

TestFolder::~TestFolder()
{
    QDir::setCurrent(m_previous);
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
        = timeouts.rcptMs = timeouts.dataMs = timeouts.messageMs = timeouts.quitMs = ms;
    return timeouts;
}

Settings settingsFrom(const QStringList &lines)
{
    Settings settings;
    std::optional<QString> *fields[] = {&settings.server, &settings.senderName,
                                        &settings.senderAddress};
    for (int i = 0; i < lines.size() && i < 3; ++i)
        *fields[i] = lines.at(i);
    return settings;
}

} // namespace TestSupport

char *toString(const Settings &settings)
{
    QStringList shown;
    for (const std::optional<QString> &value :
         {settings.server, settings.senderName, settings.senderAddress})
        shown.append(value ? QLatin1Char('"') + value->left(60) + QLatin1Char('"')
                           : QStringLiteral("(absent)"));
    return qstrdup(shown.join(QStringLiteral(", ")).toUtf8().constData());
}
