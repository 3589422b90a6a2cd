#include "RefusingCipher.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <atomic>
#include <climits>

namespace {

constexpr char kProviderName[] = "korvel-refusing";
constexpr size_t kKeyLength = 16;
constexpr size_t kBlockLength = 16;

std::atomic<RefusingCipher::Mode> g_mode{RefusingCipher::Mode::Serve};
std::atomic<int> g_refusals{0};

// Each context wraps one of the library's own, which does the work while
// the provider serves.
EVP_CIPHER_CTX* real(void* context)
{
    return static_cast<EVP_CIPHER_CTX*>(context);
}

void* newContext(void*)
{
    return EVP_CIPHER_CTX_new();
}

void freeContext(void* context)
{
    EVP_CIPHER_CTX_free(real(context));
}

int initialise(void* context, const unsigned char* key, size_t keyLength, int encrypt)
{
    if (g_mode == RefusingCipher::Mode::RefuseKey) {
        ++g_refusals;
        return 0;
    }
    if (key == nullptr)
        return 1;
    if (keyLength != kKeyLength)
        return 0;
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", "provider=default");
    const int ok = aes != nullptr &&
                   EVP_CipherInit_ex2(real(context), aes, key, nullptr, encrypt, nullptr) == 1 &&
                   EVP_CIPHER_CTX_set_padding(real(context), 0) == 1;
    EVP_CIPHER_free(aes);
    return ok;
}

int encryptInit(void* context, const unsigned char* key, size_t keyLength, const unsigned char*, size_t,
                const OSSL_PARAM[])
{
    return initialise(context, key, keyLength, 1);
}

int decryptInit(void* context, const unsigned char* key, size_t keyLength, const unsigned char*, size_t,
                const OSSL_PARAM[])
{
    return initialise(context, key, keyLength, 0);
}

int update(void* context, unsigned char* out, size_t* written, size_t room, const unsigned char* in,
           size_t count)
{
    *written = 0;
    if (g_mode == RefusingCipher::Mode::RefuseBlocks) {
        ++g_refusals;
        return 0;
    }
    if (count > room || count > INT_MAX)
        return 0;
    int length = 0;
    if (EVP_CipherUpdate(real(context), out, &length, in, static_cast<int>(count)) != 1)
        return 0;
    *written = static_cast<size_t>(length);
    return 1;
}

int finish(void*, unsigned char*, size_t* written, size_t)
{
    *written = 0;
    return 1;
}

// What the library asks of a cipher before it uses it.
int setSizes(OSSL_PARAM params[])
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE);
    if (p != nullptr && OSSL_PARAM_set_uint(p, EVP_CIPH_ECB_MODE) == 0)
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, kKeyLength) == 0)
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, 0) == 0)
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, kBlockLength) == 0)
        return 0;
    return 1;
}

int getParams(OSSL_PARAM params[])
{
    return setSizes(params);
}

int getContextParams(void*, OSSL_PARAM params[])
{
    return setSizes(params);
}

// Blocks are whole: the filling switch changes nothing here.
int setContextParams(void*, const OSSL_PARAM[])
{
    return 1;
}

const OSSL_PARAM* sizeParams(void*, void*)
{
    static const OSSL_PARAM kSizes[] = {OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
                                        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
                                        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
                                        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
                                        OSSL_PARAM_END};
    return kSizes;
}

const OSSL_PARAM* globalSizeParams(void* provider)
{
    return sizeParams(provider, nullptr);
}

const OSSL_PARAM* noParams(void*, void*)
{
    static const OSSL_PARAM kNone[] = {OSSL_PARAM_END};
    return kNone;
}

template <typename Function> void (*entry(Function function))()
{
    return reinterpret_cast<void (*)()>(function);
}

const OSSL_DISPATCH kCipher[] = {
    {OSSL_FUNC_CIPHER_NEWCTX, entry(newContext)},
    {OSSL_FUNC_CIPHER_FREECTX, entry(freeContext)},
    {OSSL_FUNC_CIPHER_ENCRYPT_INIT, entry(encryptInit)},
    {OSSL_FUNC_CIPHER_DECRYPT_INIT, entry(decryptInit)},
    {OSSL_FUNC_CIPHER_UPDATE, entry(update)},
    {OSSL_FUNC_CIPHER_FINAL, entry(finish)},
    {OSSL_FUNC_CIPHER_GET_PARAMS, entry(getParams)},
    {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, entry(getContextParams)},
    {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, entry(setContextParams)},
    {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, entry(globalSizeParams)},
    {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, entry(sizeParams)},
    {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, entry(noParams)},
    {0, nullptr},
};

const OSSL_ALGORITHM kCiphers[] = {
    {"AES-128-ECB:2.16.840.1.101.3.4.1.1", "provider=korvel-refusing", kCipher,
     "AES-128-ECB that may refuse"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* query(void*, int operation, int* noCache)
{
    *noCache = 0;
    return operation == OSSL_OP_CIPHER ? kCiphers : nullptr;
}

const OSSL_DISPATCH kProvider[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, entry(query)},
    {0, nullptr},
};

int providerInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** context)
{
    static int self;
    *out = kProvider;
    *context = &self;
    return 1;
}

bool install()
{
    // Loading one provider by name stops the library from loading its
    // default one by itself: MD5 comes from there, so it is loaded too.
    return OSSL_PROVIDER_add_builtin(nullptr, kProviderName, providerInit) == 1 &&
           OSSL_PROVIDER_load(nullptr, kProviderName) != nullptr &&
           OSSL_PROVIDER_load(nullptr, "default") != nullptr &&
           EVP_set_default_properties(nullptr, "?provider=korvel-refusing") == 1;
}

} // namespace

bool RefusingCipher::Install()
{
    static const bool installed = install();
    return installed;
}

void RefusingCipher::SetMode(Mode mode)
{
    g_mode = mode;
}

int RefusingCipher::Refusals()
{
    return g_refusals;
}
