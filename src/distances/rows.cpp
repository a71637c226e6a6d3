// Placeholder until written.
#include "distances/rows.hpp"
