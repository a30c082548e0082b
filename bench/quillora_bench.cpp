// Quillora's side of the benchmarks: the real main window, in this process,
// under the offscreen platform, or the broadcast alone where no window is
// measured. Each mode prints key=value figures on one line; bench/run.sh
// runs the modes beside their references and makes the table.
//
//   quillora_bench message --out FILE           the message text the references send
//   quillora_bench broadcast --port P --count N [--hidden] [--log-lines L] [--pipelining]
//                             [--no-record]
//                                               broadcast to N addresses (--hidden: window
//                                               never shown, to tell painting apart;
//                                               --log-lines: start with L lines logged;
//                                               --pipelining: port in connection.ini, so
//                                               EHLO, and pipelining where offered;
//                                               --no-record: without the delivery record)
//   quillora_bench core --port P --count N [--no-record]
//                                               the broadcast alone to N addresses, as
//                                               Send Mail starts it: the store read, the
//                                               record and the settings files, no window
//   quillora_bench pace --port P --count N --per-minute M
//                                               the broadcast alone to N at M a minute:
//                                               the rate of MAIL FROM and the most in any
//                                               one minute
//   quillora_bench distant --port P --count N --ca PEM [--per-connection M] [--connections C]
//                                               the broadcast alone to N through STARTTLS and a
//                                               sign-in, M messages a connection, C
//                                               connections at once ([Pace] of
//                                               connection.ini); PEM is the authority the
//                                               sink's certificate comes from. The
//                                               password: BENCH_SIGN_IN_PASSWORD
//   quillora_bench conversation --port P --count N
//                                               the conversation alone: N deliveries by one
//                                               SmtpConversation in this event loop, no
//                                               window, record, log or settings files
//   quillora_bench rich --port P --count N --kind K [--bytes B]
//                                               the broadcast alone to N, as core: K is
//                                               attachment (a file of B bytes attached),
//                                               sized (a plain text as long as that file's
//                                               base64), plain (the short text), markdown
//                                               (about B bytes of Markdown with two
//                                               placeholders, sent with its HTML version)
//                                               or markdown_plain (the same text, plain)
//   quillora_bench wait --port P --seconds S     one delivery to a silent server, no window
//   quillora_bench store --count N               store of N addresses: Refresh, user window
//   quillora_bench startup --runs K              process start to main window shown

#include "benchclock.h"

#include "broadcast/broadcast.h"
#include "broadcast/broadcasthost.h"
#include "broadcast/keyring.h"
#include "windows/mainwindow.h"
#include "windows/widgets/messageboxes.h"
#include "smtp/mimeparts.h"
#include "smtp/smtpmessage.h"
#include "store/connectionsettings.h"
#include "store/filestamp.h"
#include "store/settingsfile.h"
#include "store/subscriberaddress.h"
#include "store/subscriberstore.h"
#if __has_include("windows/frmuser.h")
#include "windows/frmuser.h"
#endif

#include <QAbstractSocket>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSettings>
#include <QSqlQuery>
#include <QSslCertificate>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char *const kSender = "sender@example.com";
const char *const kSubject = "Quillora benchmark";
// A short newsletter: a few lines of plain ASCII, as most broadcasts are.
const char *const kBody =
    "Hello,\n"
    "\n"
    "this is the monthly letter of the club. The next meeting is on Friday at\n"
    "seven in the back room; bring a friend. Minutes of the last one are on the\n"
    "notice board.\n"
    "\n"
    "-- The committee";

QString address(long i)
{
    return QStringLiteral("user%1@example.com").arg(i);
}

// Answers the broadcast's question with Yes, and notes that it was asked.
class YesResponder : public MessageBoxResponder
{
public:
    YesResponder() { MessageBoxes::setResponder(this); }
    ~YesResponder() override { MessageBoxes::setResponder(nullptr); }
    void inform(QWidget *, const QString &text) override { informed.append(text); }
    bool askYesNo(QWidget *, const QString &) override
    {
        ++asked;
        return true;
    }
    int asked = 0;
    QStringList informed;
};

