// The placeholders: parsing any text and filling it with any values never
// crashes; a text that cannot be a template says why and has no parts; a
// text without braces comes back as it is. With values free of braces, the
// braces of the output are exactly the "{{" and "}}" typed (each placeholder
// takes one "{" and one "}" of the text, each brace typed as it is two); in
// the subject and body no value brings a control character; in a link no
// value brings anything but printable ASCII.
#include "fuzzsupport.h"
#include "smtp/placeholders.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

using Placeholders::Target;

namespace {

bool printableAscii(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    return true;
}

bool hasControl(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029)
            return true;
    }
    return false;
}

QString withoutBraces(QString text)
{
    text.remove(QLatin1Char('{'));
    text.remove(QLatin1Char('}'));
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool utf16 = input.ConsumeBool();
    const QString text = FuzzSupport::text(input.ConsumeRandomLengthString(2048), utf16);
    const QString email = FuzzSupport::text(input.ConsumeRandomLengthString(64), utf16);

    const Placeholders::Template t = Placeholders::parse(text);
    if (!t.problem.isEmpty()) {
        FUZZ_CHECK(t.parts.isEmpty(), "a text with a problem has no parts");
        return 0;
    }
    QHash<QString, QString> values;
    for (const QString &name : Placeholders::fieldsUsed(t)) {
        if (input.ConsumeBool())
            continue; // missing
        QString key = name;
        for (QChar &c : key)
            if (c.unicode() >= 'A' && c.unicode() <= 'Z')
                c = QChar(c.unicode() + 32);
        values.insert(key, FuzzSupport::text(input.ConsumeRandomLengthString(128), utf16));
    }

    int fields = 0;
    int typedOpen = 0;
    int typedClose = 0;
    for (const Placeholders::Part &part : t.parts) {
        if (part.isField) {
            ++fields;
            FUZZ_CHECK(!part.text.isEmpty(), "a placeholder has a name");
        } else {
            typedOpen += int(part.text.count(QLatin1Char('{')));
            typedClose += int(part.text.count(QLatin1Char('}')));
        }
    }
    FUZZ_CHECK(text.count(QLatin1Char('{')) == fields + 2 * typedOpen,
               "each \"{\" of the text opens a placeholder or is half of \"{{\"");
    FUZZ_CHECK(text.count(QLatin1Char('}')) == fields + 2 * typedClose,
               "each \"}\" of the text closes a placeholder or is half of \"}}\"");
    if (fields == 0 && typedOpen == 0 && typedClose == 0) {
        const Placeholders::Filled same = Placeholders::fill(t, email, values, Target::Text);
        FUZZ_CHECK(same.text == text && same.missing.isEmpty(), "a text without braces as it is");
    }

    // Any values: never a crash, whatever the target.
    for (const Target target : {Target::Text, Target::Link, Target::Address})
        Placeholders::fill(t, email, values, target);

    QHash<QString, QString> braceFree;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        braceFree.insert(it.key(), withoutBraces(it.value()));
    const QString freeEmail = withoutBraces(email);
    for (const Target target : {Target::Text, Target::Address}) {
        const QString out = Placeholders::fill(t, freeEmail, braceFree, target).text;
        FUZZ_CHECK(out.count(QLatin1Char('{')) == typedOpen, "no \"{\" left of a placeholder");
        FUZZ_CHECK(out.count(QLatin1Char('}')) == typedClose, "no \"}\" left of a placeholder");
    }

    const Placeholders::Filled asText = Placeholders::fill(t, email, values, Target::Text);
    if (!hasControl(text))
        FUZZ_CHECK(!hasControl(asText.text), "no control character from a value in the text");

    const Placeholders::Filled asLink = Placeholders::fill(t, email, values, Target::Link);
    if (printableAscii(text))
        FUZZ_CHECK(printableAscii(asLink.text), "a link of printable ASCII stays so");
    return 0;
}
