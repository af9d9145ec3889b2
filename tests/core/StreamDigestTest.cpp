// Digests of bytes as they pass, against Qt's own implementation of the same digests.
#include "core/StreamDigest.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

namespace {

// i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 but byte
// 256 is 1. Blocks skipped or swapped by mistake therefore tend to change the digest.
QByteArray Pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

} // namespace

TEST(StreamDigest, GivesTheDigestOfEveryByteInAnyPieces)
{
    const struct
    {
        TStreamDigest::Kind kind;
        QCryptographicHash::Algorithm qt;
    } kinds[] = {{TStreamDigest::Kind::Md5, QCryptographicHash::Md5},
                 {TStreamDigest::Kind::Sha256, QCryptographicHash::Sha256}};
    // Both digests work on 64-byte blocks. The extra 61 bytes leave a last block too full for the
    // padding, which needs 9 bytes, so one more block is required.
    const QByteArray inputs[] = {QByteArray(), QByteArray("abc"), Pattern(1 << 20), Pattern((1 << 20) + 61)};
    for (const auto& k : kinds) {
        for (const QByteArray& input : inputs) {
            SCOPED_TRACE(input.size());
            const QByteArray expected = QCryptographicHash::hash(input, k.qt);
            TStreamDigest digest(k.kind);
            // Uneven pieces, with a look at the value half-way that must not end the digest.
            const qsizetype half = input.size() / 2;
            // For "abc" the half is 1 and the pieces are 0, 1 and 2 bytes long, so empty pieces
            // are covered as well.
            digest.add(QByteArrayView(input).first(half / 3));
            digest.add(QByteArrayView(input).sliced(half / 3, half - half / 3));
            EXPECT_EQ(digest.value(), QCryptographicHash::hash(input.first(half), k.qt));
            digest.add(QByteArrayView(input).sliced(half));
            EXPECT_EQ(digest.value(), expected);
            digest.reset();
            digest.add(input);
            EXPECT_EQ(digest.value(), expected) << "after a reset it starts afresh";
        }
    }
}
