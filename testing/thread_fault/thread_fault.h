#pragma once

// Thread creations that fail on demand, as on a machine out of threads for a moment. Linked into a
// test program (the zelko_thread_fault library) it replaces pthread_create for the whole process;
// preloaded into another program (zelko-thread-fault.so) it is armed through a file instead: while
// the file named by ZELKO_THREAD_FAULT_FILE exists, each creation fails and counts the file's number
// (1 when it holds none) down, and the file goes when it reaches 0. A file of "<count> <text>" fails
// only the creations whose routine names the text, and lets the others pass.
//
// A thread's routine is named, for a std::thread, by the type of what it runs (a lambda names the
// function it is written in, such as "Subscription::Open"; a member function its class), and else by
// its start function's symbol.
namespace zelko::testing {

// The next `count` thread creations of this process fail with EAGAIN.
void FailNextThreadCreations(int count);

// The next `count` creations whose routine names `routine` fail with EAGAIN; the others pass.
void FailNextThreadCreationsOf(const char* routine, int count);

// Thread creations failed so far in this process.
int FailedThreadCreations();

}  // namespace zelko::testing
