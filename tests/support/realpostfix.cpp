/*
 * Runs a real Postfix on loopback so that a test can obtain a genuine bounce. start() prepares a
 * private configuration and queue, has Postfix check them and launches the master; bounceFor()
 * then plays an SMTP client that submits a message for an unknown recipient. Postfix accepts it,
 * fails to deliver it and sends the bounce to m_sink, a small SMTP server in the test's own
 * thread. The sink appends what it takes to m_received and calls m_onReceived, which wakes the
 * event loop bounceFor() waits in. Everything runs on that one thread, so progress depends on
 * event loops running.
 */
#include "realpostfix.h"

#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>
#include <utility>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Used only for "postfix check"; the long-running process is started from kMaster directly.
const QString kPostfix = QStringLiteral("/usr/sbin/postfix");
const QString kMaster = QStringLiteral("/usr/lib/postfix/sbin/master");
// Bounded waits: a bounce for an unknown local user takes well under a
// second; these only end a test that would hang.
constexpr int kStartMs = 20000;
// Covers a whole bounceFor() call, from connecting to smtpd until the bounce is in.
constexpr int kBounceMs = 30000;

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    // 0 stands for failure, as a listening socket never reports it as its port.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// RFC 3461's xtext, for ORCPT.
QByteArray xtext(const QByteArray &text)
{
    QByteArray out;
    for (const char c : text) {
        // A plain char may be signed; the cast keeps bytes above 127 positive for the range test.
        const auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126 || c == '+' || c == '=')
            out += '+' + QByteArray(1, c).toHex().toUpper();
        else
            out += c;
    }
    return out;
}

QByteArray dotStuffed(QByteArray text)
{
    // The line break comes first so that the closing dot stands on a line of its own. ".a\r\n.b"
    // becomes "..a\r\n..b\r\n.\r\n": both leading dots are doubled, and the final one is added
    // only after the replacement, which would otherwise double it too.
    if (!text.endsWith("\r\n"))
        text += "\r\n";
    if (text.startsWith('.'))
        text.prepend('.');
    text.replace("\r\n.", "\r\n..");
    return text + ".\r\n";
}

QByteArray unstuffed(QByteArray text)
{
    // The first line has no line break before it, so the replacement below would miss it.
    if (text.startsWith(".."))
        text.remove(0, 1);
    text.replace("\r\n..", "\r\n.");
    return text;
}

// The address between the angle brackets of "MAIL FROM:<a> ..." or
// "RCPT TO:<a> ...".
QByteArray pathOf(const QByteArray &line)
{
    const qsizetype open = line.indexOf('<');
    const qsizetype close = line.indexOf('>', open + 1);
    // A missing bracket and the null sender "<>" both give an empty array.
    return open < 0 || close < 0 ? QByteArray() : line.mid(open + 1, close - open - 1);
}

} // namespace

RealPostfix::RealPostfix() = default;

RealPostfix::~RealPostfix()
{
    // QProcess on its own would kill only the master; stop() also reaches the daemons, through
    // their process group.
    stop();
}

bool RealPostfix::available()
{
    // Looks only for the two programs; start() checks for root separately.
    return QFile::exists(kPostfix) && QFile::exists(kMaster);
}

QString RealPostfix::configDirectory() const
{
    // m_dir exists only once start() has made it, so this must not be called earlier.
    return m_dir->filePath(QStringLiteral("config"));
}

