#pragma once

#include <QString>

// The hardware address that identifies this machine to the service: that of
// the first interface with a real one. Loopback and all-zero addresses are
// passed over, since they would give every machine the same identity. Empty
// when there is none.
QString FirstHardwareAddress();
