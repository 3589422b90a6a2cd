#pragma once

namespace Korvel::Infra {

// The system id of the calling thread (never 0); every "tid" in the
// libraries' log lines and thread records is this number.
int currentThreadId();

} // namespace Korvel::Infra
