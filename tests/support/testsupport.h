#pragma once

#include "smtp/smtpconversation.h"
#include "store/settingsfile.h"

#include <QByteArray>
#include <QChildEvent>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

namespace TestSupport {

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);

// The lines of a QPlainTextEdit-style log, without the empty line after the
// last break.
QStringList logLines(const QString &plainText);

// Every wait of a delivery cut to the same few milliseconds, so that a
// fault shows in moments, not minutes.
SmtpTimeouts shortTimeouts(int ms);

// The settings a file of these lines supplies: the first three, in order.
Settings settingsFrom(const QStringList &lines);

// Root writes anywhere, so as root a test runs a child that must be refused
// a write as nobody, who must reach the child's program and files. Where to
// make their temporary folder: the usual one, or /tmp when that lies under a
// folder closed to others (TMPDIR under /root, mode 700). Empty when nobody
// can reach either.
QString tempPathForChild();
inline constexpr char kNoTempPathForChild[] =
    "run as root, the child runs as nobody, who can reach neither the temporary folder "
    "nor /tmp: set TMPDIR to a folder every user can reach";

// Starts program in its own folder, as nobody when the test runs as root.
// The program must be a copy under tempPathForChild(): a build under /root
// is out of nobody's reach.
void startAsNobodyWhenRoot(QProcess &process, const QString &program,
                           const QStringList &arguments = {});

// A folder of the test's own, made the working directory (data.mdb is
// looked for there) with a setting.txt of those lines; the working
// directory before it comes back when it goes.
class TestFolder
{
public:
    explicit TestFolder(const QByteArray &settings = "127.0.0.1\r\nClub\r\nclub@example.org\r\n");
    ~TestFolder();
    bool isValid() const { return m_valid; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    QString m_previous;
    bool m_valid = false;
};

// Calls found(child) for each child of that class the parent gets from now
// on, once the child is whole (from the event loop), for as long as the
// context lives.
template <class Child>
void onEachNewChild(QObject *parent, QObject *context, std::function<void(Child *)> found)
{
    class Watcher : public QObject
    {
    public:
        Watcher(QObject *context, std::function<void(Child *)> found)
            : QObject(context), m_found(std::move(found))
        {
        }
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::ChildAdded) {
                QPointer<QObject> child = static_cast<QChildEvent *>(event)->child();
                QTimer::singleShot(0, this, [this, child] {
                    if (auto *whole = qobject_cast<Child *>(child.data()))
                        m_found(whole);
                });
            }
            return false;
        }

    private:
        std::function<void(Child *)> m_found;
    };
    parent->installEventFilter(new Watcher(context, std::move(found)));
}

} // namespace TestSupport

// How QCOMPARE shows settings that differ.
char *toString(const Settings &settings);
