// Ending a process whose threads are not all joined.
#pragma once

namespace platform {

// Ends the process with `status` without running static destructors or
// exit handlers: a thread that is never joined may still run and use the
// statics and library state those would tear down under it. Flushes the
// standard streams first; with `cutShort` (another thread may still run,
// and may hold any stream) only the ones no other thread holds, and of
// them the ones it gives up within a short wait. Of threads calling it at
// once, the first ends the process and the others wait for that. Under
// AddressSanitizer the leak check runs first, as exit would have run it.
[[noreturn]] void endProcess(int status, bool cutShort);

}  // namespace platform
