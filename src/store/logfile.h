#pragma once

#include <QString>

#include <memory>

class QFile;

struct LogWriteResult
{
    bool ok = false;
    QString error; // what failed, for the user; empty when ok
};

// quillora.log: every line of the log window, appended as it reaches the
// window, so the whole log outlives a window that keeps only its last lines.
// The file stays open from the first line on; each append goes to the system
// at once, so a program that is killed loses only lines it never showed.
// Each run starts its part of the file with a line of its own that says when.
class LogFile
{
public:
    // The program's own file: beside the executable where it can be
    // written, as setting.txt is, else in the per-user state folder.
    LogFile();
    // The file in another folder (tests, tools).
    explicit LogFile(const QString &directory);
    LogFile(LogFile &&) noexcept;
    LogFile &operator=(LogFile &&) noexcept;
    ~LogFile();

    QString path() const { return m_path; }

    // Appends lines, each ended by "\n", as the log window shows them.
    LogWriteResult append(const QString &lines);

    // The lines of log text as the window breaks them: CR LF, a lone CR, a
    // lone LF and Unicode's line and paragraph separators each end a line.
    static QString windowLines(const QString &text);

private:
    QString m_path;
    std::unique_ptr<QFile> m_file; // open once the first line is written
};
