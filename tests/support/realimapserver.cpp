/*
 * Runs a real Dovecot as a child process for tests: it picks two loopback ports, writes a
 * passwd-file, a configuration and one Maildir per user under a temporary folder, then waits until
 * both ports accept connections. setTlsIdentity() and addUser() only record values that start()
 * turns into files, so they have to come first. launch() is the last step of both start() and
 * resetUidValidity(); the latter relies on the files and ports start() left behind. Mail is put in
 * and looked at through the file system, not over IMAP.
 */
#include "realimapserver.h"

#include "testsupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The account Dovecot's own processes and the mail run as. As root (CI),
// Debian's unprivileged login user: Dovecot refuses mail access as UID 0.
// Otherwise the one running the test.
struct RunAs
{
    QString name;
    uid_t uid;
    gid_t gid;
};

RunAs runAs()
{
    const bool root = geteuid() == 0;
    const passwd *entry = root ? getpwnam("dovenull") : getpwuid(geteuid());
    // The empty name is the sign of a missing account: writeConfiguration() stops on it, before
    // start() makes any mail folder with these ids.
    if (!entry)
        return {QString(), geteuid(), getegid()};
    // getpwnam() and getpwuid() return a pointer to static storage that a later call may
    // overwrite, so the values are copied out here.
    return {QString::fromLocal8Bit(entry->pw_name), entry->pw_uid, entry->pw_gid};
}

quint16 freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The listener closes as probe goes out of scope, which frees
    // the number for Dovecot to bind.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool giveTo(const QString &path, const RunAs &user)
{
    // Without root, runAs() is the running account itself, which already owns what it has created.
    if (geteuid() != 0)
        return true;
    return ::chown(QFile::encodeName(path).constData(), user.uid, user.gid) == 0;
}

} // namespace

// Under a folder Dovecot's unprivileged processes can reach when run as root.
RealImapServer::RealImapServer()
    : m_dir((TestSupport::tempPathForChild().isEmpty() ? QDir::tempPath() : TestSupport::tempPathForChild())
            + QStringLiteral("/quillora-imap-XXXXXX"))
{
    // Dovecot's processes other than the master run unprivileged and need
    // to get through to their sockets and to the mail.
    ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
}

// Dovecot has to be gone before the members are destroyed, because m_dir then removes the folder
// it writes to.
RealImapServer::~RealImapServer() { stop(); }

void RealImapServer::setTlsIdentity(const QString &certificatePath, const QString &keyPath)
{
    // Only the paths are kept. Dovecot reads the files itself, so they must still exist at each
    // launch(), including the one in resetUidValidity().
    m_certificatePath = certificatePath;
    m_keyPath = keyPath;
}

void RealImapServer::addUser(const QString &user, const QString &password)
{
    // The raw 32-byte hash becomes 44 characters of base64, the form written after {SHA256} in the
    // passwd-file. Adding the same user again replaces the digest.
    m_digests.insert(user, QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256)
                               .toBase64());
}

QString RealImapServer::maildir(const QString &user) const
{
    // Must agree with the home=.../home/%u and maildir:~/Maildir settings in writeConfiguration():
    // for user "anna" both give home/anna/Maildir.
    return m_dir.filePath(QStringLiteral("home/") + user + QStringLiteral("/Maildir"));
}

bool RealImapServer::makeMaildir(const QString &user, QString *why)
{
    const RunAs owner = runAs();
    const QString home = m_dir.filePath(QStringLiteral("home/") + user);
    QDir().mkpath(m_dir.filePath(QStringLiteral("home")));
    // Each level is listed, parents first, because mkpath() would create a missing parent without
    // handing it to the owner. As root, such a folder would stay root's and Dovecot could not
    // write there.
    for (const QString &path : {home, maildir(user), maildir(user) + QStringLiteral("/tmp"),
                                maildir(user) + QStringLiteral("/new"),
                                maildir(user) + QStringLiteral("/cur")}) {
        if (!QDir().mkpath(path) || !giveTo(path, owner)) {
            *why = QStringLiteral("cannot make the mail folder ") + path;
            return false;
        }
    }
    return true;
}

