/*
 * Reads and writes one INI file that holds the connection, pace, message, mailbox and attachment
 * settings. The readers go through contents(), which parses the whole file once and keeps the
 * result for as long as the file's stamp stays the same. Each writer checks the path, drops that
 * kept result, sets the keys of its own section and syncs, so the other sections stay as they are;
 * it returns an empty string on success, else a sentence for the user. Values that make no sense
 * fall back to defaults on reading, while the whyInvalid() methods explain what is wrong with
 * settings before they are saved.
 */
#include "store/connectionsettings.h"

#include "store/filestamp.h"
#include "store/subscriberaddress.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>

namespace {

// QSettings takes the part before the slash as the section: this is "port" under [Connection].
// Renaming a key makes the value in existing files unreadable.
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
const QString kHtmlVersion = QStringLiteral("Message/htmlVersion");
const QString kHtmlFile = QStringLiteral("Message/htmlFile");
const QString kListName = QStringLiteral("Message/listName");
const QString kListId = QStringLiteral("Message/listId");

const QString kAttachmentsGroup = QStringLiteral("Attachments");
// Relative to an array entry: the first path is stored as Attachments/1/path, and the number of
// entries as Attachments/size.
const QString kAttachmentPath = QStringLiteral("path");

// The section as a whole, to see whether a mailbox was ever saved and to remove it in one go.
const QString kMailboxGroup = QStringLiteral("Mailbox");
const QString kMailboxServer = QStringLiteral("Mailbox/server");
const QString kMailboxPort = QStringLiteral("Mailbox/port");
const QString kMailboxSecurity = QStringLiteral("Mailbox/security");
const QString kMailboxUserName = QStringLiteral("Mailbox/userName");
const QString kMailboxRemember = QStringLiteral("Mailbox/rememberPassword");
const QString kMailboxFolder = QStringLiteral("Mailbox/folder");
const QString kMailboxPinned = QStringLiteral("Mailbox/trustedCertificateSha256");
const QString kMailboxPinnedServer = QStringLiteral("Mailbox/trustedCertificateServer");
const QString kMailboxPinnedPort = QStringLiteral("Mailbox/trustedCertificatePort");
const QString kMailboxPinnedExpired = QStringLiteral("Mailbox/trustedCertificateExpiredAccepted");
const QString kMailboxRemoveAfter = QStringLiteral("Mailbox/removeAfterFailures");
const QString kMailboxAuthservId = QStringLiteral("Mailbox/authservId");
const QString kMailboxOwnAddress = QStringLiteral("Mailbox/ownAddress");

// The words kept in the file. contents() compares against the same function, so writing and
// reading cannot drift apart.
QString htmlVersionName(MessageSettings::HtmlVersion version)
{
    switch (version) {
    case MessageSettings::HtmlVersion::Markdown: return QStringLiteral("markdown");
    case MessageSettings::HtmlVersion::File: return QStringLiteral("file");
    // Left without a default case, so that a compiler can warn when a new choice is not handled.
    case MessageSettings::HtmlVersion::None: break;
    }
    return QStringLiteral("none");
}

// Spelled in lower case, unlike the names for [Connection]; both are read without regard to case.
QString mailboxSecurityName(MailboxSettings::Security security)
{
    return security == MailboxSettings::Security::StartTls ? QStringLiteral("starttls")
                                                           : QStringLiteral("tls");
}

// An unquoted comma in a hand-edited value makes QSettings split it.
QString textValue(const QSettings &ini, const QString &key)
{
    const QVariant value = ini.value(key);
    // The value a,b without quotes arrives as the list "a", "b" and is joined to "a,b" again.
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                    : value.toString();
}

// A fingerprint as a pin keeps it, lower-case hex; empty when it is not one.
QByteArray fingerprintValue(const QSettings &ini, const QString &key)
{
    // Lower-cased so that a fingerprint typed in capitals equals the stored form.
    const QByteArray pinned = ini.value(key).toString().toLatin1().toLower();
    // The 32 bytes of a SHA-256 are 64 hex digits. Callers take an empty result as no pin at all.
    return pinned.size() == 64 && !QByteArray::fromHex(pinned).isEmpty() ? pinned : QByteArray();
}

// What a host name or an address (an IPv6 one in brackets, too) is made of;
// a name in another script is left to the lookup.
bool isHostText(const QString &server)
{
    // Needed on its own, since all_of is true for an empty text.
    if (server.isEmpty())
        return false;
    // Letters and digits of any script pass; a space, a slash or an @ does not.
    return std::all_of(server.begin(), server.end(), [](QChar c) {
        return c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-')
            || c == QLatin1Char('_') || c == QLatin1Char(':') || c == QLatin1Char('[')
            || c == QLatin1Char(']');
    });
}

// Declared here because contents() calls it, while its definition stands further down beside the
// other mailbox code.
MailboxSettings mailboxFrom(const QSettings &ini);

// A whole number from 0 to most; anything else gives the default.
int boundedValue(const QSettings &ini, const QString &key, int most, int defaultValue)
{
    bool ok = false;
    const int value = ini.value(key).toInt(&ok);
    // Out of range is not clamped: with most 10 and default 3, "12", "-1" and "abc" all give 3,
    // while "0" gives 0.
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
    // A folder of that name, for example, exists but cannot be replaced by a file.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return QStringLiteral("%1 is not a regular file: move it away, then save again.").arg(path);
    // Also true when the folder is there already.
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("The folder %1 cannot be made.").arg(info.absolutePath());
    return {};
}

// setValue() and remove() change only the copy in memory. sync() writes it out now, and only after
// it does status() tell whether the save worked, so this has to be the last call of each writer.
QString synced(QSettings *ini, const QString &path)
{
    ini->sync();
    return ini->status() == QSettings::NoError ? QString() : cannotSave(path);
}

} // namespace

