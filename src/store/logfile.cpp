#include "store/logfile.h"

#include "store/settingslocation.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kFileName = QStringLiteral("quillora.log");

} // namespace

LogFile::LogFile()
    : m_path(QDir::toNativeSeparators(
        SettingsLocation::filePath(kFileName, SettingsLocation::UserFolder::State)))
{
}

LogFile::LogFile(const QString &directory)
    : m_path(directory + QDir::separator() + kFileName)
{
}

LogFile::LogFile(LogFile &&) noexcept = default;
LogFile &LogFile::operator=(LogFile &&) noexcept = default;
LogFile::~LogFile() = default;

QString LogFile::windowLines(const QString &text)
{
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // The window also breaks at its own frame marks; a log line never holds
    // them, but the file follows the window all the same.
    for (const char16_t breaking : {u'\r', char16_t(QChar::LineSeparator),
                                    char16_t(QChar::ParagraphSeparator), u'\xFDD0', u'\xFDD1'})
        lines.replace(QChar(breaking), QLatin1Char('\n'));
    return lines;
}

LogWriteResult LogFile::append(const QString &lines)
{
    LogWriteResult result;
    QByteArray bytes;
    if (!m_file) {
        QDir().mkpath(QFileInfo(m_path).absolutePath()); // the per-user folder
        auto file = std::make_unique<QFile>(m_path);
        // Unbuffered: each append is one write to the system, nothing waits
        // in this process.
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            result.error = file->errorString();
            return result;
        }
        m_file = std::move(file);
        bytes = "=== Quillora, "
            + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8()
            + " ===\n";
    }
    bytes += windowLines(lines).toUtf8();
    if (m_file->write(bytes) != bytes.size()) {
        result.error = m_file->errorString();
        return result;
    }
    result.ok = true;
    return result;
}
