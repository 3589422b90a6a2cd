#pragma once

#include <cstdint>

namespace Korvel::Tou {

// Where a socket's reader hands what it reads. The reader knows nothing of
// its sink but these three answers.
class IDatagramSink
{
public:
    // One whole datagram; false when it was refused, which ends the reading
    // of the socket.
    virtual bool onDatagram(const uint8_t* bytes, uint32_t length) = 0;
    // The socket failed with an error that will not clear.
    virtual void onReceiveFailure() = 0;
    // False once the sink's owner is closing: its closing thread ends the
    // reading, so the reader stops without touching the registration.
    virtual bool receiving() const = 0;

protected:
    ~IDatagramSink() = default;
};

} // namespace Korvel::Tou
