/*
 * Gives tests their files, working folder, settings and child processes. Under root,
 * tempPathForChild() picks the folder and startAsNobodyWhenRoot() starts the program copied there,
 * both judging by the effective user.
 */
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {

// A file that cannot be opened reads the same as an empty one.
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

namespace {

// Whether a user other than the owner may pass through every folder on the
// way to path.
bool openToOthers(const QString &path)
{
    // Symbolic links are resolved first, so that the walk goes through the real folders.
    QDir dir(QDir(path).canonicalPath());
    if (dir.path().isEmpty())
        return false;
    for (;;) {
        struct stat status;
        // Passing through a folder takes its execute bit for others. For /tmp/a the walk asks
        // /tmp/a, /tmp and /, and one closed folder is enough to refuse.
        if (::stat(QFile::encodeName(dir.path()).constData(), &status) != 0
            || !(status.st_mode & S_IXOTH))
            return false;
        if (dir.isRoot())
            return true;
        dir.setPath(QFileInfo(dir.path()).path());
    }
}

} // namespace

QString tempPathForChild()
{
    // Without root the child runs as the same user, so the usual folder will do.
    if (::geteuid() != 0)
        return QDir::tempPath();
    for (const QString &path : {QDir::tempPath(), QStringLiteral("/tmp")})
        if (openToOthers(path))
            return path;
    return {};
}

void startAsNobodyWhenRoot(QProcess &process, const QString &program, const QStringList &arguments)
{
    // Not the test's own folder, which may be out of nobody's reach too.
    process.setWorkingDirectory(QFileInfo(program).path());
    if (::geteuid() == 0)
        process.start(QStringLiteral("setpriv"),
                      QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", program}
                          + arguments);
    else
        process.start(program, arguments);
}

TestFolder::TestFolder(const QByteArray &settings) : m_previous(QDir::currentPath())
{
    // Each step runs only if the one before it succeeded, so isValid() speaks for all three.
    m_valid = m_dir.isValid() && QDir::setCurrent(m_dir.path())
        && writeFile(m_dir.filePath(QStringLiteral("setting.txt")), settings);
}

TestFolder::~TestFolder()
{
    // This has to leave the folder before m_dir, destroyed after this body, removes it.
    QDir::setCurrent(m_previous);
}

QStringList logLines(const QString &plainText)
{
    QStringList lines = plainText.split(QLatin1Char('\n'));
    // "a\n\nb\n" splits into a, an empty line, b and an empty rest; only the rest goes.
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
    // With fewer than three lines the remaining fields stay as constructed; lines after the third
    // are ignored.
    for (int i = 0; i < lines.size() && i < 3; ++i)
        *fields[i] = lines.at(i);
    return settings;
}

} // namespace TestSupport

char *toString(const Settings &settings)
{
    QStringList shown;
    // Values are cut to 60 characters, so two that differ only further on look alike here.
    for (const std::optional<QString> &value :
         {settings.server, settings.senderName, settings.senderAddress})
        shown.append(value ? QLatin1Char('"') + value->left(60) + QLatin1Char('"')
                           : QStringLiteral("(absent)"));
    // QtTest frees the text with delete[], which is what qstrdup() allocates for.
    return qstrdup(shown.join(QStringLiteral(", ")).toUtf8().constData());
}
