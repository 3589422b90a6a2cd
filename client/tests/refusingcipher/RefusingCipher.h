#pragma once

// AES-128-ECB from a provider of the test's own, put before the cipher
// library's default one while MD5 stays the library's: it serves blocks
// through the library's own cipher, or refuses the key, or refuses every
// block, as the test sets it. So a picture key is made as always, and the
// cipher call the decryptor makes fails the way a library that will not run
// that cipher fails it.
class RefusingCipher
{
public:
    enum class Mode
    {
        Serve,
        RefuseKey,
        RefuseBlocks,
    };

    // Adds the provider and prefers it for the process (once); false when
    // the library did not take it.
    static bool Install();
    static void SetMode(Mode mode);
    // How many key set-ups and blocks it refused so far.
    static int Refusals();
};
