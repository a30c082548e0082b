// Shows the main window, enters a nested wait the way a delivery does, and
// closes the window from inside it. Whatever follows the close must never run.
#include "mail/mainwindow.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Main window;
    window.show();
    QTimer::singleShot(0, &window, [&window] {
        std::printf("waiting\n");
        std::fflush(stdout);
        QTimer::singleShot(50, &window, [&window] { window.close(); });
        QEventLoop wait;
        wait.exec();
        window.AddLog(QStringLiteral("after close"));
        std::printf("ran on after close\n");
    });
    app.exec();
    std::printf("returned from the event loop\n");
    return 3;
}
