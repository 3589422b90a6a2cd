#pragma once

#include <cstddef>

// The operating system's cryptographic random source.
class IRandomSource
{
public:
    virtual ~IRandomSource() = default;
    // False when the source could not fill the whole buffer.
    virtual bool Fill(unsigned char* buffer, size_t count) = 0;
};

class SystemRandomSource : public IRandomSource
{
public:
    bool Fill(unsigned char* buffer, size_t count) override;
};
