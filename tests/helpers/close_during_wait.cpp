// Shows the main window, starts a delivery to a server that accepts and
// stays silent, and closes the window while the delivery waits. Whatever
// follows the close must never run.
#include "windows/mainwindow.h"

#include <QApplication>
#include <QTcpServer>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QTcpServer silent;
    silent.listen(QHostAddress::LocalHost);
    // Beside the executable, where the window looks: the process never gets
    // to clean up a temporary folder.
    SettingsFile file;
    file.WriteSettingsFile({QStringLiteral("127.0.0.1"), QStringLiteral("Ann"),
                            QStringLiteral("ann@example.org")});

    Main window;
    window.setSmtpPort(silent.serverPort());
    window.show();
    QTimer::singleShot(0, &window, [&] {
        QObject::connect(&silent, &QTcpServer::newConnection, &window, [&] {
            std::printf("waiting\n");
            std::fflush(stdout);
            QTimer::singleShot(50, &window, [&window] { window.close(); });
        });
        window.SendMail(QStringLiteral("bob@example.net"));
        window.AddLog(QStringLiteral("after close"));
        std::printf("ran on after close\n");
    });
    app.exec();
    std::printf("returned from the event loop\n");
    return 3;
}
