// The older C++ runtime's handler of a call to a pure virtual function
// (its compilers put __pure_virtual in every such slot of a virtual table):
// a short message on standard error, then an abnormal end.

#include <stdlib.h>
#include <unistd.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void pure_virtual() __asm__("__pure_virtual");

void pure_virtual()
{
    static const char message[] = "pure virtual method called\n";
    // Nothing can be done about a failed write on the way to abort.
    ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
    (void)written;
    abort();
}
