// SPDX-License-Identifier: MIT
// The key destructor, and the count of its calls under way that lets the exit step wait
// for other threads' thread-end clean-ups before the library's code can be unmapped.
#pragma once

namespace vexatls {

// While watching is on, every call of the key destructor is counted when it begins, and
// reports its end as its very last act, from code outside the library. On while the
// library could be unloaded; off once it never can be.
void WatchThreadEnds(bool watch);

// Turns watching off and waits until every counted key destructor call of another
// thread has made its report. Called by the exit step after the key has been released,
// after which the thread library starts no further call (but for one whose destructor
// pointer it had read just before); the calling thread's own calls under way (the exit
// step run from one of its clean-ups) are not waited for.
void WaitForThreadEnds();

}  // namespace vexatls

// The key destructor registered for the thread-object key: destroys the ending thread's
// table. Written in assembly where the architecture allows, so that reporting its end is
// a jump out of the library with nothing of ours left to run after it.
extern "C" void VexatlsEndThread(void* table);
