#include "services/Aes.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

const EVP_CIPHER* cipherFor(size_t keyLength)
{
    switch (keyLength) {
    case 16:
        return EVP_aes_128_ecb();
    case 24:
        return EVP_aes_192_ecb();
    case 32:
        return EVP_aes_256_ecb();
    default:
        return nullptr;
    }
}

// A context for whole blocks only: the filling is switched off, so each
// update turns 16 bytes in into 16 bytes out.
EVP_CIPHER_CTX* makeContext(const EVP_CIPHER* cipher, const uint8_t* key, int encrypt)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr)
        return nullptr;
    if (EVP_CipherInit_ex(context, cipher, nullptr, key, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
        EVP_CIPHER_CTX_free(context);
        return nullptr;
    }
    return context;
}

int runBlock(EVP_CIPHER_CTX* context, const uint8_t in[16], uint8_t out[16])
{
    // Through a block of our own, so that a refused block leaves out as it was.
    uint8_t block[16 + EVP_MAX_BLOCK_LENGTH];
    int written = 0;
    if (context == nullptr || EVP_CipherUpdate(context, block, &written, in, 16) != 1 || written != 16)
        return -1;
    std::memcpy(out, block, 16);
    return 0;
}

} // namespace

void AesInitTables() {}

AesKey* AesSetKey(const uint8_t* key, size_t length)
{
    const EVP_CIPHER* cipher = cipherFor(length);
    if (key == nullptr || cipher == nullptr)
        return nullptr;
    auto* object = new AesKey;
    object->encrypt = makeContext(cipher, key, 1);
    object->decrypt = makeContext(cipher, key, 0);
    if (object->encrypt == nullptr || object->decrypt == nullptr) {
        AesFreeKey(object);
        return nullptr;
    }
    return object;
}

void AesFreeKey(AesKey* key)
{
    if (key == nullptr)
        return;
    EVP_CIPHER_CTX_free(key->encrypt);
    EVP_CIPHER_CTX_free(key->decrypt);
    delete key;
}

int AesEncryptBlock(AesKey* key, const uint8_t in[16], uint8_t out[16])
{
    return runBlock(key != nullptr ? key->encrypt : nullptr, in, out);
}

int AesDecryptBlock(AesKey* key, const uint8_t in[16], uint8_t out[16])
{
    return runBlock(key != nullptr ? key->decrypt : nullptr, in, out);
}
