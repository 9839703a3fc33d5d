/*
 * Closes descriptors from 3 up except keep, as up to two spans around it.
 */
#include "platform/linux/close_inherited.h"

#include <unistd.h>

namespace zelko::platform {

void CloseInherited(int keep, long limit) {
    auto close_span = [limit](unsigned first, unsigned last) {
        // A keep of 3 gives an empty first span; if close_range fails, each descriptor below limit
        // is closed singly.
        if (first > last || close_range(first, last, 0) == 0) return;
        for (unsigned fd = first; fd <= last && long(fd) < limit; ++fd) close(int(fd));
    };
    if (keep < 3) {
        close_span(3, ~0u);
        return;
    }
    close_span(3, unsigned(keep) - 1);
    close_span(unsigned(keep) + 1, ~0u);
}

}  // namespace zelko::platform
