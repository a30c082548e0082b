// The mailbox check over a big folder: a list of N/2 addresses, each sent to
// in one broadcast, and a Dovecot of its own whose INBOX holds a DSN for each
// of them (does not exist, mailbox full or delayed, in turn) and as many
// plain messages. Prints one line, "messages=... wall=... hwm_kb=...
// max_gap_ms=...": the check's time from start() to finished(), the peak
// memory of the process, and the longest the event loop went without
// running a 10 ms timer during the check (how long a window would freeze).
//
//   mailbox_check [--messages N]
#include "broadcast/mailboxcheck.h"
#include "realimapserver.h"
#include "smtp/returntokens.h"
#include "store/deliveryrecord.h"
#include "store/returnedrecord.h"
#include "store/subscriberstore.h"
#include "testcertificates.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>

namespace {

// Answers the check's password request from memory, so a run needs nobody at the keyboard, and
// drops the log lines so that they cost no time in the measurement.
class BenchHost : public MailboxCheckHost
{
public:
    explicit BenchHost(QString password) : m_password(std::move(password)) {}
    std::optional<QString> mailboxPassword(const MailboxSettings &) override { return m_password; }
    void appendLog(const QString &) override {}

private:
    QString m_password;
};

// Builds a three-part delivery report by plain concatenation. seq does two jobs: it picks the
// status and, with the secret, forms the Message-ID in the returned headers, so it has to be the
// address's index in the recorded broadcast.
QByteArray dsnFor(const QByteArray &secret, qint64 seq, const QString &address)
{
    // seq 0 gives 5.1.1, seq 1 gives 5.2.2, seq 2 gives 4.4.7, and seq 3 starts again at 5.1.1.
    // Only the status that begins with 4 becomes "delayed"; the other two are "failed".
    static const char *const statuses[] = {"5.1.1", "5.2.2", "4.4.7"};
    const QByteArray status = statuses[seq % 3];
    const QByteArray action = status.startsWith('4') ? "delayed" : "failed";
    const QByteArray to = address.toLatin1();
    const QByteArray id = ReturnTokens::messageIdPart(secret, {1, seq}) + "@club.example";
    return "From: MAILER-DAEMON@mx.example.net (Mail Delivery System)\r\n"
           "To: club@club.example\r\nSubject: Undelivered Mail Returned to Sender\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nThe mail system could not deliver it.\r\n"
           "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example.net\r\n\r\n"
           "Final-Recipient: rfc822; " + to + "\r\nAction: " + action + "\r\nStatus: " + status
        + "\r\nDiagnostic-Code: smtp; 550 " + status + " no\r\n\r\n"
          "--b\r\nContent-Type: text/rfc822-headers\r\n\r\nFrom: Club <club@club.example>\r\n"
          "To: " + to + "\r\nSubject: News\r\nMessage-ID: <" + id + ">\r\n\r\n--b--\r\n";
}

// An ordinary letter with no report part and no returned Message-ID. The body is 20 lines of 42
// bytes with their CR LF, so 840 bytes.
QByteArray plainMessage(int i)
{
    return "From: reader" + QByteArray::number(i) + "@example.net\r\nTo: club@club.example\r\n"
           "Subject: Thanks for the news " + QByteArray::number(i) + "\r\n\r\n"
        + QByteArray("A line of text that a person wrote back.\r\n").repeated(20);
}

// Returns the exit code as well, so main can leave with "return fail(...)" from any step.
int fail(const QString &why)
{
    std::fprintf(stderr, "mailbox_check: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int messages = 10000;
    const QStringList args = app.arguments();
    // Stops one short of the end because an option needs a value after it: a trailing "--messages"
    // is ignored and the default stays.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--messages"))
            messages = args.at(i + 1).toInt();
    }
    const int listSize = messages / 2;

    QTemporaryDir dir;
    // The stores below are opened without a path, so the working directory has to change before
    // the first of them is made.
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return fail("no working folder");
    QStringList list;
    for (int i = 0; i < listSize; ++i)
        list << QStringLiteral("member%1@example.org").arg(i);
    {
        // The inner block closes the list and the delivery record before the check runs over the
        // same folder.
        DataControl store;
        qsizetype added = 0;
        if (store.Refresh().isError()
            || store.Recordset().addAllUnlessRegistered(list, &added).isError())
            return fail("the list was not written");
        DeliveryRecord delivery;
        bool recorded = !delivery.open().isError()
            && !delivery.startBroadcast("News", "Hello", list).isError();
        RecordedDelivery delivered;
        delivered.outcome = RecordedOutcome::Delivered;
        // Each index is reserved before its outcome is recorded, and the first error ends the
        // loop. This index is what dsnFor() later gets as seq.
        for (int i = 0; recorded && i < list.size(); ++i)
            recorded = !delivery.reserve(i).isError() && !delivery.recordOutcome(i, delivered).isError();
        if (!recorded || delivery.endBroadcast(false).isError())
            return fail("the broadcast was not recorded");
    }
    // Needed before the first DSN is built, since every DSN's Message-ID is derived from it.
    QByteArray secret;
    {
        ReturnedRecord record;
        if (record.open().isError() || record.secret(&secret).isError())
            return fail("no secret");
    }

    QString why;
    TestCertificates certificates;
    if (!certificates.make(&why))
        return fail(why);
    const QString user = QStringLiteral("returns@club.example");
    // New for each run, and handed to both the server's account and BenchHost, so that the two
    // sides agree.
    const QString password
        = QString::number(QRandomGenerator::global()->generate64(), 36);
    RealImapServer server;
    server.setTlsIdentity(certificates.certificatePath("good"), certificates.keyPath("good"));
    server.addUser(user, password);
    if (!server.start(&why))
        return fail(why);
    for (int i = 0; i < messages; ++i) {
        // Even i is a DSN, odd i a plain message: i = 0 reports on member0, i = 1 is plain, i = 4
        // reports on member2 with seq 2, so as delayed. With an even N each address gets exactly
        // one DSN.
        const QByteArray raw = i % 2 == 0 ? dsnFor(secret, i / 2, list.at(i / 2 % listSize))
                                          : plainMessage(i);
        if (!server.deliver(user, raw))
            return fail("a message was not delivered");
    }

    MailboxSettings mailbox;
    mailbox.server = QStringLiteral("127.0.0.1");
    mailbox.port = server.imapsPort();
    mailbox.userName = user;
    const ConnectionSettingsFile file(dir.filePath(ConnectionSettingsFile::kFileName));
    // writeMailbox() returns the problem as text; an empty string means that the file was written.
    if (!file.writeMailbox(mailbox).isEmpty())
        return fail("connection.ini was not written");

    // Declared before the check, which is given its address, so that it is destroyed after it.
    BenchHost host(password);
    MailboxCheck check(&host);
    check.setConnectionSettingsFile(file);
    check.setImapPort(server.imapsPort());
    // The server's certificate comes from the test authority made above, which the system's own CA
    // list does not hold.
    check.setExtraCaCertificates(certificates.authority());

    // The longest the loop went without running a 10 ms timer.
    QElapsedTimer sinceTick;
    qint64 maxGapMs = 0;
    QTimer tick;
    tick.setInterval(10);
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // Only the time beyond the 10 ms interval counts: a tick 250 ms after the last one is a
        // gap of 240. A tick that comes early gives a negative figure, which the maximum ignores.
        maxGapMs = std::max(maxGapMs, sinceTick.elapsed() - 10);
        sinceTick.restart();
    });
    QElapsedTimer wall;
    QObject::connect(&check, &MailboxCheck::finished, &app, &QCoreApplication::quit);
    // The entries go to stderr, so stdout keeps its single line of figures; printing them does add
    // to the measured time.
    if (qEnvironmentVariableIsSet("MAILBOX_CHECK_ENTRIES"))
        QObject::connect(&check, &MailboxCheck::entryAdded, [](const MailboxCheckEntry &e) {
            std::fprintf(stderr, "%u %s\n", e.uid, qPrintable(e.outcome));
        });
    // Started from inside the event loop: a quit() called before exec() would have no effect, so a
    // check that finished at once would leave the program waiting.
    QTimer::singleShot(0, [&] {
        wall.start();
        sinceTick.start();
        tick.start();
        check.start();
    });
    app.exec();
    const double seconds = wall.nsecsElapsed() / 1e9;
    tick.stop();

    const MailboxCheckResult &result = check.result();
    // A check that broke off gives no figures, as its time would not be that of the whole folder.
    if (!result.completed)
        return fail(QStringLiteral("the check did not complete: ") + result.problem);
    rusage usage{};
    // RUSAGE_SELF leaves out child processes. ru_maxrss is in kilobytes on Linux and is the peak
    // since the process began, so filling the list and the mailbox counts towards it too.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("messages=%d read=%d bounced=%d delayed=%d other=%d unrecognised=%d removed=%lld "
                "wall=%.3f hwm_kb=%ld max_gap_ms=%lld\n",
                result.total, result.read, result.bounced, result.delayed, result.other,
                result.unrecognised,
                static_cast<long long>(std::count_if(result.changes.cbegin(), result.changes.cend(),
                                                     [](const AddressChange &c) {
                                                         return c.action
                                                             == AddressChange::Action::Removed;
                                                     })),
                seconds, usage.ru_maxrss, static_cast<long long>(maxGapMs));
    return 0;
}