bool RealPostfix::start(QString *why)
{
    if (!available()) {
        *why = QStringLiteral("Postfix is not installed (%1, %2): install the postfix package")
                   .arg(kPostfix, kMaster);
        return false;
    }
    if (::geteuid() != 0) {
        *why = QStringLiteral("Postfix's master runs only as root: run this test as root");
        return false;
    }
    // Postfix's daemons run as postfix, who must reach the queue.
    const QString base = TestSupport::tempPathForChild();
    if (base.isEmpty()) {
        *why = QString::fromLatin1(TestSupport::kNoTempPathForChild);
        return false;
    }
    // Root's, open to all, as Postfix wants its configuration and queue.
    const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
        | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    m_dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/realpostfix-XXXXXX"));
    // QTemporaryDir makes its folder accessible to the owner alone, so it is opened up as well as
    // the two folders inside it.
    if (!m_dir->isValid() || !QFile::setPermissions(m_dir->path(), open)
        || !QDir(m_dir->path()).mkdir(QStringLiteral("config"), open)
        || !QDir(m_dir->path()).mkdir(QStringLiteral("queue"), open)) {
        *why = QStringLiteral("cannot make Postfix's folder under %1").arg(base);
        return false;
    }
    // The sink listens before the configuration is written because relayhost needs its port.
    if (!m_sink.listen(QHostAddress::LocalHost, 0)) {
        *why = QStringLiteral("the bounce sink cannot listen: ") + m_sink.errorString();
        return false;
    }
    // One signal may stand for several waiting connections, hence the loop until none is left.
    // Each connection gets a session of its own.
    QObject::connect(&m_sink, &QTcpServer::newConnection, &m_sink, [this] {
        while (QTcpSocket *socket = m_sink.nextPendingConnection())
            serveSink(socket, std::make_shared<SinkSession>());
    });
    // The sink already holds its port, so the system cannot return the same one here.
    m_smtpPort = freeLoopbackPort();
    if (m_smtpPort == 0) {
        *why = QStringLiteral("no free loopback port for smtpd");
        return false;
    }
    // The check reads the files just written, so the order matters, and the master is started only
    // if both steps succeed.
    if (!writeConfiguration(why) || !runCheck(why))
        return false;

    m_master.setProgram(kMaster);
    // -d: in the foreground, a child of this process, so that it is stopped
    // by its id. Its own session makes it the leader of its group, which it
    // signals to stop its daemons; it goes with this process if this dies.
    m_master.setArguments({QStringLiteral("-c"), configDirectory(), QStringLiteral("-d")});
    m_master.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    m_master.setStandardInputFile(QProcess::nullDevice());
    // Kept in a file so that awaitGreeting() can quote it if the master stops early.
    m_master.setStandardOutputFile(m_dir->filePath(QStringLiteral("master.out")));
    m_master.setProcessChannelMode(QProcess::MergedChannels);
    m_master.start();
    if (!m_master.waitForStarted(5000)) {
        *why = QStringLiteral("cannot start %1: %2").arg(kMaster, m_master.errorString());
        return false;
    }
    // A started process only means that the program was executed; the greeting shows that smtpd
    // answers.
    return awaitGreeting(why);
}

bool RealPostfix::writeConfiguration(QString *why)
{
    // Fills each %1 in main.cf, which keeps queue, data and log in the test's folder.
    // maillog_file_prefixes has to name it too, as Postfix refuses a log file outside the listed
    // prefixes.
    const QString dir = m_dir->path();
    // Loopback only, no look-ups of any name, nothing that waits: the
    // unknown user is accepted at SMTP time (no local_recipient_maps) so that
    // local(8) bounces it at once, and every bounce goes to the sink.
    const QByteArray mainCf = QStringLiteral(
        "compatibility_level = 3.6\n"
        "queue_directory = %1/queue\n"
        "data_directory = %1/data\n"
        "mail_owner = postfix\n"
        "setgid_group = postdrop\n"
        "maillog_file = %1/maillog\n"
        "maillog_file_prefixes = %1\n"
        "inet_interfaces = 127.0.0.1\n"
        "inet_protocols = ipv4\n"
        "myhostname = mx.bounce.test\n"
        "mydomain = bounce.test\n"
        "myorigin = bounce.test\n"
        "mydestination = bounce.test\n"
        "mynetworks = 127.0.0.0/8\n"
        "local_recipient_maps =\n"
        "alias_maps =\n"
        "alias_database =\n"
        "relayhost = [127.0.0.1]:%2\n"
        "smtp_dns_support_level = disabled\n"
        "smtp_host_lookup = native\n"
        "smtpd_peername_lookup = no\n"
        "queue_run_delay = 1s\n"
        "minimal_backoff_time = 1s\n"
        "maximal_backoff_time = 2s\n"
        "notify_classes =\n"
        "biff = no\n")
                                  .arg(dir)
                                  .arg(m_sink.serverPort())
                                  .toUtf8();
    // Only the services a message in and its bounce out need, none chrooted
    // (the queue folder holds no copy of /etc).
    const QByteArray masterCf = QStringLiteral(
        "127.0.0.1:%1 inet n - n - - smtpd\n"
        "cleanup unix n - n - 0 cleanup\n"
        "qmgr unix n - n 300 1 qmgr\n"
        "rewrite unix - - n - - trivial-rewrite\n"
        "bounce unix - - n - 0 bounce\n"
        "defer unix - - n - 0 bounce\n"
        "trace unix - - n - 0 bounce\n"
        "verify unix - - n - 1 verify\n"
        "flush unix n - n 1000? 0 flush\n"
        "proxymap unix - - n - - proxymap\n"
        "smtp unix - - n - - smtp\n"
        "relay unix - - n - - smtp\n"
        "error unix - - n - - error\n"
        "retry unix - - n - - error\n"
        "discard unix - - n - - discard\n"
        "local unix - n n - - local\n"
        "anvil unix - - n - 1 anvil\n"
        "scache unix - - n - 1 scache\n"
        "postlog unix-dgram n - n - 1 postlogd\n")
                                    .arg(m_smtpPort)
                                    .toUtf8();
    // Postfix waits for a configuration file changed in the last second to
    // settle, a second for each program: these are dated a minute back.
    const QDateTime settled = QDateTime::currentDateTime().addSecs(-60);
    // The first entry spells out std::pair so that the list's element type can be deduced; the
    // second converts to it.
    for (const auto &[name, text] : {std::pair{"/main.cf", mainCf}, {"/master.cf", masterCf}}) {
        QFile file(configDirectory() + QLatin1String(name));
        // flush() comes before setFileTime(): bytes written out afterwards would set the
        // modification time back to now.
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.flush()
            || !file.setFileTime(settled, QFileDevice::FileModificationTime)) {
            *why = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
            return false;
        }
    }
    return true;
}

