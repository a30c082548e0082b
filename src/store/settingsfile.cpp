#include "store/settingsfile.h"

#include "store/filestamp.h"
#include "store/settingslocation.h"
#include "store/windows1252.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

constexpr int kValueCount = 3;
constexpr qint64 kReadChunk = 64 * 1024;

const QString kFileName = QStringLiteral("setting.txt");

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

// The bytes of the open file that the reading rules look at: up to the third
// line break, and never more than one byte past the largest file read.
QByteArray readLeadingLines(QFile &file)
{
    // Each chunk is searched once, so a long line costs no more than its
    // length.
    QByteArray bytes;
    int breaks = 0;
    qsizetype searched = 0; // no break starts before this
    while (breaks < kValueCount && bytes.size() <= SettingsFile::kMaxFileSize) {
        const QByteArray chunk =
            file.read(qMin<qint64>(kReadChunk, SettingsFile::kMaxFileSize + 1 - bytes.size()));
        if (chunk.isEmpty())
            break; // the end, or a read that fails part way: what was read stays
        bytes.append(chunk);
        qsizetype end = 0;
        while (breaks < kValueCount && findLineBreak(bytes, searched, &end, &searched))
            ++breaks;
        if (breaks < kValueCount) // a final CR may be the first half of CR LF
            searched = bytes.endsWith('\r') ? bytes.size() - 1 : bytes.size();
    }
    return bytes;
}

} // namespace

// The settings of the last read, and the version of the file they came from.
struct SettingsFile::LastRead : FileReadCache<Settings>
{
};

SettingsFile::SettingsFile()
    : m_path(QDir::toNativeSeparators(SettingsLocation::filePath(kFileName)))
    , m_lastRead(std::make_shared<LastRead>())
{
}

SettingsFile::SettingsFile(const QString &directory)
    : m_path(directory + QDir::separator() + kFileName)
    , m_lastRead(std::make_shared<LastRead>())
{
}

QString SettingsFile::decode(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return Windows1252::decode(bytes);
    return text;
}

Settings SettingsFile::parse(const QByteArray &whole)
{
    // Past the largest file read, nothing counts, nor the line cut there.
    QByteArray bytes = whole;
    if (bytes.size() > kMaxFileSize) {
        bytes.truncate(kMaxFileSize);
        bytes.truncate(qMax(bytes.lastIndexOf('\n'), bytes.lastIndexOf('\r')) + 1);
    }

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
    // Checked before opening: opening a FIFO waits for a writer, for ever.
    const std::optional<FileStamp> before = FileStamp::of(m_path);
    if (!before)
        return {};
    if (const std::optional<Settings> kept = m_lastRead->find(*before))
        return *kept;

    const qint64 startedNs = FileStamp::nowNs();
    // Without waiting, should something else have taken the name since.
    const QByteArray name = QFile::encodeName(m_path);
    const int descriptor = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return {};
    QFile file;
    struct stat status{};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)
        || !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return {};
    }
    const Settings settings = parse(readLeadingLines(file));
    file.close();
    m_lastRead->keep(FileStamp(status), startedNs, settings);
    return settings;
}

SettingsWriteResult SettingsFile::WriteSettingsFile(const Settings &settings) const
{
    SettingsWriteResult result;
    const std::pair<const std::optional<QString> &, const char *> values[kValueCount] = {
        {settings.server, "the SMTP server"},
        {settings.senderName, "the sender's name"},
        {settings.senderAddress, "the sender's address"}};
    QByteArray bytes;
    for (const auto &[value, what] : values) {
        const QString text = value.value_or(QString());
        if (text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'))) {
            result.error = QStringLiteral("%1 holds a line break, which would shift the lines "
                                          "after it; type it on one line")
                               .arg(QLatin1String(what));
            return result;
        }
        bytes.append(text.toUtf8());
        bytes.append("\r\n");
    }
    if (bytes.size() > kMaxFileSize) {
        result.error = QStringLiteral("the settings come to %1 bytes, more than the %2 bytes "
                                      "(1 MiB) that are read back; shorten them")
                           .arg(bytes.size())
                           .arg(kMaxFileSize);
        return result;
    }

    // The per-user folder is made by the first save, not by looking for it.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    // In a folder that cannot be written to (an installed program's), a
    // file that can be is still saved, in place.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly)) {
        result.error = file.errorString();
        return result;
    }
    m_lastRead->forget(); // whatever happens now, the file may differ from the last read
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
