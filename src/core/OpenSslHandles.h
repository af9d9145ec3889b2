/*
 * Gives OpenSSL objects scoped ownership; the free function is a template argument, so the deleter
 * has no data and each alias calls the function that matches its type.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

// Owners of OpenSSL objects, each freed by its own function.
template <auto Free> struct TOpenSslFree
{
    template <typename T> void operator()(T* object) const { Free(object); }
};

using BioPtr = std::unique_ptr<BIO, TOpenSslFree<BIO_free>>;
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, TOpenSslFree<EVP_PKEY_free>>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, TOpenSslFree<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, TOpenSslFree<X509_free>>;
