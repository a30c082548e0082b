/*
 * Asks for a password in a modal input dialog, or through the installed responder when there is
 * one.
 */
#include "windows/widgets/passwordprompt.h"

#include "windows/widgets/programinfo.h"

#include <QInputDialog>
#include <QLineEdit>

namespace {
PasswordPromptResponder *g_responder = nullptr;
}

namespace PasswordPrompt {

std::optional<QString> ask(QWidget *parent, const QString &text)
{
    if (g_responder)
        return g_responder->askPassword(parent, text);
    bool ok = false;
    const QString password = QInputDialog::getText(parent, ProgramInfo::title(), text,
                                                   QLineEdit::Password, QString(), &ok);
    // The flag tells a cancel from an empty password: OK on an empty field returns an empty
    // string.
    if (!ok)
        return std::nullopt;
    return password;
}

void setResponder(PasswordPromptResponder *responder)
{
    g_responder = responder;
}

} // namespace PasswordPrompt
