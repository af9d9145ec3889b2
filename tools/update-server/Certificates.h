#pragma once

#include "core/OpenSslHandles.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

// A certificate and its private key.
struct TKeyPair
{
    X509Ptr cert;
    EvpKeyPtr key;

    bool isValid() const { return cert && key; }
};

// A new certificate authority (P-256 key, valid from an hour ago for `days` days). Empty on
// failure.
TKeyPair MakeCertificateAuthority(const QString& commonName, int days = 365);

// A server certificate signed by `ca` for the given host names and IP addresses (subject
// alternative names, TLS server use only). Empty on failure.
TKeyPair MakeServerCertificate(const TKeyPair& ca, const QStringList& dnsNames,
                               const QStringList& ipAddresses, int days = 365);

// PEM text of a certificate or a private key; empty on failure.
QByteArray CertificatePem(X509* cert);
QByteArray PrivateKeyPem(EVP_PKEY* key);
