#include "store/connectionsettings.h"

#include "store/filestamp.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {

const QString kPort = QStringLiteral("Connection/port");
const QString kSecurity = QStringLiteral("Connection/security");
const QString kSignIn = QStringLiteral("Connection/signIn");
const QString kUserName = QStringLiteral("Connection/userName");
const QString kRemember = QStringLiteral("Connection/rememberPassword");
const QString kPinned = QStringLiteral("Connection/trustedCertificateSha256");
const QString kPinnedServer = QStringLiteral("Connection/trustedCertificateServer");
const QString kPinnedPort = QStringLiteral("Connection/trustedCertificatePort");
const QString kPinnedExpired = QStringLiteral("Connection/trustedCertificateExpiredAccepted");

const QString kPerMinute = QStringLiteral("Pace/perMinute");
const QString kPerDay = QStringLiteral("Pace/perDay");
const QString kRetries = QStringLiteral("Pace/retries");
const QString kFirstRetry = QStringLiteral("Pace/firstRetrySeconds");
const QString kMessagesPerConnection = QStringLiteral("Pace/messagesPerConnection");
const QString kConnectionsAtOnce = QStringLiteral("Pace/connectionsAtOnce");

const QString kUnsubscribeAddress = QStringLiteral("Message/unsubscribeAddress");
const QString kUnsubscribeLink = QStringLiteral("Message/unsubscribeLink");
const QString kReplyTo = QStringLiteral("Message/replyTo");
const QString kUnsubscribeLine = QStringLiteral("Message/unsubscribeLine");
const QString kFillPlaceholders = QStringLiteral("Message/fillPlaceholders");

// A whole number from 0 to most; anything else gives the default.
int boundedValue(const QSettings &ini, const QString &key, int most, int defaultValue)
{
    bool ok = false;
    const int value = ini.value(key).toInt(&ok);
    return ok && value >= 0 && value <= most ? value : defaultValue;
}

QString cannotSave(const QString &path)
{
    return QStringLiteral("%1 cannot be written: make sure its folder can be written to and "
                          "the disk is not full, then save again.").arg(path);
}

// Empty when the file can be saved where it is; else why not. Makes its
// folder.
QString whyUnwritable(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return QStringLiteral("%1 is not a regular file: move it away, then save again.").arg(path);
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("The folder %1 cannot be made.").arg(info.absolutePath());
    return {};
}

QString synced(QSettings *ini, const QString &path)
{
    ini->sync();
    return ini->status() == QSettings::NoError ? QString() : cannotSave(path);
}

} // namespace

QString PaceSettings::whyInvalid() const
{
    if (perMinute < 0 || perMinute > kMaxPerMinute)
        return QStringLiteral("The messages a minute must be from 0 (no limit) to %1.").arg(kMaxPerMinute);
    if (perDay < 0 || perDay > kMaxPerDay)
        return QStringLiteral("The messages a day must be from 0 (no limit) to %1.").arg(kMaxPerDay);
    if (perDay > 0 && perMinute > perDay)
        return QStringLiteral("The messages a minute cannot be more than the messages a day.");
    if (retries < 0 || retries > kMaxRetries)
        return QStringLiteral("The tries again must be from 0 to %1.").arg(kMaxRetries);
    if (firstRetrySeconds < 1 || firstRetrySeconds > kMaxFirstRetrySeconds)
        return QStringLiteral("The first wait must be from 1 to %1 seconds.").arg(kMaxFirstRetrySeconds);
    if (messagesPerConnection < 1 || messagesPerConnection > kMaxMessagesPerConnection)
        return QStringLiteral("The messages per connection must be from 1 to %1.")
            .arg(kMaxMessagesPerConnection);
    if (connectionsAtOnce < 1 || connectionsAtOnce > kMaxConnectionsAtOnce)
        return QStringLiteral("The connections at once must be from 1 to %1.")
            .arg(kMaxConnectionsAtOnce);
    return {};
}

bool ConnectionSettings::pinHoldsFor(const QString &server, quint16 atPort) const
{
    if (pinnedCertificate.isEmpty() || pinnedPort != atPort)
        return false;
    // Host names are not case-sensitive.
    return pinnedServer.isEmpty() || pinnedServer.compare(server.trimmed(), Qt::CaseInsensitive) == 0;
}

void ConnectionSettings::clearPin()
{
    pinnedCertificate.clear();
    pinnedServer.clear();
    pinnedPort = 0;
    pinnedExpiredAccepted = false;
}

