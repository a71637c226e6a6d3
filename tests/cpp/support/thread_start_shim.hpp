// Thread starts refused on demand, in the test program that links thread_start_shim.cpp.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace kestrova::shim {

// Grants every start (the state a program starts in).
void grant_every_start();
// Grants the next `granted` starts and refuses every one after them.
void refuse_after(std::size_t granted);
// Refuses every start asked for by a thread other than `maker`.
void refuse_off(pthread_t maker);

// The starts asked for, granted or not, since the last of the calls above.
std::size_t starts_asked();

}  // namespace kestrova::shim
