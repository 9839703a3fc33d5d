#pragma once

#include <string>

// Thread creations that fail on demand, as on a machine out of threads for a moment. Linked into a
// test program (the zelko_thread_fault library) it replaces pthread_create for the whole process;
// preloaded into another program (zelko-thread-fault.so) it is armed through a file instead: while
// the file named by ZELKO_THREAD_FAULT_FILE exists, each creation fails and counts the file's number
// (1 when it holds none) down, and the file goes when it reaches 0. A word after the number ("1
// Hub::Push") limits the fault to the creations of that purpose (see FailNextThreadCreationsFor).
namespace zelko::testing {

// The next `count` thread creations of this process fail with EAGAIN.
void FailNextThreadCreations(int count);

// The next `count` creations of a std::thread (or jthread) whose callable's type names `purpose`
// fail with EAGAIN; other creations go on. The type names the function that made the thread ("Hub::Push"
// for a lambda made there) or the arguments it got ("RegistryMonitor::State"); "A|B" serves either.
void FailNextThreadCreationsFor(const std::string& purpose, int count);

// Thread creations failed so far in this process.
int FailedThreadCreations();

// The next `count` std::thread constructions of this process throw std::bad_alloc, as when the new
// thread's state cannot be allocated (linked library only, not the preloaded one).
void FailNextThreadStates(int count);

}  // namespace zelko::testing
