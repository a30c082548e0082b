// Runs one broadcast over data.mdb of the working directory, as Send Mail
// does, without a window: answers Yes to the questions (so an unfinished
// broadcast of the message is resumed) and prints each question and message.
// The test kills it at random moments and starts it again; with "resume", it
// answers No to a new broadcast.
#include "broadcast/broadcast.h"
#include "broadcast/broadcasthost.h"
#include "store/logfile.h"
#include "store/subscriberstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <cstdio>

namespace {

class AnswerYes : public BroadcastHost
{
public:
    explicit AnswerYes(bool resumeOnly) : m_resumeOnly(resumeOnly) {}

    void appendLog(const QString &line) override { m_log.append(line + QLatin1Char('\n')); }
    void showReceived(const QByteArray &) override {}
    QString subject() const override { return QStringLiteral("News"); }
    QString body() const override { return QStringLiteral("Hello"); }
    void showMessage(const QString &, const QString &) override {}
    std::optional<QString> askPassword(const QString &) override { return std::nullopt; }
    bool askYesNo(const QString &text) override
    {
        print("asked", text);
        return !m_resumeOnly || !text.startsWith(QLatin1String("Total User"));
    }
    void inform(const QString &text) override { print("shown", text); }
    void broadcastRunning(bool) override {}

private:
    static void print(const char *what, const QString &text)
    {
        std::printf("%s: %s\n", what, qPrintable(QString(text).replace("\r\n", " | ")));
        std::fflush(stdout);
    }
    bool m_resumeOnly;
    LogFile m_log{QDir::currentPath()};
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    AnswerYes host(argc > 2 && QByteArray(argv[2]) == "resume");
    Broadcast broadcast(&host);
    broadcast.setSmtpPort(quint16(QString::fromLatin1(argv[1]).toUInt()));
    broadcast.setSettingsFile(SettingsFile(QDir::currentPath()));
    QTimer::singleShot(0, &app, [&] {
        // Send Mail: the list as the store holds it now.
        DataControl store;
        broadcast.start(store.Refresh().isError() ? QStringList()
                                                  : store.Recordset().readToTheEnd());
        std::printf("ended\n");
        std::fflush(stdout);
        app.quit();
    });
    return app.exec();
}
