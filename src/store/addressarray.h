#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVector>

#include <initializer_list>

// A list of addresses compact enough for a million: their text packed as
// UTF-8 in one block, each entry an end offset into it (about 4 bytes an
// address beside its text, where a QStringList costs some 80). Entries are
// read back as QString when asked for. Built from a QStringList as well, so
// a caller with a short list passes it as it is.
class AddressArray
{
public:
    AddressArray() = default;
    AddressArray(const QStringList &addresses); // NOLINT: converts on purpose
    AddressArray(std::initializer_list<QString> addresses);

    void reserve(qsizetype count, qsizetype bytes);
    void append(QStringView address);
    void appendUtf8(const char *utf8, qsizetype length);
    void clear();
    // Takes one entry out, the ones after it moving up: the text after it
    // moves once, no entry is copied.
    void removeAt(qsizetype index);

    qsizetype size() const { return m_ends.size(); }
    qsizetype count() const { return size(); }
    bool isEmpty() const { return m_ends.isEmpty(); }

    QString at(qsizetype index) const { return QString::fromUtf8(utf8(index)); }
    QString operator[](qsizetype index) const { return at(index); }
    QString first() const { return at(0); }
    QString last() const { return at(size() - 1); }
    QByteArrayView utf8(qsizetype index) const
    {
        const quint32 begin = index == 0 ? 0 : m_ends[index - 1];
        return QByteArrayView(m_text.constData() + begin, qsizetype(m_ends[index] - begin));
    }

    // Entries from..from+length (to the end with -1).
    AddressArray mid(qsizetype from, qsizetype length = -1) const;
    QStringList toStringList() const;

    // The memory it holds, in bytes.
    qsizetype memoryUse() const;

    bool operator==(const AddressArray &other) const
    {
        return m_ends == other.m_ends && m_text == other.m_text;
    }
    bool operator!=(const AddressArray &other) const { return !(*this == other); }

    class const_iterator
    {
    public:
        const_iterator(const AddressArray *array, qsizetype index) : m_array(array), m_index(index)
        {
        }
        QString operator*() const { return m_array->at(m_index); }
        const_iterator &operator++()
        {
            ++m_index;
            return *this;
        }
        bool operator!=(const const_iterator &other) const { return m_index != other.m_index; }
        bool operator==(const const_iterator &other) const { return m_index == other.m_index; }

    private:
        const AddressArray *m_array;
        qsizetype m_index;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

private:
    QByteArray m_text;
    QVector<quint32> m_ends;
};
