// The reply reader: however the stream is cut into chunks, it reads the same
// replies and ends in the same error state as when it gets the stream in one
// piece, and what it holds back stays bounded.
#include "fuzzsupport.h"
#include "smtp/smtpreplyreader.h"

#include <cstdint>
#include <vector>

namespace {

// At most one full line in the buffer and a reply's worth of earlier lines.
constexpr qsizetype kBound = qsizetype(SmtpReplyReader::kMaxLineLength) * (SmtpReplyReader::kMaxReplyLines + 1);

void checkReplies(const QList<SmtpReply> &replies)
{
    for (const SmtpReply &reply : replies) {
        FUZZ_CHECK(reply.code.size() == 3, "a reply code of three characters");
        for (const QChar c : reply.code)
            FUZZ_CHECK(c >= QLatin1Char('0') && c <= QLatin1Char('9'), "a reply code of digits");
        FUZZ_CHECK(!reply.lines.isEmpty() && reply.lines.size() <= SmtpReplyReader::kMaxReplyLines,
                   "a reply of 1 to kMaxReplyLines lines");
        for (const QString &line : reply.lines)
            FUZZ_CHECK(!line.contains(QLatin1Char('\n')), "no line break inside a reply line");
        FUZZ_CHECK(reply.text().startsWith(reply.code), "a reply's text starts with its code");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Byte 0: how many cut lengths follow (1..8); each next byte is one
    // length (0..255, 0 feeds an empty chunk), used in turn.
    if (size < 2)
        return 0;
    const size_t cutCount = data[0] % 8 + 1;
    if (size < 1 + cutCount)
        return 0;
    std::vector<int> cuts(data + 1, data + 1 + cutCount);
    bool anyProgress = false;
    for (const int cut : cuts)
        anyProgress = anyProgress || cut > 0;
    if (!anyProgress)
        cuts[0] = 1;
    const QByteArray stream(reinterpret_cast<const char *>(data + 1 + cutCount),
                            qsizetype(size - 1 - cutCount));

    SmtpReplyReader whole;
    const QList<SmtpReply> expected = whole.feed(stream);
    FUZZ_CHECK(whole.pendingBytes() <= kBound, "bounded memory, one piece");
    checkReplies(expected);

    SmtpReplyReader cut;
    QList<SmtpReply> read;
    qsizetype from = 0;
    for (size_t turn = 0; from < stream.size(); ++turn) {
        const int length = cuts[turn % cuts.size()];
        read += cut.feed(stream.mid(from, length));
        from += length;
        FUZZ_CHECK(cut.pendingBytes() <= kBound, "bounded memory, in chunks");
    }
    FUZZ_CHECK(read == expected, "the same replies however the stream is cut");
    FUZZ_CHECK(cut.hasError() == whole.hasError(), "the same error state however the stream is cut");
    FUZZ_CHECK(cut.error() == whole.error(), "the same error however the stream is cut");
    FUZZ_CHECK(cut.pendingBytes() == whole.pendingBytes(), "the same bytes held back");
    if (cut.hasError())
        FUZZ_CHECK(cut.feed("250 ok\r\n").isEmpty(), "nothing read after a protocol error");

    // A reset reader reads like a new one.
    cut.reset();
    FUZZ_CHECK(cut.feed(stream) == expected && cut.error() == whole.error(), "reset starts afresh");
    return 0;
}