bool RealPostfix::runCheck(QString *why)
{
    // Makes the queue's folders with the owners and modes Postfix wants, and
    // fails on a configuration it cannot run.
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.setStandardInputFile(QProcess::nullDevice());
    check.start(kPostfix, {QStringLiteral("-c"), configDirectory(), QStringLiteral("check")});
    // The exit code has a meaning only after a normal exit, so that is tested first.
    if (!check.waitForFinished(60000) || check.exitStatus() != QProcess::NormalExit
        || check.exitCode() != 0) {
        *why = QStringLiteral("postfix check failed: %1\n%2")
                   .arg(QString::fromLocal8Bit(check.readAll()), logTail());
        return false;
    }
    return true;
}

bool RealPostfix::awaitGreeting(QString *why)
{
    // The master binds smtpd's port as it starts: until then a connection
    // is refused, and is tried again a moment later.
    QEventLoop loop;
    QTcpSocket socket;
    QTimer retry;
    retry.setSingleShot(true);
    retry.setInterval(50);
    QTimer deadline;
    deadline.setSingleShot(true);
    bool greeted = false;
    QObject::connect(&retry, &QTimer::timeout, &loop,
                     [&] { socket.connectToHost(QHostAddress::LocalHost, m_smtpPort); });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, [&] {
        // A refused attempt ends here. abort() resets the socket, which is used again for the next
        // attempt 50 ms later.
        if (socket.state() != QAbstractSocket::ConnectedState) {
            socket.abort();
            retry.start();
        }
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] {
        // The greeting may arrive in pieces; nothing is judged until a full line is there. A first
        // line other than "220 " also ends the wait, as a failure.
        if (socket.canReadLine()) {
            greeted = socket.readLine().startsWith("220 ");
            socket.write("QUIT\r\n");
            loop.quit();
        }
    });
    // Ends the wait at once if the master exits, rather than at the deadline; the state test after
    // the loop then picks the matching message.
    QObject::connect(&m_master, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(kStartMs);
    socket.connectToHost(QHostAddress::LocalHost, m_smtpPort);
    loop.exec();
    if (greeted)
        return true;
    *why = m_master.state() == QProcess::NotRunning
        ? QStringLiteral("Postfix's master stopped as it started: %1\n%2")
              .arg(QString::fromLocal8Bit(
                       TestSupport::readFile(m_dir->filePath(QStringLiteral("master.out")))),
                   logTail())
        : QStringLiteral("smtpd on port %1 did not greet within %2 ms\n%3")
              .arg(m_smtpPort)
              .arg(kStartMs)
              .arg(logTail());
    return false;
}

