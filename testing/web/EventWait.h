#pragma once

#include <functional>

// Runs the GUI thread's event loop until `done` holds or `timeoutMs` pass;
// true when it holds. The thread waits inside the event dispatcher, so the
// web engine's work (which runs as GUI-thread tasks) proceeds at once.
// QTest::qWaitFor sleeps between rounds of events instead, which stretches a
// single page load to seconds.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);
