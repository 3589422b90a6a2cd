#pragma once

// Ends a writable text at position for the length of a block, so the C text
// functions see only what stands before it; the byte comes back on leaving.
class CInsertTempZero
{
public:
    explicit CInsertTempZero(char* position);
    virtual ~CInsertTempZero();

    CInsertTempZero(const CInsertTempZero&) = delete;
    CInsertTempZero& operator=(const CInsertTempZero&) = delete;

private:
    char* position;
    char savedByte;
};
