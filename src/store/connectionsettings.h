#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>

// How deliveries reach the server, beyond setting.txt's three lines: the
// port, the security, the sign-in's user name and a certificate the user
// chose to trust. Never the password: that lives in the keyring or in memory.
struct ConnectionSettings
{
    enum class Security { None, StartTls, Tls };

    static constexpr quint16 kDefaultPort = 25;

    quint16 port = kDefaultPort;
    Security security = Security::None;
    bool signIn = false;
    QString userName;
    bool rememberPassword = false;
    // SHA-256 of the one certificate of the server's own making the user
    // trusts, as lower-case hex; empty when none. It holds for the server
    // and port it was trusted for, and once expired only if the user
    // accepted it as expired.
    QByteArray pinnedCertificate;
    // Empty in files written before a pin named its server: such a pin holds
    // for the server setting.txt names and the port this file names, the
    // ones it was most likely made for; the window's next save names them.
    QString pinnedServer;
    quint16 pinnedPort = 0;
    bool pinnedExpiredAccepted = false;

    // Whether the pin holds for this server at this port.
    bool pinHoldsFor(const QString &server, quint16 atPort) const;
    void clearPin();

    // Today's plain conversation: port 25, HELO, no TLS, no sign-in.
    bool isDefault() const { return *this == ConnectionSettings(); }
    bool operator==(const ConnectionSettings &other) const
    {
        return port == other.port && security == other.security && signIn == other.signIn
            && userName == other.userName && rememberPassword == other.rememberPassword
            && pinnedCertificate == other.pinnedCertificate && pinnedServer == other.pinnedServer
            && pinnedPort == other.pinnedPort
            && pinnedExpiredAccepted == other.pinnedExpiredAccepted;
    }
    bool operator!=(const ConnectionSettings &other) const { return !(*this == other); }

    // The port a security choice usually has: 465 for TLS, 587 for STARTTLS.
    static quint16 usualPort(Security security);
    static QString securityName(Security security);
};

// How fast and how much a broadcast sends, how it tries temporary failures
// again, and over how many connections. 0 is no limit; the defaults send as
// fast as ever, one message per connection, one connection at a time.
struct PaceSettings
{
    static constexpr int kMaxPerMinute = 100000;
    static constexpr int kMaxPerDay = 10000000;
    static constexpr int kMaxRetries = 20;
    static constexpr int kMaxFirstRetrySeconds = 86400;
    static constexpr int kMaxMessagesPerConnection = 1000;
    // Providers refuse or block an account that opens many more.
    static constexpr int kMaxConnectionsAtOnce = 10;

    int perMinute = 0;
    int perDay = 0;
    int retries = 3;
    int firstRetrySeconds = 60; // doubled for each next try
    int messagesPerConnection = 1;
    int connectionsAtOnce = 1;

    bool operator==(const PaceSettings &other) const
    {
        return perMinute == other.perMinute && perDay == other.perDay && retries == other.retries
            && firstRetrySeconds == other.firstRetrySeconds
            && messagesPerConnection == other.messagesPerConnection
            && connectionsAtOnce == other.connectionsAtOnce;
    }
    bool operator!=(const PaceSettings &other) const { return !(*this == other); }
    // Empty when they make sense, else what is wrong, for the user.
    QString whyInvalid() const;
};

// What each message carries beyond the typed text: where unsubscribe
// requests go (a mailbox, a web page or both), where replies go, and whether
// the body ends with a visible way out. Empty values add nothing, so the
// message is exactly what it was without them.
struct MessageSettings
{
    // The link's placeholder for the recipient's address, percent-encoded.
    static constexpr const char *kRecipientPlaceholder = "{email}";

    QString unsubscribeAddress; // receives unsubscribe requests by mail
    QString unsubscribeLink;    // an https address
    QString replyTo;
    bool unsubscribeLine = false;
    // "{name}" and the like in the subject, the text, the Reply-To and the
    // link are filled in from each address's fields; off, braces are text.
    bool fillPlaceholders = false;
    // An HTML version beside the text: rendered from the typed text read as
    // Markdown, or an HTML file's (the typed text its plain version).
    enum class HtmlVersion { None, Markdown, File };
    HtmlVersion htmlVersion = HtmlVersion::None;
    QString htmlFile; // its path, kept while another choice is made
    // "List-Id: listName <listId>"; none while listId is empty.
    QString listName;
    QString listId;

    bool operator==(const MessageSettings &other) const
    {
        return unsubscribeAddress == other.unsubscribeAddress
            && unsubscribeLink == other.unsubscribeLink && replyTo == other.replyTo
            && unsubscribeLine == other.unsubscribeLine
            && fillPlaceholders == other.fillPlaceholders && htmlVersion == other.htmlVersion
            && htmlFile == other.htmlFile && listName == other.listName
            && listId == other.listId;
    }
    bool operator!=(const MessageSettings &other) const { return !(*this == other); }
    // Whether every message can carry them is the message builder's rule
    // (ConnectionDelivery::whyUnusable).
    // A link without the placeholder opens a page that asks for the address.
    bool linkNamesRecipient() const
    {
        return unsubscribeLink.contains(QLatin1String(kRecipientPlaceholder));
    }
};

