// A long broadcast in the real main window: Send Mail clicked over a list of
// N addresses, to a sink on loopback, on whatever platform QT_QPA_PLATFORM
// names (xcb on bench/run.sh's own Xvfb for the million row).
//
//   long_broadcast --port P --count N [--no-record]
//
// Prints one line: messages, wall and CPU time (CPU per message in µs), the
// median time per message of the first and last tenth and of every tenth,
// and the process's peak (VmHWM) and resident (VmRSS) memory after the first
// address and at the end of each tenth. The list is written with SQLite's
// own interface in one transaction, before the clock starts.

#include "benchargs.h"
#include "benchclock.h"
#include "benchstore.h"

#include "smtp/smtpconversation.h"
#include "store/filestamp.h"
#include "store/logfile.h"
#include "store/settingsfile.h"
#include "store/subscriberstore.h"
#include "windows/mainwindow.h"
#include "windows/widgets/messageboxes.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest/QTest>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char *const kSender = "sender@example.com";
const char *const kSubject = "Quillora benchmark";
// The same short letter as quillora_bench's.
const char *const kBody =
    "Hello,\n"
    "\n"
    "this is the monthly letter of the club. The next meeting is on Friday at\n"
    "seven in the back room; bring a friend. Minutes of the last one are on the\n"
    "notice board.\n"
    "\n"
    "-- The committee";

class YesResponder : public MessageBoxResponder
{
public:
    YesResponder() { MessageBoxes::setResponder(this); }
    ~YesResponder() override { MessageBoxes::setResponder(nullptr); }
    void inform(QWidget *, const QString &text) override
    {
        std::fprintf(stderr, "shown: %s\n", qPrintable(text));
    }
    bool askYesNo(QWidget *, const QString &) override
    {
        ++asked;
        return true;
    }
    int asked = 0;
};

bool fillStore(long count)
{
    return fillAddresses(count, "user%ld@example.com");
}

double medianOf(const std::vector<float> &v, size_t from, size_t to)
{
    if (to <= from)
        return 0;
    std::vector<float> part(v.begin() + long(from), v.begin() + long(to));
    std::nth_element(part.begin(), part.begin() + long(part.size() / 2), part.end());
    return part[part.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const long port = argLong(argc, argv, "--port", 0);
    const long count = argLong(argc, argv, "--count", 0);
    if (port <= 0 || count <= 0) {
        std::fprintf(stderr, "usage: long_broadcast --port P --count N [--no-record]\n");
        return 2;
    }
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    {
        QFile settings(dir.filePath(QStringLiteral("setting.txt")));
        if (!settings.open(QIODevice::WriteOnly)
            || settings.write(QByteArray("127.0.0.1\r\nBench Sender\r\n") + kSender + "\r\n") <= 0)
            return 1;
    }
    const BenchClock::Sample fillStart = BenchClock::now();
    if (!fillStore(count))
        return 1;
    const double fillSeconds = BenchClock::now().wall - fillStart.wall;

    YesResponder yes;
    Main window;
    window.setEndsProgramOnClose(false);
    window.setSettingsFile(SettingsFile(dir.path()));
    window.setLogFile(LogFile(dir.path()));
    window.setSmtpPort(quint16(port));
    window.broadcast()->setKeepsRecord(!hasFlag(argc, argv, "--no-record"));
    window.txtSubject->setText(QString::fromLatin1(kSubject));
    window.txtBody->setPlainText(QString::fromLatin1(kBody));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::fprintf(stderr, "the main window was never exposed\n");
    QCoreApplication::processEvents();

    // Each delivery starts with its connection: those moments split the run
    // into the time of each message; the memory is read after the first
    // address and at the end of each tenth.
    std::vector<float> perMessage;
    perMessage.reserve(size_t(count));
    double lastStart = 0;
    long started = 0;
    long delivered = 0;
    std::vector<long> hwmAt;
    std::vector<long> rssAt;
    const auto sampleMemory = [&] {
        hwmAt.push_back(BenchClock::peakKb());
        rssAt.push_back(BenchClock::statusKb("VmRSS"));
    };
    QObject::connect(window.Mail, &SmtpConversation::connected, &window, [&] {
        const double now = BenchClock::wallNow();
        if (started > 0)
            perMessage.push_back(float((now - lastStart) * 1e3));
        lastStart = now;
        ++started;
        if (started == 2 || (started > 1 && (started - 1) % std::max(1L, count / 10) == 0))
            sampleMemory();
    });
    QObject::connect(window.Mail, &SmtpConversation::finished, &window,
                     [&](DeliveryOutcome outcome) { delivered += outcome == DeliveryOutcome::Delivered; });

    // A user's settings are older than the two seconds in which a file is
    // read again at every delivery.
    const std::optional<FileStamp> stamp =
        FileStamp::of(dir.filePath(QStringLiteral("setting.txt")));
    while (stamp && !stamp->isSettledFor(FileStamp::nowNs()))
        QThread::msleep(20);

    const BenchClock::Sample begin = BenchClock::now();
    window.Command1->click();
    const BenchClock::Sample end = BenchClock::now();
    perMessage.push_back(float((end.wall - lastStart) * 1e3));
    sampleMemory();

    const size_t n = perMessage.size();
    const size_t tenth = std::max<size_t>(1, n / 10);
    const double first = medianOf(perMessage, 0, std::min(tenth, n));
    const double last = medianOf(perMessage, n - std::min(tenth, n), n);
    QByteArray deciles;
    for (size_t d = 0; d < 10 && n >= 10; ++d)
        deciles += (d ? "," : "") + QByteArray::number(medianOf(perMessage, n * d / 10, n * (d + 1) / 10), 'f', 3);
    QByteArray hwm;
    QByteArray rss;
    for (size_t i = 0; i < hwmAt.size(); ++i) {
        hwm += (i ? "," : "") + QByteArray::number(qlonglong(hwmAt[i]));
        rss += (i ? "," : "") + QByteArray::number(qlonglong(rssAt[i]));
    }
    const double cpu = end.cpu - begin.cpu;
    std::printf("messages=%ld failures=%ld wall=%.3f cpu=%.3f cpu_per_msg_us=%.1f first10_ms=%.4f "
                "last10_ms=%.4f growth=%.3f deciles=%s hwm_kb=%ld hwm_by_tenth_kb=%s "
                "rss_by_tenth_kb=%s fill_s=%.2f asked=%d platform=%s\n",
                delivered, count - delivered, end.wall - begin.wall, cpu,
                delivered > 0 ? cpu / double(delivered) * 1e6 : 0.0, first, last,
                first > 0 ? last / first : 0.0, deciles.isEmpty() ? "-" : deciles.constData(),
                BenchClock::peakKb(), hwm.constData(), rss.constData(), fillSeconds, yes.asked,
                qPrintable(QGuiApplication::platformName()));
    return delivered == count ? 0 : 1;
}
