#pragma once

// GTK and WebKit may only be used from the main thread. Work from other threads reaches
// them through post(); every function that touches them starts with require_main_thread().

#include <functional>

namespace brindlecast {

// Claims the default main context for the calling thread for its lifetime, which makes
// that thread the main thread. Create one, on the thread that runs the main loop, before
// any other use of GTK.
class MainThreadClaim {
public:
    MainThreadClaim();
    ~MainThreadClaim();
    MainThreadClaim(const MainThreadClaim&) = delete;
    MainThreadClaim& operator=(const MainThreadClaim&) = delete;
};

// Aborts the process when called from any thread but the main thread.
void require_main_thread();

// Runs the work on the main thread: at once when already there, otherwise from the main
// loop, in the order posted. Work posted after the main loop has ended never runs.
void post(std::function<void()> work);

} // namespace brindlecast
