/*
 * Builds X.509 certificates on fresh P-256 keys with OpenSSL and turns certificates and keys into
 * PEM text. The authority and the server certificate start from the same unsigned base and then
 * get an issuer name and their extensions. The signature comes last because it covers everything
 * set before it. The authority signs itself, while a server certificate takes its issuer name and
 * signature from a valid authority pair. A failed step gives an empty result, not a partial one.
 */
#include "Certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace {

// The data pointer belongs to the BIO; QByteArray copies it, so the result outlives the BIO.
QByteArray BioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical" sets the critical flag.
// The context supplies the keys behind "hash" and "keyid", so `cert` must have its public key
// already. X509_add_ext adds a copy, hence the free on both outcomes.
bool AddExtension(X509* cert, X509* issuer, int nid, const QByteArray& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate with a fresh key, the subject set and the validity period, not yet signed.
TKeyPair NewCertificate(const QString& commonName, int days)
{
    TKeyPair pair;
    pair.key.reset(EVP_EC_gen("P-256"));
    pair.cert.reset(X509_new());
    if (!pair.isValid())
        return {};
    X509* cert = pair.cert.get();
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1)
        return {};
    serial[0] &= 0x7f; // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    const QByteArray cn = commonName.toUtf8();
    // Version 2 means X.509 v3, which extensions require. The start an hour back tolerates clients
    // whose clocks run slow. The cast to long comes before multiplying: 25000 days are
    // 2,160,000,000 seconds, too many for a 32-bit int.
    if (!serialSet || X509_set_version(cert, 2) != 1 || !X509_gmtime_adj(X509_getm_notBefore(cert), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), long(days) * 24 * 3600) ||
        X509_set_pubkey(cert, pair.key.get()) != 1 ||
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0) != 1)
        return {};
    return pair;
}

} // namespace

TKeyPair MakeCertificateAuthority(const QString& commonName, int days)
{
    TKeyPair ca = NewCertificate(commonName, days);
    if (!ca.isValid())
        return {};
    X509* cert = ca.cert.get();
    // Issuer and subject are the same name, as in any self-signed certificate. With pathlen:0 the
    // authority can sign server certificates but no further authorities.
    if (X509_set_issuer_name(cert, X509_get_subject_name(cert)) != 1 ||
        !AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !AddExtension(cert, cert, NID_subject_key_identifier, "hash") ||
        X509_sign(cert, ca.key.get(), EVP_sha256()) == 0)
        return {};
    return ca;
}

TKeyPair MakeServerCertificate(const TKeyPair& ca, const QStringList& dnsNames,
                               const QStringList& ipAddresses, int days)
{
    if (!ca.isValid())
        return {};
    // For names {a.test, b.test} the common name is a.test. OpenSSL refuses a common name over 64
    // characters, and the result is then empty.
    const QString cn = !dnsNames.isEmpty()      ? dnsNames.first()
                       : !ipAddresses.isEmpty() ? ipAddresses.first()
                                                : QStringLiteral("orvi-update-server");
    TKeyPair leaf = NewCertificate(cn, days);
    if (!leaf.isValid())
        return {};
    QStringList alt;
    for (const QString& name : dnsNames)
        alt << QStringLiteral("DNS:") + name;
    for (const QString& ip : ipAddresses)
        alt << QStringLiteral("IP:") + ip;
    X509* cert = leaf.cert.get();
    // "keyid:always" fails unless the issuer carries a subject key identifier, which
    // MakeCertificateAuthority adds.
    if (X509_set_issuer_name(cert, X509_get_subject_name(ca.cert.get())) != 1 ||
        !AddExtension(cert, ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(cert, ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !AddExtension(cert, ca.cert.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExtension(cert, ca.cert.get(), NID_authority_key_identifier, "keyid:always") ||
        (!alt.isEmpty() &&
         !AddExtension(cert, ca.cert.get(), NID_subject_alt_name, alt.join(',').toUtf8())) ||
        X509_sign(cert, ca.key.get(), EVP_sha256()) == 0)
        return {};
    return leaf;
}

QByteArray CertificatePem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return QByteArray();
    return BioText(bio.get());
}

QByteArray PrivateKeyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher or passphrase is passed, so the text holds the key unencrypted.
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return QByteArray();
    return BioText(bio.get());
}
