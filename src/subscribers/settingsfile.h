#pragma once

#include <QString>

#include <optional>

// setting.txt: three lines (SMTP server, sender's name, sender's address) in
// the folder SettingsLocation chooses. Written as UTF-8 without a byte-order mark;
// a file that is not valid UTF-8 is read as Windows-1252, so files from older
// systems come in readable.
// The three settings. A value the file does not supply (a missing file, a
// file of fewer lines) is absent, not empty.
struct Settings
{
    std::optional<QString> server;
    std::optional<QString> senderName;
    std::optional<QString> senderAddress;

    bool operator==(const Settings &other) const
    {
        return server == other.server && senderName == other.senderName
            && senderAddress == other.senderAddress;
    }
    bool operator!=(const Settings &other) const { return !(*this == other); }
};

struct SettingsWriteResult
{
    bool ok = false;
    QString error; // what failed, for the user; empty when ok
};

class SettingsFile
{
public:
    // The program's own file, where SettingsLocation::filePath puts it.
    SettingsFile();
    // The file in another folder (tests, tools).
    explicit SettingsFile(const QString &directory);

    QString path() const { return m_path; }

    // The values of the first three lines of the file. A missing or
    // unreadable file gives none; nothing is ever reported.
    Settings ReadSettingsFile() const;

    // Replaces the file as a whole, an absent value as an empty line: a
    // failed or interrupted save leaves the old file as it was.
    SettingsWriteResult WriteSettingsFile(const Settings &settings) const;

    // The reading rules on bytes already in memory.
    static Settings parse(const QByteArray &bytes);
    static QString decode(const QByteArray &bytes);

private:
    QString m_path;
};