void RealPostfix::stop()
{
    // setsid() in start() made the master's process id its group id as well, so the negated id
    // addresses the whole group. The state test matters: processId() is 0 when nothing runs, and
    // kill() with 0 would signal the test's own group.
    if (m_master.state() != QProcess::NotRunning) {
        // The whole group: the master and the daemons it started.
        const pid_t group = static_cast<pid_t>(m_master.processId());
        ::kill(-group, SIGTERM);
        if (!m_master.waitForFinished(10000)) {
            ::kill(-group, SIGKILL);
            m_master.waitForFinished(5000);
        }
    }
    // Reached even if the master never ran, since start() can fail after the sink began to listen.
    m_sink.close();
}

void RealPostfix::serveSink(QTcpSocket *socket, const std::shared_ptr<SinkSession> &session)
{
    // Deleting the socket also destroys the lambda below, and with it the last hold on the
    // session.
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, session] {
        SinkSession &s = *session;
        // A read may bring part of a line or several commands at once. The loop handles whatever
        // is complete and leaves the rest in the buffer for the next readyRead.
        s.buffer += socket->readAll();
        for (;;) {
            if (s.inData) {
                // The message ends at a line of one dot; the line break
                // before that dot is the message's own.
                qsizetype length = 0;
                // These values fit an empty message, where the closing dot comes first. Otherwise
                // they are computed: for "Hi\r\n.\r\n", end is 2, so length is 4 ("Hi\r\n") and
                // taken is 7.
                qsizetype taken = 3;
                if (!s.buffer.startsWith(".\r\n")) {
                    const qsizetype end = s.buffer.indexOf("\r\n.\r\n");
                    if (end < 0)
                        return;
                    length = end + 2;
                    taken = end + 5;
                }
                m_received.append({s.sender, s.recipients, unstuffed(s.buffer.left(length))});
                s.buffer.remove(0, taken);
                s.inData = false;
                s.sender.clear();
                s.recipients.clear();
                socket->write("250 2.0.0 Ok\r\n");
                // Called once the message is stored, because bounceFor()'s callback searches
                // m_received for it.
                if (m_onReceived)
                    m_onReceived();
                continue;
            }
            const qsizetype lineEnd = s.buffer.indexOf("\r\n");
            if (lineEnd < 0)
                return;
            const QByteArray line = s.buffer.left(lineEnd);
            s.buffer.remove(0, lineEnd + 2);
            // SMTP verbs are case-insensitive and the ones handled here have four letters.
            const QByteArray verb = line.left(4).toUpper();
            if (verb == "EHLO" || verb == "HELO") {
                socket->write("250 sink.test\r\n");
            } else if (verb == "MAIL") {
                // A bounce comes with the null sender, so an empty value is normal here.
                s.sender = pathOf(line);
                socket->write("250 2.1.0 Ok\r\n");
            } else if (verb == "RCPT") {
                s.recipients.append(pathOf(line));
                socket->write("250 2.1.5 Ok\r\n");
            } else if (verb == "DATA") {
                s.inData = true;
                socket->write("354 End data with <CR><LF>.<CR><LF>\r\n");
            } else if (verb == "RSET" || verb == "NOOP") {
                socket->write("250 2.0.0 Ok\r\n");
            } else if (verb == "QUIT") {
                socket->write("221 2.0.0 Bye\r\n");
                // Closes only after pending data, here the 221 reply, has been written.
                socket->disconnectFromHost();
                return;
            } else {
                socket->write("502 5.5.2 Not here\r\n");
            }
        }
    });
    socket->write("220 sink.test ESMTP\r\n");
}

