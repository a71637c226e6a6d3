// Placeholder until written.
#include "snapshot/snapshot.hpp"