// The mailbox Quillora reads what comes back from (bounces, complaints,
// unsubscribe requests), by IMAP: always signed in, over TLS from the start
// or STARTTLS. Never the password: the keyring or memory, under an account
// of its own (account()). Unset (no server), nothing of it is used and every
// message is what it was without it.
struct MailboxSettings
{
    enum class Security { StartTls, Tls };
    static constexpr quint16 kStartTlsPort = 143;
    static constexpr quint16 kTlsPort = 993;
    static constexpr int kMaxRemoveAfter = 100;

    QString server;
    quint16 port = kTlsPort;
    Security security = Security::Tls;
    QString userName;
    bool rememberPassword = false;
    QString folder = QStringLiteral("INBOX");
    // As ConnectionSettings' pin, kept with this server and port.
    QByteArray pinnedCertificate;
    QString pinnedServer;
    quint16 pinnedPort = 0;
    bool pinnedExpiredAccepted = false;
    // Failures saying the address does not exist (5.1.x) after which it
    // comes off the list; 0 only marks it.
    int removeAfterFailures = 1;
    // The authserv-id of the Authentication-Results this mailbox's server
    // adds; empty until the user gave or took one.
    QString authservId;
    // The mailbox's own address, where the user name is not one.
    QString ownAddress;

    bool isSet() const { return !server.trimmed().isEmpty(); }
    // The keyring's account of its password: never the sign-in's.
    QString account() const
    {
        return QStringLiteral("imap:") + userName + QLatin1Char('@') + server.trimmed();
    }
    // The address mail to this mailbox goes to: the user name where it is
    // an address, else ownAddress.
    QString address() const;
    bool pinHoldsFor(const QString &atServer, quint16 atPort) const;
    void clearPin();
    static quint16 usualPort(Security security)
    {
        return security == Security::Tls ? kTlsPort : kStartTlsPort;
    }
    // Empty when they make sense, else what is wrong, for the user.
    QString whyInvalid() const;

    bool operator==(const MailboxSettings &other) const
    {
        return server == other.server && port == other.port && security == other.security
            && userName == other.userName && rememberPassword == other.rememberPassword
            && folder == other.folder && pinnedCertificate == other.pinnedCertificate
            && pinnedServer == other.pinnedServer && pinnedPort == other.pinnedPort
            && pinnedExpiredAccepted == other.pinnedExpiredAccepted
            && removeAfterFailures == other.removeAfterFailures
            && authservId == other.authservId && ownAddress == other.ownAddress;
    }
    bool operator!=(const MailboxSettings &other) const { return !(*this == other); }
};

// connection.ini, an INI file beside setting.txt. Its [Connection] section
// holds these settings; other sections belong to other settings and are kept
// as they are on a save.
class ConnectionSettingsFile
{
public:
    static constexpr const char *kFileName = "connection.ini";

    // The file in the folder of that setting.txt.
    static ConnectionSettingsFile besideSettings(const QString &settingsPath);
    explicit ConnectionSettingsFile(const QString &path);

    QString path() const { return m_path; }

    // A missing file, or a value that is missing or makes no sense, gives
    // the default for it. A file that has not changed since the last read
    // through this object or a copy of it is not read again.
    ConnectionSettings read() const;
    // Saved whole or not at all; empty when saved, else what failed, for the user.
    QString write(const ConnectionSettings &settings) const;
    // Its [Pace] section, the same way.
    PaceSettings readPace() const;
    QString writePace(const PaceSettings &settings) const;
    // Its [Message] section. Read as it is, unchecked: a hand-edited value
    // is refused where it would be used (ConnectionDelivery::whyUnusable).
    MessageSettings readMessageSettings() const;
    // Both of the above from one look at the file: a delivery needs both.
    std::pair<ConnectionSettings, MessageSettings> readForDelivery() const;
    QString writeMessageSettings(const MessageSettings &options) const;
    // Its [Mailbox] section, the same way; nothing is written to it until a
    // mailbox is saved.
    MailboxSettings readMailbox() const;
    QString writeMailbox(const MailboxSettings &mailbox) const;
    // The files every message carries, by path, in their order: its
    // [Attachments] section, written only once there are some (none
    // removes the section).
    QStringList readAttachments() const;
    QString writeAttachments(const QStringList &paths) const;

private:
    struct Contents;
    struct LastRead;
    Contents contents() const;

    QString m_path;
    // Shared by copies, so that the main window's reads at every delivery
    // cost a stat.
    std::shared_ptr<LastRead> m_lastRead;
};
