#pragma once

#include <QString>

#include <memory>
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
    // A settings file is a few hundred bytes. Only this much of one is ever
    // read: a line that does not end within it is not read, and a save that
    // would be longer is refused, so that what is saved always reads back.
    static constexpr qsizetype kMaxFileSize = 1024 * 1024;

    // The program's own file, where SettingsLocation::filePath puts it.
    SettingsFile();
    // The file in another folder (tests, tools).
    explicit SettingsFile(const QString &directory);

    QString path() const { return m_path; }

    // The values of the first three lines of the file. A missing or
    // unreadable file, or anything but a regular file (a FIFO is never
    // opened), gives none; nothing is ever reported. A file that has not
    // changed since the last read is not read again.
    Settings ReadSettingsFile() const;

    // Replaces the file as a whole, an absent value as an empty line: a
    // failed or interrupted save leaves the old file as it was. In a folder
    // that cannot be written to, a file that can be is written in place
    // instead, without that guarantee. A value holding a line break is
    // refused, since it would shift the lines after it.
    SettingsWriteResult WriteSettingsFile(const Settings &settings) const;

    // The reading rules on bytes already in memory.
    static Settings parse(const QByteArray &bytes);
    static QString decode(const QByteArray &bytes);

private:
    struct LastRead;

    QString m_path;
    // Shared by the copies of this object (the main window's and the user
    // settings window's), so that a save through one is seen by all.
    std::shared_ptr<LastRead> m_lastRead;
};
