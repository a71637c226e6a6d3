// Placeholder until written.
#include "snapshot/leaves.hpp"
