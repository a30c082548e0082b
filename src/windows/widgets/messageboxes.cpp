#include "windows/widgets/messageboxes.h"

#include "windows/widgets/programinfo.h"

#include <QMessageBox>

namespace {

MessageBoxResponder *installedResponder = nullptr;

int showBox(QWidget *parent, const QString &text, QMessageBox::StandardButtons buttons,
            QMessageBox::StandardButton defaultButton)
{
    // Texts keep CR LF line ends; a label breaks lines at LF alone.
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QMessageBox box(QMessageBox::NoIcon, ProgramInfo::title(), shown, buttons, parent);
    box.setDefaultButton(defaultButton);
    return box.exec();
}

} // namespace

namespace MessageBoxes {

void inform(QWidget *parent, const QString &text)
{
    if (installedResponder) {
        installedResponder->inform(parent, text);
        return;
    }
    showBox(parent, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool askYesNo(QWidget *parent, const QString &text)
{
    if (installedResponder)
        return installedResponder->askYesNo(parent, text);
    return showBox(parent, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes)
        == QMessageBox::Yes;
}

void setResponder(MessageBoxResponder *responder)
{
    installedResponder = responder;
}

} // namespace MessageBoxes