// Gives the first problem found, in the order of the checks, or an empty string when all is well.
QString PaceSettings::whyInvalid() const
{
    if (perMinute < 0 || perMinute > kMaxPerMinute)
        return QStringLiteral("The messages a minute must be from 0 (no limit) to %1.").arg(kMaxPerMinute);
    if (perDay < 0 || perDay > kMaxPerDay)
        return QStringLiteral("The messages a day must be from 0 (no limit) to %1.").arg(kMaxPerDay);
    // A day's limit of 0 means none, so there is nothing to compare with then. 60 a minute with 50
    // a day is refused; 60 a minute with 0 a day passes.
    if (perDay > 0 && perMinute > perDay)
        return QStringLiteral("The messages a minute cannot be more than the messages a day.");
    if (retries < 0 || retries > kMaxRetries)
        return QStringLiteral("The tries again must be from 0 to %1.").arg(kMaxRetries);
    // From here on 0 is refused too: a wait, a connection's messages and the connections at once
    // each need at least 1.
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

// The port must match exactly, and so must the server if the pin names one. A pin without a server
// holds for any server at that port.
bool ConnectionSettings::pinHoldsFor(const QString &server, quint16 atPort) const
{
    if (pinnedCertificate.isEmpty() || pinnedPort != atPort)
        return false;
    // Host names are not case-sensitive.
    return pinnedServer.isEmpty() || pinnedServer.compare(server.trimmed(), Qt::CaseInsensitive) == 0;
}

// The four fields belong together: a server, port or accepted expiry left over would attach itself
// to the next pin.
void ConnectionSettings::clearPin()
{
    pinnedCertificate.clear();
    pinnedServer.clear();
    pinnedPort = 0;
    pinnedExpiredAccepted = false;
}

// 587 is the port for mail submission with STARTTLS, 465 the one for TLS from the first byte.
quint16 ConnectionSettings::usualPort(Security security)
{
    switch (security) {
    case Security::StartTls: return 587;
    case Security::Tls: return 465;
    case Security::None: break;
    }
    return kDefaultPort;
}

// This text also goes into the file and is matched against on reading, so changing a name makes
// saved choices fall back to the default.
QString ConnectionSettings::securityName(Security security)
{
    switch (security) {
    case Security::StartTls: return QStringLiteral("STARTTLS");
    case Security::Tls: return QStringLiteral("TLS");
    case Security::None: break;
    }
    return QStringLiteral("None");
}

// Puts the file in the same folder as the given settings file.
ConnectionSettingsFile ConnectionSettingsFile::besideSettings(const QString &settingsPath)
{
    return ConnectionSettingsFile(QFileInfo(settingsPath).dir().filePath(QLatin1String(kFileName)));
}

// Every section, from one read of the file.
struct ConnectionSettingsFile::Contents
{
    // A Contents as constructed holds the defaults, and is what readers get when there is no file.
    ConnectionSettings connection;
    PaceSettings pace;
    MessageSettings message;
    MailboxSettings mailbox;
    QStringList attachments;
};

// Holds the last parse of the whole file together with the stamp it belongs to. The readers share
// it, so reading several sections in a row parses the file once.
struct ConnectionSettingsFile::LastRead : FileReadCache<Contents>
{
};

// The cache sits behind a pointer, so the const methods for reading and writing can change it.
ConnectionSettingsFile::ConnectionSettingsFile(const QString &path)
    : m_path(path), m_lastRead(std::make_shared<LastRead>())
{
}

// Stamps the file, returns the kept parse if the stamp matches, else parses each section and
// stamps again. Each value starts as its default and is replaced only by one that makes sense.
ConnectionSettingsFile::Contents ConnectionSettingsFile::contents() const
{
    Contents contents;
    // QSettings would make a folder and a file for nothing.
    const std::optional<FileStamp> before = FileStamp::of(m_path);
    if (!before)
        return contents;
    if (const std::optional<Contents> kept = m_lastRead->find(*before))
        return *kept;

    // Taken before the file is opened, so it is never later than the read it stands for.
    const qint64 startedNs = FileStamp::nowNs();
    QSettings ini(m_path, QSettings::IniFormat);
    ConnectionSettings &settings = contents.connection;
    bool ok = false;
    const uint port = ini.value(kPort).toUInt(&ok);
    // 0, 70000 or a text that is no number leave the default port.
    if (ok && port >= 1 && port <= 65535)
        settings.port = quint16(port);
    const QString security = ini.value(kSecurity).toString();
    // "None", a missing key and an unknown word all match neither choice and leave the default.
    for (auto choice : {ConnectionSettings::Security::StartTls, ConnectionSettings::Security::Tls})
        if (security.compare(ConnectionSettings::securityName(choice), Qt::CaseInsensitive) == 0)
            settings.security = choice;
    settings.signIn = ini.value(kSignIn, false).toBool();
    settings.userName = ini.value(kUserName).toString();
    settings.rememberPassword = ini.value(kRemember, false).toBool();
    const QByteArray pinned = fingerprintValue(ini, kPinned);
    // Without a usable fingerprint the pin's other keys are not even read.
    if (!pinned.isEmpty()) {
        settings.pinnedCertificate = pinned;
        settings.pinnedServer = ini.value(kPinnedServer).toString().trimmed();
        // A pin saved without a port is taken for the connection's own port, so that one must have
        // been read by now: with port=587 and no pin port, the pin is for 587.
        const uint pinnedPort = ini.value(kPinnedPort, uint(settings.port)).toUInt(&ok);
        // A port that makes no sense holds for no server: the pin is ignored.
        settings.pinnedPort = ok && pinnedPort <= 65535 ? quint16(pinnedPort) : 0;
        settings.pinnedExpiredAccepted = ini.value(kPinnedExpired, false).toBool();
    }

    PaceSettings &pace = contents.pace;
    // Each field passes its own present value as the default, so a bad number leaves it unchanged.
    pace.perMinute = boundedValue(ini, kPerMinute, PaceSettings::kMaxPerMinute, pace.perMinute);
    pace.perDay = boundedValue(ini, kPerDay, PaceSettings::kMaxPerDay, pace.perDay);
    pace.retries = boundedValue(ini, kRetries, PaceSettings::kMaxRetries, pace.retries);
    // The range helper lets 0 through, so 0 also serves as the mark for a bad value here: both
    // leave the default wait.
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
    // Free text goes through textValue() because an unquoted comma is likely in it; the yes-or-no
    // values do not need that.
    const auto text = [&ini](const QString &key) { return textValue(ini, key); };
    options.unsubscribeAddress = text(kUnsubscribeAddress);
    options.unsubscribeLink = text(kUnsubscribeLink);
    options.replyTo = text(kReplyTo);
    options.unsubscribeLine = ini.value(kUnsubscribeLine, false).toBool();
    options.fillPlaceholders = ini.value(kFillPlaceholders, false).toBool();
    // Anything else, a later version's choice too, is no HTML version.
    const QString html = ini.value(kHtmlVersion).toString();
    for (auto choice : {MessageSettings::HtmlVersion::Markdown, MessageSettings::HtmlVersion::File})
        if (html.compare(htmlVersionName(choice), Qt::CaseInsensitive) == 0)
            options.htmlVersion = choice;
    options.htmlFile = text(kHtmlFile);
    options.listName = text(kListName);
    options.listId = text(kListId);

    // Without the section the mailbox stays at its defaults and counts as never saved.
    if (ini.childGroups().contains(kMailboxGroup))
        contents.mailbox = mailboxFrom(ini);

    // QSettings' own array: each path a value of its own, quoted and
    // escaped as any text is, so no character of a path is lost or splits it.
    const int attachments = ini.beginReadArray(kAttachmentsGroup);
    for (int i = 0; i < attachments; ++i) {
        ini.setArrayIndex(i);
        // An entry without a path is skipped, so the list can be shorter than the stored size.
        if (const QString path = textValue(ini, kAttachmentPath); !path.isEmpty())
            contents.attachments << path;
    }
    // Closes the array's prefix, which would otherwise stay in front of each key asked for later.
    ini.endArray();

    // Kept only if the file read is still the one stamped before: QSettings
    // opens it by name.
    if (const std::optional<FileStamp> after = FileStamp::of(m_path); after && *after == *before)
        m_lastRead->keep(*before, startedNs, contents);
    // Returned even when it was not kept; the next reader then parses the file anew.
    return contents;
}

ConnectionSettings ConnectionSettingsFile::read() const
{
    return contents().connection;
}

// Sets only the keys of [Connection]. QSettings loads the rest of the file and writes it back with
// them, and the other writers work in the same way.
QString ConnectionSettingsFile::write(const ConnectionSettings &settings) const
{
    if (const QString why = whyUnwritable(m_path); !why.isEmpty())
        return why;
    // Forgotten before the write, so that no reader gets the old values afterwards, even if the
    // save fails halfway.
    m_lastRead->forget();
    // QSettings saves through a temporary file it renames over the old one.
    QSettings ini(m_path, QSettings::IniFormat);
    // As a uint the port is stored as a plain number, which the toUInt() in contents() reads back.
    ini.setValue(kPort, uint(settings.port));
    ini.setValue(kSecurity, ConnectionSettings::securityName(settings.security));
    ini.setValue(kSignIn, settings.signIn);
    ini.setValue(kUserName, settings.userName);
    ini.setValue(kRemember, settings.rememberPassword);
    ini.setValue(kPinned, QString::fromLatin1(settings.pinnedCertificate));
    // With the pin gone its server, port and accepted expiry go too, lest they be read beside a
    // later fingerprint. The fingerprint's own key stays with an empty value, which reads as no
    // pin.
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

// Stores the numbers as given. One outside its range would come back as the default on the next
// read, so whyInvalid() should be asked first.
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

// Both parts come from one call of contents(), so they belong to the same state of the file. Two
// separate reads could have a save between them.
std::pair<ConnectionSettings, MessageSettings> ConnectionSettingsFile::readForDelivery() const
{
    // A copy that is not const, so its members can be moved out.
    Contents read = contents();
    return {std::move(read.connection), std::move(read.message)};
}

// The first four options are always written. The later ones are written if they are set or if
// their key exists already.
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
    // Going back from "markdown" to none must write "none", since the key is there and the old
    // word would otherwise stay in force.
    if (options.htmlVersion != MessageSettings::HtmlVersion::None || ini.contains(kHtmlVersion))
        ini.setValue(kHtmlVersion, htmlVersionName(options.htmlVersion));
    // The same rule for texts: an empty one is written only over an existing key, to clear it.
    const auto setText = [&ini](const QString &key, const QString &value) {
        if (!value.isEmpty() || ini.contains(key))
            ini.setValue(key, value);
    };
    setText(kHtmlFile, options.htmlFile);
    setText(kListName, options.listName);
    setText(kListId, options.listId);
    return synced(&ini, m_path);
}

// A user name with an @ in it is taken as the mailbox's address, and ownAddress is then ignored. A
// plain user name such as "ann" gives ownAddress, which may be empty.
QString MailboxSettings::address() const
{
    return userName.contains(QLatin1Char('@')) ? userName.trimmed() : ownAddress.trimmed();
}

bool MailboxSettings::pinHoldsFor(const QString &atServer, quint16 atPort) const
{
    // Unlike [Connection]'s, this pin always names its server: one without
    // holds for none.
    return !pinnedCertificate.isEmpty() && pinnedPort == atPort && !pinnedServer.isEmpty()
        && pinnedServer.compare(atServer.trimmed(), Qt::CaseInsensitive) == 0;
}

// Clears the four together, as for the connection's pin; an empty fingerprint alone already makes
// pinHoldsFor() false.
void MailboxSettings::clearPin()
{
    pinnedCertificate.clear();
    pinnedServer.clear();
    pinnedPort = 0;
    pinnedExpiredAccepted = false;
}

// Checks in order and gives the first problem found, or an empty string. Texts are judged trimmed,
// so one made of spaces counts as empty.
QString MailboxSettings::whyInvalid() const
{
    const QString host = server.trimmed();
    if (host.isEmpty())
        return QStringLiteral("Type the mailbox's IMAP server, for example imap.example.org.");
    if (!isHostText(host))
        return QStringLiteral("The mailbox's server must be a host name or an address, such as "
                              "imap.example.org, without spaces.");
    if (port == 0)
        return QStringLiteral("The mailbox's port must be from 1 to 65535.");
    if (userName.trimmed().isEmpty())
        return QStringLiteral("Type the user name the mailbox signs in with.");
    if (folder.trimmed().isEmpty())
        return QStringLiteral("Type the folder to read, for example INBOX.");
    if (removeAfterFailures < 0 || removeAfterFailures > kMaxRemoveAfter)
        return QStringLiteral("The failures before an address comes off the list must be from "
                              "0 (never, only marked) to %1.").arg(kMaxRemoveAfter);
    // The address may be left out; only one that is filled in has to be usable.
    if (!ownAddress.trimmed().isEmpty() && !SubscriberAddress::isUsable(ownAddress.trimmed()))
        return QStringLiteral("The mailbox's own address is not one mail can go to: mend it or "
                              "leave it empty.");
    return {};
}

namespace {

// Security is read before the port and the port before the pin, as each serves as the fallback for
// the next.
MailboxSettings mailboxFrom(const QSettings &ini)
{
    MailboxSettings mailbox;
    mailbox.server = textValue(ini, kMailboxServer).trimmed();
    const QString security = ini.value(kMailboxSecurity).toString();
    for (auto choice : {MailboxSettings::Security::StartTls, MailboxSettings::Security::Tls})
        if (security.compare(mailboxSecurityName(choice), Qt::CaseInsensitive) == 0)
            mailbox.security = choice;
    bool ok = false;
    const uint port = ini.value(kMailboxPort).toUInt(&ok);
    // A missing or impossible port gives the usual one for the security just read, not one fixed
    // default.
    mailbox.port = ok && port >= 1 && port <= 65535 ? quint16(port)
                                                    : MailboxSettings::usualPort(mailbox.security);
    mailbox.userName = textValue(ini, kMailboxUserName);
    mailbox.rememberPassword = ini.value(kMailboxRemember, false).toBool();
    const QString folder = textValue(ini, kMailboxFolder);
    // A blank folder leaves the default in place; any other is kept exactly as stored, spaces
    // included.
    if (!folder.trimmed().isEmpty())
        mailbox.folder = folder;
    if (const QByteArray pinned = fingerprintValue(ini, kMailboxPinned); !pinned.isEmpty()) {
        mailbox.pinnedCertificate = pinned;
        // A pin without a server name is read all the same, but pinHoldsFor() then refuses it for
        // any server.
        mailbox.pinnedServer = textValue(ini, kMailboxPinnedServer).trimmed();
        const uint pinnedPort = ini.value(kMailboxPinnedPort, uint(mailbox.port)).toUInt(&ok);
        // A port that cannot be read becomes 0, which no valid mailbox port equals, so the pin
        // does not apply.
        mailbox.pinnedPort = ok && pinnedPort <= 65535 ? quint16(pinnedPort) : 0;
        mailbox.pinnedExpiredAccepted = ini.value(kMailboxPinnedExpired, false).toBool();
    }
    // A number out of range keeps the struct's own default.
    mailbox.removeAfterFailures = boundedValue(ini, kMailboxRemoveAfter,
                                               MailboxSettings::kMaxRemoveAfter,
                                               mailbox.removeAfterFailures);
    mailbox.authservId = textValue(ini, kMailboxAuthservId).trimmed();
    mailbox.ownAddress = textValue(ini, kMailboxOwnAddress).trimmed();
    return mailbox;
}

} // namespace

MailboxSettings ConnectionSettingsFile::readMailbox() const
{
    return contents().mailbox;
}

// Saves the mailbox, or takes its section out when none is set. Only the server is trimmed on the
// way; the user name and the folder go in as typed.
QString ConnectionSettingsFile::writeMailbox(const MailboxSettings &mailbox) const
{
    // An unset mailbox is no section at all, as before one was ever saved.
    if (!mailbox.isSet() && !FileStamp::ofAnyKind(m_path))
        return {};
    if (const QString why = whyUnwritable(m_path); !why.isEmpty())
        return why;
    m_lastRead->forget();
    QSettings ini(m_path, QSettings::IniFormat);
    // Removing the group also removes the pin and the remembered choices in it, and contents()
    // then finds no [Mailbox] section and returns the defaults.
    if (!mailbox.isSet()) {
        ini.remove(kMailboxGroup);
        return synced(&ini, m_path);
    }
    ini.setValue(kMailboxServer, mailbox.server.trimmed());
    ini.setValue(kMailboxPort, uint(mailbox.port));
    ini.setValue(kMailboxSecurity, mailboxSecurityName(mailbox.security));
    ini.setValue(kMailboxUserName, mailbox.userName);
    ini.setValue(kMailboxRemember, mailbox.rememberPassword);
    ini.setValue(kMailboxFolder, mailbox.folder);
    ini.setValue(kMailboxPinned, QString::fromLatin1(mailbox.pinnedCertificate));
    // As in write(): no fingerprint, no leftovers of the pin it belonged to.
    if (mailbox.pinnedCertificate.isEmpty()) {
        for (const QString &key : {kMailboxPinnedServer, kMailboxPinnedPort, kMailboxPinnedExpired})
            ini.remove(key);
    } else {
        ini.setValue(kMailboxPinnedServer, mailbox.pinnedServer);
        ini.setValue(kMailboxPinnedPort, uint(mailbox.pinnedPort));
        ini.setValue(kMailboxPinnedExpired, mailbox.pinnedExpiredAccepted);
    }
    ini.setValue(kMailboxRemoveAfter, mailbox.removeAfterFailures);
    ini.setValue(kMailboxAuthservId, mailbox.authservId);
    ini.setValue(kMailboxOwnAddress, mailbox.ownAddress);
    return synced(&ini, m_path);
}

QStringList ConnectionSettingsFile::readAttachments() const
{
    return contents().attachments;
}

// Replaces the whole list. An empty list with no file yet writes nothing, so clearing the
// attachments does not create a file.
QString ConnectionSettingsFile::writeAttachments(const QStringList &paths) const
{
    if (paths.isEmpty() && !FileStamp::ofAnyKind(m_path))
        return {};
    if (const QString why = whyUnwritable(m_path); !why.isEmpty())
        return why;
    m_lastRead->forget();
    QSettings ini(m_path, QSettings::IniFormat);
    // A shorter list leaves none of the longer one's paths behind.
    ini.remove(kAttachmentsGroup);
    if (!paths.isEmpty()) {
        // Two paths give Attachments/size = 2, Attachments/1/path and Attachments/2/path:
        // setArrayIndex() counts from 0, the keys in the file from 1. An empty list writes no
        // array at all, and reads back as 0 entries.
        ini.beginWriteArray(kAttachmentsGroup, int(paths.size()));
        for (int i = 0; i < paths.size(); ++i) {
            ini.setArrayIndex(i);
            ini.setValue(kAttachmentPath, paths.at(i));
        }
        ini.endArray();
    }
    return synced(&ini, m_path);
}
