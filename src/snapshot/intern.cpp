// Placeholder until written.
#include "snapshot/intern.hpp"