// The broadcast's host where no window is measured: Yes to every question,
// the log kept as counts, and its last lines for a run that went wrong.
class BenchHost : public BroadcastHost
{
public:
    void appendLog(const QString &line) override
    {
        delivered += line == QLatin1String("Mail Successfully Sent");
        last.append(line);
        if (last.size() > 12)
            last.removeFirst();
    }
    void showReceived(const QByteArray &) override {}
    QString subject() const override
    {
        return braces ? QString::fromLatin1(kSubject) + QStringLiteral(" for {name|you}, no. {member no}")
                      : QString::fromLatin1(kSubject);
    }
    QString body() const override
    {
        if (!bodyText.isEmpty())
            return bodyText;
        return braces ? QStringLiteral("Dear {name|member}, no. {member no},\n") + QString::fromLatin1(kBody)
                      : QString::fromLatin1(kBody);
    }
    void showMessage(const QString &, const QString &) override {}
    std::optional<QString> askPassword(const QString &) override { return std::nullopt; }
    bool braces = false; // two placeholders in the subject and in the body
    QString bodyText;    // in place of the short letter when set
    bool askYesNo(const QString &) override
    {
        ++asked;
        return true;
    }
    void inform(const QString &text) override { std::fprintf(stderr, "shown: %s\n", qPrintable(text)); }
    void broadcastRunning(bool) override {}

    void printLastLines() const
    {
        for (const QString &line : last)
            std::fprintf(stderr, "log: %s\n", qPrintable(line));
    }

    int delivered = 0;
    int asked = 0;
    QStringList last;
};

// A folder of its own, made the working directory (data.mdb is looked for
// there), with setting.txt pointing deliveries at the loopback sink.
struct Workspace
{
    QTemporaryDir dir;
    bool ok = false;

    Workspace()
    {
        ok = dir.isValid() && QDir::setCurrent(dir.path());
        QFile settings(dir.filePath(QStringLiteral("setting.txt")));
        ok = ok && settings.open(QIODevice::WriteOnly)
            && settings.write(QByteArray("127.0.0.1\r\nBench Sender\r\n") + kSender + "\r\n") > 0;
    }
    SettingsFile settingsFile() const { return SettingsFile(dir.path()); }

    // A user's settings were saved well before a broadcast; files changed
    // within the last two seconds are read again at every delivery, as a
    // time stamp cannot yet tell a later change apart. Waits until they are
    // as old as a user's.
    void waitUntilSettingsSettle() const
    {
        for (const char *name : {"setting.txt", "connection.ini"}) {
            const std::optional<FileStamp> stamp = FileStamp::of(dir.filePath(QLatin1String(name)));
            while (stamp && !stamp->isSettledFor(FileStamp::nowNs()))
                QThread::msleep(20);
        }
    }
};

#if __has_include("store/subscriberstore.h")
#define QUILLORA_HAS_STORE 1
// Fills data.mdb (created by the store itself, so its own schema) with N
// addresses in one transaction.
bool fillStore(long count)
{
    {
        DataControl control;
        if (control.Refresh().isError())
            return false;
    }
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-fill"));
        db.setDatabaseName(QDir::current().filePath(DataControl::fileName()));
        ok = db.open() && db.transaction();
        QSqlQuery insert(db);
        ok = ok && insert.prepare(QStringLiteral("INSERT INTO Notify (email) VALUES (?)"));
        for (long i = 0; ok && i < count; ++i) {
            insert.bindValue(0, address(i));
            ok = insert.exec();
        }
        if (!ok)
            std::fprintf(stderr, "fill: %s\n", qPrintable(insert.lastError().text()));
        ok = ok && db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-fill"));
    return ok;
}
#else
#define QUILLORA_HAS_STORE 0
bool fillStore(long) { return true; }
#endif

// A main window set up as a user would have it, shown offscreen.
void prepare(Main &window, const Workspace &space, quint16 port, bool hidden = false)
{
    window.setEndsProgramOnClose(false);
    window.setSettingsFile(space.settingsFile());
    window.setLogFile(LogFile(space.dir.path()));
    window.setSmtpPort(port);
    window.txtSubject->setText(QString::fromLatin1(kSubject));
    window.txtBody->setPlainText(QString::fromLatin1(kBody));
    if (!hidden) {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            std::fprintf(stderr, "the main window was never exposed\n");
    }
    QCoreApplication::processEvents();
}

// What Send Mail hands the broadcast: the list as the store holds it.
QStringList listedAddresses()
{
    DataControl store;
    return store.Refresh().isError() ? QStringList() : store.Recordset().readToTheEnd();
}

// Send Mail without its window.
void sendMail(Broadcast &broadcast)
{
    broadcast.start(listedAddresses());
}

// A broadcast set up as a user would have it, without a window.
void prepare(Broadcast &broadcast, const Workspace &space, quint16 port)
{
    broadcast.setSettingsFile(space.settingsFile());
    broadcast.setSmtpPort(port);
}

