// Runs one Send Mail click in the real main window over data.mdb of the
// working directory, answering Yes to the questions (so an unfinished
// broadcast of the message is resumed), and prints each question and
// message. The test kills it at random moments and starts it again; with
// "resume", it answers No to a new broadcast.
#include "windows/mainwindow.h"
#include "windows/widgets/messageboxes.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

class AnswerYes : public MessageBoxResponder
{
public:
    explicit AnswerYes(bool resumeOnly) : m_resumeOnly(resumeOnly) {}
    void inform(QWidget *, const QString &text) override { print("shown", text); }
    bool askYesNo(QWidget *, const QString &text) override
    {
        print("asked", text);
        return !m_resumeOnly || !text.startsWith(QLatin1String("Total User"));
    }

private:
    static void print(const char *what, const QString &text)
    {
        std::printf("%s: %s\n", what, qPrintable(QString(text).replace("\r\n", " | ")));
        std::fflush(stdout);
    }
    bool m_resumeOnly;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    AnswerYes answers(argc > 2 && QByteArray(argv[2]) == "resume");
    MessageBoxes::setResponder(&answers);
    Main window;
    window.setSmtpPort(quint16(QString::fromLatin1(argv[1]).toUInt()));
    window.setSettingsFile(SettingsFile(QDir::currentPath()));
    window.setLogFile(LogFile(QDir::currentPath()));
    window.txtSubject->setText(QStringLiteral("News"));
    window.txtBody->setPlainText(QStringLiteral("Hello"));
    window.show();
    QTimer::singleShot(0, &window, [&] {
        window.Command1->click();
        std::printf("ended\n");
        std::fflush(stdout);
        app.quit();
    });
    return app.exec();
}
