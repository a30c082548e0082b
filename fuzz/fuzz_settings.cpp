// The settings reader: any file of bytes reads without a crash into at most
// three values without line breaks, the same from the file as from memory;
// what it reads, a save writes back the same; and nothing after the third
// line break changes what it reads.
#include "fuzzsupport.h"
#include "store/settingsfile.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>

namespace {

QStringList present(const Settings &settings)
{
    QStringList values;
    for (const std::optional<QString> &value :
         {settings.server, settings.senderName, settings.senderAddress}) {
        if (!value)
            break;
        values.append(*value);
    }
    return values;
}

// The bytes WriteSettingsFile puts in the file for three values.
QByteArray saved(const QStringList &values)
{
    QByteArray bytes;
    for (const QString &value : values)
        bytes += value.toUtf8() + "\r\n";
    return bytes;
}

int lineBreaks(const QByteArray &bytes)
{
    int breaks = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')))
            ++breaks;
    }
    return breaks;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const Settings settings = SettingsFile::parse(bytes);
    const QStringList values = present(settings);

    static QTemporaryDir dir;
    static const SettingsFile file(dir.path());
    QFile written(file.path());
    FUZZ_CHECK(written.open(QIODevice::WriteOnly) && written.write(bytes) == bytes.size(), "a file to read");
    written.close();
    FUZZ_CHECK(file.ReadSettingsFile() == settings, "the file reads as its bytes parse");

    FUZZ_CHECK(values.isEmpty() == bytes.isEmpty(), "values from any file that is not empty");
    FUZZ_CHECK((settings.senderName && !settings.server) == false
                   && (settings.senderAddress && !settings.senderName) == false,
               "a value only after the ones before it");
    for (const QString &value : values)
        FUZZ_CHECK(!value.contains(QLatin1Char('\r')) && !value.contains(QLatin1Char('\n')),
                   "no line break inside a value");

    // The user settings window shows what was read and saves it again.
    QStringList shown = values;
    while (shown.size() < 3)
        shown.append(QString());
    FUZZ_CHECK(present(SettingsFile::parse(saved(shown))) == shown, "a save reads back as it was shown");

    if (lineBreaks(bytes) >= 3)
        FUZZ_CHECK(SettingsFile::parse(bytes + "\n\xff\x80 more") == settings,
                   "what follows the third line is never read");
    return 0;
}
