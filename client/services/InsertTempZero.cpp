#include "services/InsertTempZero.h"

CInsertTempZero::CInsertTempZero(char* position) : position(position), savedByte(0)
{
    if (position != nullptr) {
        savedByte = *position;
        *position = 0;
    }
}

CInsertTempZero::~CInsertTempZero()
{
    if (position != nullptr) {
        *position = savedByte;
    }
}
