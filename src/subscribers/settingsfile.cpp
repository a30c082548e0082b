#include "subscribers/settingsfile.h"

#include "subscribers/settingslocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringList>

namespace {

constexpr int kValueCount = 3;
constexpr qint64 kReadChunk = 64 * 1024;

const QString kFileName = QStringLiteral("setting.txt");

// Windows-1252 differs from Latin-1 only in 0x80..0x9F; the five unassigned
// bytes keep their Latin-1 (C1 control) meaning.
const char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString decodeWindows1252(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 && byte <= 0x9F)
            text.append(QChar(kCp1252High[byte - 0x80]));
        else
            text.append(QChar(byte));
    }
    return text;
}

// Where the line that starts at `from` ends, and where the next one begins.
// A line ends at CR LF, at a lone CR or at a lone LF.
bool findLineBreak(const QByteArray &bytes, qsizetype from, qsizetype *end, qsizetype *next)
{
    for (qsizetype i = from; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            *end = i;
            *next = i + 1;
            return true;
        }
        if (bytes[i] == '\r') {
            // A CR as the last byte read so far may be the first half of CR LF.
            if (i + 1 >= bytes.size())
                return false;
            *end = i;
            *next = bytes[i + 1] == '\n' ? i + 2 : i + 1;
            return true;
        }
    }
    return false;
}

} // namespace

SettingsFile::SettingsFile()
    : m_path(QDir::toNativeSeparators(SettingsLocation::filePath(kFileName)))
{
}

SettingsFile::SettingsFile(const QString &directory)
    : m_path(directory + QDir::separator() + kFileName)
{
}

QString SettingsFile::decode(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return decodeWindows1252(bytes);
    return text;
}

Settings SettingsFile::parse(const QByteArray &bytes)
{
    // The encoding is decided on the bytes of the lines that are used, so a
    // stray byte further down cannot change how the settings read.
    QList<QByteArray> lines;
    qsizetype from = 0, end = 0, next = 0;
    while (lines.size() < kValueCount && from < bytes.size()) {
        if (findLineBreak(bytes, from, &end, &next)) {
            lines.append(bytes.mid(from, end - from));
            from = next;
        } else {
            lines.append(bytes.mid(from)); // a last line without a break
            from = bytes.size();
        }
    }
    // A CR as the very last byte is a break too.
    if (!lines.isEmpty() && lines.last().endsWith('\r'))
        lines.last().chop(1);

    Settings settings;
    if (lines.isEmpty())
        return settings;
    const QStringList values = decode(lines.join('\n')).split(QLatin1Char('\n'));
    std::optional<QString> *fields[kValueCount] = {&settings.server, &settings.senderName,
                                                   &settings.senderAddress};
    for (int i = 0; i < values.size() && i < kValueCount; ++i)
        *fields[i] = values.at(i);
    return settings;
}

Settings SettingsFile::ReadSettingsFile() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Read only as far as the third line break: lines after the third are
    // never used, and a huge file must not be loaded whole. Each chunk is
    // searched once, so a long line costs no more than its length.
    QByteArray bytes;
    int breaks = 0;
    qsizetype searched = 0; // no break starts before this
    while (breaks < kValueCount && !file.atEnd()) {
        const QByteArray chunk = file.read(kReadChunk);
        if (chunk.isEmpty())
            break; // a read that fails part way keeps what was read
        bytes.append(chunk);
        qsizetype end = 0;
        while (breaks < kValueCount && findLineBreak(bytes, searched, &end, &searched))
            ++breaks;
        if (breaks < kValueCount) // a final CR may be the first half of CR LF
            searched = bytes.endsWith('\r') ? bytes.size() - 1 : bytes.size();
    }
    file.close();
    return parse(bytes);
}

SettingsWriteResult SettingsFile::WriteSettingsFile(const Settings &settings) const
{
    QByteArray bytes;
    for (const std::optional<QString> &value :
         {settings.server, settings.senderName, settings.senderAddress}) {
        bytes.append(value.value_or(QString()).toUtf8());
        bytes.append("\r\n");
    }

    SettingsWriteResult result;
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        result.error = file.errorString();
        return result;
    }
    if (file.write(bytes) != bytes.size()) {
        result.error = file.errorString();
        file.cancelWriting();
        return result;
    }
    if (!file.commit()) {
        result.error = file.errorString();
        return result;
    }
    result.ok = true;
    return result;
}
