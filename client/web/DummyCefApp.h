#pragma once

// The application object the engine is started with. It adds nothing (no
// schemes, no handlers) and exists so the engine host holds one, as it
// always has.
class DummyCefApp
{
};
