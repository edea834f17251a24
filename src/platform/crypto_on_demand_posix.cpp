// libcrypto on first use: digests, the WebSocket handshake's hash, random identifiers and the
// wiping of secrets reach OpenSSL through these definitions, which open it the first time one of
// them runs (the HTTP client's TLS opens it too). Start-up then neither maps it nor binds its
// some eighteen thousand relocations. Without it the calls fail as OpenSSL's own do (zero or no
// object), and a secret is still wiped.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include "platform/shared_library.h"

namespace ostrel::platform {
namespace {

LibraryOnFirstUse& crypto_library() {
  static LibraryOnFirstUse library("libcrypto.so.3",
                                   "digests, random identifiers and the WebSocket handshake");
  return library;
}

void wipe(void* bytes, std::size_t size) {
  if (bytes) ::explicit_bzero(bytes, size);
}

}  // namespace
}  // namespace ostrel::platform

using ostrel::platform::crypto_library;
using ostrel::platform::wipe;

OSTREL_CALL_ON_FIRST_USE(crypto_library(), nullptr, const EVP_MD*, EVP_sha1, (void), ())
OSTREL_CALL_ON_FIRST_USE(crypto_library(), nullptr, const EVP_MD*, EVP_sha256, (void), ())
OSTREL_CALL_ON_FIRST_USE(crypto_library(), nullptr, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
OSTREL_CALL_ON_FIRST_USE(crypto_library(), void(), void, EVP_MD_CTX_free, (EVP_MD_CTX * context), (context))
OSTREL_CALL_ON_FIRST_USE(crypto_library(), 0, int, EVP_DigestInit_ex,
                         (EVP_MD_CTX * context, const EVP_MD* type, ENGINE* engine), (context, type, engine))
OSTREL_CALL_ON_FIRST_USE(crypto_library(), 0, int, EVP_DigestUpdate,
                         (EVP_MD_CTX * context, const void* data, size_t count), (context, data, count))
OSTREL_CALL_ON_FIRST_USE(crypto_library(), 0, int, EVP_DigestFinal_ex,
                         (EVP_MD_CTX * context, unsigned char* digest, unsigned int* size),
                         (context, digest, size))
OSTREL_CALL_ON_FIRST_USE(crypto_library(), 0, int, EVP_Digest,
                         (const void* data, size_t count, unsigned char* digest, unsigned int* size,
                          const EVP_MD* type, ENGINE* engine),
                         (data, count, digest, size, type, engine))
OSTREL_CALL_ON_FIRST_USE(crypto_library(), 0, int, EVP_EncodeBlock,
                         (unsigned char* out, const unsigned char* in, int size), (out, in, size))
OSTREL_CALL_ON_FIRST_USE(crypto_library(), 0, int, RAND_bytes, (unsigned char* bytes, int count),
                         (bytes, count))
OSTREL_CALL_ON_FIRST_USE(crypto_library(), wipe(bytes, size), void, OPENSSL_cleanse,
                         (void* bytes, size_t size), (bytes, size))
