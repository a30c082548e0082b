#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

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
    // trusts, as lower-case hex; empty when none.
    QByteArray pinnedCertificate;

    // Today's plain conversation: port 25, HELO, no TLS, no sign-in.
    bool isDefault() const { return *this == ConnectionSettings(); }
    bool operator==(const ConnectionSettings &other) const
    {
        return port == other.port && security == other.security && signIn == other.signIn
            && userName == other.userName && rememberPassword == other.rememberPassword
            && pinnedCertificate == other.pinnedCertificate;
    }
    bool operator!=(const ConnectionSettings &other) const { return !(*this == other); }

    // The port a security choice usually has: 465 for TLS, 587 for STARTTLS.
    static quint16 usualPort(Security security);
    static QString securityName(Security security);
};

// How fast and how much a broadcast sends, and how it tries temporary
// failures again. 0 is no limit; the defaults send as fast as ever.
struct PaceSettings
{
    static constexpr int kMaxPerMinute = 100000;
    static constexpr int kMaxPerDay = 10000000;
    static constexpr int kMaxRetries = 20;
    static constexpr int kMaxFirstRetrySeconds = 86400;

    int perMinute = 0;
    int perDay = 0;
    int retries = 3;
    int firstRetrySeconds = 60; // doubled for each next try

    bool operator==(const PaceSettings &other) const
    {
        return perMinute == other.perMinute && perDay == other.perDay && retries == other.retries
            && firstRetrySeconds == other.firstRetrySeconds;
    }
    bool operator!=(const PaceSettings &other) const { return !(*this == other); }
    // Empty when they make sense, else what is wrong, for the user.
    QString whyInvalid() const;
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

private:
    struct Contents;
    struct LastRead;
    Contents contents() const;

    QString m_path;
    // Shared by copies, so that the main window's reads at every delivery
    // cost a stat.
    std::shared_ptr<LastRead> m_lastRead;
};