quint16 ConnectionSettings::usualPort(Security security)
{
    switch (security) {
    case Security::StartTls: return 587;
    case Security::Tls: return 465;
    case Security::None: break;
    }
    return kDefaultPort;
}

QString ConnectionSettings::securityName(Security security)
{
    switch (security) {
    case Security::StartTls: return QStringLiteral("STARTTLS");
    case Security::Tls: return QStringLiteral("TLS");
    case Security::None: break;
    }
    return QStringLiteral("None");
}

ConnectionSettingsFile ConnectionSettingsFile::besideSettings(const QString &settingsPath)
{
    return ConnectionSettingsFile(QFileInfo(settingsPath).dir().filePath(QLatin1String(kFileName)));
}

// Every section, from one read of the file.
struct ConnectionSettingsFile::Contents
{
    ConnectionSettings connection;
    PaceSettings pace;
    MessageSettings message;
};

struct ConnectionSettingsFile::LastRead : FileReadCache<Contents>
{
};

ConnectionSettingsFile::ConnectionSettingsFile(const QString &path)
    : m_path(path), m_lastRead(std::make_shared<LastRead>())
{
}

ConnectionSettingsFile::Contents ConnectionSettingsFile::contents() const
{
    Contents contents;
    // QSettings would make a folder and a file for nothing.
    const std::optional<FileStamp> before = FileStamp::of(m_path);
    if (!before)
        return contents;
    if (const std::optional<Contents> kept = m_lastRead->find(*before))
        return *kept;

    const qint64 startedNs = FileStamp::nowNs();
    const QSettings ini(m_path, QSettings::IniFormat);
    ConnectionSettings &settings = contents.connection;
    bool ok = false;
    const uint port = ini.value(kPort).toUInt(&ok);
    if (ok && port >= 1 && port <= 65535)
        settings.port = quint16(port);
    const QString security = ini.value(kSecurity).toString();
    for (auto choice : {ConnectionSettings::Security::StartTls, ConnectionSettings::Security::Tls})
        if (security.compare(ConnectionSettings::securityName(choice), Qt::CaseInsensitive) == 0)
            settings.security = choice;
    settings.signIn = ini.value(kSignIn, false).toBool();
    settings.userName = ini.value(kUserName).toString();
    settings.rememberPassword = ini.value(kRemember, false).toBool();
    const QByteArray pinned = ini.value(kPinned).toString().toLatin1().toLower();
    if (pinned.size() == 64 && !QByteArray::fromHex(pinned).isEmpty()) {
        settings.pinnedCertificate = pinned;
        settings.pinnedServer = ini.value(kPinnedServer).toString().trimmed();
        const uint pinnedPort = ini.value(kPinnedPort, uint(settings.port)).toUInt(&ok);
        // A port that makes no sense holds for no server: the pin is ignored.
        settings.pinnedPort = ok && pinnedPort <= 65535 ? quint16(pinnedPort) : 0;
        settings.pinnedExpiredAccepted = ini.value(kPinnedExpired, false).toBool();
    }

    PaceSettings &pace = contents.pace;
    pace.perMinute = boundedValue(ini, kPerMinute, PaceSettings::kMaxPerMinute, pace.perMinute);
    pace.perDay = boundedValue(ini, kPerDay, PaceSettings::kMaxPerDay, pace.perDay);
    pace.retries = boundedValue(ini, kRetries, PaceSettings::kMaxRetries, pace.retries);
    const int firstRetry = boundedValue(ini, kFirstRetry, PaceSettings::kMaxFirstRetrySeconds, 0);
    if (firstRetry >= 1)
        pace.firstRetrySeconds = firstRetry;
    // As for the first wait, 0 makes no sense and gives the default.
    const int perConnection = boundedValue(ini, kMessagesPerConnection,
                                           PaceSettings::kMaxMessagesPerConnection, 0);
    if (perConnection >= 1)
        pace.messagesPerConnection = perConnection;
    const int atOnce = boundedValue(ini, kConnectionsAtOnce, PaceSettings::kMaxConnectionsAtOnce, 0);
    if (atOnce >= 1)
        pace.connectionsAtOnce = atOnce;

    MessageSettings &options = contents.message;
    // An unquoted comma in a hand-edited value makes QSettings split it.
    const auto text = [&ini](const QString &key) {
        const QVariant value = ini.value(key);
        return value.typeId() == QMetaType::QStringList
            ? value.toStringList().join(QLatin1Char(','))
            : value.toString();
    };
    options.unsubscribeAddress = text(kUnsubscribeAddress);
    options.unsubscribeLink = text(kUnsubscribeLink);
    options.replyTo = text(kReplyTo);
    options.unsubscribeLine = ini.value(kUnsubscribeLine, false).toBool();
    options.fillPlaceholders = ini.value(kFillPlaceholders, false).toBool();

    // Kept only if the file read is still the one stamped before: QSettings
    // opens it by name.
    if (const std::optional<FileStamp> after = FileStamp::of(m_path); after && *after == *before)
        m_lastRead->keep(*before, startedNs, contents);
    return contents;
}