// The box keeps only the last lines; the log file has them all (after the
// line that opens the run). Counts the lines equal to text, and all lines.
int countLogLines(const Main &window, const QString &text, int *total)
{
    QFile file(window.logFile().path());
    int n = 0;
    *total = -1;
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray wanted = text.toUtf8();
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        n += line == wanted;
        ++*total;
    }
    return n;
}

// Median of v[from, to): a build elsewhere on the machine slows a few
// messages a lot, and a mean would carry that into the comparison.
double medianOf(const std::vector<double> &v, size_t from, size_t to)
{
    if (to <= from)
        return 0;
    std::vector<double> part(v.begin() + long(from), v.begin() + long(to));
    std::nth_element(part.begin(), part.begin() + long(part.size() / 2), part.end());
    return part[part.size() / 2];
}

long argLong(int argc, char **argv, const char *name, long fallback)
{
    for (int i = 2; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], name))
            return std::atol(argv[i + 1]);
    return fallback;
}

bool hasFlag(int argc, char **argv, const char *name)
{
    for (int i = 2; i < argc; ++i)
        if (!std::strcmp(argv[i], name))
            return true;
    return false;
}

const char *argText(int argc, char **argv, const char *name)
{
    for (int i = 2; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], name))
            return argv[i + 1];
    return nullptr;
}

int writeMessage(const char *path)
{
    SmtpMessage::Content content;
    content.senderName = QStringLiteral("Bench Sender");
    content.sender = kSender;
    content.recipient = "{rcpt}";
    content.subject = QString::fromLatin1(kSubject);
    content.body = QString::fromLatin1(kBody);
    content.date = QDateTime::currentDateTime();
    content.uniquePart = SmtpMessage::newUniquePart();
    QByteArray text = SmtpMessage::buildMessage(content);
    // The references add the final "." themselves (smtplib always does).
    if (text.endsWith("\r\n.\r\n"))
        text.chop(3);
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() ? 0 : 1;
}

int broadcast(quint16 port, long count, bool hidden, long logLines, bool pipelining, bool record)
{
    Workspace space;
    if (!space.ok || !fillStore(count))
        return 1;
    if (pipelining) {
        // Any setting off its default makes the conversation an EHLO one.
        ConnectionSettings connection;
        connection.port = port;
        const QString why = ConnectionSettingsFile::besideSettings(space.settingsFile().path())
                                .write(connection);
        if (!why.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return 1;
        }
    }
    YesResponder yes;
    Main window;
    prepare(window, space, port, hidden);
    window.broadcast()->setKeepsRecord(record);
    // A log as long as a big broadcast leaves it, to tell its length apart.
    for (long i = 0; i < logLines; ++i)
        window.AddLog(QStringLiteral("Earlier line %1").arg(i));
    QCoreApplication::processEvents();

    // Each delivery starts with its connection: those moments split the run
    // into the time of each message.
    std::vector<double> starts;
    starts.reserve(size_t(count) + 1);
    QObject::connect(window.Mail, &SmtpConversation::connected, &window,
                     [&] { starts.push_back(BenchClock::wallNow()); });
    space.waitUntilSettingsSettle();

    const BenchClock::Sample begin = BenchClock::now();
    window.Command1->click();
    const bool real = yes.asked > 0;
    if (!real) {
        // No broadcast behind the button yet: the same walk by hand.
        for (long i = 0; i < count; ++i) {
            window.SendMail(address(i));
            window.AddLog(QString::number(i + 1) + QStringLiteral(" Messages Sent"));
        }
    }
    const BenchClock::Sample end = BenchClock::now();
    starts.push_back(end.wall);

    std::vector<double> perMessage;
    for (size_t i = 1; i < starts.size(); ++i)
        perMessage.push_back(starts[i] - starts[i - 1]);
    const size_t tenth = std::max<size_t>(1, perMessage.size() / 10);
    const double first = medianOf(perMessage, 0, std::min(tenth, perMessage.size()));
    const double last = medianOf(perMessage, perMessage.size() - std::min(tenth, perMessage.size()),
                             perMessage.size());
    // Median time per message in each tenth of the run, in ms.
    QByteArray deciles;
    for (size_t d = 0; d < 10 && perMessage.size() >= 10; ++d) {
        const size_t from = perMessage.size() * d / 10;
        const size_t to = perMessage.size() * (d + 1) / 10;
        deciles += (d ? "," : "") + QByteArray::number(medianOf(perMessage, from, to) * 1e3, 'f', 3);
    }
    int logged = 0;
    const int delivered = countLogLines(window, QStringLiteral("Mail Successfully Sent"), &logged);
    std::printf("messages=%d failures=%ld wall=%.6f cpu=%.6f first10=%.9f last10=%.9f "
                "loglines=%d real=%d deciles=%s hwm_kb=%ld platform=%s\n",
                delivered, count - delivered, end.wall - begin.wall, end.cpu - begin.cpu, first,
                last, logged, real ? 1 : 0,
                deciles.isEmpty() ? "-" : deciles.constData(), BenchClock::peakKb(),
                qPrintable(QGuiApplication::platformName()));
    return delivered == count ? 0 : 1;
}

