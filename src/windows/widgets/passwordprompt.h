#pragma once

#include <QString>

#include <optional>

class QWidget;

// The password dialog: asks for the sign-in's password, which is shown as
// dots. Tests install a responder instead of answering the real dialog.
class PasswordPromptResponder
{
public:
    virtual ~PasswordPromptResponder() = default;
    virtual std::optional<QString> askPassword(QWidget *parent, const QString &text) = 0;
};

namespace PasswordPrompt {

// The password typed, or none if the user cancelled.
std::optional<QString> ask(QWidget *parent, const QString &text);

// Replaces the real dialog; nullptr brings it back.
void setResponder(PasswordPromptResponder *responder);

} // namespace PasswordPrompt
