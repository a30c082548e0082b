#pragma once

#include <QString>

#include <optional>

class QWidget;

// Asks for one address, with a proposal to edit. Tests install a responder
// instead of answering the real dialog.
class AddressPromptResponder
{
public:
    virtual ~AddressPromptResponder() = default;
    virtual std::optional<QString> askAddress(QWidget *parent, const QString &text,
                                              const QString &proposed) = 0;
};

namespace AddressPrompt {

// The address as typed, or none if the user cancelled.
std::optional<QString> ask(QWidget *parent, const QString &text, const QString &proposed);

// Replaces the real dialog; nullptr brings it back.
void setResponder(AddressPromptResponder *responder);

} // namespace AddressPrompt