// Each address its two fields, written as an import writes them, and the
// placeholders turned on (with the HTML version asked for, if any).
bool writeFields(const Workspace &space, long count,
                 MessageSettings::HtmlVersion html = MessageSettings::HtmlVersion::None)
{
    FieldImport fields;
    fields.names = {QStringLiteral("name"), QStringLiteral("member no")};
    fields.updateListed = true;
    QStringList addresses;
    for (long i = 0; i < count; ++i) {
        addresses.append(address(i));
        fields.values.insert(SubscriberAddress::matchKey(address(i)),
                             {QStringLiteral("Member %1").arg(i), QString::number(1000 + i)});
    }
    DataControl store;
    qsizetype added = 0;
    qsizetype updated = 0;
    MessageSettings options;
    options.fillPlaceholders = true;
    options.htmlVersion = html;
    const QString why = ConnectionSettingsFile::besideSettings(space.settingsFile().path())
                            .writeMessageSettings(options);
    if (store.Refresh().isError()
        || store.Recordset().addAllUnlessRegistered(addresses, &added, fields, &updated).isError()
        || !why.isEmpty()) {
        std::fprintf(stderr, "the fields could not be written\n");
        return false;
    }
    return true;
}

// Row 1's broadcast without its window: what the window adds is the
// difference to the Command1 click.
int core(quint16 port, long count, bool record, bool braces, bool fill)
{
    Workspace space;
    if (!space.ok || !fillStore(count))
        return 1;
    if (fill && !writeFields(space, count))
        return 1;
    BenchHost host;
    host.braces = braces;
    Broadcast broadcast(&host);
    prepare(broadcast, space, port);
    broadcast.setKeepsRecord(record);
    space.waitUntilSettingsSettle();
    // Read before the clock starts, as the window's list is read when it
    // becomes active.
    const QStringList addresses = listedAddresses();
    const BenchClock::Sample begin = BenchClock::now();
    broadcast.start(addresses);
    const BenchClock::Sample end = BenchClock::now();
    const int delivered = host.delivered;
    std::printf("messages=%d failures=%ld wall=%.6f cpu=%.6f hwm_kb=%ld\n", delivered,
                count - delivered, end.wall - begin.wall, end.cpu - begin.cpu, BenchClock::peakKb());
    if (delivered != count)
        host.printLastLines();
    return delivered == count ? 0 : 1;
}

