#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// Placeholders in a typed text, filled in for each address from its fields:
// "{name}" is the field called name (letter case aside), "{name|friend}"
// gives "friend" where the address has no value, an empty one or only
// spaces, "{email}" is the address as stored, and "{{" and "}}" are braces.
// Pure: text and values in, text out.
namespace Placeholders {

struct Part
{
    bool isField = false;
    QString text;      // the literal text, or the field's name as typed
    bool hasFallback = false;
    QString fallback;
};

struct Template
{
    QVector<Part> parts;
    // Set when the text cannot be a template (a "{" never closed, a "}"
    // alone, a name no field can have): for the user, what is wrong and
    // how to write it. The parts are then empty.
    QString problem;
};

Template parse(const QString &text);

// The field names a template uses, as typed, each once (letter case
// aside), "email" left out.
QStringList fieldsUsed(const Template &t);

// Where the filled text goes, which decides what a value may hold there.
enum class Target {
    Text,    // the subject or the body: control characters become spaces
    Link,    // the unsubscribe link: each value percent-encoded
    Address, // Reply-To: as it is; the filled text is checked as a whole
};

struct Filled
{
    QString text;
    // Fields used without a value for this address and without a fallback;
    // each left empty in text.
    QStringList missing;
};

// values: the address's fields by name key (lower-case ASCII letters).
Filled fill(const Template &t, const QString &email, const QHash<QString, QString> &values,
            Target target);

} // namespace Placeholders
