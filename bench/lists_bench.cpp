// The address list's own windows and record set over a data.mdb of N
// addresses ("user0000001@example.com" and on), on whatever platform Qt is
// given (offscreen in the figures). Each mode prints one key=value line.
//
//   lists_bench main --count N [--runs K]     process start to the main window
//                                             shown, VmRSS and VmHWM then
//                                             (a child process each run;
//                                             medians of K, default 3)
//   lists_bench users --count N [--runs K]    the main window shown, then the
//                                             Users command until its window
//                                             shows with every address listed,
//                                             and until the list is painted;
//                                             VmHWM before it and after it
//   lists_bench refresh --count N [--changed M]
//                                             Refresh after another connection
//                                             rewrote M rows (default: all of
//                                             them), and with nothing changed:
//                                             medians of 5, in ms
//
// --dir DIR keeps data.mdb in DIR, filled only when missing.

#include "benchargs.h"
#include "benchclock.h"
#include "benchstore.h"

#include "store/subscriberstore.h"
#include "windows/frmuser.h"
#include "windows/mainwindow.h"
#include "windows/widgets/messageboxes.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <sqlite3.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char **environ;

namespace {

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool fillStore(long count)
{
    return fillAddresses(count, "user%07ld@example.com", 1);
}

// The folder the children start in: data.mdb of N addresses and the
// settings, so that the main window asks for nothing.
bool prepareFolder(QTemporaryDir &temporary, const char *kept, long count)
{
    if (!temporary.isValid()
        || !QDir::setCurrent(kept ? QString::fromLocal8Bit(kept) : temporary.path()))
        return false;
    QFile settings(QStringLiteral("setting.txt"));
    if (!settings.open(QIODevice::WriteOnly)
        || settings.write("127.0.0.1\r\nBench Sender\r\nsender@example.com\r\n") <= 0)
        return false;
    settings.close();
    if (QFile::exists(DataControl::fileName()))
        return true;
    const double t = BenchClock::wallNow();
    if (!fillStore(count))
        return false;
    std::fprintf(stderr, "data.mdb of %ld addresses: %.1f s\n", count, BenchClock::wallNow() - t);
    return true;
}

struct QuietMessageBoxes : MessageBoxResponder
{
    void inform(QWidget *, const QString &text) override
    {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
    }
    bool askYesNo(QWidget *, const QString &) override { return true; }
};

// Calls back once the main window is exposed and painted.
class ExposeWatch : public QObject
{
public:
    explicit ExposeWatch(std::function<void()> then) : m_then(std::move(then)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *handle = static_cast<QWindow *>(watched);
        if (event->type() == QEvent::Expose && !m_reported && handle->isExposed()) {
            m_reported = true;
            QTimer::singleShot(0, qApp, m_then); // after the first paint
        }
        return false;
    }

private:
    std::function<void()> m_then;
    bool m_reported = false;
};

// The child of "main": shown as the program shows it, then it reports.
int mainChild(int argc, char **argv)
{
    QApplication app(argc, argv);
    QuietMessageBoxes boxes;
    MessageBoxes::setResponder(&boxes);
    Main window;
    ExposeWatch watch([] {
        std::printf("shown=%.6f rss_kb=%ld hwm_kb=%ld\n", BenchClock::wallNow(),
                    BenchClock::statusKb("VmRSS"), BenchClock::peakKb());
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    window.show();
    window.windowHandle()->installEventFilter(&watch);
    QTimer::singleShot(60000, &app, &QCoreApplication::quit); // bounded
    return app.exec();
}

// The child of "users": the main window shown, then the Users command; the
// window fills its list before it shows.
int usersChild(int argc, char **argv)
{
    QApplication app(argc, argv);
    QuietMessageBoxes boxes;
    MessageBoxes::setResponder(&boxes);
    Main window;
    // Shown with its list full, then until the list's rows are painted.
    struct ShowWatch : QObject
    {
        double shownAt = 0;
        double paintedAt = 0;
        long rssKb = 0;
        int listed = -1;
        frmUser *form = nullptr;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            auto *shown = qobject_cast<frmUser *>(watched);
            if (shown && event->type() == QEvent::Show && shownAt == 0) {
                shownAt = BenchClock::wallNow();
                listed = shown->List1->model()->rowCount();
                form = shown;
            } else if (form && paintedAt == 0 && watched == form->List1->viewport()
                       && event->type() == QEvent::Paint) {
                paintedAt = -1; // set once this paint is done
                QTimer::singleShot(0, form, [this] {
                    paintedAt = BenchClock::wallNow();
                    rssKb = BenchClock::statusKb("VmRSS");
                    form->done(QDialog::Rejected);
                });
            }
            return false;
        }
    } shows;
    ExposeWatch watch([&window, &shows] {
        const long before = BenchClock::peakKb();
        qApp->installEventFilter(&shows);
        const double start = BenchClock::wallNow();
        window.Users->trigger(); // modal: back once the window closed
        qApp->removeEventFilter(&shows);
        std::printf("users=%.6f painted=%.6f listed=%d before_hwm_kb=%ld rss_kb=%ld hwm_kb=%ld\n",
                    shows.shownAt - start, shows.paintedAt - start, shows.listed, before,
                    shows.rssKb, BenchClock::peakKb());
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    window.show();
    window.windowHandle()->installEventFilter(&watch);
    QTimer::singleShot(120000, &app, &QCoreApplication::quit); // bounded
    return app.exec();
}

// Runs this program as the child of the mode; its one line back.
bool runChild(const char *self, const char *mode, double *spawnedAt, char *line, size_t size)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    char *childArgv[] = {const_cast<char *>(self), const_cast<char *>(mode), nullptr};
    *spawnedAt = BenchClock::wallNow();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, childArgv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return false;
    }
    size_t used = 0;
    for (ssize_t n; used + 1 < size && (n = read(pipeFds[0], line + used, size - 1 - used)) > 0;)
        used += size_t(n);
    line[used] = '\0';
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return true;
}

int mainMode(const char *self, long count, long runs)
{
    std::vector<double> times, rss, hwm;
    for (long i = 0; i < runs; ++i) {
        char line[512];
        double before = 0;
        if (!runChild(self, "main-child", &before, line, sizeof line))
            return 1;
        double shown = 0;
        long rssKb = 0, hwmKb = 0;
        if (std::sscanf(line, "shown=%lf rss_kb=%ld hwm_kb=%ld", &shown, &rssKb, &hwmKb) != 3) {
            std::fprintf(stderr, "main: the child said \"%s\"\n", line);
            return 1;
        }
        times.push_back(shown - before);
        rss.push_back(double(rssKb));
        hwm.push_back(double(hwmKb));
    }
    std::printf("mode=main count=%ld runs=%ld shown_s=%.6f rss_kb=%.0f hwm_kb=%.0f\n", count, runs,
                median(times), median(rss), median(hwm));
    return 0;
}

int usersMode(const char *self, long count, long runs)
{
    std::vector<double> times, paints, rss, hwm, mainHwm;
    for (long i = 0; i < runs; ++i) {
        char line[512];
        double spawned = 0;
        if (!runChild(self, "users-child", &spawned, line, sizeof line))
            return 1;
        double opened = 0, painted = 0;
        int listed = -1;
        long beforeKb = 0, rssKb = 0, hwmKb = 0;
        if (std::sscanf(line,
                        "users=%lf painted=%lf listed=%d before_hwm_kb=%ld rss_kb=%ld hwm_kb=%ld",
                        &opened, &painted, &listed, &beforeKb, &rssKb, &hwmKb)
            != 6) {
            std::fprintf(stderr, "users: the child said \"%s\"\n", line);
            return 1;
        }
        if (listed != count) {
            std::fprintf(stderr, "users: %d of %ld addresses listed\n", listed, count);
            return 1;
        }
        times.push_back(opened);
        paints.push_back(painted);
        rss.push_back(double(rssKb));
        hwm.push_back(double(hwmKb));
        mainHwm.push_back(double(beforeKb));
    }
    std::printf("mode=users count=%ld runs=%ld open_s=%.6f painted_s=%.6f main_hwm_kb=%.0f "
                "rss_kb=%.0f hwm_kb=%.0f\n",
                count, runs, median(times), median(paints), median(mainHwm), median(rss),
                median(hwm));
    return 0;
}

int refreshMode(long count, long changed)
{
    DataControl control;
    double t = BenchClock::wallNow();
    if (control.Refresh().isError())
        return 1;
    const double firstRead = BenchClock::wallNow() - t;
    sqlite3 *other = nullptr;
    if (sqlite3_open(qPrintable(DataControl::fileName()), &other) != SQLITE_OK)
        return 1;
    // Each pass rewrites the rows' first letter, u and U by turns: every
    // one of them changed, their number and order kept.
    const QByteArray rewrite = QByteArrayLiteral(
        "UPDATE Notify SET email = CASE substr(email, 1, 1) WHEN 'u' THEN 'U' ELSE 'u' END"
        " || substr(email, 2) WHERE rowid <= ")
        + QByteArray::number(qlonglong(changed));
    std::vector<double> reads, unchanged;
    for (int i = 0; i < 5; ++i) {
        if (sqlite3_exec(other, rewrite.constData(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "rewrite: %s\n", sqlite3_errmsg(other));
            return 1;
        }
        t = BenchClock::wallNow();
        if (control.Refresh().isError())
            return 1;
        reads.push_back(BenchClock::wallNow() - t);
        t = BenchClock::wallNow();
        if (control.Refresh().isError())
            return 1;
        unchanged.push_back(BenchClock::wallNow() - t);
    }
    QString firstStored;
    sqlite3_stmt *first = nullptr;
    if (sqlite3_prepare_v2(other, "SELECT email FROM Notify ORDER BY rowid LIMIT 1", -1, &first,
                           nullptr)
            == SQLITE_OK
        && sqlite3_step(first) == SQLITE_ROW)
        firstStored = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(first, 0)));
    sqlite3_finalize(first);
    sqlite3_close(other);
    SubscriberRecordset records = control.Recordset();
    const bool rewritten = records.RecordCount() == count
        && records.Fields(QStringLiteral("email")).Value() == firstStored;
    if (!rewritten) {
        std::fprintf(stderr, "refresh: %d records read, the first not as rewritten\n",
                     records.RecordCount());
        return 1;
    }
    std::printf("mode=refresh count=%ld changed=%ld first_ms=%.3f changed_ms=%.3f "
                "unchanged_ms=%.4f hwm_kb=%ld\n",
                count, changed, firstRead * 1e3, median(reads) * 1e3, median(unchanged) * 1e3,
                BenchClock::peakKb());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (!std::strcmp(mode, "main-child"))
        return mainChild(argc, argv);
    if (!std::strcmp(mode, "users-child"))
        return usersChild(argc, argv);
    if (std::strcmp(mode, "main") && std::strcmp(mode, "users") && std::strcmp(mode, "refresh")) {
        std::fprintf(stderr, "usage: %s main|users|refresh --count N [--runs K] [--changed M] "
                             "[--dir DIR]\n",
                     argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv); // the temporary folder and the fill
    const long count = argLong(argc, argv, "--count", 1000000);
    const long runs = std::max(1L, argLong(argc, argv, "--runs", 3));
    QTemporaryDir temporary;
    if (!prepareFolder(temporary, argText(argc, argv, "--dir"), count))
        return 1;
    const QByteArray self = QCoreApplication::applicationFilePath().toLocal8Bit();
    if (!std::strcmp(mode, "main"))
        return mainMode(self.constData(), count, runs);
    if (!std::strcmp(mode, "users"))
        return usersMode(self.constData(), count, runs);
    return refreshMode(count, argLong(argc, argv, "--changed", count));
}
