// Placeholder until written.
#include "snapshot/source.hpp"
