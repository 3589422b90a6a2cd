#pragma once

#include <cstdint>

namespace Korvel::Tou {

// Where a socket's reader hands what it reads. The reader knows nothing of
// its sink but these three answers.
class IDatagramSink
{
public:
    // Whole datagrams read together, in order; false when one was refused,
    // which ends the reading of the socket.
    virtual bool onDatagrams(const uint8_t* const* datagrams, const uint32_t* lengths, int count) = 0;
    // The socket failed with an error that will not clear.
    virtual void onReceiveFailure() = 0;
    // False once the sink's owner is closing: its closing thread ends the
    // reading, so the reader stops without touching the registration.
    virtual bool receiving() const = 0;

protected:
    ~IDatagramSink() = default;
};

} // namespace Korvel::Tou
