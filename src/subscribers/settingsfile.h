#pragma once

#include <QString>
#include <QStringList>

// setting.txt: three lines (SMTP server, sender's name, sender's address) in
// the folder of the executable. Written as UTF-8 without a byte-order mark;
// a file that is not valid UTF-8 is read as Windows-1252, so files from older
// systems come in readable.
struct SettingsWriteResult
{
    bool ok = false;
    QString error; // what failed, for the user; empty when ok
};

class SettingsFile
{
public:
    // The file beside the running executable.
    SettingsFile();
    // The file in another folder (tests, tools).
    explicit SettingsFile(const QString &directory);

    QString path() const { return m_path; }

    // Zero to three values, the first lines of the file. A missing or
    // unreadable file gives none; nothing is ever reported.
    QStringList ReadSettingsFile() const;

    // Replaces the file as a whole: a failed or interrupted save leaves the
    // old file as it was.
    SettingsWriteResult WriteSettingsFile(const QString &server, const QString &senderName,
                                          const QString &senderAddress) const;

    // The reading rules on bytes already in memory.
    static QStringList parse(const QByteArray &bytes);
    static QString decode(const QByteArray &bytes);

private:
    QString m_path;
};
