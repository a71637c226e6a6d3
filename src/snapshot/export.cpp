// Placeholder until written.
#include "snapshot/export.hpp"
