/*
 * Computes an MD5 or SHA-256 digest over bytes fed in pieces. The constructor picks the algorithm
 * and calls reset, add extends the running state, and value finishes a copy of it.
 */
#include "core/StreamDigest.h"

#include <openssl/evp.h>

void TStreamDigest::Free::operator()(EVP_MD_CTX* ctx) const
{
    EVP_MD_CTX_free(ctx);
}

TStreamDigest::TStreamDigest(Kind kind)
    : m_md(kind == Kind::Md5 ? EVP_md5() : EVP_sha256()), m_ctx(EVP_MD_CTX_new())
{
    reset();
}

TStreamDigest::~TStreamDigest() = default;

void TStreamDigest::reset()
{
    EVP_DigestInit_ex(m_ctx.get(), m_md, nullptr);
}

void TStreamDigest::add(QByteArrayView bytes)
{
    EVP_DigestUpdate(m_ctx.get(), bytes.data(), size_t(bytes.size()));
}

QByteArray TStreamDigest::value() const
{
    // Finishing a copy keeps the running state for further bytes.
    const std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Any failure gives an empty array, which no real digest is: MD5 has 16 bytes, SHA-256 32.
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), m_ctx.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}
