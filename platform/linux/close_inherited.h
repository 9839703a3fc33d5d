#pragma once

namespace zelko::platform {

// Closes every descriptor from 3 up but `keep` (-1: none) in a forked child, so that it holds none
// of this process's connections, locks and files, whatever flags they were opened with:
// async-signal-safe. Without close_range the descriptors below `limit` are closed one by one.
void CloseInherited(int keep, long limit);

}  // namespace zelko::platform
