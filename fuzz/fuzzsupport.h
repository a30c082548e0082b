#pragma once
// Shared by the fuzz targets: a failed property aborts, which libFuzzer
// reports as a crash and saves the input that caused it.

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition, what)                                                   \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "property broken: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace FuzzSupport {

// Text from fuzz bytes, either as UTF-8 (the fuzzer mutates structure well)
// or as raw UTF-16 code units (every QString there is, lone surrogates too).
inline QString text(const std::string &bytes, bool utf16)
{
    if (!utf16)
        return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    QString units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        units.append(QChar(char16_t(static_cast<unsigned char>(bytes[i])
                                    | static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return units;
}

// What any 8-bit encoding can carry of a text: a lone surrogate has no
// encoded form and stands for U+FFFD.
inline QString encodable(const QString &text)
{
    return QString::fromUtf8(text.toUtf8());
}

inline QByteArray bytes(const std::string &s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

} // namespace FuzzSupport