// The rich messages' rows: as core, with an attachment or the HTML version
// from Markdown, or the plain message each is measured beside.
int rich(quint16 port, long count, const char *kind, long bytes)
{
    Workspace space;
    if (!space.ok || !fillStore(count))
        return 1;
    const QString k = QString::fromLatin1(kind);
    BenchHost host;
    const ConnectionSettingsFile settings =
        ConnectionSettingsFile::besideSettings(space.settingsFile().path());
    long encoded = 0;
    if (k == QLatin1String("attachment")) {
        // Bytes that do not compress, as a PDF or a picture's do not.
        QByteArray data(bytes, Qt::Uninitialized);
        quint32 x = 2463534242u;
        for (char &c : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        QFile file(space.dir.filePath(QStringLiteral("report.bin")));
        const QString why = file.open(QIODevice::WriteOnly) && file.write(data) == bytes
            ? settings.writeAttachments({file.fileName()})
            : QStringLiteral("report.bin could not be written");
        if (!why.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return 1;
        }
        encoded = long(MimeParts::encodedSize(bytes));
    } else if (k == QLatin1String("sized")) {
        // Lines of 74 letters and CR LF, as long as the attachment's base64.
        encoded = long(MimeParts::encodedSize(bytes));
        const QString line = QString(74, QLatin1Char('x')) + QLatin1Char('\n');
        host.bodyText = line.repeated(int(encoded / 76));
    } else if (k == QLatin1String("markdown") || k == QLatin1String("markdown_plain")) {
        const bool html = k == QLatin1String("markdown");
        if (!writeFields(space, count,
                         html ? MessageSettings::HtmlVersion::Markdown : MessageSettings::HtmlVersion::None))
            return 1;
        QString text = QStringLiteral("# The club's letter\n\nDear **{name|member}**, your number is {member no}.\n\n");
        const QString paragraph = QStringLiteral(
            "The next meeting is on *Friday* at seven in the back room; bring a friend. "
            "Minutes of the last one are on [the notice board](https://club.example/minutes).\n\n"
            "- tea and cake\n- the treasurer's report\n- [the agenda](https://club.example/agenda)\n\n");
        while (text.size() < bytes)
            text += paragraph;
        host.bodyText = text + QStringLiteral("-- The committee\n");
        encoded = host.bodyText.size();
    } else if (k != QLatin1String("plain")) {
        std::fprintf(stderr, "rich: unknown --kind %s\n", kind);
        return 2;
    }
    Broadcast broadcast(&host);
    prepare(broadcast, space, port);
    space.waitUntilSettingsSettle();
    const QStringList addresses = listedAddresses();
    const long hwmBefore = BenchClock::peakKb();
    const BenchClock::Sample begin = BenchClock::now();
    broadcast.start(addresses);
    const BenchClock::Sample end = BenchClock::now();
    const int delivered = host.delivered;
    std::printf("messages=%d failures=%ld wall=%.6f cpu=%.6f hwm_kb=%ld hwm_before_kb=%ld encoded=%ld bytes=%ld\n",
                delivered, count - delivered, end.wall - begin.wall, end.cpu - begin.cpu,
                BenchClock::peakKb(), hwmBefore, encoded, bytes);
    if (delivered != count)
        host.printLastLines();
    return delivered == count ? 0 : 1;
}

int pace(quint16 port, long count, long perMinute)
{
    Workspace space;
    if (!space.ok || !fillStore(count))
        return 1;
    PaceSettings settings;
    settings.perMinute = int(perMinute);
    const QString why = ConnectionSettingsFile::besideSettings(space.settingsFile().path())
                            .writePace(settings);
    if (!why.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    BenchHost host;
    Broadcast broadcast(&host);
    prepare(broadcast, space, port);
    // MAIL FROM goes out the moment HELO is accepted.
    std::vector<double> mailFrom;
    mailFrom.reserve(size_t(count));
    QObject::connect(broadcast.conversation(), &SmtpConversation::accepted, &broadcast,
                     [&](SmtpConversation::State step) {
        if (step == SmtpConversation::State::Helo)
            mailFrom.push_back(BenchClock::wallNow());
    });
    const BenchClock::Sample begin = BenchClock::now();
    sendMail(broadcast);
    const BenchClock::Sample end = BenchClock::now();
    // The most MAIL FROMs in any minute [t, t + 60 s).
    size_t most = 0;
    for (size_t first = 0, last = 0; first < mailFrom.size(); ++first) {
        while (last < mailFrom.size() && mailFrom[last] < mailFrom[first] + 60.0)
            ++last;
        most = std::max(most, last - first);
    }
    const double span = mailFrom.size() > 1 ? mailFrom.back() - mailFrom.front() : 0;
    const double rate = span > 0 ? double(mailFrom.size() - 1) / span * 60.0 : 0;
    const int delivered = host.delivered;
    std::printf("messages=%d wall=%.3f cpu=%.3f rate=%.2f max_minute=%zu limit=%ld\n", delivered,
                end.wall - begin.wall, end.cpu - begin.cpu, rate, most, perMinute);
    return delivered == count ? 0 : 1;
}

// The keyring as a user who ticked "remember" has it: the password is there,
// so no prompt. It comes from the environment, never a file or the log.
class BenchKeyring : public Keyring
{
public:
    explicit BenchKeyring(QString password) : m_password(std::move(password)) {}
    void readPassword(const QString &, Done done) override
    {
        Result result;
        result.status = Result::Ok;
        result.password = m_password;
        done(result);
    }
    void writePassword(const QString &, const QString &, Done done) override { done(ok()); }
    void deletePassword(const QString &, Done done) override { done(ok()); }

private:
    static Result ok()
    {
        Result result;
        result.status = Result::Ok;
        return result;
    }
    QString m_password;
};

// A user's broadcast to a submission server some way off: STARTTLS, a
// sign-in, and the pace's connection settings.
int distant(quint16 port, long count, const char *caPath, long perConnection, long connections)
{
    const QList<QSslCertificate> authority =
        caPath ? QSslCertificate::fromPath(QString::fromLocal8Bit(caPath)) : QList<QSslCertificate>();
    if (authority.isEmpty()) {
        std::fprintf(stderr, "distant: no certificate in --ca\n");
        return 2;
    }
    Workspace space;
    if (!space.ok || !fillStore(count))
        return 1;
    ConnectionSettings connection;
    connection.port = port;
    connection.security = ConnectionSettings::Security::StartTls;
    connection.signIn = true;
    connection.userName = QStringLiteral("bench");
    connection.rememberPassword = true;
    const ConnectionSettingsFile file = ConnectionSettingsFile::besideSettings(space.settingsFile().path());
    QString why = file.write(connection);
    if (why.isEmpty()) {
        // Written as the Sending Pace window saves them; a version that does
        // not know them yet sends one message a connection, one at a time.
        QSettings ini(file.path(), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Pace/messagesPerConnection"), int(perConnection));
        ini.setValue(QStringLiteral("Pace/connectionsAtOnce"), int(connections));
        ini.sync();
        if (ini.status() != QSettings::NoError)
            why = QStringLiteral("connection.ini: the pace could not be written");
    }
    if (!why.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    BenchHost host;
    Broadcast broadcast(&host);
    broadcast.setKeyring(std::make_unique<BenchKeyring>(qEnvironmentVariable("BENCH_SIGN_IN_PASSWORD")));
    broadcast.setExtraCaCertificates(authority);
    prepare(broadcast, space, port);
    const BenchClock::Sample begin = BenchClock::now();
    sendMail(broadcast);
    const BenchClock::Sample end = BenchClock::now();
    const int delivered = host.delivered;
    std::printf("messages=%d failures=%ld wall=%.6f cpu=%.6f per_connection=%ld connections=%ld "
                "asked=%d\n",
                delivered, count - delivered, end.wall - begin.wall, end.cpu - begin.cpu,
                perConnection, connections, host.asked);
    if (delivered != count)
        host.printLastLines(); // they say what went wrong
    return delivered == count ? 0 : 1;
}

// What Qt's event loop itself allows: the broadcast's conversations with
// everything around them taken away, the same message to the same sink.
int conversationAlone(quint16 port, long count)
{
    SmtpConversation conversation;
    SmtpDelivery delivery;
    delivery.server = QStringLiteral("127.0.0.1");
    delivery.port = port;
    delivery.senderName = QStringLiteral("Bench Sender");
    delivery.senderAddress = QString::fromLatin1(kSender);
    delivery.subject = QString::fromLatin1(kSubject);
    delivery.body = QString::fromLatin1(kBody);
    QEventLoop loop;
    long delivered = 0;
    bool ended = false;
    QObject::connect(&conversation, &SmtpConversation::finished, &loop, [&](DeliveryOutcome outcome) {
        delivered += outcome == DeliveryOutcome::Delivered;
        ended = true;
        loop.quit();
    });
    const BenchClock::Sample begin = BenchClock::now();
    for (long i = 0; i < count; ++i) {
        delivery.recipient = address(i);
        ended = false;
        conversation.start(delivery);
        if (!ended) // a delivery refused at once has ended already
            loop.exec();
    }
    const BenchClock::Sample end = BenchClock::now();
    std::printf("messages=%ld failures=%ld wall=%.6f cpu=%.6f\n", delivered, count - delivered,
                end.wall - begin.wall, end.cpu - begin.cpu);
    return delivered == count ? 0 : 1;
}

int waitOnSilence(quint16 port, double seconds)
{
    Workspace space;
    if (!space.ok)
        return 1;
    BenchHost host;
    Broadcast broadcast(&host);
    prepare(broadcast, space, port);

    // From the moment the connection is up until the user gives up.
    BenchClock::Sample begin;
    BenchClock::Sample end;
    bool connected = false;
    QObject::connect(broadcast.conversation(), &SmtpConversation::connected, &broadcast, [&] {
        connected = true;
        begin = BenchClock::now();
        QTimer::singleShot(int(seconds * 1000), &broadcast, [&] {
            end = BenchClock::now();
            broadcast.cancel();
        });
    });
    // Bounded however the server behaves: cancel after twice the time.
    QTimer::singleShot(int(seconds * 2000) + 5000, &broadcast, [&] { broadcast.cancel(); });
    const DeliveryOutcome outcome = broadcast.sendOne(address(0));
    if (!connected || end.wall == 0) {
        std::fprintf(stderr, "wait: no connection, or the delivery ended on its own\n");
        return 1;
    }
    const double wall = end.wall - begin.wall;
    const double cpu = end.cpu - begin.cpu;
    std::printf("wall=%.6f cpu=%.6f cpu_per_wall=%.6f cancelled=%d\n", wall, cpu, cpu / wall,
                outcome == DeliveryOutcome::Cancelled ? 1 : 0);
    return 0;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

#if __has_include("windows/frmuser.h")
// Seconds from the Users command to the user settings window shown with its
// list full (it fills the list before it shows).
double openUserWindow(Main &window, int records)
{
    struct ShowWatch : QObject
    {
        double shownAt = 0;
        int listed = -1;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            auto *form = qobject_cast<frmUser *>(watched);
            if (form && event->type() == QEvent::Show && shownAt == 0) {
                shownAt = BenchClock::wallNow();
                listed = form->List1->model()->rowCount();
                QTimer::singleShot(0, form, [form] {
                    form->cmdExit->click();
                    if (form->isVisible())
                        form->done(QDialog::Rejected);
                });
            }
            return false;
        }
    } watch;
    qApp->installEventFilter(&watch);
    // Bounded: a window that never shows is closed all the same.
    QTimer::singleShot(120000, &window, [] {
        if (auto *form = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            form->done(QDialog::Rejected);
    });
    const double start = BenchClock::wallNow();
    window.Users->trigger();
    qApp->removeEventFilter(&watch);
    if (watch.listed != records) {
        std::fprintf(stderr, "user window: %d of %d addresses listed\n", watch.listed, records);
        return -1;
    }
    return watch.shownAt - start;
}
#else
double openUserWindow(Main &, int)
{
    return -1;
}
#endif

int store(long count)
{
#if QUILLORA_HAS_STORE
    Workspace space;
    if (!space.ok)
        return 1;
    const BenchClock::Sample fillStart = BenchClock::now();
    if (!fillStore(count))
        return 1;
    const double fill = BenchClock::wallNow() - fillStart.wall;
    Main window;
    prepare(window, space, 25);

    // Refresh reads the table again only when it changed: time both, the
    // re-read after another connection's commit (as after the user settings
    // window added an address) and the unchanged one.
    QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-other"));
    other.setDatabaseName(QDir::current().filePath(DataControl::fileName()));
    other.open();
    std::vector<double> reads;
    std::vector<double> unchanged;
    for (int i = 0; i < 5; ++i) {
        QSqlQuery(other).exec(QStringLiteral("INSERT INTO Notify (email) VALUES ('extra@example.com')"));
        QSqlQuery(other).exec(QStringLiteral("DELETE FROM Notify WHERE email = 'extra@example.com'"));
        double t = BenchClock::wallNow();
        window.User->Refresh();
        reads.push_back(BenchClock::wallNow() - t);
        t = BenchClock::wallNow();
        window.User->Refresh();
        unchanged.push_back(BenchClock::wallNow() - t);
    }
    other.close();
    other = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("bench-other"));
    const int records = window.User->Recordset().RecordCount();
    const double userWindow = openUserWindow(window, records);
    std::printf("records=%d fill=%.6f refresh=%.6f refresh_unchanged=%.6f userwindow=%.6f hwm_kb=%ld\n",
                records, fill, median(reads), median(unchanged), userWindow, BenchClock::peakKb());
    return records == count ? 0 : 1;
#else
    (void)count;
    std::printf("records=-1\n");
    return 0;
#endif
}

// The child of "startup": shown as the program shows it, then it reports.
int startupChild(int argc, char **argv)
{
    QApplication app(argc, argv);
    Main window;
    window.show();
    // Exposure paints the window at once; the zero timer runs after that.
    struct ExposeWatch : QObject
    {
        bool reported = false;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            auto *handle = static_cast<QWindow *>(watched);
            if (event->type() == QEvent::Expose && !reported && handle->isExposed()) {
                reported = true;
                QTimer::singleShot(0, qApp, [] {
                    std::printf("shown=%.6f rss_kb=%ld hwm_kb=%ld\n", BenchClock::wallNow(),
                                BenchClock::statusKb("VmRSS"), BenchClock::peakKb());
                    std::fflush(stdout);
                    QCoreApplication::quit();
                });
            }
            return false;
        }
    } watch;
    window.windowHandle()->installEventFilter(&watch);
    QTimer::singleShot(30000, &app, &QCoreApplication::quit); // bounded
    return app.exec();
}

int startup(const char *self, long runs)
{
    Workspace space;
    if (!space.ok)
        return 1;
    std::vector<double> times;
    std::vector<double> rss;
    std::vector<double> hwm;
    for (long i = 0; i < runs; ++i) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            return 1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        char mode[] = "startup-child";
        char *childArgv[] = {const_cast<char *>(self), mode, nullptr};
        const double before = BenchClock::wallNow();
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, self, &actions, nullptr, childArgv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        if (spawned != 0) {
            close(pipeFds[0]);
            return 1;
        }
        char buffer[512] = {};
        size_t used = 0;
        for (ssize_t n; used + 1 < sizeof buffer
             && (n = read(pipeFds[0], buffer + used, sizeof buffer - 1 - used)) > 0;)
            used += size_t(n);
        close(pipeFds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        double shown = 0;
        long rssKb = 0;
        long hwmKb = 0;
        if (std::sscanf(buffer, "shown=%lf rss_kb=%ld hwm_kb=%ld", &shown, &rssKb, &hwmKb) != 3) {
            std::fprintf(stderr, "startup: the child said \"%s\"\n", buffer);
            return 1;
        }
        times.push_back(shown - before);
        rss.push_back(double(rssKb));
        hwm.push_back(double(hwmKb));
    }
    std::printf("runs=%ld startup=%.6f startup_min=%.6f rss_kb=%.0f hwm_kb=%.0f\n", runs,
                median(times), *std::min_element(times.begin(), times.end()), median(rss),
                median(hwm));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s message|broadcast|core|rich|conversation|pace|distant|wait|store|startup [options]\n", argv[0]);
        return 2;
    }
    const char *mode = argv[1];
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!std::strcmp(mode, "startup-child"))
        return startupChild(argc, argv);

    QApplication app(argc, argv);
    const quint16 port = quint16(argLong(argc, argv, "--port", 0));
    if (!std::strcmp(mode, "message")) {
        const char *out = argText(argc, argv, "--out");
        return out ? writeMessage(out) : 2;
    }
    if (!std::strcmp(mode, "broadcast") && port)
        return broadcast(port, argLong(argc, argv, "--count", 2000), hasFlag(argc, argv, "--hidden"),
                         argLong(argc, argv, "--log-lines", 0), hasFlag(argc, argv, "--pipelining"),
                         !hasFlag(argc, argv, "--no-record"));
    if (!std::strcmp(mode, "core") && port)
        return core(port, argLong(argc, argv, "--count", 2000), !hasFlag(argc, argv, "--no-record"),
                    hasFlag(argc, argv, "--braces"), hasFlag(argc, argv, "--fill"));
    if (!std::strcmp(mode, "rich") && port)
        return rich(port, argLong(argc, argv, "--count", 1000), argText(argc, argv, "--kind") ? argText(argc, argv, "--kind") : "plain",
                    argLong(argc, argv, "--bytes", 1000000));
    if (!std::strcmp(mode, "pace") && port)
        return pace(port, argLong(argc, argv, "--count", 2000), argLong(argc, argv, "--per-minute", 600));
    if (!std::strcmp(mode, "distant") && port)
        return distant(port, argLong(argc, argv, "--count", 1000), argText(argc, argv, "--ca"),
                       argLong(argc, argv, "--per-connection", 1), argLong(argc, argv, "--connections", 1));
    if (!std::strcmp(mode, "conversation") && port)
        return conversationAlone(port, argLong(argc, argv, "--count", 2000));
    if (!std::strcmp(mode, "wait") && port)
        return waitOnSilence(port, double(argLong(argc, argv, "--seconds", 10)));
    if (!std::strcmp(mode, "store"))
        return store(argLong(argc, argv, "--count", 100000));
    if (!std::strcmp(mode, "startup")) {
        // The child is this very program, found through /proc.
        const QByteArray self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe")).toLocal8Bit();
        return startup(self.constData(), argLong(argc, argv, "--runs", 10));
    }
    std::fprintf(stderr, "%s: unknown mode or missing --port\n", mode);
    return 2;
}
