#include "services/HttpBuffer.h"

CHttpBuffer::CHttpBuffer(int capacity) : data(nullptr), capacity(capacity < 1 ? 1 : capacity)
{
    data = new char[this->capacity];
    data[0] = 0;
}

CHttpBuffer::~CHttpBuffer()
{
    delete[] data;
    data = nullptr;
    capacity = 0;
}