bool RealImapServer::writeConfiguration(QString *why)
{
    const RunAs owner = runAs();
    if (owner.name.isEmpty()) {
        *why = QStringLiteral("no account for Dovecot's processes (is dovecot-imapd installed?)");
        return false;
    }
    QFile users(m_dir.filePath(QStringLiteral("users")));
    if (!users.open(QIODevice::WriteOnly)) {
        *why = QStringLiteral("cannot write Dovecot's passwd-file");
        return false;
    }
    // One line per user. The six colons end the password and leave the other fields empty, since
    // the static userdb below supplies uid, gid and home.
    for (auto it = m_digests.cbegin(); it != m_digests.cend(); ++it)
        users.write(it.key().toUtf8() + ":{SHA256}" + it.value() + "::::::\n");
    users.close();
    // As root the file stays root's while Dovecot's processes run as another account, so others
    // need to read it.
    users.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);

    const QByteArray dir = QFile::encodeName(m_dir.path());
    const QByteArray user = owner.name.toUtf8();
    QByteArray conf;
    conf += "# A Dovecot of the test's own: nothing from /etc/dovecot.\n";
    conf += "base_dir = " + dir + "/run\n";
    conf += "state_dir = " + dir + "/state\n";
    conf += "log_path = " + dir + "/dovecot.log\n";
    conf += "listen = 127.0.0.1\n";
    conf += "protocols = imap\n";
    conf += "default_internal_user = " + user + "\n";
    conf += "default_internal_group = " + user + "\n";
    conf += "default_login_user = " + user + "\n";
    conf += "ssl = yes\n";
    conf += "ssl_cert = <" + QFile::encodeName(m_certificatePath) + "\n";
    conf += "ssl_key = <" + QFile::encodeName(m_keyPath) + "\n";
    conf += "auth_mechanisms = plain login\n";
    // Loopback counts as secure to Dovecot anyway; this keeps the plain
    // port's sign-in open whatever it decides.
    conf += "disable_plaintext_auth = no\n";
    conf += "passdb {\n  driver = passwd-file\n  args = " + dir + "/users\n}\n";
    // Dovecot, not this code, replaces %u with the name of the user signing in.
    conf += "userdb {\n  driver = static\n  args = uid=" + QByteArray::number(owner.uid)
        + " gid=" + QByteArray::number(owner.gid) + " home=" + dir + "/home/%u\n}\n";
    conf += "mail_location = maildir:~/Maildir\n";
    // A system account such as dovenull usually has a uid below Dovecot's default lower limit,
    // which would bar it from the mail.
    conf += "first_valid_uid = 1\n";
    conf += "service imap-login {\n"
            "  inet_listener imap {\n    address = 127.0.0.1\n    port = "
        + QByteArray::number(m_imapPort)
        + "\n  }\n"
          "  inet_listener imaps {\n    address = 127.0.0.1\n    port = "
        + QByteArray::number(m_imapsPort) + "\n    ssl = yes\n  }\n}\n";
    // No chroot: the test's folders are not laid out for one.
    conf += "service anvil {\n  chroot =\n}\n";

    QFile file(m_dir.filePath(QStringLiteral("dovecot.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(conf) != conf.size()) {
        *why = QStringLiteral("cannot write dovecot.conf");
        return false;
    }
    return true;
}

bool RealImapServer::start(QString *why)
{
    if (!QFile::exists(QStringLiteral("/usr/sbin/dovecot"))) {
        *why = QStringLiteral("/usr/sbin/dovecot is missing (is dovecot-imapd installed?)");
        return false;
    }
    // The constructor falls back to the system's temporary folder so that the object can always be
    // made; the lack is reported here instead.
    if (TestSupport::tempPathForChild().isEmpty()) {
        *why = QString::fromLatin1(TestSupport::kNoTempPathForChild);
        return false;
    }
    m_imapPort = freePort();
    m_imapsPort = freePort();
    // The first probe has already let go of its port, so the system may hand out the same number
    // twice.
    while (m_imapsPort == m_imapPort)
        m_imapsPort = freePort();
    // The ports, the TLS paths and the users are written out as they stand now; later changes to
    // them do not reach Dovecot.
    if (!writeConfiguration(why))
        return false;
    for (auto it = m_digests.cbegin(); it != m_digests.cend(); ++it) {
        if (!makeMaildir(it.key(), why))
            return false;
    }
    return launch(why);
}

bool RealImapServer::launch(QString *why)
{
    m_process.setProgram(QStringLiteral("/usr/sbin/dovecot"));
    // -F keeps the master in the foreground as a direct child, so that the state and signals of
    // m_process are the master's own.
    m_process.setArguments({QStringLiteral("-F"), QStringLiteral("-c"),
                            m_dir.filePath(QStringLiteral("dovecot.conf"))});
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Should the test itself die, Dovecot stops with it and takes its
    // children along.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.start();
    if (!m_process.waitForStarted(5000)) {
        *why = QStringLiteral("cannot start /usr/sbin/dovecot: ") + m_process.errorString();
        return false;
    }
    if (!waitForPort(m_imapPort) || !waitForPort(m_imapsPort)) {
        *why = QStringLiteral("Dovecot did not come up: ") + QString::fromLocal8Bit(m_process.readAll())
            + QString::fromLocal8Bit(log());
        // The output and log are read into *why first; then a Dovecot that is running but not
        // answering is stopped.
        stop();
        return false;
    }
    return true;
}

// Tries to connect every 50 ms, for ten seconds at most, while Dovecot
// starts up.
bool RealImapServer::waitForPort(quint16 port)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The event loops below let m_process notice an early exit, for instance over a rejected
        // configuration, and this check then ends the wait at once.
        if (m_process.state() == QProcess::NotRunning)
            return false;
        QTcpSocket probe;
        QEventLoop loop;
        bool connected = false;
        QObject::connect(&probe, &QTcpSocket::connected, &loop, [&] {
            connected = true;
            loop.quit();
        });
        QObject::connect(&probe, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
        // With loop as its context, a shot still pending when loop is destroyed does nothing.
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        probe.connectToHost(QHostAddress::LocalHost, port);
        loop.exec();
        probe.abort();
        if (connected)
            return true;
        QEventLoop pause;
        QTimer::singleShot(50, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return false;
}

void RealImapServer::stop()
{
    // Makes a second call harmless, as when launch() has failed and the destructor follows.
    if (m_process.state() == QProcess::NotRunning)
        return;
    // SIGTERM: the master stops its children before it ends.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

bool RealImapServer::deliver(const QString &user, const QByteArray &raw)
{
    // The counter keeps names apart within one second: the third message at 1700000000 from
    // process 4242 is 1700000000.M3P4242.quillora-test.
    const QString name = QString::number(QDateTime::currentSecsSinceEpoch()) + QStringLiteral(".M")
        + QString::number(++m_delivered) + QStringLiteral("P") + QString::number(getpid())
        + QStringLiteral(".quillora-test");
    const QString temporary = maildir(user) + QStringLiteral("/tmp/") + name;
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly) || file.write(raw) != raw.size())
        return false;
    file.close();
    // The owner changes before the rename, so that Dovecot does not meet a file in new/ that it
    // may not open yet.
    giveTo(temporary, runAs());
    return QFile::rename(temporary, maildir(user) + QStringLiteral("/new/") + name);
}

bool RealImapServer::resetUidValidity(const QString &user, QString *why)
{
    stop();
    // dovecot-uidvalidity stays: it makes the next UIDVALIDITY larger than
    // the last even within the same second.
    QDir folder(maildir(user));
    const QStringList indexes = folder.entryList({QStringLiteral("dovecot-uidlist*"),
                                                  QStringLiteral("dovecot.index*"),
                                                  QStringLiteral("dovecot.list.index*")},
                                                 QDir::Files);
    // If a file cannot be removed, the method returns with Dovecot still stopped.
    for (const QString &name : indexes) {
        if (!folder.remove(name)) {
            *why = QStringLiteral("cannot remove ") + folder.filePath(name);
            return false;
        }
    }
    // Not start(), which would draw new ports; launch() reuses dovecot.conf as it is.
    return launch(why);
}

QStringList RealImapServer::messageFiles(const QString &user) const
{
    QStringList files;
    for (const char *sub : {"/new", "/cur"}) {
        const QDir folder(maildir(user) + QLatin1String(sub));
        // sub + 1 skips the leading slash, so a file in /new is listed as "new/<name>".
        for (const QString &name : folder.entryList(QDir::Files))
            files << QLatin1String(sub + 1) + QLatin1Char('/') + name;
    }
    return files;
}

QByteArray RealImapServer::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("dovecot.log")));
    // A log that does not exist yet reads as empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
