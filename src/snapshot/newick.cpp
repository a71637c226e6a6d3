// Placeholder until written.
#include "snapshot/newick.hpp"
