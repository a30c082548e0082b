#pragma once

// GLib's headers name members "signals", which Qt defines as a word of its
// own: include this before any Qt header.
#include <gmime/gmime.h>

#include <QByteArray>

#include <utility>

// What the mailbox's readers share of GMime: its one set-up and a message
// parsed from bytes in memory.
namespace GMimeSupport {

// GMime's tables are set up once, before any thread parses.
inline void init()
{
    static const bool done = [] {
        g_mime_init();
        return true;
    }();
    (void)done;
}

// Owns one reference of a GObject.
template<class T>
class Ref
{
public:
    explicit Ref(T *object = nullptr) : m_object(object) {}
    ~Ref()
    {
        if (m_object)
            g_object_unref(m_object);
    }
    Ref(Ref &&other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    T *get() const { return m_object; }

private:
    T *m_object;
};

inline Ref<GMimeMessage> parseMessage(const QByteArray &bytes)
{
    init();
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.constData(), size_t(bytes.size())));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return Ref<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

} // namespace GMimeSupport
