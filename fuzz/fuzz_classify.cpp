// Reading what comes back: any bytes give a kind and bounded fields, and a
// delivery is named only when the input holds that delivery's Message-ID
// part, MAC and all: nothing else can make one under a secret it lacks.
// The seeds are fixtures whose Message-IDs carry real MACs under this secret.
#include "fuzzsupport.h"
#include "mailbox/returnedmessage.h"
#include "smtp/returntokens.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QByteArray secret = QByteArrayLiteral("quillora test secret, 32 bytes!!");
    const QByteArray raw(reinterpret_cast<const char *>(data), qsizetype(size));
    const ReturnedMessage read = ReturnedMessage::read(raw, secret);

    FUZZ_CHECK(read.from.size() <= 200 && read.fromDisplay.size() <= 200, "the sender bounded");
    FUZZ_CHECK(read.subject.size() <= 300, "the subject bounded");
    FUZZ_CHECK(read.to.size() <= 50, "the addressees bounded");
    FUZZ_CHECK(read.messageId.size() <= 998, "the Message-ID bounded");
    FUZZ_CHECK(read.recipients.size() <= 100, "the recipients bounded");
    for (const ReturnedRecipient &recipient : read.recipients) {
        FUZZ_CHECK(recipient.address.size() <= 200 && recipient.action.size() <= 40
                       && recipient.status.size() <= 11 && recipient.diagnostic.size() <= 1000,
                   "a recipient's fields bounded");
    }
    FUZZ_CHECK(read.complainedAddress.size() <= 200 && read.feedbackType.size() <= 40,
               "the complaint's fields bounded");

    if (read.delivery) {
        FUZZ_CHECK(read.kind == ReturnedMessage::Kind::DeliveryReport
                       || read.kind == ReturnedMessage::Kind::Complaint,
                   "only a report names a delivery");
        FUZZ_CHECK(raw.contains(ReturnTokens::messageIdPart(secret, *read.delivery)),
                   "a delivery only from its Message-ID in the input");
    } else {
        FUZZ_CHECK(read.kind != ReturnedMessage::Kind::DeliveryReport
                       && read.kind != ReturnedMessage::Kind::Complaint,
                   "a report without a delivery of ours is unrecognised");
    }
    if (read.kind == ReturnedMessage::Kind::DeliveryReport)
        FUZZ_CHECK(!read.recipients.isEmpty(), "a delivery report names its recipient");
    if (!read.unsubscribeToken.isEmpty())
        FUZZ_CHECK(read.kind == ReturnedMessage::Kind::UnsubscribeRequest
                       && read.unsubscribeToken.size() == 20,
                   "a token only from an unsubscribe request");
    return 0;
}
