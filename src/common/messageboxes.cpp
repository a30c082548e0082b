/*
 * Shows notices and yes/no questions as modal message boxes under the program's title, or passes
 * them to an installed responder, which then answers in place of a box.
 */
#include "common/messageboxes.h"

#include "common/programinfo.h"

#include <QMessageBox>

namespace {

MessageBoxResponder *installedResponder = nullptr;

int showBox(QWidget *parent, const QString &text, QMessageBox::StandardButtons buttons,
            QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(QMessageBox::NoIcon, ProgramInfo::title(), text, buttons, parent);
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
    // Enter means Yes, the default button; closing the box without a choice counts as No.
    return showBox(parent, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes)
        == QMessageBox::Yes;
}

void setResponder(MessageBoxResponder *responder)
{
    // Not owned: it must stay alive while installed; null brings the boxes back.
    installedResponder = responder;
}

} // namespace MessageBoxes
