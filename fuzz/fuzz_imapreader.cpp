// The IMAP response reader: however the stream is cut into chunks, it reads
// the same responses and ends in the same error as when it gets the stream
// in one piece; no literal or response passes its bound, and what it holds
// back stays bounded.
#include "fuzzsupport.h"
#include "mailbox/imapresponsereader.h"

#include <cstdint>
#include <vector>

namespace {

QList<ImapResponse> drain(ImapResponseReader &reader)
{
    QList<ImapResponse> responses;
    ImapResponse response;
    while (reader.next(&response))
        responses.append(response);
    return responses;
}

void checkResponses(const QList<ImapResponse> &responses, qsizetype literalLimit, qsizetype responseLimit)
{
    for (const ImapResponse &response : responses) {
        qsizetype bytes = response.text.size();
        for (const QByteArray &literal : response.literals) {
            FUZZ_CHECK(literal.size() <= literalLimit, "no literal past its bound");
            bytes += literal.size();
        }
        FUZZ_CHECK(bytes <= responseLimit, "no response past its bound");
        FUZZ_CHECK(response.text.count('{') >= response.literals.size(), "each literal announced in the text");
        FUZZ_CHECK(response.kind == ImapResponse::Kind::Tagged || response.tag.isEmpty(),
                   "a tag only on a tagged response");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Byte 0: the literal bound (its value times 64); byte 1: how many cut
    // lengths follow (1..8); each next byte is one length (0 feeds an empty
    // chunk), used in turn.
    if (size < 3)
        return 0;
    const qsizetype literalLimit = qsizetype(data[0]) * 64;
    const qsizetype responseLimit = literalLimit * 2 + 256;
    const size_t cutCount = data[1] % 8 + 1;
    if (size < 2 + cutCount)
        return 0;
    std::vector<int> cuts(data + 2, data + 2 + cutCount);
    bool anyProgress = false;
    for (const int cut : cuts)
        anyProgress = anyProgress || cut > 0;
    if (!anyProgress)
        cuts[0] = 1;
    const QByteArray stream(reinterpret_cast<const char *>(data + 2 + cutCount),
                            qsizetype(size - 2 - cutCount));
    const qsizetype bound = ImapResponseReader::maxLineBytes + 1 + responseLimit;

    ImapResponseReader whole;
    whole.setLimits(literalLimit, responseLimit);
    whole.feed(stream);
    FUZZ_CHECK(whole.pendingBytes() <= bound, "bounded memory, one piece");
    const QList<ImapResponse> expected = drain(whole);
    checkResponses(expected, literalLimit, responseLimit);

    ImapResponseReader cut;
    cut.setLimits(literalLimit, responseLimit);
    QList<ImapResponse> read;
    qsizetype from = 0;
    for (size_t turn = 0; from < stream.size(); ++turn) {
        const int length = cuts[turn % cuts.size()];
        cut.feed(stream.mid(from, length));
        read += drain(cut);
        from += length;
        FUZZ_CHECK(cut.pendingBytes() <= bound, "bounded memory, in chunks");
    }
    FUZZ_CHECK(read == expected, "the same responses however the stream is cut");
    FUZZ_CHECK(cut.error() == whole.error(), "the same error however the stream is cut");
    FUZZ_CHECK(cut.pendingBytes() == whole.pendingBytes(), "the same bytes held back");
    if (cut.hasError()) {
        cut.feed("a1 OK done\r\n");
        FUZZ_CHECK(drain(cut).isEmpty(), "nothing read after an error");
    }

    // A reset reader reads like a new one, under the same bounds.
    cut.reset();
    cut.feed(stream);
    FUZZ_CHECK(drain(cut) == expected && cut.error() == whole.error(), "reset starts afresh");
    return 0;
}
