#pragma once

#include <QByteArrayView>
#include <QtGlobal>

// A 64-bit digest of an address's UTF-8 with ASCII letters folded, as
// SubscriberAddress::matchKey folds them: a set of a million addresses as
// digests costs a fraction of one of their texts. Equal digests are only a
// hint; a caller compares the texts before it takes two for the same.
namespace FoldedDigest {

inline char folded(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

// FNV-1a: quick on short keys, spread well enough for a hash's buckets.
inline quint64 of(QByteArrayView utf8)
{
    quint64 digest = 14695981039346656037ULL;
    for (const char c : utf8) {
        digest ^= quint8(folded(c));
        digest *= 1099511628211ULL;
    }
    return digest;
}

inline bool sameFolded(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (folded(a[i]) != folded(b[i]))
            return false;
    }
    return true;
}

} // namespace FoldedDigest
