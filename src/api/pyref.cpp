// Binding layer: the reference owner and the lock guard are header-only; this unit checks that
// the header stands on its own.
#include "api/pyref.hpp"
