/*
 * Asks for an address in Qt's input dialog, or through a responder when one is installed.
 */
#include "windows/widgets/addressprompt.h"

#include "windows/widgets/programinfo.h"

#include <QInputDialog>
#include <QLineEdit>

namespace {
// Not owned: it must outlive its use here, or be taken out with setResponder(nullptr) first.
AddressPromptResponder *g_responder = nullptr;
}

namespace AddressPrompt {

std::optional<QString> ask(QWidget *parent, const QString &text, const QString &proposed)
{
    if (g_responder)
        return g_responder->askAddress(parent, text, proposed);
    bool ok = false;
    const QString address = QInputDialog::getText(parent, ProgramInfo::title(), text,
                                                  QLineEdit::Normal, proposed, &ok);
    // An empty text can also be confirmed with OK, so only ok tells a cancel.
    if (!ok)
        return std::nullopt;
    return address;
}

void setResponder(AddressPromptResponder *responder)
{
    g_responder = responder;
}

} // namespace AddressPrompt
