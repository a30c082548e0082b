/*
 * Packs the entries' text end to end in m_text and keeps in m_ends where each one stops, so an
 * entry begins where the one before it ends, the first at 0. Both append and the constructors end
 * up in appendUtf8, which extends the two together; removeAt and mid shift the offsets to fit the
 * text that is left.
 */
#include "store/addressarray.h"

AddressArray::AddressArray(const QStringList &addresses)
{
    // Counts UTF-16 units, which match the UTF-8 bytes only for ASCII; other text needs more, and
    // appendUtf8 then grows the block.
    qsizetype bytes = 0;
    for (const QString &address : addresses)
        bytes += address.size();
    reserve(addresses.size(), bytes);
    for (const QString &address : addresses)
        append(address);
}

AddressArray::AddressArray(std::initializer_list<QString> addresses)
    : AddressArray(QStringList(addresses))
{
}

void AddressArray::reserve(qsizetype count, qsizetype bytes)
{
    m_ends.reserve(count);
    m_text.reserve(bytes);
}

void AddressArray::append(QStringView address)
{
    const QByteArray utf8 = address.toUtf8();
    appendUtf8(utf8.constData(), utf8.size());
}

void AddressArray::appendUtf8(const char *utf8, qsizetype length)
{
    // Grown here, not by append: append copies into a new block each time it
    // grows, so that a million addresses read one by one briefly took twice
    // their room; reserve grows the block in place.
    const qsizetype needed = m_text.size() + length;
    if (needed > m_text.capacity())
        m_text.reserve(qMax(needed, 2 * m_text.capacity()));
    m_text.append(utf8, length);
    m_ends.append(quint32(m_text.size()));
}

void AddressArray::clear()
{
    m_text.clear();
    m_ends.clear();
}

void AddressArray::removeAt(qsizetype index)
{
    // With ends 3, 5, 9, removing index 1 cuts 2 bytes at offset 3 and leaves ends 3, 7.
    const quint32 begin = index == 0 ? 0 : m_ends[index - 1];
    const quint32 length = m_ends[index] - begin;
    m_text.remove(begin, length);
    m_ends.remove(index);
    quint32 *ends = m_ends.data();
    for (qsizetype i = index; i < m_ends.size(); ++i)
        ends[i] -= length;
}

AddressArray AddressArray::mid(qsizetype from, qsizetype length) const
{
    AddressArray part;
    const qsizetype end = length < 0 ? size() : qMin(size(), from + length);
    if (from >= end)
        return part;
    // Offsets in the part count from its own text: ends 3, 5, 9 taken from index 1 become 2, 6.
    const quint32 begin = from == 0 ? 0 : m_ends[from - 1];
    part.m_text = m_text.mid(begin, m_ends[end - 1] - begin);
    part.m_ends.reserve(end - from);
    for (qsizetype i = from; i < end; ++i)
        part.m_ends.append(m_ends[i] - begin);
    return part;
}

QStringList AddressArray::toStringList() const
{
    QStringList list;
    list.reserve(size());
    for (qsizetype i = 0; i < size(); ++i)
        list.append(at(i));
    return list;
}

qsizetype AddressArray::memoryUse() const
{
    // Capacity rather than size, so room reserved but not yet filled counts too.
    return m_text.capacity() + m_ends.capacity() * qsizetype(sizeof(quint32));
}
