#pragma once

// A heap character buffer holding a NUL-terminated text; it starts empty.
class CHttpBuffer
{
public:
    // A capacity below 1 still gives room for the terminating NUL.
    explicit CHttpBuffer(int capacity);
    virtual ~CHttpBuffer();

    CHttpBuffer(const CHttpBuffer&) = delete;
    CHttpBuffer& operator=(const CHttpBuffer&) = delete;

    char* data;
    int capacity;
};
