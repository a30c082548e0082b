// Shows the main window and closes it at a moment given by the argument;
// whatever follows the close must never run.
//   (none)           while a delivery waits for a server that stays silent
//   after_broadcast  a second after a broadcast of the two addresses of
//                    data.mdb in the working directory has ended
#include "windows/mainwindow.h"
#include "windows/widgets/messageboxes.h"

#include <QApplication>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

namespace {

// Says yes to the broadcast's question.
class SayYes : public MessageBoxResponder
{
public:
    void inform(QWidget *, const QString &text) override
    {
        std::printf("box: %s\n", qPrintable(text));
    }
    bool askYesNo(QWidget *, const QString &) override { return true; }
};

// Accepts every message: a reply for each command line, 354 and then 250
// for the message.
void acceptEverything(QTcpServer *server)
{
    QObject::connect(server, &QTcpServer::newConnection, server, [server] {
        QTcpSocket *peer = server->nextPendingConnection();
        auto inMessage = std::make_shared<bool>(false);
        peer->write("220 ready\r\n");
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer, inMessage] {
            while (peer->canReadLine()) {
                const QByteArray line = peer->readLine();
                if (*inMessage) {
                    if (line == ".\r\n") {
                        *inMessage = false;
                        peer->write("250 OK\r\n");
                    }
                } else if (line.startsWith("DATA")) {
                    *inMessage = true;
                    peer->write("354 go on\r\n");
                } else if (line.startsWith("QUIT")) {
                    peer->write("221 bye\r\n");
                    peer->disconnectFromHost();
                } else {
                    peer->write("250 OK\r\n");
                }
            }
        });
    });
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const bool afterBroadcast = argc > 1 && qstrcmp(argv[1], "after_broadcast") == 0;
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    // Beside the executable, where the window looks: the process never gets
    // to clean up a temporary folder.
    SettingsFile file;
    file.WriteSettingsFile({QStringLiteral("127.0.0.1"), QStringLiteral("Ann"),
                            QStringLiteral("ann@example.org")});
    SayYes yes;
    MessageBoxes::setResponder(&yes);

    Main window;
    window.setSmtpPort(server.serverPort());
    window.show();
    if (afterBroadcast) {
        acceptEverything(&server);
        QTimer::singleShot(0, &window, [&] {
            window.Command1->click();
            std::printf("sent\n");
            std::fflush(stdout);
            QTimer::singleShot(1000, &window, [&window] { window.close(); });
        });
    } else {
        QTimer::singleShot(0, &window, [&] {
            QObject::connect(&server, &QTcpServer::newConnection, &window, [&] {
                std::printf("waiting\n");
                std::fflush(stdout);
                QTimer::singleShot(50, &window, [&window] { window.close(); });
            });
            window.SendMail(QStringLiteral("bob@example.net"));
            window.AddLog(QStringLiteral("after close"));
            std::printf("ran on after close\n");
        });
    }
    app.exec();
    std::printf("returned from the event loop\n");
    return 3;
}