QByteArray RealPostfix::bounceFor(const QByteArray &message, const QByteArray &envelopeSender,
                                  const QByteArray &unknownRecipient, QString *why,
                                  const QByteArray &envid)
{
    if (m_master.state() != QProcess::Running) {
        *why = QStringLiteral("Postfix is not running");
        return {};
    }
    QByteArray mail = "MAIL FROM:<" + envelopeSender + ">";
    QByteArray rcpt = "RCPT TO:<" + unknownRecipient + ">";
    // Only with an envelope id does the message ask for a notification by RFC 3461: headers only,
    // on failure, with the original recipient in xtext.
    if (!envid.isEmpty()) {
        mail += " RET=HDRS ENVID=" + envid;
        rcpt += " NOTIFY=FAILURE ORCPT=rfc822;" + xtext(unknownRecipient);
    }
    // Each command with the reply it must get; the first is the greeting.
    const QList<QPair<QByteArray, QByteArray>> dialogue{
        {{}, "220"},
        {"EHLO client.test\r\n", "250"},
        {mail + "\r\n", "250"},
        {rcpt + "\r\n", "250"},
        {"DATA\r\n", "354"},
        {dotStuffed(message), "250"},
        {"QUIT\r\n", "221"},
    };
    // Messages from earlier calls are passed over: with two already stored, the search begins at
    // index 2.
    const qsizetype seen = m_received.size();
    const auto bounced = [&]() -> const Received * {
        for (qsizetype i = seen; i < m_received.size(); ++i)
            for (const QByteArray &to : m_received.at(i).recipients)
                if (to.compare(envelopeSender, Qt::CaseInsensitive) == 0)
                    return &m_received.at(i);
        return nullptr;
    };

    QEventLoop loop;
    QTcpSocket socket;
    QTimer deadline;
    deadline.setSingleShot(true);
    // The index of the entry whose reply is awaited. At 0 that is the greeting, which has no
    // command to send.
    qsizetype step = 0;
    QByteArray replies;
    QString failure;
    bool sent = false;
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] {
        replies += socket.readAll();
        for (qsizetype end; failure.isEmpty() && !sent && (end = replies.indexOf("\r\n")) >= 0;) {
            const QByteArray line = replies.left(end);
            replies.remove(0, end + 2);
            // "250-SIZE" has more lines to follow, "250 OK" is the last; only the last one moves
            // the dialogue on.
            if (line.size() > 3 && line.at(3) == '-')
                continue; // not the last line of its reply
            const auto &[command, code] = dialogue.at(step);
            if (!line.startsWith(code)) {
                failure = QStringLiteral("Postfix answered \"%1\" to %2")
                              .arg(QString::fromLatin1(line),
                                   command.isEmpty() ? QStringLiteral("the connection")
                                                     : QString::fromLatin1(command.left(40).trimmed()));
                loop.quit();
                return;
            }
            // A matching reply releases the next command: the 220 greeting takes step from 0 to 1
            // and sends EHLO. The 221 to QUIT makes it 7, the size of the list, and ends the
            // dialogue.
            if (++step == dialogue.size()) {
                sent = true;
                socket.disconnectFromHost();
            } else {
                socket.write(dialogue.at(step).first);
            }
        }
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, [&] {
        // Once the dialogue is over, smtpd closing the connection is expected and not a failure.
        if (!sent && failure.isEmpty()) {
            failure = QStringLiteral("the connection to smtpd failed: ") + socket.errorString();
            loop.quit();
        }
    });
    // Refers to locals of this call, so it is cleared as soon as the loop ends. The bounce may
    // arrive even before QUIT is answered.
    m_onReceived = [&] {
        if (bounced())
            loop.quit();
    };
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(kBounceMs);
    socket.connectToHost(QHostAddress::LocalHost, m_smtpPort);
    loop.exec();
    m_onReceived = nullptr;
    // The bounce is looked for first, so one that arrived counts whatever else happened. Otherwise
    // *why tells apart a failed dialogue, one not finished in time and a bounce that did not come.
    if (const Received *bounce = bounced())
        return bounce->message;
    *why = !failure.isEmpty() ? failure
        : !sent ? QStringLiteral("smtpd did not take the message within %1 ms").arg(kBounceMs)
                : QStringLiteral("no bounce for <%1> within %2 ms")
                      .arg(QString::fromLatin1(envelopeSender))
                      .arg(kBounceMs);
    *why += QLatin1Char('\n') + logTail();
    return {};
}

QString RealPostfix::logTail() const
{
    // Before start() has made the folder there is no log to read.
    if (!m_dir)
        return {};
    const QList<QByteArray> lines =
        TestSupport::readFile(m_dir->filePath(QStringLiteral("maillog"))).split('\n');
    // The last 20 pieces, or all if there are fewer: 50 pieces start at index 30. If the log ends
    // with a line break, the last piece is empty.
    return QString::fromLocal8Bit(lines.mid(qMax<qsizetype>(0, lines.size() - 20)).join('\n'));
}
