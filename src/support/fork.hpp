// Whether this process is a child forked from one that had begun making its pool.
#pragma once

namespace kestrova::parallel {

// Called before making a pool. A child forked from then on has only the thread that forked: the
// parent's pool threads, and any lock one of its threads held, are copies without their owners.
void note_pool_begun() noexcept;

// True in such a child; its loops run on its calling thread alone.
bool in_forked_child() noexcept;

}  // namespace kestrova::parallel
