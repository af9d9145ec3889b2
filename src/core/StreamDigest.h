#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <openssl/types.h>

#include <memory>

// A digest of bytes as they pass, through OpenSSL: several times the speed of Qt's own MD5 and
// SHA-256, which matters for every byte an install writes.
class TStreamDigest
{
public:
    enum class Kind
    {
        Md5,
        Sha256
    };

    explicit TStreamDigest(Kind kind);
    ~TStreamDigest();
    TStreamDigest(const TStreamDigest&) = delete;
    TStreamDigest& operator=(const TStreamDigest&) = delete;

    void reset();
    void add(QByteArrayView bytes);
    // Of the bytes so far; more may follow.
    QByteArray value() const;

private:
    struct Free
    {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    const EVP_MD* m_md;
    std::unique_ptr<EVP_MD_CTX, Free> m_ctx;
};
