// Placeholder until written.
#include "snapshot/clades.hpp"
