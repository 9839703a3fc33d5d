#include "platform/memory.h"
#include "service/service.h"

int main(int argc, char** argv) {
    // Before the first thread: a large upload's memory goes back to the system once it is sent.
    zelko::platform::BoundAllocator();
    // The one Service of the program. Made here rather than by a static initialiser, because the
    // order in which the libraries' own globals are made before main is not defined.
    static zelko::plenar::agent::Service service;
    return zelko::plenar::agent::ServiceProgramMain(service, argc, argv);
}
