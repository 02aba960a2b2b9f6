// The terminate handler of every program built on the library: an exception
// that nothing catches ends the process with status -1 (255).
#include "libtolvane.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

void terminate()
{
    // Keep what the program already printed; then end without unwinding more.
    std::fflush(nullptr);
    std::_Exit(-1);
}

namespace {
const std::terminate_handler installed = std::set_terminate(::terminate);
}
