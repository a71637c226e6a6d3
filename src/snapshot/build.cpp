// Placeholder until written.
#include "snapshot/build.hpp"