ConnectionSettings ConnectionSettingsFile::read() const
{
    return contents().connection;
}

QString ConnectionSettingsFile::write(const ConnectionSettings &settings) const
{
    if (const QString why = whyUnwritable(m_path); !why.isEmpty())
        return why;
    m_lastRead->forget();
    // QSettings saves through a temporary file it renames over the old one.
    QSettings ini(m_path, QSettings::IniFormat);
    ini.setValue(kPort, uint(settings.port));
    ini.setValue(kSecurity, ConnectionSettings::securityName(settings.security));
    ini.setValue(kSignIn, settings.signIn);
    ini.setValue(kUserName, settings.userName);
    ini.setValue(kRemember, settings.rememberPassword);
    ini.setValue(kPinned, QString::fromLatin1(settings.pinnedCertificate));
    if (settings.pinnedCertificate.isEmpty()) {
        for (const QString &key : {kPinnedServer, kPinnedPort, kPinnedExpired})
            ini.remove(key);
    } else {
        ini.setValue(kPinnedServer, settings.pinnedServer);
        ini.setValue(kPinnedPort, uint(settings.pinnedPort));
        ini.setValue(kPinnedExpired, settings.pinnedExpiredAccepted);
    }
    return synced(&ini, m_path);
}

PaceSettings ConnectionSettingsFile::readPace() const
{
    return contents().pace;
}

QString ConnectionSettingsFile::writePace(const PaceSettings &settings) const
{
    if (const QString why = whyUnwritable(m_path); !why.isEmpty())
        return why;
    m_lastRead->forget();
    QSettings ini(m_path, QSettings::IniFormat);
    ini.setValue(kPerMinute, settings.perMinute);
    ini.setValue(kPerDay, settings.perDay);
    ini.setValue(kRetries, settings.retries);
    ini.setValue(kFirstRetry, settings.firstRetrySeconds);
    ini.setValue(kMessagesPerConnection, settings.messagesPerConnection);
    ini.setValue(kConnectionsAtOnce, settings.connectionsAtOnce);
    return synced(&ini, m_path);
}

MessageSettings ConnectionSettingsFile::readMessageSettings() const
{
    return contents().message;
}

QString ConnectionSettingsFile::writeMessageSettings(const MessageSettings &options) const
{
    if (const QString why = whyUnwritable(m_path); !why.isEmpty())
        return why;
    m_lastRead->forget();
    QSettings ini(m_path, QSettings::IniFormat);
    ini.setValue(kUnsubscribeAddress, options.unsubscribeAddress);
    ini.setValue(kUnsubscribeLink, options.unsubscribeLink);
    ini.setValue(kReplyTo, options.replyTo);
    ini.setValue(kUnsubscribeLine, options.unsubscribeLine);
    // Written only once ticked: a file of earlier versions stays as it was.
    if (options.fillPlaceholders || ini.contains(kFillPlaceholders))
        ini.setValue(kFillPlaceholders, options.fillPlaceholders);
    return synced(&ini, m_path);
}

// Stubs until the [Mailbox] section is read and written.
QString MailboxSettings::address() const
{
    return userName.contains(QLatin1Char('@')) ? userName.trimmed() : ownAddress.trimmed();
}

bool MailboxSettings::pinHoldsFor(const QString &atServer, quint16 atPort) const
{
    return !pinnedCertificate.isEmpty() && pinnedPort == atPort
        && pinnedServer.compare(atServer.trimmed(), Qt::CaseInsensitive) == 0;
}

void MailboxSettings::clearPin()
{
    pinnedCertificate.clear();
    pinnedServer.clear();
    pinnedPort = 0;
    pinnedExpiredAccepted = false;
}

QString MailboxSettings::whyInvalid() const
{
    return {};
}

MailboxSettings ConnectionSettingsFile::readMailbox() const
{
    return {};
}

QString ConnectionSettingsFile::writeMailbox(const MailboxSettings &mailbox) const
{
    Q_UNUSED(mailbox);
    return QStringLiteral("Not built yet.");
}
